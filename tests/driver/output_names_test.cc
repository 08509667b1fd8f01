// Output names a run cannot write through are refused while options are
// read, before any traversal, naming the output as given: an empty name (a
// variable left unset), a loop of symbolic links, and a socket, for every
// row of every algo that names an output (the output operand, the options
// that name side outputs, a merge's output). Each row's healthy look-alikes
// still run: a link to a file, a chain of links, a dangling link, /dev/null
// and a FIFO with a reader where the row takes them, and an empty value for
// an optional row, which leaves that output out as when it is not given.
// And one descriptor is one output: two outputs written through one
// descriptor, whatever it points at (a pipe, a file, a terminal), or
// through two descriptors of one pipe, are refused before the run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <tuple>

#include "algo/algo_builder.h"
#include "driver/output_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJunk = "an earlier run's bytes\n";

// The inputs of the algos that read more than the reads: a score file, a
// GVCF, shard parts of two merge kinds, a Picard interval list, a
// recalibration call set with the files VarCal makes of it, and a sample
// with population and genotype sites for a contamination estimate. Made
// once.
struct AlgoInputs {
  TempDir dir;
  std::string score, gvcf, vcfPart1, vcfPart2, tablePart1, tablePart2, targets;
  std::string varcalRef, calls, truth, recal, tranches;
  std::string mixRef, mixReads, population, genotypes;
  AlgoInputs() {
    const SomaticGenome& g = genome();
    auto made = [&](const std::vector<std::string>& args) {
      const ProgramResult r = runProgram(kDriver, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    auto shell = [](const std::string& command) {
      int code = -1;
      const std::string out = test_support::runCommand(command + " 2>&1", &code);
      EXPECT_EQ(code, 0) << command << "\n" << out;
    };
    std::string list = "@HD\tVN:1.6\n";
    for (const auto& [contig, length] : g.contigs)
      list += "@SQ\tSN:" + contig + "\tLN:" + std::to_string(length) + "\n";
    targets = dir.write("targets.interval_list", list + "c2\t501\t900\t+\tT1\nc2\t2001\t2400\t+\tT2\n");
    score = dir.path("score.gz");
    made({"-t", "2", "-i", g.tumorBam, "--algo", "LocusCollector", score});
    gvcf = dir.path("g.g.vcf.gz");
    made({"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Vorodazivu", "--emit_mode", "gvcf", gvcf});
    vcfPart1 = dir.path("p1.vcf.gz");
    vcfPart2 = dir.path("p2.vcf.gz");
    tablePart1 = dir.path("p1.table");
    tablePart2 = dir.path("p2.table");
    for (const auto& [shard, vcf, table] : {std::tuple{"c1", vcfPart1, tablePart1}, {"c2", vcfPart2, tablePart2}})
      made({"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--shard", shard, "--algo", "Genotyper", vcf, "--algo",
            "QualCal", table});
    const std::string set = dir.path("varcal");
    fs::create_directory(set);
    shell("python3 " KORV_TEST_DATA "/varcal/make_recal_fixture.py " + shq(set) + " --records 1500 && cd " +
          shq(set) + " && for f in calls truth; do bgzip -f $f.vcf && tabix -f -p vcf $f.vcf.gz; done");
    varcalRef = set + "/ref.fa";
    calls = set + "/calls.vcf.gz";
    truth = set + "/truth.vcf.gz";
    recal = set + "/recal.vcf.gz";
    tranches = set + "/recal.tranches";
    made(varcalWords(tranches, recal));
    const std::string mix = dir.path("mix");
    fs::create_directory(mix);
    shell("cd " + shq(mix) + " && python3 " KORV_TEST_DATA "/metrics/make_contamination_fixture.py . && " +
          "samtools faidx ref.fa && samtools sort -o reads.bam reads.sam && samtools index reads.bam && " +
          "for v in population genotypes; do bgzip -f $v.vcf && tabix -p vcf $v.vcf.gz; done");
    mixRef = mix + "/ref.fa";
    mixReads = mix + "/reads.bam";
    population = mix + "/population.vcf.gz";
    genotypes = mix + "/genotypes.vcf.gz";
  }
  // A VarCal run on the call set, `extra` options before its output.
  std::vector<std::string> varcalWords(const std::string& tranchesFile, const std::string& output,
                                       const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> words = {"-r", varcalRef, "--algo", "VarCal", "-v", calls, "--resource", truth,
                                      "--resource_param", "t,known=false,training=true,truth=true,prior=12",
                                      "--annotation", "QD", "--annotation", "FS", "--annotation", "MQ",
                                      "--tranches_file", tranchesFile};
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back(output);
    return words;
  }
};

const AlgoInputs& algoInputs() {
  static AlgoInputs* inputs = new AlgoInputs;
  return *inputs;
}

// What a row's name may be besides a regular file, and how a socket there
// is refused.
enum class Takes {
  everything,  // a device, a FIFO; a socket cannot be opened
  sides,       // files are named after it: no FIFO, and no socket beside which to make them
  base,        // as sides, and the name itself is never written (a loop of links is no fault)
  fileOnly,    // no device, no FIFO, no socket (written with seeks): the algo's own refusal
  readBack,    // the run reads it back: a regular file only
};

// One row of an algo that names an output: the command, with "@" where the
// row's value goes and "%" for the run's folder (where the command's other
// outputs go).
struct Row {
  std::string what;                // "<algo> <option or output>"
  std::string algo;                // the name refusals begin with
  std::vector<std::string> words;  // the driver's arguments
  std::string file;                // a name of the row's kind
  // What "" means: "" when the row is optional and an empty value leaves
  // the output out as when it is not given; else the refusal.
  std::string empty;
  Takes takes = Takes::everything;
};

std::vector<Row> rows() {
  const SomaticGenome& g = genome();
  const SideInputs& side = sideInputs();
  const AlgoInputs& in = algoInputs();
  const std::vector<std::string> whole = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo"};
  const std::vector<std::string> reads = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--interval", "c2", "--algo"};
  const std::vector<std::string> pair = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval",
                                         "c2", "--algo"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto required = [](const std::string& algo) { return algo + ": output name is empty"; };
  std::vector<Row> r;
  // The output operand of every algo.
  for (const char* algo : {"AlignmentStat", "QualDistribution", "MeanQualityByCycle", "InsertSizeMetricAlgo"})
    r.push_back({std::string(algo) + " output", algo, with(reads, {algo, "@"}), "m.txt", required(algo)});
  r.push_back({"GCBias output", "GCBias", with(reads, {"GCBias", "--summary", "%/gc_summary.txt", "@"}), "gc.txt",
               required("GCBias")});
  r.push_back({"HsMetricAlgo output", "HsMetricAlgo",
               with(reads, {"HsMetricAlgo", "--targets_list", in.targets, "--baits_list", in.targets, "@"}),
               "hs.txt", required("HsMetricAlgo")});
  r.push_back({"CoverageMetrics output", "CoverageMetrics", with(reads, {"CoverageMetrics", "@"}), "cov.txt",
               required("CoverageMetrics"), Takes::sides});
  r.push_back({"CollectVCMetrics output", "CollectVCMetrics",
               {"-r", g.ref, "--algo", "CollectVCMetrics", "-v", side.calls, "-d", side.calls, "@"}, "vcm",
               required("CollectVCMetrics"), Takes::base});
  const std::vector<std::string> mixed = {"-t",          "2",        "-r",           in.mixRef,
                                          "-i",          in.mixReads, "--algo",      "ContaminationAssessment",
                                          "--pop_vcf",   in.population, "--genotype_vcf", in.genotypes,
                                          "--min_basecount", "1"};
  r.push_back({"ContaminationAssessment output", "ContaminationAssessment", with(mixed, {"@"}), "cont.txt",
               required("ContaminationAssessment")});
  r.push_back({"CNV output", "CNV",
               with(whole, {"CNV", "--target", side.targets, "--target_padding", "0", "--pon", side.panel, "@"}),
               "cnv.tsv", required("CNV"), Takes::sides});
  r.push_back({"CNV panel output", "CNV",
               {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--algo", "CNV", "--target",
                side.targets, "--target_padding", "0", "--create_pon", "@"},
               "pon.h5", required("CNV"), Takes::fileOnly});
  for (const char* algo : {"Genotyper", "Vorodazivu"})
    r.push_back({std::string(algo) + " output", algo, with(reads, {algo, "@"}), "v.vcf.gz", required(algo)});
  r.push_back({"DEREdudid output", "DEREdudid", {"-r", g.ref, "--algo", "DEREdudid", "-v", in.gvcf, "@"},
               "j.vcf.gz", required("DEREdudid")});
  r.push_back({"ReadWriter output", "ReadWriter", with(reads, {"ReadWriter", "@"}), "r.bam", required("ReadWriter")});
  // These two take no --interval.
  r.push_back({"LocusCollector output", "LocusCollector", with(whole, {"LocusCollector", "@"}), "s.score.gz",
               required("LocusCollector")});
  r.push_back({"Dedup output", "Dedup", with(reads, {"Dedup", "--score_info", in.score, "@"}), "d.bam",
               required("Dedup")});
  r.push_back({"Realigner output", "Realigner", with(whole, {"Realigner", "@"}), "re.bam", required("Realigner")});
  r.push_back({"QualCal output", "QualCal", with(reads, {"QualCal", "@"}), "q.table", required("QualCal")});
  r.push_back({"RNASplitReadsAtJunction output", "RNASplitReadsAtJunction",
               with(reads, {"RNASplitReadsAtJunction", "@"}), "rna.bam", required("RNASplitReadsAtJunction")});
  r.push_back({"TNsnv output", "TNsnv",
               with(pair, {"TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "@"}), "tn.vcf.gz",
               required("TNsnv")});
  r.push_back({"VUvizedaduve output", "VUvizedaduve",
               with(pair, {"VUvizedaduve", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "@"}),
               "vu.vcf.gz", required("VUvizedaduve")});
  r.push_back({"Mutaris output", "Mutaris",
               with(pair, {"Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "@"}), "mu.vcf.gz",
               required("Mutaris")});
  r.push_back({"TNsv output", "TNsv", with(pair, {"TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "@"}),
               "ev", required("TNsv"), Takes::base});
  r.push_back({"VarCal output", "VarCal", in.varcalWords("%/out.tranches", "@"), "recal.vcf.gz", required("VarCal")});
  r.push_back({"ApplyVarCal output", "ApplyVarCal",
               {"-r", in.varcalRef, "--algo", "ApplyVarCal", "-v", in.calls, "--recal", in.recal, "--tranches_file",
                in.tranches, "@"},
               "applied.vcf.gz", required("ApplyVarCal")});
  r.push_back({"VariantEvaluator output", "VariantEvaluator",
               {"-r", g.ref, "--algo", "VariantEvaluator", "--eval", side.calls, "--comp", side.calls, "@"},
               "eval.txt", required("VariantEvaluator")});
  // Merges, which write while their options are read.
  r.push_back({"Genotyper merge output", "Genotyper",
               {"--algo", "Genotyper", "--merge", "@", in.vcfPart1, in.vcfPart2}, "merged.vcf.gz",
               required("Genotyper")});
  r.push_back({"QualCal merge output", "QualCal", {"--algo", "QualCal", "--merge", "@", in.tablePart1, in.tablePart2},
               "merged.table", required("QualCal")});
  // Options that name an output.
  r.push_back({"GCBias --summary", "GCBias", with(reads, {"GCBias", "--summary", "@", "%/gc.txt"}), "gc_summary.txt",
               "GCBias: missing option --summary"});
  r.push_back({"ContaminationAssessment --base_report", "ContaminationAssessment",
               with(mixed, {"--base_report", "@", "%/cont.txt"}), "base.txt", ""});
  r.push_back({"Dedup --metrics", "Dedup",
               with(reads, {"Dedup", "--score_info", in.score, "--metrics", "@", "%/d.bam"}), "metrics.txt", ""});
  for (const char* option : {"--splices_hist", "--reads_hist"})
    r.push_back({std::string("RNASplitReadsAtJunction ") + option, "RNASplitReadsAtJunction",
                 with(reads, {"RNASplitReadsAtJunction", option, "@", "%/rna.bam"}), "hist.txt", ""});
  for (const char* option :
       {"--call_stats_out", "--stdcov_out", "--q20cov_out", "--power_out", "--tumor_depth_out", "--normal_depth_out"})
    r.push_back({std::string("TNsnv ") + option, "TNsnv",
                 with(pair, {"TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", option, "@",
                             "%/tn.vcf.gz"}),
                 "side.txt", ""});
  r.push_back({"VUvizedaduve --area_info", "VUvizedaduve",
               with(pair, {"VUvizedaduve", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--area_info", "@",
                           "%/vu.vcf.gz"}),
               "area.txt", ""});
  for (const auto& [option, file] : {std::pair{"--data_tmp_output", "ev.data.vcf.gz"}, {"--bam_tmp_output", "ev.bam"},
                                     {"--mate_tmp_output", "ev.mat.vcf.gz"}})
    r.push_back({std::string("TNsv ") + option, "TNsv",
                 with(pair, {"TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", option, "@", "%/ev"}),
                 file, ""});
  r.push_back({"Mutaris --area_info", "Mutaris",
               with(pair, {"Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--area_info", "@",
                           "%/mu.vcf.gz"}),
               "area.txt", ""});
  for (const auto& [option, file] :
       {std::pair{"--pre_output", "pre.vcf.gz"}, {"--sv_data_tmp_output", "ev.data.vcf.gz"},
        {"--sv_bam_tmp_output", "ev.bam"}, {"--sv_mate_tmp_output", "ev.mat.vcf.gz"}})
    r.push_back({std::string("Mutaris ") + option, "Mutaris",
                 with(pair, {"Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", option, "@",
                             "%/mu.vcf.gz"}),
                 file, "", Takes::readBack});
  r.push_back({"VarCal --tranches_file", "VarCal", in.varcalWords("@", "%/recal.vcf.gz"), "out.tranches",
               "VarCal: missing option --tranches_file"});
  r.push_back({"VarCal --plot_file", "VarCal",
               in.varcalWords("%/out.tranches", "%/recal.vcf.gz",
                              {"--plot_file", "@", "--plot_sample_size", "100", "--plot_simu_steps", "5"}),
               "plot.txt", ""});
  return r;
}

// The row's words with its value and its folder put in.
std::vector<std::string> commandOf(const Row& row, const std::string& value, const std::string& folder) {
  std::vector<std::string> words;
  for (const std::string& w : row.words) {
    if (w == "@") words.push_back(value);
    else if (w.starts_with("%/")) words.push_back(folder + w.substr(1));
    else words.push_back(w);
  }
  return words;
}

// The run of `words` in `folder`, the driver's standard error in the result.
ProgramResult runIn(const std::string& folder, const std::vector<std::string>& words) {
  std::string command = "cd " + shq(folder) + " && exec " + shq(kDriver);
  for (const std::string& w : words) command += " " + shq(w);
  return runProgram("/bin/sh", {"-c", command});
}

// Every name in `dir` (not below), links as their text.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    names.insert(e.is_symlink() ? name + " -> " + fs::read_symlink(e.path()).string() : name);
  }
  return names;
}

// The first line of `text` holding `part`, "" when none does.
std::string lineWith(const std::string& text, const std::string& part) {
  for (const std::string& line : callertest::lines(text))
    if (line.find(part) != std::string::npos) return line;
  return "";
}

TEST(OutputNames, NamesNoWriteCanReachAreRefusedBeforeTheRun) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "bgzip", "tabix");
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    TempDir d;
    const std::string loop = d.path("a_" + row.file), socket = d.path("s_" + row.file);
    // ln -s b a; ln -s a b
    fs::create_symlink("b_" + row.file, loop);
    fs::create_symlink("a_" + row.file, d.path("b_" + row.file));
    if (!test_support::makeSocketFile(socket)) GTEST_SKIP() << "no socket can be bound at " << socket;
    struct Fault {
      const char* what;
      std::string name, says;  // the refusal: the whole line, or what follows the name
      bool whole;
      bool named = true;  // the line begins with the algo's name (else with the output's)
    };
    std::vector<Fault> faults;
    // The name of a base is never opened: a loop there names files beside it.
    if (row.takes != Takes::base)
      faults.push_back({"a loop of links", loop, ", Too many levels of symbolic links", false});
    if (row.takes == Takes::fileOnly)
      faults.push_back({"a socket", socket, ": not a regular file", false, false});
    else
      faults.push_back({"a socket", socket,
                        row.takes == Takes::readBack ? " is read back by the run and must be a regular file, not a socket"
                        : row.takes == Takes::sides || row.takes == Takes::base
                            ? " is a socket, beside which the files named after it"
                            : ", No such device or address",
                        false});
    if (!row.empty.empty()) faults.push_back({"an empty name", "", row.empty, true});
    const std::set<std::string> before = listing(d.path());
    for (const Fault& f : faults) {
      SCOPED_TRACE(f.what);
      const ProgramResult r = runIn(d.path(), commandOf(row, f.name, d.path()));
      EXPECT_EQ(r.exit_code, 1) << r.err;
      // No traversal: the run log comes only once every check passed.
      EXPECT_EQ(r.err.find("sw version"), std::string::npos) << r.err;
      if (f.whole) {
        EXPECT_NE(lineWith(r.err, f.says), "") << r.err;
        EXPECT_EQ(lineWith(r.err, f.says), f.says) << r.err;
      } else if (f.named) {
        const std::string line = lineWith(r.err, f.says);
        EXPECT_TRUE(line.starts_with(row.algo + ": ")) << r.err;
        EXPECT_NE(line.find(" " + f.name + f.says), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(lineWith(r.err, f.says), f.name + f.says) << r.err;
      }
      EXPECT_EQ(listing(d.path()), before);
    }
  }
}

TEST(OutputNames, TheirHealthyLookAlikesRun) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "bgzip", "tabix");
  size_t turn = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    TempDir d;
    fs::create_directory(d.path("sub"));
    struct Form {
      const char* what;
      std::string name;
      std::string real;  // the file that gets the output; "" none
      std::function<void()> make;
    };
    const std::string f = row.file;
    std::vector<Form> forms = {
        {"a link to a file", d.path("l_" + f), d.path("t_" + f),
         [&] {
           test_support::writeFile(d.path("t_" + f), kJunk);
           fs::create_symlink("t_" + f, d.path("l_" + f));
         }},
        {"a chain of links", d.path("c_" + f), d.path("e_" + f),
         [&] {
           test_support::writeFile(d.path("e_" + f), kJunk);
           fs::create_symlink("e_" + f, d.path("m_" + f));
           fs::create_symlink("m_" + f, d.path("c_" + f));
         }},
        {"a dangling link", d.path("g_" + f), d.path("sub/n_" + f),
         [&] { fs::create_symlink("sub/n_" + f, d.path("g_" + f)); }},
    };
    if (row.takes != Takes::readBack && row.takes != Takes::fileOnly)
      forms.push_back({"/dev/null", "/dev/null", "", [] {}});
    if (row.takes == Takes::everything)
      forms.push_back({"a FIFO with a reader", d.path("f_" + f), "", [&] {
                         ASSERT_EQ(::mkfifo(d.path("f_" + f).c_str(), 0600), 0);
                       }});
    // One form a row, in turn, and the empty value of an optional row.
    std::vector<Form> tried = {forms[turn++ % forms.size()]};
    if (row.empty.empty()) tried.push_back({"an empty value", "", "", [] {}});
    for (const Form& form : tried) {
      SCOPED_TRACE(form.what);
      form.make();
      ProgramResult r;
      if (form.name == d.path("f_" + f)) {
        // The reader takes what comes, to the end. Once the run is over, an
        // open for reading and writing (which never waits on a FIFO) and its
        // close, again until the reader is gone, end a reader still waiting
        // for a writer: the run may never have opened the FIFO. Killing the
        // reader instead could lose what the run wrote and it had not taken.
        const std::string fifo = shq(form.name);
        std::string command = "cd " + shq(d.path()) + " && { cat " + fifo + " >got & " + shq(kDriver);
        for (const std::string& w : commandOf(row, form.name, d.path())) command += " " + shq(w);
        command += "; rc=$?; while kill -0 $! 2>/dev/null; do exec 3<>" + fifo +
                   "; exec 3>&-; sleep 0.1; done; wait; exit $rc; }";
        r = runProgram("/bin/sh", {"-c", command});
        EXPECT_FALSE(test_support::readFile(d.path("got")).empty()) << "nothing through the FIFO";
      } else {
        r = runIn(d.path(), commandOf(row, form.name, d.path()));
      }
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (!form.real.empty() && row.takes != Takes::base) {
        EXPECT_TRUE(fs::is_regular_file(form.real)) << form.real;
        EXPECT_NE(test_support::readFile(form.real), kJunk) << form.real;
        EXPECT_TRUE(fs::is_symlink(form.name)) << form.name;
      }
      for (const std::string& n : listing(d.path())) EXPECT_EQ(n.find(".korv_"), std::string::npos) << n;
    }
  }
}

// The tumour reads with the pairs a structural variant leaves: 30 pairs on
// c2 sharing their start with mates 2000 bases on, and 20 whose mates lie
// on c1. TNsv and Mutaris' SV detector find evidence in them, and
// LocusCollector writes lines for them, so that each sorts what it writes.
const std::string& svTumorBam() {
  static const std::string* bam = [] {
    const SomaticGenome& g = genome();
    static TempDir* dir = new TempDir;
    std::string sam = test_support::readFile(g.dir.path("TUMOR.sam"));
    auto read = [&](const std::string& name, int flag, const std::string& contig, int pos, const std::string& mate,
                    int matePos, int tlen) {
      sam += name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t100M\t" +
             (mate == contig ? "=" : mate) + "\t" + std::to_string(matePos) + "\t" + std::to_string(tlen) + "\t" +
             g.seq.at(contig).substr(size_t(pos - 1), 100) + "\t" + std::string(100, 'I') + "\tRG:Z:TUMOR\n";
    };
    for (int k = 0; k < 30; ++k) {
      read("far" + std::to_string(k), 97, "c2", 1001, "c2", 3001, 2100);
      read("far" + std::to_string(k), 145, "c2", 3001, "c2", 1001, -2100);
    }
    for (int k = 0; k < 20; ++k) {
      read("other" + std::to_string(k), 97, "c2", 2001 + 10 * k, "c1", 5001, 0);
      read("other" + std::to_string(k), 145, "c1", 5001, "c2", 2001 + 10 * k, 0);
    }
    const std::string bamPath = dir->path("sv_tumor.bam");
    shell("samtools sort -o " + shq(bamPath) + " " + shq(dir->write("sv_tumor.sam", sam)) +
          " 2>&1 && samtools index " + shq(bamPath));
    return new std::string(bamPath);
  }();
  return *bam;
}

// A read mapper for the SV detector: each sequence comes back unmapped, so
// the detector's realignment runs to its end. Its reference (the argument
// the detector adds) is not read. It leaves "mapped" beside itself.
std::string unmappingMapper(const TempDir& d) {
  const std::string script =
      d.write("unmap.sh",
              ": >\"${0%/*}/mapped\"\n"
              "exec awk 'NR%4==1{n=substr($1,2)} NR%4==2{s=$0} "
              "NR%4==0{printf \"%s\\t4\\t*\\t0\\t0\\t*\\t*\\t0\\t0\\t%s\\t%s\\n\", n, s, $0}'\n");
  return "sh " + shq(script);
}

// A name of `bytes` bytes ending in `end`: 'n's, or three-byte characters
// after as many 'n's as make the length, so that cuts at most places fall
// inside a character.
std::string nameOf(size_t bytes, const std::string& end, bool multiByte) {
  const size_t fill = bytes - end.size();
  if (!multiByte) return std::string(fill, 'n') + end;
  std::string name(fill % 3, 'n');
  for (size_t i = 0; i < fill / 3; ++i) name += "\xe5\x90\x8d";  // U+540D
  return name + end;
}

// Whether what a run made at `path` reads as its format says.
bool readable(const std::string& path) {
  if (path.ends_with(".vcf.gz")) return sh("bcftools view " + shq(path) + " >/dev/null 2>&1") == 0;
  if (path.ends_with(".bam")) return sh("samtools view " + shq(path) + " >/dev/null 2>&1") == 0;
  return fs::is_regular_file(path);
}

void emptyFolder(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// Every algo that writes, every output it names (sorting algos, Mutaris
// with its SV detector, TNsv and LocusCollector among them), takes names
// up to the longest the check before the run accepts and runs to the end
// with exit 0, its outputs readable and nothing else left: the names the
// run makes for itself from the output's (temporary outputs, parts,
// scratch folders, the sorter's chunks, the SV detector's files) are
// shortened to fit. The longest accepted is what a run with a short name
// shows: the longest the file system takes, less what the longest file
// named after the output adds; one byte more is refused before the run.
// The longest name runs once in ASCII beside the outputs, once in
// three-byte characters with the scratch in a temp folder.
TEST(OutputNames, NamesUpToTheLongestTheCheckAcceptsRunToTheEnd) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "bgzip", "tabix", "awk");
  const std::vector<Row> all = rows();
  std::set<std::string> covered;
  for (const Row& row : all) covered.insert(row.algo);
  for (const auto& [algo, builder] : algoRegistry())
    EXPECT_EQ(covered.count(algo), 1u) << algo << " has no row: give it one in rows()";
  TempDir scripts;
  const std::string mapper = unmappingMapper(scripts);
  for (Row row : all) {
    SCOPED_TRACE(row.what);
    if (row.algo == "TNsv" || row.algo == "Mutaris" || row.algo == "LocusCollector")
      std::replace(row.words.begin(), row.words.end(), genome().tumorBam, svTumorBam());
    if (row.algo == "Mutaris") {
      const auto at = std::find(row.words.begin(), row.words.end(), "Mutaris");
      row.words.insert(at + 1, {"--sv_map_cmd", mapper});
    }
    TempDir d, tmp;
    const std::string tmpPath = tmp.path();
    const size_t max = static_cast<size_t>(::pathconf(d.path().c_str(), _PC_NAME_MAX));
    fs::remove(scripts.path("mapped"));
    const ProgramResult first = runIn(d.path(), commandOf(row, row.file, d.path()));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    if (row.algo == "Mutaris") EXPECT_TRUE(fs::exists(scripts.path("mapped"))) << "the SV detector mapped nothing";
    // What the run makes: the files named after the output (itself, its
    // index, side outputs) and the row's other outputs.
    const std::set<std::string> made = listing(d.path());
    size_t beyond = 0;
    for (const std::string& n : made)
      if (n.starts_with(row.file)) beyond = std::max(beyond, n.size() - row.file.size());
    emptyFolder(d.path());
    const size_t longest = max - beyond;
    for (const bool multiByte : {false, true}) {
      const std::string name = nameOf(longest, row.file, multiByte);
      SCOPED_TRACE(multiByte ? "three-byte characters, --temp_dir" : "ASCII");
      const EnvChanges env = multiByte ? EnvChanges{{"KORVANTA_TMPDIR", tmpPath.c_str()}} : EnvChanges{};
      std::string command = "cd " + shq(d.path()) + " && exec " + shq(kDriver);
      for (const std::string& w : commandOf(row, name, d.path())) command += " " + shq(w);
      const ProgramResult r = runProgram("/bin/sh", {"-c", command}, env);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      std::set<std::string> want;
      for (const std::string& n : made) want.insert(n.starts_with(row.file) ? name + n.substr(row.file.size()) : n);
      EXPECT_EQ(listing(d.path()), want);
      for (const std::string& n : want)
        if (n.starts_with(name)) EXPECT_TRUE(readable(d.path(n))) << n;
      EXPECT_TRUE(fs::is_empty(tmpPath));
      emptyFolder(d.path());
    }
    if (beyond == 0) continue;
    const ProgramResult refused = runIn(d.path(), commandOf(row, nameOf(longest + 1, row.file, false), d.path()));
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find(", File name too long"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("sw version"), std::string::npos) << "not refused before the run\n" << refused.err;
    EXPECT_TRUE(fs::is_empty(d.path())) << *listing(d.path()).begin();
  }
}

// The commands of the cases below, in a folder with a script that runs a
// command with its standard output on a terminal (a pseudo-terminal whose
// other side the script reads), leaving what came there in "got", the
// command's standard error in "err" and its status in "rc".
constexpr const char* kOnTerminal = R"(import os, pty, subprocess, sys, threading
master, slave = pty.openpty()
got = []
def drain():
    while True:
        try:
            b = os.read(master, 65536)
        except OSError:
            break
        if not b:
            break
        got.append(b)
reader = threading.Thread(target=drain)
reader.start()
with open("err", "w") as err:
    rc = subprocess.run(sys.argv[1:], stdout=slave, stderr=err).returncode
os.close(slave)
reader.join()
open("got", "wb").write(b"".join(got))
open("rc", "w").write("%d\n" % rc)
)";

TEST(OutputNames, TwoOutputsThroughOneDescriptorAreRefusedWhateverItPointsAt) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const SomaticGenome& g = genome();
  const AlgoInputs& in = algoInputs();
  const std::string run = shq(kDriver) + " -t 2 -r " + shq(g.ref) + " -i " + shq(g.tumorBam) + " --interval c2";
  const std::string two = run + " --algo AlignmentStat - --algo MeanQualityByCycle";
  // Standard output into a pipe, its status and error kept.
  auto piped = [](const std::string& command) { return "{ " + command + " 2>err; echo $? >rc; } | cat >got"; };
  struct Case {
    const char* what;
    std::string shell;  // in the case's folder; leaves got, err (or its text in got) and rc
    std::string refusal;  // "" : the run goes on
  };
  const std::string twice = "MeanQualityByCycle: output - is also written by AlignmentStat";
  const std::vector<Case> cases = {
      {"- twice into a pipe", piped(two + " -"), twice},
      {"- twice into a file", two + " - >got 2>err; echo $? >rc", twice},
      {"- twice on a terminal", "python3 on_terminal.py sh -c " + shq(two + " -"), twice},
      {"a BAM and its metrics through -",
       piped(run + " --algo Dedup --score_info " + shq(in.score) + " --metrics - -"),
       "Dedup: output - is also written by Dedup"},
      {"- and /dev/stdout into one pipe", piped(two + " /dev/stdout"),
       "MeanQualityByCycle: output /dev/stdout is also written by AlignmentStat"},
      {"- and descriptor 3 duplicated from it", piped(two + " /dev/fd/3 3>&1"),
       "MeanQualityByCycle: output /dev/fd/3 is also written by AlignmentStat"},
      {"standard output and error into one pipe", "{ " + two + " /dev/stderr 2>&1; echo $? >rc; } | cat >got",
       "MeanQualityByCycle: output /dev/stderr is also written by AlignmentStat"},
      // Healthy look-alikes.
      {"- into a pipe, /dev/stderr into a file", piped(two + " /dev/stderr"), ""},
      {"- on a terminal beside a file", "python3 on_terminal.py sh -c " + shq(run + " --algo AlignmentStat - "
                                                                              "--algo MeanQualityByCycle q.txt"),
       ""},
      {"/dev/null by name twice",
       run + " --algo AlignmentStat /dev/null --algo MeanQualityByCycle /dev/null >got 2>err; echo $? >rc", ""},
  };
  // A machine with no pseudo-terminal runs the other cases and says which
  // it could not.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  const int whyNot = terminal < 0 ? errno : 0;
  if (terminal >= 0) ::close(terminal);
  std::vector<std::string> notRun;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (terminal < 0 && c.shell.find("on_terminal.py") != std::string::npos) {
      notRun.push_back(c.what);
      continue;
    }
    TempDir d;
    test_support::writeFile(d.path("on_terminal.py"), kOnTerminal);
    ASSERT_EQ(sh("cd " + shq(d.path()) + " && " + c.shell), 0);
    const std::string rc = test_support::readFile(d.path("rc")), got = test_support::readFile(d.path("got"));
    const std::string err = test_support::readFile(d.path("err")) + (c.refusal.empty() ? "" : got);
    if (c.refusal.empty()) {
      EXPECT_EQ(rc, "0\n") << err;
      continue;
    }
    EXPECT_EQ(rc, "1\n") << err;
    EXPECT_EQ(lineWith(err, c.refusal), c.refusal) << err;
    EXPECT_EQ(err.find("sw version"), std::string::npos) << err;
    // Nothing went through: the only bytes are the refusal's.
    EXPECT_TRUE(got.empty() || got == err.substr(err.size() - got.size())) << got;
  }
  if (!notRun.empty())
    GTEST_SKIP() << "no pseudo-terminal could be opened (" << std::strerror(whyNot) << "): not run: " << notRun[0]
                 << (notRun.size() > 1 ? ", " + notRun[1] : "");
}

}  // namespace
}  // namespace somatictest
