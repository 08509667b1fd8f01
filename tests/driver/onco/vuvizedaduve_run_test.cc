// VUvizedaduve end to end: option faults, the usage text, the somatic VCF
// header, and the area-info table of the screen and region pipeline with
// its determinism over threads, shard sizes and sharded runs.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

using callertest::fields;
using callertest::lines;

// Compared character for character, so the blanks before some line ends belong to the text. The
// tests below also use options that it does not list, such as --area_info and --kmer_sizes; they
// work without being shown in the usage.
const char* const kHelp =
    "Usage for VUvizedaduve:\n"
    "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo VUvizedaduve [algo_options] output.vcf[.gz]\n"
    "\n"
    "Options for VUvizedaduve:\n"
    "      --min_base_qual   Minimum base quality to consider (default: 10)\n"
    "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
    "                        or conservative (default: hostile)\n"
    "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
    "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n"
    "      --normal_sample   Normal sample name\n"
    "      --tumor_sample    Tumor sample name\n"
    "  -d, --dbsnp           dbSNP file\n"
    "      --cosmic          Cosmic file\n"
    "      --pon             Panel-of-normal file\n"
    "      --detect_pon      Turn on PON VCF generation mode\n"
    "      --min_init_tumor_lod\n"
    "                        Minimum tumorLOD for candidate selection (default: 4.0)\n"
    "      --min_init_normal_lod\n"
    "                        Minimum normalLOD for candidate selection (default: 0.5)\n"
    "      --min_tumor_lod   Minimum tumorLOD (default: 6.3)\n"
    "      --min_normal_lod  Minimum normalLOD (default: 2.2)\n"
    "      --min_dbsnp_normal_lod\n"
    "                        Minimum normalLOD at dbSNP site (default: 5.5)\n"
    "      --tumor_contamination_frac\n"
    "                        Estimated tumor contamination fraction (default: 0.)\n"
    "      --normal_contamination_frac\n"
    "                        Estimated normal contamination fraction (default: 0.)\n"
    "      --filter_clustered_read_position\n"
    "                        Disable/enable clustered read position filter: 0 or 1 \n"
    "                        (default: 0)\n"
    "      --min_pir_median  Threshold of median read position for clustered \n"
    "                        read position filter (default: 10.)\n"
    "      --min_pir_mad     Threshold of MAD read position for clustered read \n"
    "                        position filter (default: 3.)\n"
    "      --filter_strand_bias\n"
    "                        Disable/enable strand bias filter: 0 or 1 (default: 0)\n"
    "      --min_strand_bias_lod\n"
    "                        Minimum strand bias LOD (default: 2.0)\n"
    "      --min_strand_bias_power\n"
    "                        Minimum strand bias power (default: 0.9)\n";


// Nine tab-separated columns and the closing newline. It serves both as the expected first line of
// a table and as the start of the table joined from the shards, which is why the newline is
// included.
const std::string kAreaInfoHeaderText =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
    "entropy\n";

// Reads the bytes unchanged, so that comparing two files compares their exact content. A file that
// cannot be opened gives an empty string and no error; areaRows therefore checks for rows, and the
// determinism test asks for a minimum number of lines.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stderr is captured together with the header so that a failure shows its reason. The check does
// not stop the caller, which then goes on with the error text in place of a header. bcftools adds
// lines of its own about the view command, and a comparison of two headers has to remove them.
std::string headerOf(const std::string& vcf) {
  int code = 0;
  std::string out = test_support::runCommand("bcftools view -h '" + vcf + "' 2>&1", &code);
  EXPECT_EQ(code, 0) << out;
  return out;
}

// Leaves the header out, so runs with different command lines can be compared record by record.
std::string recordsOf(const std::string& vcf) { return shell("bcftools view -H '" + vcf + "'"); }

// Takes the complete command line, for tests that choose their inputs or samples themselves.
// runSomatic is called instead where the driver words and the algo words are given apart and both
// samples take part.
ProgramResult run(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return runProgram(callertest::kTestDriver, args, env);
}

// The rows check refusals and also acceptance: where a value is valid, the row leaves out the
// output path, and reaching the missing output fault shows that the value was let through.
TEST(VUvizedaduveOptions, FaultsExitOneWithTheirText) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string out = g.dir.path("opt.vcf.gz");
  // The content is no VCF. The row that passes this path as both --pon and output expects the
  // same-file refusal, so that check has to come before an attempt to read the panel.
  const std::string ponOut = g.dir.write("pon_out.vcf.gz", "kept as it is\n");
  // A dbSNP file whose contig length disagrees with the reference.
  const std::string badVcf = g.dir.write("bad_contigs.vcf",
                                         "##fileformat=VCFv4.2\n##contig=<ID=c1,length=999>\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tC\t.\t.\t.\n");
  // bgzip replaces the plain file by one with .gz added, hence the suffix wherever badVcf is used
  // below. The index is made too, so that the contig length, 999 here against the 16000 that the
  // other VCFs declare for c1, is the fault that remains.
  shell("bgzip -f '" + badVcf + "' && tabix -p vcf '" + badVcf + ".gz'");
  const std::vector<std::string> base = {"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--algo", "VUvizedaduve"};
  // Appends to a copy of base, which names no samples. The min_base_qual rows built with it thus
  // also show that their value is refused before the missing tumour sample is noticed.
  auto with = [&](std::vector<std::string> words) {
    std::vector<std::string> args = base;
    args.insert(args.end(), words.begin(), words.end());
    return args;
  };
  const std::vector<std::string> samples = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
  // Both samples are named first, so the sample checks have nothing to report and the row's own
  // fault is the one that shows.
  auto named = [&](std::vector<std::string> words) {
    std::vector<std::string> w = samples;
    w.insert(w.end(), words.begin(), words.end());
    return with(w);
  };
  struct Case {
    std::vector<std::string> args;
    std::string text;  // after "VUvizedaduve"
  };
  // The accepted forms matter as much as the refused ones. Aggressive passes although the usage
  // writes it in lower case, so the model's name is matched without regard to case. In +35,0x10 a
  // leading plus and a hexadecimal size both pass. The refusal of +2 prints 2, without the plus,
  // while 10,,25 is refused for its empty entry and printed whole. Texts without a closing newline
  // leave the rest of the message open.
  const Case cases[] = {
      {with({"--no_such_option", out}), ": unknown option \n"},
      {with({}), ": missing output file"},
      {with({"a.vcf.gz", "b.vcf.gz"}), ": extra argument after output"},
      {with({"--min_base_qual", "256", out}), ": invalid min_base_qual 256\n"},
      {with({"--min_base_qual", "-1", out}), ": invalid min_base_qual -1\n"},
      {with({"--min_base_qual", "12abc", out}), ": invalid min_base_qual 12abc\n"},
      // 255 is accepted: the run goes on to the missing output.
      {with({"--min_base_qual", "255"}), ": missing output file"},
      {with({"--fg_min_base_qual", "256", out}), ": invalid fg_min_base_qual 256\n"},
      {with({"--pcr_indel_model", "hostel", out}), ": invalid PCR indel model hostel\n"},
      {with({"--pcr_indel_model", "Aggressive"}), ": missing output file"},
      {with({"--kmer_sizes", "10a", out}), ": kmer size list 10a\n"},
      {with({"--kmer_sizes", "+35,0x10"}), ": missing output file"},
      {with({"--dbsnp", badVcf + ".gz", out}), ": Contigs in vcf " + badVcf + ".gz are not compatible with reference"},
      {{"-i", g.tumorBam, "--algo", "VUvizedaduve", out}, ": missing reference\n"},
      {{"--algo", "VUvizedaduve", out}, ": missing reference and bam input\n"},
      {{"-r", g.ref, "--algo", "VUvizedaduve", out}, ": missing bam input\n"},
      {with({"--detect_pon", out}), ": multiple tumor sample id\n"},
      {with({"--normal_sample", "NORMAL", out}),
       ": tumor sample SM tag is not present in the bam file; --tumor_sample is required (samples in the input: "
       "TUMOR, NORMAL)\n"},
      {with({"--tumor_sample", "TUMOR", "--normal_sample", "NONE", out}),
       ": normal sample SM tag is not present in the bam file; --normal_sample NONE matches no sample (samples in "
       "the input: TUMOR, NORMAL)\n"},
      {with({"--tumor_sample", "TUMOR", out}), ": the input bam file has SM tags that are not being used\n"},
      {{"-r", g.ref, "--algo", "VUvizedaduve", "--merge", out, out + ".part"},
       ": --merge must not have input reference or bam files\n"},
      {{"--algo", "VUvizedaduve", "--merge", out}, ": no partial files for merge\n"},
      {named({"--area_info", g.dir.path("no/such/dir/area.tsv"), out}),
       ": failed to create area info file. cannot open file " + g.dir.path("no/such/dir/area.tsv") +
           ", No such file or directory\n"},
      // The output may not be one of the run's VCF inputs.
      {named({"--pon", ponOut, ponOut}), ": output " + ponOut + " is the same file as input " + ponOut},
      // Numbers are read whole and range-checked; bits are 0 or 1.
      {named({"--min_tumor_lod", "abc", out}), ": Invalid min_tumor_lod value abc\n"},
      {named({"--min_tumor_lod", "6.3x", out}), ": Invalid min_tumor_lod value 6.3x\n"},
      {named({"--filter_strand_bias", "2", out}), ": filter_strand_bias val 2 is out of range [0, 1]\n"},
      {named({"--phasing", "2", out}), ": phasing val 2 is out of range [0, 1]\n"},
      {named({"--max_normal_alt_frac", "1.5", out}),
       ": max_normal_alt_frac val 1.5 is out of range [0.000000, 1.000000]\n"},
      {named({"--resample_read_len", "0", out}), ": resample_read_len val 0 is out of range [1, 2147483647]\n"},
      {named({"--kmer_sizes", "10,,25", out}), ": kmer size list 10,,25\n"},
      {named({"--kmer_sizes", "+2", out}), ": kmer size list 2\n"},
      {named({"--kmer_sizes", "251", out}), ": kmer size list 251\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = run(c.args);
    // The command line is printed on failure because the expected text does not identify a row:
    // several rows share the missing output text.
    std::string words;
    for (const std::string& a : c.args) words += " " + a;
    EXPECT_EQ(r.exit_code, 1) << words << "\n" << r.err;
    // Searched for within stderr, so other output before or after the message does no harm.
    EXPECT_NE(r.err.find("VUvizedaduve" + c.text), std::string::npos) << words << "\n" << r.err;
  }
}

TEST(VUvizedaduveOptions, HelpIsTheUsageText) {
  ProgramResult r = run({"--help", "--algo", "VUvizedaduve"});
  EXPECT_EQ(r.exit_code, 0);
  // Equality and not a search, so stderr may hold nothing besides the usage.
  EXPECT_EQ(r.err, kHelp);
  // Whatever the other options are.
  ProgramResult more = run({"--help", "--algo", "VUvizedaduve", "--min_base_qual", "999", "--bogus"});
  // 999 is above the 255 limit and --bogus is no option; both would exit 1 in a normal run. Help
  // must therefore be answered before the options are checked.
  EXPECT_EQ(more.exit_code, 0);
  EXPECT_EQ(more.err, kHelp);
}

// Both options may be repeated. If a later value replaced an earlier one, or the later were
// dropped, one of the two orders below would run with the good file alone and succeed.
TEST(VUvizedaduveOptions, EveryCosmicAndPonFileIsRead) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  // A valid file that declares c1 with its length of 16000, so that it gives no reason to refuse
  // the run.
  const std::string good = g.dir.write("cosmic.vcf",
                                       "##fileformat=VCFv4.2\n##contig=<ID=c1,length=16000>\n"
                                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tC\t.\t.\t.\n");
  shell("bgzip -f '" + good + "' && tabix -p vcf '" + good + ".gz'");
  // Just a path: nothing is written there.
  const std::string missing = g.dir.path("missing_cosmic.vcf.gz");
  for (const char* option : {"--cosmic", "--pon"})
    for (bool missingFirst : {false, true}) {
      // With missingFirst false the words are the good file and then the missing one; with true
      // the order is turned round. The output comes last, after all the options.
      std::vector<std::string> algo = {option, missingFirst ? missing : good + ".gz", option,
                                       missingFirst ? good + ".gz" : missing, g.dir.path("cosmic_run.vcf.gz")};
      ProgramResult r = runSomatic({"--interval", "c2:1-1000"}, algo);
      // The exact code is left open here; the next check ties the failure to the missing file by
      // its name.
      EXPECT_NE(r.exit_code, 0) << option << missingFirst;
      EXPECT_NE(r.err.find("missing_cosmic.vcf.gz"), std::string::npos) << r.err;
    }
}

// FILTER, FORMAT and INFO IDs of a header.
std::set<std::string> idsOf(const std::string& header, const std::string& kind) {
  std::set<std::string> ids;
  const std::string prefix = "##" + kind + "=<ID=";
  // The ID runs from the end of the prefix to the first comma. For "##INFO=<ID=DB,Number=0" the
  // prefix is 11 characters long and the comma stands at index 13, so 2 characters are taken, DB.
  // Lines of other kinds do not start with the prefix and are passed over.
  for (const std::string& l : lines(header))
    if (l.rfind(prefix, 0) == 0) ids.insert(l.substr(prefix.size(), l.find(',') - prefix.size()));
  return ids;
}

// The ID sets are compared for equality, so an ID declared without need fails the test just as a
// missing one does.
TEST(VUvizedaduveRun, SomaticHeader) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::set<std::string> filters = {"PASS",
                                         "alt_allele_in_normal",
                                         "clustered_events",
                                         "germline_risk",
                                         "homologous_mapping_event",
                                         "multi_event_alt_allele_in_normal",
                                         "panel_of_normals",
                                         "str_contraction",
                                         "t_lod_fstar",
                                         "triallelic_site",
                                         "low_t_alt_frac"};
  const std::set<std::string> info = {"DB", "ECNT", "HCNT", "MAX_ED", "MIN_ED", "NLOD", "PON", "RPA", "RU", "STR", "TLOD"};
  const std::set<std::string> format = {"AD",       "AF",       "ALT_F1R2", "ALT_F2R1", "DP", "FOXOG", "GQ",
                                        "GT",       "PL",       "QSS",      "REF_F1R2", "REF_F2R1"};
  struct Case {
    std::vector<std::string> words;
    // The three sets have the same type, so a row with two of them swapped would still compile.
    // The order here is filters, format, info, unlike the order of the sets above.
    std::set<std::string> filters, format, info;
  };
  // The first set is taken by value, so the shared base sets stay as they are for the next row.
  auto plus = [](std::set<std::string> s, std::set<std::string> more) {
    s.insert(more.begin(), more.end());
    return s;
  };
  // The first row has the defaults, where phasing is on and adds PGT and PID to FORMAT. The second
  // turns phasing off, which leaves the plain FORMAT set, and turns two filters on, which adds
  // their two FILTER IDs and eight INFO IDs.
  const Case cases[] = {
      {{}, filters, plus(format, {"PGT", "PID"}), info},
      {{"--phasing", "0", "--filter_clustered_read_position", "1", "--filter_strand_bias", "1"},
       plus(filters, {"clustered_read_position", "strand_artifact"}),
       format,
       plus(info, {"TLOD_FWD", "TLOD_REV", "TUMOR_SB_POWER_FWD", "TUMOR_SB_POWER_REV", "MEDIAN_LEFT_OFFSET",
                   "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"})},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string out = g.dir.path("header" + std::to_string(n++) + ".vcf.gz");
    std::vector<std::string> words = c.words;
    // The output path is positional and follows the options.
    words.push_back(out);
    ProgramResult r = runSomatic({"--interval", "c2:1-1500"}, words);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string header = headerOf(out);
    EXPECT_EQ(idsOf(header, "FILTER"), c.filters);
    EXPECT_EQ(idsOf(header, "FORMAT"), c.format);
    EXPECT_EQ(idsOf(header, "INFO"), c.info);
    // The sets above see the IDs alone; these two searches also fix the number, type and
    // description of one INFO and one FORMAT line.
    EXPECT_NE(header.find("##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP Membership\">"), std::string::npos);
    EXPECT_NE(header.find("##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads with "
                          "MQ=255 or with bad mates are filtered)\">"),
              std::string::npos);
    const std::vector<std::string> all = lines(header);
    ASSERT_FALSE(all.empty());
    // The last header line names the columns: nine fixed ones up to FORMAT and then the samples,
    // so two samples give 11. The tumour stands at index 9 and the normal at 10.
    const std::vector<std::string> columns = fields(all.back());
    // Fatal, as the two lines after it index columns 9 and 10.
    ASSERT_EQ(columns.size(), 11u) << all.back();
    EXPECT_EQ(columns[9], "TUMOR");
    EXPECT_EQ(columns[10], "NORMAL");
  }
  // Tumour only: one sample column.
  const std::string single = g.dir.path("tumor_only.vcf.gz");
  // Without the normal BAM the line has nine fixed columns and one sample, 10 in all.
  ProgramResult r = run({"-r", g.ref, "-i", g.tumorBam, "--interval", "c2:1-1500", "--algo", "VUvizedaduve",
                         "--tumor_sample", "TUMOR", single});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> all = lines(headerOf(single));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(fields(all.back()).size(), 10u);
  EXPECT_EQ(fields(all.back()).back(), "TUMOR");
}

// The rows of an area-info table after its header line.
std::vector<std::string> areaRows(const std::string& path) {
  std::vector<std::string> rows = lines(readFile(path));
  EXPECT_FALSE(rows.empty());
  // An empty table has already been recorded as a failure; returning here keeps front() and
  // erase() from touching an empty vector.
  if (rows.empty()) return rows;
  // lines() splits at the newlines, so one is put back before the comparison with the header
  // constant.
  EXPECT_EQ(rows.front() + "\n", kAreaInfoHeaderText);
  rows.erase(rows.begin());
  return rows;
}

TEST(VUvizedaduveRun, AreaInfoCoversTheSomaticSites) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string table = g.dir.path("area.tsv");
  ProgramResult r = runSomatic({"-t", "4"}, {"--area_info", table, g.dir.path("area.vcf.gz")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Nine columns as in the header: a name, five whole numbers and three decimals. Only the last,
  // the entropy, may carry a minus sign.
  const std::regex row("[^\t]+\t[0-9]+\t[0-9]+\t[0-9]+\t[0-9]+\t[0-9]+\t[0-9.]+\t[0-9.]+\t-?[0-9.]+");
  struct Region {
    std::string contig;
    int begin, end;  // 1-based, inclusive
  };
  std::vector<Region> regions;
  for (const std::string& l : areaRows(table)) {
    EXPECT_TRUE(std::regex_match(l, row)) << l;
    auto f = fields(l);
    // Fatal, so the conversions below do not index past a short row.
    ASSERT_EQ(f.size(), 9u) << l;
    EXPECT_GT(std::stoi(f[3]), 0) << l;
    // The diploid and the poor reads are separate parts of the total. With 40 reads, 25 and 10
    // pass as 35, while 25 and 20 would count some reads twice.
    EXPECT_LE(std::stoi(f[4]) + std::stoi(f[5]), std::stoi(f[3])) << l;
    regions.push_back({f[0], std::stoi(f[1]), std::stoi(f[2])});
  }
  int somatic = 0, somaticIn = 0, germline = 0, germlineIn = 0;
  for (const Site& s : g.sites) {
    bool in = false;
    // Adding one to the position lets a region count that starts just behind the site: for a site
    // at 700, a region from 701 to 900 is a hit. This matters for indels, whose VCF position is
    // the base before the change.
    for (const Region& reg : regions) in = in || (reg.contig == s.contig && reg.begin <= s.pos + 1 && s.pos <= reg.end);
    (s.somatic ? somatic : germline)++;
    (s.somatic ? somaticIn : germlineIn) += in;
  }
  // Multiplying both sides avoids a rounding division: of 40 sites 38 must be covered, as 3800 is
  // not below 3800, and 37 would fail.
  EXPECT_GE(somaticIn * 100, somatic * 95) << somaticIn << " of " << somatic;
  // Germline sites are in both samples: the normal keeps most of them out.
  EXPECT_LE(germlineIn * 2, germline) << germlineIn << " of " << germline;
}

// Data lines of a VCF, split into columns.
std::vector<std::vector<std::string>> recordFields(const std::string& vcf) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& l : lines(recordsOf(vcf))) out.push_back(fields(l));
  return out;
}

// A PASS record at the site: same contig, within 10 bases, same length
// change (indels may be placed anywhere in their repeat).
bool calledAt(const std::vector<std::vector<std::string>>& records, const Site& s, bool passOnly) {
  for (const auto& f : records) {
    // The length is tested first, which makes the later index 6 and the allele columns valid. With
    // passOnly false a record counts whatever its FILTER says.
    if (f.size() < 8 || f[0] != s.contig || (passOnly && f[6] != "PASS")) continue;
    if (std::abs(std::stoi(f[1]) - s.pos) > 10) continue;
    // The sizes are unsigned, and for an insertion both differences wrap round in the same way, so
    // comparing them for equality still works. A to ACG matches another insertion of two bases,
    // and an SNV gives 0 on both sides. The bases themselves are not compared.
    if (f[3].size() - f[4].size() == s.ref.size() - s.alt.size()) return true;
  }
  return false;
}

// INFO is wrapped in semicolons so that a key matches at the start of an entry: "DB;TLOD=9"
// becomes ";DB;TLOD=9;", where ";TLOD=" is found but ";LOD=" is not. Keys with a value are passed
// with their equals sign, since without it a longer key with the same start would match too.
bool hasField(const std::vector<std::string>& f, const std::string& key) {
  return f.size() > 7 && (";" + f[7] + ";").find(";" + key) != std::string::npos;
}

TEST(VUvizedaduveRun, CallsTheSomaticSitesAndKeepsTheGermlineOnesOut) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "tabix");
  SomaticGenome& g = genome();
  const std::string out = g.dir.path("calls.vcf.gz");
  ProgramResult r = runSomatic({"-t", "4"}, {out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // bcftools reads it without a word (every ID used is declared), tabix
  // finds its records, and every REF is the reference's.
  int code = 0;
  // The order of the redirections counts: stderr is sent to the captured output first and then
  // stdout is dropped. The other way round both would vanish and the comparison with an empty text
  // would always hold.
  EXPECT_EQ(test_support::runCommand("bcftools view '" + out + "' 2>&1 >/dev/null", &code), "");
  EXPECT_EQ(code, 0);
  // With -c e bcftools stops with an error when a REF allele disagrees with the reference, so the
  // exit code carries the result.
  const std::string norm =
      test_support::runCommand("bcftools norm -c e -f '" + g.ref + "' -Ov '" + out + "' 2>&1 >/dev/null", &code);
  EXPECT_EQ(code, 0) << norm;
  const auto records = recordFields(out);
  ASSERT_FALSE(records.empty());
  // The count from the index over c1 and c2 must equal the count from reading the file straight
  // through. A record that the index misses, or one on another contig, would make the two differ.
  EXPECT_EQ(lines(shell("tabix '" + out + "' c1 c2")).size(), records.size());
  int somatic = 0, found = 0, germline = 0, leaked = 0;
  for (const Site& s : g.sites) {
    (s.somatic ? somatic : germline)++;
    // Both kinds of site are looked up among the PASS records alone, so a germline site that was
    // called but filtered does not count as leaked.
    if (s.somatic)
      found += calledAt(records, s, true);
    else
      leaked += calledAt(records, s, true);
  }
  // At least 90 in 100 of the planted somatic sites must pass, while below not a single germline
  // site may.
  EXPECT_GE(found * 100, somatic * 90) << found << " of " << somatic;
  EXPECT_EQ(leaked, 0) << germline;
  // Every record: both sample columns, the somatic INFO and FORMAT keys.
  std::set<std::pair<std::string, std::string>> seen;
  std::string previous;
  int previousPos = 0;
  for (const auto& f : records) {
    // Fatal, because FORMAT and the two sample columns are indexed below.
    ASSERT_EQ(f.size(), 11u);
    for (const char* key : {"ECNT=", "HCNT=", "MAX_ED=", "MIN_ED=", "NLOD=", "TLOD="})
      EXPECT_TRUE(hasField(f, key)) << key << " " << f[1];
    // The VCF format asks for GT as the first key when it is present, and the genotype checks
    // below depend on it: they read the first characters of each sample column.
    EXPECT_EQ(f[8].substr(0, 3), "GT:");
    EXPECT_NE(f[8].find("AD"), std::string::npos);
    EXPECT_NE(f[8].find("QSS"), std::string::npos);
    // The tumour column carries the alternative allele and the normal one the reference alone, for
    // each record, filtered or not.
    EXPECT_EQ(f[9].substr(0, 4), "0/1:");
    EXPECT_EQ(f[10].substr(0, 4), "0/0:");
    // Sorted, no duplicate site.
    EXPECT_TRUE(seen.insert({f[0] + ":" + f[1], f[3] + ">" + f[4]}).second) << f[0] << ":" << f[1];
    // Positions are compared within a contig, since they start again on the next one. Equal
    // positions are fine, as different alleles may share one.
    if (f[0] == previous) {
      EXPECT_GE(std::stoi(f[1]), previousPos);
    }
    previous = f[0];
    previousPos = std::stoi(f[1]);
  }
}

TEST(VUvizedaduveRun, TumourOnlyCallsCarryNoNormalValues) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string out = g.dir.path("tumour_only.vcf.gz");
  // Called through run() with a single BAM, so that no normal sample is present at all.
  ProgramResult r = run({"-r", g.ref, "-i", g.tumorBam, "--interval", "c1:1-6000", "--algo", "VUvizedaduve",
                         "--tumor_sample", "TUMOR", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto records = recordFields(out);
  ASSERT_FALSE(records.empty());
  int somatic = 0;
  // Counts the planted sites inside the interval, hence the same 6000 limit. Filtered records
  // count as well, since this test is about the values that the records carry and not about their
  // filters.
  for (const Site& s : g.sites) somatic += s.somatic && s.contig == "c1" && s.pos <= 6000 && calledAt(records, s, false);
  EXPECT_GE(somatic, 5);
  for (const auto& f : records) {
    ASSERT_EQ(f.size(), 10u);
    // The normal LOD has nothing to be computed from here, so its key must be absent and not
    // merely zero; the tumour LOD stays.
    EXPECT_FALSE(hasField(f, "NLOD=")) << f[1];
    EXPECT_TRUE(hasField(f, "TLOD=")) << f[1];
    EXPECT_EQ(f[6].find("germline_risk"), std::string::npos) << f[1];
  }
}

// dbSNP, COSMIC and panel-of-normals files over planted somatic SNVs: a
// dbSNP site not in COSMIC takes the (here very high) dbSNP normal LOD
// threshold and fails it; one also in COSMIC keeps the plain threshold; a
// panel-of-normals site is filtered whatever its alleles.
TEST(VUvizedaduveRun, KnownSitesFlipTheirFilters) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "tabix");
  SomaticGenome& g = genome();
  // Single-base somatic sites before c1:7000, which is also the end of the interval that is run.
  // Indels are left out because the lookup below needs the exact position.
  std::vector<Site> snvs;
  for (const Site& s : g.sites)
    if (s.somatic && s.contig == "c1" && s.ref.size() == 1 && s.alt.size() == 1 && s.pos < 7000) snvs.push_back(s);
  // Four sites are used, one for each row: dbSNP alone, dbSNP with COSMIC, the panel, and one in
  // none of the files.
  ASSERT_GE(snvs.size(), 4u);
  // Writes, compresses and indexes a VCF and returns the .gz path. The rows must come in position
  // order, as tabix does not index unsorted input. Both contigs are declared with their lengths
  // because a disagreement with the reference makes the driver refuse the file.
  auto vcf = [&](const std::string& name, const std::vector<std::string>& rows) {
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=16000>\n##contig=<ID=c2,length=6000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : rows) text += r + "\n";
    const std::string path = g.dir.write(name, text);
    shell("bgzip -f '" + path + "' && tabix -f -p vcf '" + path + ".gz'");
    return path + ".gz";
  };
  auto row = [](const Site& s, const std::string& id, const std::string& alt) {
    return s.contig + "\t" + std::to_string(s.pos) + "\t" + id + "\t" + s.ref + "\t" + alt + "\t.\t.\t.";
  };
  // An ALT unlike the planted one: C when the site has A, otherwise A. The panel entry can then
  // match by position but not by allele.
  const std::string other = snvs[2].alt == "A" ? "C" : "A";
  const std::string dbsnp = vcf("known_dbsnp.vcf", {row(snvs[0], "rs1", snvs[0].alt), row(snvs[1], "rs2", snvs[1].alt)});
  const std::string cosmic = vcf("known_cosmic.vcf", {row(snvs[1], "COSM2", snvs[1].alt)});
  const std::string pon = vcf("known_pon.vcf", {row(snvs[2], ".", other)});
  const std::string out = g.dir.path("known.vcf.gz");
  // The raised threshold of 1000 applies to dbSNP sites that COSMIC does not hold, so among the
  // four sites it decides the first alone.
  ProgramResult r = runSomatic({"--interval", "c1:1-7000"}, {"--dbsnp", dbsnp, "--cosmic", cosmic, "--pon", pon,
                                                             "--min_dbsnp_normal_lod", "1000", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto records = recordFields(out);
  struct Case {
    // A reference into snvs, so that vector must not grow while the rows are in use.
    const Site& site;
    std::string id;
    bool germlineRisk, pon;
  };
  // The second site is in dbSNP as well but takes the plain threshold through COSMIC, and keeps
  // the dbSNP name rs2 instead of COSM2. The fourth is the control, with neither filter and no ID.
  const Case cases[] = {{snvs[0], "rs1", true, false},
                        {snvs[1], "rs2", false, false},
                        {snvs[2], ".", false, true},
                        {snvs[3], ".", false, false}};
  for (const Case& c : cases) {
    // Points into records and stays null when the site has no record. The position must match
    // exactly, without the window that calledAt allows.
    const std::vector<std::string>* rec = nullptr;
    for (const auto& f : records)
      if (f[0] == c.site.contig && std::stoi(f[1]) == c.site.pos) rec = &f;
    // Fatal, as the pointer is followed in all the checks below.
    ASSERT_NE(rec, nullptr) << c.site.pos;
    EXPECT_EQ((*rec)[2], c.id) << c.site.pos;
    // The DB flag has to appear exactly when the record took an ID from dbSNP.
    EXPECT_EQ(hasField(*rec, "DB"), c.id != ".") << c.site.pos;
    EXPECT_EQ((*rec)[6].find("germline_risk") != std::string::npos, c.germlineRisk) << (*rec)[6];
    EXPECT_EQ((*rec)[6].find("panel_of_normals") != std::string::npos, c.pon) << (*rec)[6];
  }
}

// The first run, with one thread and the default shard size, is the reference. The other runs
// change the threads, the shard size or the pair-HMM task size, and one repeats the eight-thread
// run to catch differences between equal command lines.
TEST(VUvizedaduveRun, SameTableForEveryThreadCountShardSizeAndShardedRun) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  struct Run {
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    // Left empty in the list below and filled in by the loop before the run starts.
    std::string table, vcf;
  };
  // Pair-HMM tasks of 50 cells split every region over the pool.
  std::vector<Run> runs = {{{"-t", "1"}, {}},
                           {{"-t", "4", "--traverse_param", "100000/1000"}, {}},
                           {{"-t", "8"}, {}},
                           {{"-t", "8"}, {}},
                           {{"-t", "8"}, {"--phmm_chunk_size", "50"}},
                           {{"-t", "4", "--traverse_param", "20000/1000"}, {}},
                           {{"-t", "4", "--traverse_param", "1000/100"}, {}},
                           // Seams at 700, 1750, 2800, ...: through active regions.
                           {{"-t", "4", "--traverse_param", "350/50"}, {}}};
  int n = 0;
  // By reference, because the paths stored here are read again in the comparison loop. The name
  // hides the function run() inside the loop; the merge further down, outside it, calls the
  // function.
  for (Run& run : runs) {
    run.table = g.dir.path("det" + std::to_string(n) + ".tsv");
    // The counter moves on here and not a line earlier, so the table and the VCF of one run share
    // a number.
    run.vcf = g.dir.path("det" + std::to_string(n++) + ".vcf.gz");
    std::vector<std::string> algo = run.algo;
    algo.insert(algo.end(), {"--area_info", run.table, run.vcf});
    ProgramResult r = runSomatic(run.driver, algo);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string table = readFile(runs[0].table);
  // Without a minimum size, runs that all gave empty tables would count as equal; the record count
  // below guards the same way.
  EXPECT_GT(lines(table).size(), 10u);
  const std::string header = headerOf(runs[0].vcf);
  const std::string records = recordsOf(runs[0].vcf);
  EXPECT_GT(lines(records).size(), 10u);
  for (const Run& run : runs) {
    EXPECT_EQ(readFile(run.table), table) << run.driver.back();
    EXPECT_EQ(recordsOf(run.vcf), records) << run.driver.back();
    // The headers differ only in their command lines (and bcftools').
    std::string a = header, b = headerOf(run.vcf);
    // Each match takes in the line's newline, so a removed line leaves no blank one behind. The
    // rest of the two headers has to agree exactly.
    std::regex commandLine("##(KorvantaCommandLine|bcftools_view)[^\n]*\n");
    EXPECT_EQ(std::regex_replace(b, commandLine, ""), std::regex_replace(a, commandLine, ""));
  }
  // Three sharded runs whose parts are merged give the single run's
  // output; their tables, joined, the single run's table.
  std::vector<std::string> parts;
  // Starts with one header line, since areaRows strips the header of each shard's table before its
  // rows are added.
  std::string joined = kAreaInfoHeaderText;
  // The ranges meet at 8400 and 8401 without a gap or an overlap and follow the order of the
  // contigs. Plain joining can give the single run's table only with the shards in this order.
  const char* shards[] = {"c1:1-8400", "c1:8401-16000", "c2"};
  for (int i = 0; i < 3; ++i) {
    const std::string part = g.dir.path("part" + std::to_string(i) + ".vcf.gz");
    const std::string partTable = g.dir.path("part" + std::to_string(i) + ".tsv");
    ProgramResult r = runSomatic({"-t", "4", "--shard", shards[i]}, {"--area_info", partTable, part});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    parts.push_back(part);
    for (const std::string& l : areaRows(partTable)) joined += l + "\n";
  }
  // Also covers the seam: a region near 8400 that was cut, lost or reported by both shards would
  // change the joined text.
  EXPECT_EQ(joined, table);
  const std::string merged = g.dir.path("merged.vcf.gz");
  // A merge takes neither reference nor BAMs, which the driver refuses. The output comes first and
  // the parts follow in shard order.
  std::vector<std::string> args = {"--algo", "VUvizedaduve", "--merge", merged};
  args.insert(args.end(), parts.begin(), parts.end());
  ProgramResult m = run(args);
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(recordsOf(merged), recordsOf(runs[0].vcf));
}

// dbgloc with level 64 over the somatic SNP at c1:700 prints the screen's
// lines for its positions only and leaves the table as it was.
TEST(VUvizedaduveRun, ScreenLinesOfADebugRegion) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string plain = g.dir.path("dbg0.tsv"), debug = g.dir.path("dbg1.tsv");
  // The plain run, without the variable, gives the table that the debug run must reproduce.
  ASSERT_EQ(runSomatic({"--interval", "c1:1-2000"}, {"--area_info", plain, g.dir.path("dbg0.vcf.gz")}).exit_code, 0);
  // The value of dbgloc is a range, a hash sign and the level.
  ProgramResult r = runSomatic({"--interval", "c1:1-2000"}, {"--area_info", debug, g.dir.path("dbg1.vcf.gz")},
                               {{"dbgloc", "c1:690-710#64"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(readFile(debug), readFile(plain));
  EXPECT_NE(r.err.find("Locus c1:700 is active after check normal.\n"), std::string::npos) << r.err;
  // This text belongs to level 128, so its absence shows that level 64 does not bring the other
  // level's lines along.
  EXPECT_EQ(r.err.find("lociCalcSingleRead"), std::string::npos);
  for (const std::string& l : lines(r.err)) {
    if (l.rfind("At locus ", 0) != 0) continue;
    // The number is read from behind the first colon, and stoi stops at the first character that
    // is no digit. For "At locus c1:700" followed by a blank it gives 700.
    const int pos = std::stoi(l.substr(l.find(':') + 1));
    EXPECT_TRUE(pos >= 690 && pos <= 710) << l;
  }
}

// Level 128 over one position prints each read base the screen walks
// there: the tumour counting and scoring and the normal scoring.
TEST(VUvizedaduveRun, ReadBaseLinesOfADebugPosition) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  ProgramResult r = runSomatic({"--interval", "c1:1-2000"}, {g.dir.path("dbg128.vcf.gz")}, {{"dbgloc", "c1:700-700#128"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first group is the stage, 1 to 3, and the second tells R from N, which is counted as
  // non-reference below. The whole line has to match, so other output on stderr is skipped.
  const std::regex line("lociCalcSingleRead([123]) \\S+ [0-9]+ [ACGTND] [0-9]+ ([RN])");
  // Four entries so that the stage number can be the index; entry 0 stays unused.
  int perStage[4] = {0, 0, 0, 0}, nonRef = 0;
  for (const std::string& l : lines(r.err)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    ++perStage[std::stoi(m[1])];
    nonRef += m[2] == "N";
  }
  // About 40 tumour reads over the somatic SNV, 30 normal ones.
  EXPECT_GT(perStage[1], 20) << r.err;
  // The second stage must walk the very number of bases that the first did: tumour counting and
  // scoring see the same reads.
  EXPECT_EQ(perStage[2], perStage[1]);
  EXPECT_GT(perStage[3], 15);
  EXPECT_GT(nonRef, 10);
  // The level 64 lines are missing here, just as the level 128 lines were at 64: a higher level
  // does not include a lower one.
  EXPECT_EQ(r.err.find("At locus"), std::string::npos);
}

// Level 256 over the somatic SNV at c1:700: the genotyping's lines for
// its event; the calls stay as they are.
TEST(VUvizedaduveRun, GenotypingLinesOfADebugEvent) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string plain = g.dir.path("geno0.vcf.gz"), debug = g.dir.path("geno1.vcf.gz");
  ASSERT_EQ(runSomatic({"--interval", "c1:1-2000"}, {plain}).exit_code, 0);
  ProgramResult r = runSomatic({"--interval", "c1:1-2000"}, {debug}, {{"dbgloc", "c1:690-710#256"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Printing must not change a result, so the records have to equal those of the run without the
  // variable.
  EXPECT_EQ(recordsOf(debug), recordsOf(plain));
  // Each text is looked up by itself, so their order is not fixed. The threshold 2.200000 is the
  // default --min_normal_lod of 2.2 printed with six decimals. On failure the output is cut to
  // 2000 characters.
  for (const char* text : {"Events at loc 700\n", "org read likelihoods per allele\n", "Calculated allelic fraction :",
                           "NORMAL_LOD_THRESHOLD 2.200000\n", "numPass 1 call_alt_idx 0\n",
                           "read filtered by contamination downsample\n", "tumor read filtered by overlapping reads\n",
                           "annotation read likelihoods per allele\n", "AD alt for TUMOR : R", "QSS alt : "})
    EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err.substr(0, 2000);
}

TEST(VUvizedaduveRun, FailedTableOrReferenceIsAStageFailure) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  // A table that cannot be written.
  ProgramResult full = runSomatic({"--interval", "c2:1-1500"}, {"--area_info", "/dev/full", g.dir.path("full.vcf.gz")});
  // On Linux /dev/full can be opened but refuses writes. The fault thus comes up when the table is
  // written and ends in 255, unlike a path that cannot be created, which the option test expects
  // to exit 1.
  EXPECT_EQ(full.exit_code, 255) << full.err;
  EXPECT_NE(full.err.find("VUvizedaduve"), std::string::npos) << full.err;
  // A reference whose file ends before its index says c2 does: refused
  // when opened, before the run, whatever the dates.
  const std::string ref = g.dir.path("short.fa");
  const std::string text = readFile(g.ref);
  // The last 2000 bytes are cut off. That is less than the 6000 bases of c2, so the file ends
  // inside that contig.
  g.dir.write("short.fa", text.substr(0, text.size() - 2000));
  // The index is copied from the whole reference and not made anew; one built from the short file
  // would fit it, and the mismatch would be gone.
  shell("cp '" + g.ref + ".fai' '" + ref + ".fai'");
  // Eight threads: the engines' pair-HMM tasks are still running when
  // the failing window throws, and are waited for.
  ProgramResult r = run({"-t", "8", "-r", ref, "-i", g.tumorBam, "-i", g.normalBam, "--algo",
                         "VUvizedaduve", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                         g.dir.path("short.vcf.gz")});
  // The code is 1, as for an option fault, and not the 255 of the failed table above, since the
  // reference is refused before the run begins.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The search stops ahead of the byte number, which depends on the layout of the generated
  // reference.
  EXPECT_NE(r.err.find("Stale index for FASTA file " + ref + ": " + ref + ".fai does not fit the file (its last "
                       "contig ends at byte "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace somatictest
