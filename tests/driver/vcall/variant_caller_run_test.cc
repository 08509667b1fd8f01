// The variant-caller frame end to end through the real driver, with the
// test caller "ScriptCaller" replaying a script of calls; bcftools and
// tabix are the oracles.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "driver/vcall/caller_fixture.h"

namespace {

using namespace callertest;

// Writes a caller script into the directory of the shared genome and returns its path. The tests
// share that directory, so each one passes a file name of its own.
std::string script(const std::string& name, const std::string& text) {
  return genome().dir.write(name, text);
}

TEST(VariantCallerRun, BlockGzipOutputReadsCleanlyWithIndexAndHeader) {
  const std::string s = script("sites.txt", genome().siteLines());
  const std::string out = genome().file("basic.vcf.gz");
  ProgramResult r = runCaller({"-t", "2"}, {"--script", s, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<std::string> recs = lines(records(out));
  // The script has one site per variant of the genome, so a lost or doubled call shows up as a
  // wrong record count.
  ASSERT_EQ(recs.size(), genome().variants.size());
  // tabix lists the contigs its index knows, so records of both c1 and c2 must have been indexed,
  // in reference order.
  EXPECT_EQ(shell("tabix -l '" + out + "'"), "c1\nc2\n");
  EXPECT_TRUE(std::filesystem::exists(out + ".tbi"));

  EXPECT_EQ(headerLines(out, "##contig"),
            "##contig=<ID=c1,length=20000,assembly=unknown>\n"
            "##contig=<ID=c2,length=8000,assembly=unknown>\n");
  EXPECT_EQ(headerLines(out, "##reference"), "##reference=file://" + genome().ref + "\n");
  const std::string cmd = headerLines(out, "##KorvantaCommandLine");
  // The match covers the whole text, newline included, so a second command line in the header
  // would fail it. Date and paths change between runs and are matched by shape alone. The word
  // order also shows how runCaller builds its command: the first list goes before --algo, the
  // second after the algorithm's name.
  const std::regex expected(
      "##KorvantaCommandLine\\.ScriptCaller=<ID=ScriptCaller,Version=\"korvanta-genomics-201704\\.03\","
      "Date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\",CommandLine=\"[^\"]*driver_testalgo "
      "-r [^ ]+ -i [^ ]+ -t 2 --algo ScriptCaller --script [^ ]+ [^ ]+basic\\.vcf\\.gz\">\n");
  EXPECT_TRUE(std::regex_match(cmd, expected)) << cmd;
  EXPECT_EQ(headerLines(out, "#CHROM"),
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");

  // A SNP with its genotype columns and the default annotations.
  const std::string& first = recs[0];
  // The inner find gives the first tab and the outer one the second, so the substring is CHROM and
  // POS: "c1", a tab and "501".
  EXPECT_EQ(first.substr(0, first.find("\t", first.find("\t") + 1)), "c1\t501");
  EXPECT_NE(first.find("\t50.00\t.\t"), std::string::npos) << first;
  EXPECT_NE(first.find("GT:AD:DP:GQ:PL\t0/1:"), std::string::npos) << first;
  // AC, AF and AN follow from the one sample with genotype 0/1: one ALT allele out of two gives AF
  // 0.500. DP, MQ and the other keys without a value here depend on the reads, so just their
  // presence is tested.
  for (const char* key : {"AC=1", "AF=0.500", "AN=2", "DP=", "MLEAC=1", "MLEAF=0.500", "MQ=",
                          "MQ0=", "QD=", "FS=", "SOR="})
    EXPECT_NE(first.find(key), std::string::npos) << key << " in " << first;
}

TEST(VariantCallerRun, PlainVcfGetsLinearIndex) {
  const std::string s = script("sites_plain.txt", genome().siteLines());
  const std::string out = genome().file("plain.vcf");
  ProgramResult r = runCaller({}, {"--script", s, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The output's suffix picks the kind of index: plain .vcf gets .idx, while the .vcf.gz of the
  // test above gets .tbi. Exactly one of the two may appear.
  EXPECT_TRUE(std::filesystem::exists(out + ".idx"));
  EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
  EXPECT_EQ(lines(records(out)).size(), genome().variants.size());
}

// Data lines without the INFO values that depend on the reads of the
// window edges: none here, so records compare whole.
TEST(VariantCallerRun, RecordsIndependentOfThreadsAndShardSizes) {
  const std::string s = script("sites_threads.txt", genome().siteLines());
  std::string reference;
  // The first run, with one thread and the default shards, gives the reference for the others. 777
  // divides neither 20000 nor 8000, and its seams inside the contigs differ from those of
  // 1000-base shards.
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1"}, {"-t", "8"}, {"-t", "8", "--traverse_param", "1000"},
      {"-t", "3", "--traverse_param", "777/100"}};
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string out = genome().file("threads" + std::to_string(i) + ".vcf.gz");
    ProgramResult r = runCaller(runs[i], {"--script", s, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string recs = records(out);
    if (i == 0)
      reference = recs;
    else
      EXPECT_EQ(recs, reference) << "run " << i;
  }
  // Without this count, four runs that all wrote nothing would agree with each other and pass.
  EXPECT_EQ(lines(reference).size(), genome().variants.size());
}

// Partial outputs of sharded runs, joined by the merge mode, equal the
// output of one unsharded run, for VCF and for GVCF output.
TEST(VariantCallerRun, ShardedPartialsMergeToTheUnshardedOutput) {
  std::string text = genome().siteLines();
  // Reference confidence for the gvcf pass. The three c1 runs meet without a gap (6999/7000,
  // 7100/7101) and reach the contig's end at 20000, and c2 is covered from 1 to 8000, so each
  // shard has blocks to write.
  text += "ref c1 1 6999 99\nref c1 7000 7100 25\nref c1 7101 20000 99\nref c2 1 8000 60\n";
  const std::string s = script("sites_shards.txt", text);
  for (const std::string mode : {"variant", "gvcf"}) {
    const std::string whole = genome().file("whole_" + mode + ".vcf.gz");
    ProgramResult r = runCaller({"-t", "4", "--traverse_param", "1500"},
                                {"--emit_mode", mode, "--script", s, whole});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The shards cover both contigs without overlap and stand in reference order, the order in
    // which their partial files are later passed to the merge. The cut between 9999 and 10000
    // falls directly behind the site at c1:9999.
    const std::vector<std::string> shards = {"c1:1-9999", "c1:10000-", "c2"};
    std::vector<std::string> parts;
    for (size_t i = 0; i < shards.size(); ++i) {
      parts.push_back(genome().file("part" + std::to_string(i) + "_" + mode + ".vcf.gz"));
      r = runCaller({"-t", "4", "--traverse_param", "1500", "--shard", shards[i]},
                    {"--emit_mode", mode, "--script", s, parts.back()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const std::string merged = genome().file("merged_" + mode + ".vcf.gz");
    // The merge goes through runProgram because runCaller adds a reference and a BAM, which
    // --merge refuses (see OperandAndMergeErrors). The emit mode has to be given again, the same
    // as for the partial files.
    std::vector<std::string> args = {"--algo", "ScriptCaller", "--emit_mode", mode, "--merge",
                                     merged};
    args.insert(args.end(), parts.begin(), parts.end());
    r = runProgram(kTestDriver, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Records are compared rather than whole files, since the header's command line holds the date
    // and the words of its own run and so differs between the two.
    EXPECT_EQ(records(merged), records(whole)) << mode;
    EXPECT_EQ(shell("tabix -l '" + merged + "'"), "c1\nc2\n");
    EXPECT_NE(r.err.find("input file size:"), std::string::npos) << r.err;
  }
}

TEST(VariantCallerRun, MergeRefusesAnOutputThatIsAlsoAPartialFile) {
  const std::string s = script("sites_self.txt", genome().siteLines());
  const std::string part = genome().file("self_part.vcf.gz");
  ProgramResult r = runCaller({"--shard", "c1"}, {"--script", s, part});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Taken after the shard run has written the file, so the last check proves that the refused
  // merge left the partial output byte for byte as it was.
  const std::string before = test_support::readFile(part);
  r = runProgram(kTestDriver, {"--algo", "ScriptCaller", "--merge", part, part});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ScriptCaller: output file " + part + " is also a partial file to merge"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(test_support::readFile(part), before);
}

TEST(VariantCallerRun, AnOutputThatIsAnInputIsRefusedBeforeItIsOpened) {
  // The BAM itself, a hard link to it, and the dbSNP file: each is an input
  // the caller must never truncate.
  const std::string s = script("sites_clobber.txt", genome().siteLines());
  // The test works on its own copy of the BAM: if the refusal ever failed, the copy would be
  // overwritten and not the BAM that the other tests read.
  const std::string bam = genome().file("clobber.bam");
  shell("cp '" + genome().bam + "' '" + bam + "' && samtools index '" + bam + "'");
  const std::string link = genome().file("clobber_link.vcf");
  // The hard link has another name and a .vcf suffix but is the same file, so comparing path
  // strings would not detect the clash.
  shell("ln -f '" + bam + "' '" + link + "'");
  const std::string dbsnp = genome().file("clobber_dbsnp.vcf");
  shell("printf '##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n' > '" +
        dbsnp + "'");
  // Both files are read once before the loop and compared once after it, so damage done by any of
  // the three runs is caught.
  const std::string bamBytes = test_support::readFile(bam);
  const std::string dbsnpBytes = test_support::readFile(dbsnp);
  const struct {
    std::vector<std::string> algo;
    std::string clash;
  } cases[] = {
      {{"--script", s, bam}, bam},
      {{"--script", s, link}, bam},
      {{"--script", s, "--dbsnp", dbsnp, dbsnp}, dbsnp},
  };
  for (const auto& c : cases) {
    ProgramResult r = runCaller({"-i", bam}, c.algo);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("is the same file as input"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test_support::readFile(bam), bamBytes);
  EXPECT_EQ(test_support::readFile(dbsnp), dbsnpBytes);
}

// Word errors end with exit code 1 and a message that names the caller. The first four cases go
// through runCaller and therefore carry a reference and a BAM, which is what makes the --merge
// case fail.
TEST(VariantCallerRun, OperandAndMergeErrors) {
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{}, "ScriptCaller: missing output file"},
      {{"a.vcf", "b.vcf"}, "ScriptCaller: extra argument after output"},
      {{"--merge", "a.vcf", "b.vcf"}, "ScriptCaller: --merge must not have input reference or bam files"},
      {{"--emit_mode", "sometimes", "a.vcf"}, "ScriptCaller: unknown emit mode sometimes"},
  };
  for (const auto& c : cases) {
    ProgramResult r = runCaller({}, c.words);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    // The added newline pins the end of the message, so extra text after it would fail the test.
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
  }
  // Run without reference and BAM, so that the merge gets past the check for input files and
  // reaches the one for partial files. The single operand is taken as the output, which leaves
  // nothing to merge.
  ProgramResult r = runProgram(kTestDriver, {"--algo", "ScriptCaller", "--merge", "a.vcf.gz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ScriptCaller: no partial files for merge\n"), std::string::npos) << r.err;
}

// Quotes and backslashes in the caller's words stay inside the header's
// quoted command line.
TEST(VariantCallerRun, CommandLineWordsAreEscapedInTheHeader) {
  // The file name holds a space, a quote and a backslash. In the header the last two each gain a
  // backslash in front: odd "name\.txt becomes odd \"name\\.txt.
  const std::string s = script("odd \"name\\.txt", genome().siteLines());
  const std::string out = genome().file("escaped.vcf.gz");
  ProgramResult r = runCaller({}, {"--script", s, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  records(out);  // bcftools reads it without a warning
  const std::string cmd = headerLines(out, "##KorvantaCommandLine");
  EXPECT_NE(cmd.find("odd \\\"name\\\\.txt"), std::string::npos) << cmd;
}

}  // namespace

namespace {

using namespace callertest;

// Sites plus reference confidence over both contigs: GQ 99 with a run of
// GQ 25 and one of GQ 5, and a deletion whose span the blocks skip.
std::string gvcfScript() {
  std::string text = genome().siteLines();
  // The c1 runs join without a gap (2999/3000, 3999/4000, 4100/4101) up to the last base, as
  // expectTiling requires. Their GQs of 99, 25 and 5 fall into different default bands, so
  // neighbouring runs cannot merge into one block.
  text += "ref c1 1 2999 99\nref c1 3000 3999 25\nref c1 4000 4100 5\nref c1 4101 20000 99\n"
          "ref c2 1 8000 60 7\n";
  return genome().dir.write("gvcf.txt", text);
}

// The stretch of reference that one output record covers, or an interval that records are expected
// to fill.
struct Span {
  std::string contig;
  long begin, end;  // 1-based, inclusive
};

std::vector<Span> spans(const std::string& path) {
  std::vector<Span> out;
  // bcftools gives as END the block's INFO END for a reference block and the last REF base for a
  // variant, so both kinds of record can be tiled alike.
  for (const std::string& l : lines(shell("bcftools query -f '%CHROM\\t%POS\\t%END\\n' '" + path + "'"))) {
    std::istringstream in(l);
    Span s;
    in >> s.contig >> s.begin >> s.end;
    out.push_back(s);
  }
  return out;
}

// Every record starts right after the previous one ends, from the first
// base of each interval to its last.
void expectTiling(const std::string& path, const std::vector<Span>& intervals) {
  // The intervals must be given in file order, because k moves through the records once and never
  // goes back. For c1:801-1500, next starts at 801; a record 801-900 moves it to 901, and one
  // ending at 1500 leaves 1501, which is end + 1. A gap or an overlap makes begin differ from
  // next.
  const std::vector<Span> got = spans(path);
  size_t k = 0;
  for (const Span& iv : intervals) {
    long next = iv.begin;
    while (k < got.size() && got[k].contig == iv.contig && got[k].begin <= iv.end) {
      EXPECT_EQ(got[k].begin, next) << iv.contig << " record " << k;
      next = got[k].end + 1;
      ++k;
    }
    // This also catches an interval without records, where next still equals its begin.
    EXPECT_EQ(next, iv.end + 1) << iv.contig << ":" << iv.begin << "-" << iv.end;
  }
  // A record outside the intervals stops the walk and leaves k short of the record count.
  EXPECT_EQ(k, got.size());
}

TEST(VariantCallerGvcf, BlocksTileTheGenomeAndJoinAcrossShardSeams) {
  const std::string s = gvcfScript();
  const std::string one = genome().file("gvcf_one.g.vcf.gz");
  ProgramResult r = runCaller({"-t", "1"}, {"--emit_mode", "gvcf", "--script", s, one});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string many = genome().file("gvcf_many.g.vcf.gz");
  // Small shards on eight threads put many seams inside blocks, and the result must still equal
  // the run "one". The mode is written in capitals here, so its case must not matter either.
  r = runCaller({"-t", "8", "--traverse_param", "1000/300"},
                {"--emit_mode", "GVCF", "--script", s, many});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(records(many), records(one));
  expectTiling(many, {{"c1", 1, 20000}, {"c2", 1, 8000}});

  // The GQ-99 run between the sites at 9999 and 15000 crosses five seams
  // and is still one record; the constant run of c2 is one record around
  // its sites.
  bool joined = false;
  // The span has to match exactly: a block cut at a seam would give shorter spans and leave joined
  // false.
  for (const Span& sp : spans(many)) joined = joined || (sp.contig == "c1" && sp.begin == 10000 && sp.end == 14999);
  EXPECT_TRUE(joined);
  const std::string text = records(many);
  // c2 has a site at 100, so the block behind it must start again at 101.
  EXPECT_NE(text.find("c2\t101\t.\t"), std::string::npos);
  // The block's GQ comes from its smallest PLs: likelihoods of GQ 25.5
  // round to the PL 26.
  EXPECT_TRUE(std::regex_search(text, std::regex("\tEND=3999\tGT:DP:GQ:MIN_DP:PL\t0/0:[0-9]+:26:[0-9]+:0,26,36\n")))
      << text;

  // The bands are contiguous, so 65 of them come from 64 inner bounds. Each lower bound is
  // inclusive and each upper one exclusive, which puts a GQ of 99 in the last band and not in the
  // one before it.
  EXPECT_EQ(lines(headerLines(many, "##GVCFBlock")).size(), 65u);
  EXPECT_EQ(lines(headerLines(many, "##GVCFBlock")).front(),
            "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
  EXPECT_EQ(lines(headerLines(many, "##GVCFBlock")).back(),
            "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
  EXPECT_EQ(headerLines(many, "##ALT"),
            "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n");
  EXPECT_NE(headerLines(many, "##INFO=<ID=END,").find("Stop position of the interval"), std::string::npos);
}

TEST(VariantCallerGvcf, BlocksTileTraversalIntervals) {
  const std::string out = genome().file("gvcf_intervals.g.vcf.gz");
  // The second interval is 3701 bases long, more than five shards of 700, and starts inside the GQ
  // 25 run of 3000-3999, so that block has to be cut to begin at 3500. The c2 interval lies around
  // the site at 100.
  ProgramResult r = runCaller({"-t", "4", "--traverse_param", "700", "--interval",
                               "c1:801-1500,c1:3500-7200,c2:90-110"},
                              {"--emit_mode", "gvcf", "--script", gvcfScript(), out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  records(out);
  expectTiling(out, {{"c1", 801, 1500}, {"c1", 3500, 7200}, {"c2", 90, 110}});
}

TEST(VariantCallerGvcf, BandOptionFormsAndErrors) {
  const std::string out = genome().file("gvcf_bands.g.vcf.gz");
  // The range 10-20/5 steps by 5 and leaves out its end, giving the bounds 10 and 15; 30 is added
  // as a single bound. With a first band from 0 and a last one up to 2147483647, three bounds make
  // four bands.
  ProgramResult r = runCaller({}, {"--emit_mode", "gvcf", "--gq_bands", "10-20/5,30", "--script",
                                   gvcfScript(), out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(headerLines(out, "##GVCFBlock"),
            "##GVCFBlock0-10=minGQ=0(inclusive),maxGQ=10(exclusive)\n"
            "##GVCFBlock10-15=minGQ=10(inclusive),maxGQ=15(exclusive)\n"
            "##GVCFBlock15-30=minGQ=15(inclusive),maxGQ=30(exclusive)\n"
            "##GVCFBlock30-2147483647=minGQ=30(inclusive),maxGQ=2147483647(exclusive)\n");
  // GQ 25 and GQ 5 share no band, GQ 99 and GQ 60 share the last one.
  expectTiling(out, {{"c1", 1, 20000}, {"c2", 1, 8000}});

  // Among the refused forms are bounds that fall (5,3), a range starting at 0, where the first
  // band already begins, an empty range (4-4), a step of 0, a number too large for an int and a
  // trailing comma.
  for (const std::string bad : {"5,3", "0-10", "4-4", "1-5/0", "", "x", "1-2147483647",
                                "99999999999", "1-10,"}) {
    r = runCaller({}, {"--emit_mode", "gvcf", "--gq_bands", bad, "out.g.vcf"});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_NE(r.err.find("ScriptCaller: invalid GQ bands " + bad + "\n"), std::string::npos)
        << bad << ": " << r.err;
  }
}

TEST(VariantCallerGvcf, TwoSamplesAreRefused) {
  const std::string out = genome().file("gvcf_two.g.vcf.gz");
  ProgramResult r = runCaller({"-i", genome().bam, "-i", genome().bam2},
                              {"--emit_mode", "gvcf", "--script", gvcfScript(), out});
  // This error depends on the input files and exits with 255, unlike the errors in the option
  // words, which exit with 1.
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("ScriptCaller: Only a single sample is allowed in GVCF emit mode\n"),
            std::string::npos)
      << r.err;
}

// Returns the path of the compressed file, because bgzip replaces the plain one. tabix indexes
// position-sorted files, so the text must list its entries in coordinate order. The -f flags let
// both tools overwrite what an earlier run left behind.
std::string bgzipVcf(const std::string& name, const std::string& text) {
  const std::string plain = genome().dir.write(name, text);
  shell("bgzip -f '" + plain + "' && tabix -f -p vcf '" + plain + ".gz'");
  return plain + ".gz";
}

TEST(VariantCallerDbsnp, MatchingEntrySetsIdAndDbPastDecoys) {
  const Variant& v501 = genome().variants[0];   // c1:501
  const Variant& v4321 = genome().variants[3];  // c1:4321
  const Variant& c2v = genome().variants[6];    // c2:100
  // A base that differs from the REF at c1:501, used to build alleles that must not match.
  const std::string other = v501.ref == "A" ? "G" : "A";
  std::string text =
      "##fileformat=VCFv4.2\n##contig=<ID=c1,length=20000>\n##contig=<ID=c2,length=8000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // The decoy shares position and ALT with the call but has another REF. It comes before the true
  // entry, so a lookup that took the first entry at the position would set the wrong ID.
  text += "c1\t501\trsDecoy\t" + other + "\t" + v501.alt + "\t.\t.\t.\n";
  text += "c1\t501\trs501\t" + v501.ref + "\t" + v501.alt + "\t.\t.\t.\n";
  // Here REF fits and ALT must not: if the other base happens to be the called ALT, a T is
  // appended, turning "A" into "AT".
  text += "c1\t4321\trsRefOnly\t" + v4321.ref + "\t" + other + (other == v4321.alt ? "T" : "") + "\t.\t.\t.\n";
  // The called allele is second in the ALT list, so each ALT has to be compared. The ID field
  // holds two names and must be copied whole.
  text += "c2\t100\trsC2;rsC2b\t" + c2v.ref + "\tN," + c2v.alt + "\t.\t.\t.\n";
  const std::string dbsnp = bgzipVcf("dbsnp.vcf", text);
  const std::string out = genome().file("dbsnp_run.vcf.gz");
  ProgramResult r = runCaller({"-t", "3", "--traverse_param", "2000"},
                              {"-d", dbsnp, "--script", genome().dir.write("db.txt", genome().siteLines()), out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> recs = lines(records(out));
  // Returns the first record that starts with the prefix, or an empty string, so comparing the
  // result with "" tests whether such a record exists.
  auto find = [&](const std::string& prefix) {
    for (const std::string& l : recs)
      if (l.rfind(prefix, 0) == 0) return l;
    return std::string();
  };
  EXPECT_NE(find("c1\t501\trs501\t").find("DB;"), std::string::npos) << find("c1\t501");
  EXPECT_NE(find("c1\t4321\t.\t"), "");
  // An empty result would pass here too; the line before has made sure that the record exists.
  EXPECT_EQ(find("c1\t4321\t").find("DB"), std::string::npos);
  EXPECT_NE(find("c2\t100\trsC2;rsC2b\t"), "");
  EXPECT_NE(headerLines(out, "##INFO=<ID=DB,"), "");
}

TEST(VariantCallerDbsnp, ContigsThatDoNotFitTheReferenceFail) {
  const std::string dbsnp = bgzipVcf(
      "dbsnp_bad.vcf",
      "##fileformat=VCFv4.2\n##contig=<ID=c1,length=999>\n##contig=<ID=c2,length=8000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\trs1\tA\tC\t.\t.\t.\n");
  ProgramResult r = runCaller({}, {"-d", dbsnp, genome().file("dbsnp_bad_run.vcf.gz")});
  EXPECT_EQ(r.exit_code, 255);
  // The misfit and the verdict, once each, as one error.
  const std::string said = "Contig c1 has a different size in the vcf file " + dbsnp + " than in the reference\n"
                           "ScriptCaller: contigs in vcf " + dbsnp + " are not compatible with the reference\n";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  // First and last occurrence are the same, so the misfit is reported once.
  EXPECT_EQ(r.err.find("Contig c1 "), r.err.rfind("Contig c1 ")) << r.err;
}

TEST(VariantCallerAnnotations, OptionListsAndUnknownNames) {
  const std::string s = genome().dir.write("ann.txt", genome().siteLines());
  const std::string out = genome().file("ann_qd.vcf.gz");
  // "none" drops the default annotations and QD is then added, so QD must be the sole INFO line in
  // the header and the sole INFO value in each record.
  ProgramResult r = runCaller({}, {"--annotation", "none,QD", "--script", s, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(headerLines(out, "##INFO"),
            "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Variant Confidence/Quality by Depth\">\n");
  for (const std::string& l : lines(records(out)))
    EXPECT_TRUE(std::regex_search(l, std::regex("\t\\.\tQD=[0-9.]+\tGT:"))) << l;

  const std::string out2 = genome().file("ann_drop.vcf.gz");
  // A leading ! takes an annotation out of the default set, and repeated options add up. SAC is
  // added as a FORMAT field, while SOR, which is not named, stays.
  r = runCaller({}, {"--annotation", "!QD", "--annotation", "!FS,SAC", "--script", s, out2});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string info = headerLines(out2, "##INFO");
  EXPECT_EQ(info.find("ID=QD,"), std::string::npos);
  EXPECT_EQ(info.find("ID=FS,"), std::string::npos);
  EXPECT_NE(info.find("ID=SOR,"), std::string::npos);
  EXPECT_NE(headerLines(out2, "##FORMAT=<ID=SAC,"), "");

  // Each unknown name gets its own message, without the ! it was written with.
  r = runCaller({}, {"--annotation", "FOO,!BAR,QD", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ScriptCaller: unknown annotation FOO\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ScriptCaller: unknown annotation BAR\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ScriptCaller: unknown annotations"), std::string::npos) << r.err;
}

TEST(VariantCallerAnnotations, LowQualFilterBelowCallConfidence) {
  const Variant& v = genome().variants[0];
  // The site has quality 20. That is above the --emit_conf of 10, so the record is written, but it
  // is still marked LowQual.
  const std::string s = genome().dir.write(
      "lowqual.txt", "site c1 " + std::to_string(v.pos) + " " + v.ref + " " + v.alt + " 20 -2,0,-3\n");
  const std::string out = genome().file("lowqual.vcf.gz");
  ProgramResult r = runCaller({}, {"--emit_conf", "10", "--script", s, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(headerLines(out, "##FILTER"), "##FILTER=<ID=LowQual,Description=\"Low quality\">\n");
  EXPECT_NE(records(out).find("\t20.00\tLowQual\t"), std::string::npos);
}

}  // namespace
