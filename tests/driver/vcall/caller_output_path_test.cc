// What a variant caller's run does to the files at its output paths (the
// output and the group outputs of sample split groups), end to end through
// the driver: an output that is an input is refused before anything is
// written, two runs on one output leave one run's complete output with its
// own index, a stale index never stays beside a new output, and a failed
// run leaves nothing that looks like an output and keeps an earlier one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/vcall/vorodazivu_fixture.h"

namespace fs = std::filesystem;

namespace {

using callertest::kTestDriver;
using callertest::records;
using callertest::shell;
using vztest::genome;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs without a temp dir, so that parts go beside the output.
ProgramResult runDriver(const std::vector<std::string>& args) {
  return runProgram(kTestDriver, args, {{"KORVANTA_TMPDIR", nullptr}});
}

std::vector<std::string> callerArgs(const std::string& algoName, const std::string& ref,
                                    std::vector<std::string> algo) {
  std::vector<std::string> args = {"-r", ref, "-i", genome().bam, "-t", "2", "--algo", algoName};
  args.insert(args.end(), algo.begin(), algo.end());
  return args;
}

std::vector<std::string> vzArgs(const std::string& ref, std::vector<std::string> algo) {
  return callerArgs("Vorodazivu", ref, std::move(algo));
}

// A single-sample GVCF of the genome (made once) for DEREdudid runs.
const std::string& sampleGvcf() {
  static const std::string path = [] {
    const std::string p = genome().dir.path("outpath_in.g.vcf.gz");
    ProgramResult r = runDriver(vzArgs(genome().ref, {"--emit_mode", "gvcf", p}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return p;
  }();
  return path;
}

// The index beside `vcf` answers region queries as one tabix builds afresh.
void expectOwnIndex(const std::string& vcf, const std::string& copyDir) {
  const std::string copy = copyDir + "/copy.vcf.gz";
  fs::copy_file(vcf, copy, fs::copy_options::overwrite_existing);
  shell("tabix -f -p vcf '" + copy + "'");
  for (const char* region : {"c1", "c1:2000-6000", "c2:1-3000", "c2"})
    EXPECT_EQ(shell("tabix '" + vcf + "' " + region), shell("tabix '" + copy + "' " + region)) << region;
  fs::remove(copy);
  fs::remove(copy + ".tbi");
}

TEST(CallerOutputPath, AnOutputThatIsAnInputIsRefusedAndTheInputStaysWhole) {
  TempDir dir;
  const std::string dbsnp = dir.path("dbsnp.vcf.gz");
  fs::copy_file(sampleGvcf(), dbsnp);
  fs::copy_file(sampleGvcf() + ".tbi", dbsnp + ".tbi");
  fs::create_symlink(dbsnp, dir.path("link.vcf.gz"));
  const std::string bytes = test_support::readFile(dbsnp);
  const std::string bamBytes = test_support::readFile(genome().bam);
  struct Case {
    std::vector<std::string> args;
    std::string output, input, algo;
  } cases[] = {
      {vzArgs(genome().ref, {"--dbsnp", dbsnp}), dbsnp, dbsnp, "Vorodazivu"},
      {vzArgs(genome().ref, {"--dbsnp", dbsnp}), dir.path("link.vcf.gz"), dbsnp, "Vorodazivu"},
      {vzArgs(genome().ref, {}), genome().bam, genome().bam, "Vorodazivu"},
      {{"-r", genome().ref, "--algo", "DEREdudid", "-v", dbsnp}, dbsnp, dbsnp, "DEREdudid"},
      {vzArgs(genome().ref, {"--given", dbsnp}), dbsnp, dbsnp, "Vorodazivu"},
      {vzArgs(genome().ref, {"--given", dbsnp}), dir.path("link.vcf.gz"), dbsnp, "Vorodazivu"},
      {callerArgs("Genotyper", genome().ref, {"--given", dbsnp}), dbsnp, dbsnp, "Genotyper"},
      {callerArgs("Genotyper", genome().ref, {"--given", dbsnp}), dir.path("link.vcf.gz"), dbsnp,
       "Genotyper"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(c.output);
    ProgramResult r = runDriver(args);
    EXPECT_EQ(r.exit_code, 1) << c.output << "\n" << r.err;
    EXPECT_NE(r.err.find(c.algo + ": output " + c.output + " is the same file as input " + c.input),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(test_support::readFile(dbsnp) == bytes) << c.output;
    EXPECT_TRUE(test_support::readFile(genome().bam) == bamBytes) << c.output;
  }
  EXPECT_EQ(listDir(dir.path("")),
            (std::vector<std::string>{"dbsnp.vcf.gz", "dbsnp.vcf.gz.tbi", "link.vcf.gz"}));
}

TEST(CallerOutputPath, AnOutputThatIsTheIndexOfAVcfInputIsRefusedAndTheIndexStaysWhole) {
  TempDir dir;
  const std::string gz = dir.path("in.vcf.gz");
  fs::copy_file(sampleGvcf(), gz);
  fs::copy_file(sampleGvcf() + ".tbi", gz + ".tbi");
  // A plain VCF with its linear index, as a caller writes one.
  const std::string plain = dir.path("in.vcf");
  ASSERT_EQ(runDriver(vzArgs(genome().ref, {plain})).exit_code, 0);
  ASSERT_TRUE(fs::exists(plain + ".idx"));
  const std::vector<std::string> kept = listDir(dir.path(""));
  std::map<std::string, std::string> bytes;
  for (const std::string& f : kept) bytes[f] = test_support::readFile(dir.path(f));
  struct Case {
    std::vector<std::string> args;
    std::string index, algo;
  } cases[] = {
      {vzArgs(genome().ref, {"--dbsnp", gz}), gz + ".tbi", "Vorodazivu"},
      {vzArgs(genome().ref, {"--given", gz}), gz + ".tbi", "Vorodazivu"},
      {callerArgs("Genotyper", genome().ref, {"--given", plain}), plain + ".idx", "Genotyper"},
      {callerArgs("Genotyper", genome().ref, {"--dbsnp", plain}), plain + ".idx", "Genotyper"},
      {{"-r", genome().ref, "--algo", "DEREdudid", "-v", gz}, gz + ".tbi", "DEREdudid"},
      {{"-r", genome().ref, "--algo", "DEREdudid", "-v", gz, "--dbsnp", plain}, plain + ".idx", "DEREdudid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    std::vector<std::string> args = c.args;
    args.push_back(c.index);
    ProgramResult r = runDriver(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.algo + ": output " + c.index + " is the same file as input " + c.index),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listDir(dir.path("")), kept);
    for (const std::string& f : kept) EXPECT_TRUE(test_support::readFile(dir.path(f)) == bytes[f]) << f;
  }
}

// Every file a run reads is an input, the indexes a reader takes beside
// -i and -r under their other names included (in.bai for in.bam, ref.fai
// for ref.fa), and in a merge the parts with their indexes: an output on
// one of them is refused before anything is written, and every file stays.
TEST(CallerOutputPath, AnOutputOverAnIndexOfAnInputOrOfAPartIsRefused) {
  TempDir dir;
  // The genome's reads and reference under names whose indexes are found
  // by their second name only; and reads with a .csi beside the .bai.
  const std::string bam = dir.path("in.bam"), ref = dir.path("r.fa"), csi = dir.path("csi.bam");
  fs::copy_file(genome().bam, bam);
  fs::copy_file(genome().bam + ".bai", dir.path("in.bai"));
  fs::copy_file(genome().ref, ref);
  fs::copy_file(genome().ref + ".fai", dir.path("r.fai"));
  fs::copy_file(genome().bam, csi);
  shell("samtools index '" + csi + "' && samtools index -c '" + csi + "'");
  // Parts of two shards, plain (with .idx) and block-gzip (with .tbi).
  auto part = [&](const std::string& algo, const std::string& shard, const std::string& ext) {
    const std::string path = dir.path(algo + "-" + shard + ext);
    if (!fs::exists(path)) {
      ProgramResult r = runDriver({"-r", genome().ref, "-i", genome().bam, "-t", "2", "--shard", shard, "--algo",
                                   algo, path});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return path;
  };
  const std::string gt1 = part("Genotyper", "c1", ".vcf"), gt2 = part("Genotyper", "c2", ".vcf");
  const std::string gz1 = part("Genotyper", "c1", ".vcf.gz"), gz2 = part("Genotyper", "c2", ".vcf.gz");
  const std::string vz1 = part("Vorodazivu", "c1", ".vcf"), vz2 = part("Vorodazivu", "c2", ".vcf");
  for (const std::string& index : {gt2 + ".idx", gz1 + ".tbi", vz2 + ".idx"}) ASSERT_TRUE(fs::exists(index)) << index;
  const std::vector<std::string> kept = listDir(dir.path(""));
  std::map<std::string, std::string> bytes;
  for (const std::string& f : kept) bytes[f] = test_support::readFile(dir.path(f));

  auto run = [&](const std::string& algo, const std::vector<std::string>& inputs) {
    std::vector<std::string> args = {"-r", ref, "-t", "2"};
    for (const std::string& in : inputs) args.insert(args.end(), {"-i", in});
    args.insert(args.end(), {"--algo", algo});
    return args;
  };
  auto merge = [](const std::string& algo, const std::string& out, std::vector<std::string> given) {
    std::vector<std::string> args = {"--algo", algo, "--merge", out};
    args.insert(args.end(), given.begin(), given.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;  // the output last
    std::string algo, output;
  } cases[] = {
      {run("Vorodazivu", {bam}), "Vorodazivu", dir.path("in.bai")},
      {run("Vorodazivu", {bam}), "Vorodazivu", dir.path("r.fai")},
      {run("Genotyper", {csi}), "Genotyper", csi + ".csi"},
      {run("Genotyper", {csi}), "Genotyper", csi + ".bai"},
      {merge("Genotyper", gt2 + ".idx", {gt1, gt2}), "Genotyper", gt2 + ".idx"},
      {merge("Genotyper", gt1 + ".idx", {gt2, gt1}), "Genotyper", gt1 + ".idx"},
      {merge("Genotyper", gz1 + ".tbi", {gz1, gz2}), "Genotyper", gz1 + ".tbi"},
      {merge("Vorodazivu", vz2 + ".idx", {vz1, vz2}), "Vorodazivu", vz2 + ".idx"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.output);
    if (c.args[0] != "--algo") c.args.push_back(c.output);
    ProgramResult r = runDriver(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.algo + ": output " + c.output + " is the same file as input " + c.output),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listDir(dir.path("")), kept);
    for (const std::string& f : kept) EXPECT_TRUE(test_support::readFile(dir.path(f)) == bytes[f]) << f;
  }
}

TEST(CallerOutputPath, TwoRunsOnOneOutputLeaveOneRunsOutputWithItsOwnIndex) {
  TempDir dir;
  // The two runs write different outputs: GVCF and plain VCF.
  const std::string gvcfWant = records(sampleGvcf());
  const std::string plain = dir.path("plain.vcf.gz");
  ASSERT_EQ(runDriver(vzArgs(genome().ref, {plain})).exit_code, 0);
  const std::string plainWant = records(plain);
  fs::remove(plain);
  fs::remove(plain + ".tbi");

  const std::string out = dir.path("out.vcf.gz");
  auto command = [&](const std::vector<std::string>& algo) {
    std::string text = "'" + kTestDriver + "'";
    for (const std::string& w : vzArgs(genome().ref, algo)) text += " '" + w + "'";
    return text;
  };
  const std::string script = command({"--emit_mode", "gvcf", out}) + " 2>'" + dir.path("a.err") +
                             "' & p=$!; " + command({out}) + " 2>'" + dir.path("b.err") +
                             "'; s=$?; wait $p; echo $? $s";
  for (int round = 0; round < 3; ++round) {
    ProgramResult r = runProgram("/bin/sh", {"-c", script}, {{"KORVANTA_TMPDIR", nullptr}});
    ASSERT_EQ(r.out, "0 0\n") << test_support::readFile(dir.path("a.err"))
                              << test_support::readFile(dir.path("b.err"));
    const std::string got = records(out);
    ASSERT_TRUE(got == gvcfWant || got == plainWant) << "round " << round << ": records of neither run";
    expectOwnIndex(out, dir.path(""));
    EXPECT_EQ(listDir(dir.path("")),
              (std::vector<std::string>{"a.err", "b.err", "out.vcf.gz", "out.vcf.gz.tbi"}));
  }
}

TEST(CallerOutputPath, AStaleIndexNeverStaysBesideANewOutput) {
  TempDir dir;
  for (const char* name : {"out.vcf.gz", "out.vcf"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.path(name);
    test_support::writeFile(out + ".tbi", "stale tabix index");
    test_support::writeFile(out + ".idx", "stale linear index");
    ASSERT_EQ(runDriver(vzArgs(genome().ref, {out})).exit_code, 0);
    const bool gz = std::string(name).ends_with(".gz");
    EXPECT_EQ(fs::exists(out + ".tbi"), gz);
    EXPECT_EQ(fs::exists(out + ".idx"), !gz);
    if (gz) {
      expectOwnIndex(out, dir.path(""));
    } else {
      EXPECT_NE(test_support::readFile(out + ".idx"), "stale linear index");
    }
  }
}

TEST(CallerOutputPath, AFailedRunLeavesNoOutputAndKeepsAnEarlierOne) {
  // Inputs that fail only in traversal, after init opened the outputs: a
  // reference whose index promises more than the file holds, and a GVCF
  // cut short behind its index.
  TempDir in, dir;
  const std::string cut = in.path("cut.fa");
  shell("head -c 3000 '" + genome().ref + "' > '" + cut + "' && cp '" + genome().ref + ".fai' '" +
        cut + ".fai'");
  const std::string cutGvcf = in.path("cut.g.vcf.gz");
  const std::string gvcf = test_support::readFile(sampleGvcf());
  test_support::writeFile(cutGvcf, gvcf.substr(0, gvcf.size() * 2 / 3));
  fs::copy_file(sampleGvcf() + ".tbi", cutGvcf + ".tbi");
  const std::string split = in.write("split.txt", dir.path("group.vcf.gz") + "\tS1\n");
  struct Case {
    std::vector<std::string> args;
    std::string failText;
    std::vector<std::string> outputs;  // with their index files
  } cases[] = {
      {vzArgs(cut, {dir.path("out.vcf.gz")}), cut, {"out.vcf.gz", "out.vcf.gz.tbi"}},
      {vzArgs(cut, {"--emit_mode", "gvcf", dir.path("out.g.vcf")}), cut, {"out.g.vcf", "out.g.vcf.idx"}},
      {{"-r", genome().ref, "-t", "2", "--algo", "DEREdudid", "--split_by_sample", split, "-v", cutGvcf,
        dir.path("main.vcf")},
       "Truncated vcf file " + cutGvcf,
       {"group.vcf.gz", "group.vcf.gz.tbi", "main.vcf", "main.vcf.idx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputs[0]);
    ProgramResult r = runDriver(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.failText), std::string::npos) << r.err;
    EXPECT_EQ(listDir(dir.path("")), std::vector<std::string>{});

    // Outputs of an earlier run stay as they were.
    for (const std::string& f : c.outputs) test_support::writeFile(dir.path(f), "earlier " + f);
    r = runDriver(c.args);
    EXPECT_NE(r.exit_code, 0);
    for (const std::string& f : c.outputs) EXPECT_EQ(test_support::readFile(dir.path(f)), "earlier " + f);
    EXPECT_EQ(listDir(dir.path("")), c.outputs);
    for (const std::string& f : c.outputs) fs::remove(dir.path(f));
  }
}

TEST(CallerOutputPath, GroupOutputsOfSplitGroupsArriveWithTheirIndex) {
  TempDir dir;
  const std::string split = dir.write("split.txt", dir.path("group.vcf.gz") + "\tS1\n");
  // A stale index of the other kind lies beside the group output.
  test_support::writeFile(dir.path("group.vcf.gz.idx"), "stale");
  ProgramResult r = runDriver({"-r", genome().ref, "-t", "3", "--algo", "DEREdudid", "--split_by_sample",
                               split, "-v", sampleGvcf(), dir.path("main.vcf")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listDir(dir.path("")), (std::vector<std::string>{"group.vcf.gz", "group.vcf.gz.tbi",
                                                            "main.vcf", "main.vcf.idx", "split.txt"}));
  const std::string group = records(dir.path("group.vcf.gz"));
  EXPECT_EQ(callertest::lines(group).size(), callertest::lines(records(dir.path("main.vcf"))).size());
  EXPECT_NE(group.find("RECID=1"), std::string::npos);
  expectOwnIndex(dir.path("group.vcf.gz"), dir.path(""));
}

}  // namespace
