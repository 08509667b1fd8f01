// The checks every merge makes of its part files: the stamp line a part
// of a --shard run carries, and the order and refusals built on it.

#include "algo/parts/merge_parts.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/stream/io_handle.h"
#include "algo/algo.h"
#include "algo/options.h"
#include "base/file_fingerprint.h"
#include "readdata/reference/part_end.h"
#include "readdata/stream/bgzf_handle.h"
#include "test_support.h"

namespace {

// A merge output that does not exist: the parts alone are judged.
const MergeOutput kNewOutput{"no-such-dir/merged.vcf.gz", nullptr};

PartStamp stampOf(const std::string& algo, const std::string& reference, std::vector<PartRegion> regions) {
  PartStamp s;
  s.algo = algo;
  s.reference = reference;
  s.regions = std::move(regions);
  return s;
}

PartRegion region(int32_t index, const std::string& contig, uint64_t begin, uint64_t end) {
  return PartRegion{index, contig, begin, end};
}

MergePart part(const std::string& path, std::vector<PartRegion> regions, const std::string& algo = "Genotyper",
               const std::string& reference = "00112233445566aa") {
  MergePart p;
  p.path = path;
  p.stamped = true;
  p.stamp = stampOf(algo, reference, std::move(regions));
  return p;
}

// A part stamped in the current form: one run's kind, samples, inputs,
// options and intervals, unless the test changes one.
MergePart runPart(const std::string& path, std::vector<PartRegion> regions) {
  MergePart p = part(path, std::move(regions));
  p.stamp.form = PartStampForm::current;
  p.stamp.kind = "VCF";
  p.stamp.samples = {"syn"};
  p.stamp.inputs = {"00000000000000b1"};
  p.stamp.options = "0123456789abcdef";
  p.stamp.settings = {{"-q", true, {}},
                      {"--call_conf", false, {"30"}},
                      {"--dbsnp", true, {"00000000000000d1"}},
                      {"--annotation", false, {"AD", "!DP"}}};
  p.stamp.intervals = "all";
  return p;
}

// A part stamped in the previous form: options as one digest of the words
// typed.
MergePart previousPart(const std::string& path, std::vector<PartRegion> regions, const std::string& options) {
  MergePart p = runPart(path, std::move(regions));
  p.stamp.form = PartStampForm::previous;
  p.stamp.inputs.clear();
  p.stamp.settings.clear();
  p.stamp.options = options;
  return p;
}

TEST(PartStamp, LineRoundTripsWithColonsInNamesAndUnplacedReads) {
  const PartStamp stamp = stampOf("QualCal", "0123456789abcdef",
                                  {region(0, "chr1", 0, 1000000), region(2, "HLA-A*01:01:01:01", 99, 3000),
                         region(3, "NO_COOR", 0, 0)});
  const std::string line = partStampLine(stamp);
  EXPECT_EQ(line,
            "##korvantaPart=algo=QualCal reference=0123456789abcdef "
            "regions=0/chr1:1-1000000,2/HLA-A*01:01:01:01:100-3000,3/NO_COOR\n");
  PartStamp back;
  ASSERT_TRUE(parsePartStampLine(line, back));
  EXPECT_EQ(back.algo, "QualCal");
  EXPECT_EQ(back.reference, stamp.reference);
  ASSERT_EQ(back.regions.size(), 3u);
  EXPECT_EQ(back.regions[1].contig, "HLA-A*01:01:01:01");
  EXPECT_EQ(back.regions[1].begin, 99u);
  EXPECT_EQ(back.regions[1].end, 3000u);
  EXPECT_EQ(back.regions[2].contigIndex, 3);

  EXPECT_EQ(back.form, PartStampForm::first) << "a stamp of the first form";

  // The previous form's fields; sample names keep blanks, commas and '%'
  // through the line.
  PartStamp run = stamp;
  run.form = PartStampForm::previous;
  run.kind = "call-stats";
  run.samples = {"tumor 1", "a,b%", "N"};
  run.options = "fedcba9876543210";
  run.intervals = "all";
  const std::string runLine = partStampLine(run);
  EXPECT_NE(runLine.find(" kind=call-stats samples=tumor%201,a%2Cb%25,N options=fedcba9876543210 intervals=all\n"),
            std::string::npos)
      << runLine;
  ASSERT_TRUE(parsePartStampLine(runLine, back));
  EXPECT_EQ(back.form, PartStampForm::previous);
  EXPECT_EQ(back.samples, run.samples);
  EXPECT_EQ(back.kind, "call-stats");
  EXPECT_EQ(back.options, run.options);
  EXPECT_EQ(back.intervals, "all");

  // The current form: inputs and settings, whose values keep every byte
  // that splits the line or the list; no values, several, files.
  PartStamp current = run;
  current.form = PartStampForm::current;
  current.inputs = {"00000000000000b1", "unreadable"};
  current.settings = {{"-q", true, {}},
                      {"--read_filter", false, {"A,x=1:2", "B;@ %"}},
                      {"--tumor_sample", false, {}},
                      {"--dbsnp", true, {"00000000000000d1", "00000000000000d2"}},
                      {"--call_conf", false, {"30"}}};
  const std::string currentLine = partStampLine(current);
  EXPECT_NE(currentLine.find(" inputs=00000000000000b1,unreadable options=fedcba9876543210 settings=-q@,"
                             "--read_filter:A%2Cx=1%3A2;B%3B%40%20%25,--tumor_sample:,"
                             "--dbsnp@00000000000000d1;00000000000000d2,--call_conf:30 intervals=all\n"),
            std::string::npos)
      << currentLine;
  ASSERT_TRUE(parsePartStampLine(currentLine, back));
  EXPECT_EQ(back.form, PartStampForm::current);
  EXPECT_EQ(back.inputs, current.inputs);
  EXPECT_EQ(back.settings, current.settings);
  EXPECT_EQ(back.options, current.options);
  EXPECT_EQ(back.version, 0) << "a stamp of a writer before the version field";

  // The version last, where a reader of an earlier build skips it.
  current.version = kPartStampVersion;
  const std::string versionLine = partStampLine(current);
  EXPECT_NE(versionLine.find(" intervals=all version=" + std::to_string(kPartStampVersion) + "\n"), std::string::npos)
      << versionLine;
  ASSERT_TRUE(parsePartStampLine(versionLine, back));
  EXPECT_EQ(back.version, kPartStampVersion);
  EXPECT_EQ(back.settings, current.settings);
  const std::string currentHead = currentLine.substr(0, currentLine.size() - 1);
  for (const std::string& bad : {currentHead + " version=0\n", currentHead + " version=x\n",
                                 currentHead + " version=\n", runLine.substr(0, runLine.size() - 1) + " version=1\n"})
    EXPECT_THROW(parsePartStampLine(bad, back), std::invalid_argument) << bad;

  EXPECT_FALSE(parsePartStampLine("##fileformat=VCFv4.2\n", back));
  for (const char* bad : {"##korvantaPart=algo=X regions=0/c1:1-5\n",                    // no reference
                          "##korvantaPart=algo=X reference=0123456789abcdef\n",           // no regions
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=c1:1-5\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:5-1\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:0-1\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-x\n",
                          // some of a run's fields but not all
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-5 kind=VCF\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-5 kind=VCF samples=s "
                          "options=zz intervals=all\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-5 kind=VCF samples=s%4 "
                          "options=0123456789abcdef intervals=all\n",
                          // inputs without settings, a bad fingerprint, a setting without its kind mark
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-5 kind=VCF samples=s "
                          "inputs= options=0123456789abcdef intervals=all\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-5 kind=VCF samples=s "
                          "inputs=zz options=0123456789abcdef settings= intervals=all\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-5 kind=VCF samples=s "
                          "inputs= options=0123456789abcdef settings=--call_conf intervals=all\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-5 "
                          "inputs= settings=\n"})
    EXPECT_THROW(parsePartStampLine(bad, back), std::invalid_argument) << bad;
}

TEST(PartStamp, ShardRegionsJoinClipAndFollowTheReference) {
  const char* c1 = "c1";
  const char* c2 = "c2";
  const std::vector<Contig> contigs = {{c1, 0, 1000}, {c2, 0, 500}};
  IntervalMap shards;
  std::string text = "c2,c1:601-2000,c1:1-300,c1:301-400,NO_COOR,c9";
  ASSERT_EQ(parseShardList(text.data(), shards), 1);
  const std::vector<PartRegion> r = resolveShardRegions(contigs, shards);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(partStampLine(stampOf("A", "0", r)),
            "##korvantaPart=algo=A reference=0 regions=0/c1:1-400,0/c1:601-1000,1/c2:1-500,2/NO_COOR\n");
  // The digest follows names and lengths.
  EXPECT_EQ(referenceDigest(contigs), referenceDigest({{c1, 0, 1000}, {c2, 0, 500}}));
  EXPECT_NE(referenceDigest(contigs), referenceDigest({{c1, 0, 1000}, {c2, 0, 501}}));
  EXPECT_NE(referenceDigest(contigs), referenceDigest({{c2, 0, 500}, {c1, 0, 1000}}));
}

// Three shards of c1/c2 as a --shard run writes them, and the cases a user
// meets: the output is that of the in-order merge, or the run is refused
// naming the parts.
TEST(MergeParts, OrdersByRegionOrRefusesNamingTheParts) {
  const MergePart p1 = part("p1", {region(0, "c1", 0, 1000)});
  const MergePart p2 = part("p2", {region(0, "c1", 1000, 2000)});
  const MergePart p3 = part("p3", {region(1, "c2", 0, 500), region(2, "NO_COOR", 0, 0)});
  const MergePart overlapping = part("pov", {region(0, "c1", 500, 1500)});
  const MergePart later = part("p10", {region(0, "c1", 3000, 4000)});
  const MergePart inside = part("pin", {region(0, "c1", 1000, 1200), region(0, "c1", 4500, 4600)});
  const MergePart other = part("pother", {region(1, "c2", 0, 10)}, "Vorodazivu");
  const MergePart otherRef = part("pref", {region(1, "c2", 0, 10)}, "Genotyper", "ffffffffffffffff");
  MergePart plain;
  plain.path = "plain";
  MergePart plain2;
  plain2.path = "plain2";
  const MergePart unplaced = part("pnc", {region(2, "NO_COOR", 0, 0)});
  const MergePart r1 = runPart("r1", {region(0, "c1", 0, 1000)});
  const MergePart r2 = runPart("r2", {region(0, "c1", 1000, 2000)});
  const MergePart r3 = runPart("r3", {region(1, "c2", 0, 500)});
  MergePart otherSample = runPart("rsample", {region(1, "c2", 0, 500)});
  otherSample.stamp.samples = {"tumor"};
  MergePart twoSamples = runPart("rtwo", {region(1, "c2", 0, 500)});
  twoSamples.stamp.samples = {"syn", "tumor"};
  MergePart otherKind = runPart("rkind", {region(1, "c2", 0, 500)});
  otherKind.stamp.kind = "GVCF";
  MergePart otherOptions = runPart("ropt", {region(1, "c2", 0, 500)});
  otherOptions.stamp.options = "0000000000000050";
  otherOptions.stamp.settings[1].values = {"20"};
  otherOptions.stamp.settings[3].values = {"AD"};
  // Only the digest differs (a version's defaults): the settings decide.
  MergePart digestOnly = runPart("rdigest", {region(1, "c2", 0, 500)});
  digestOnly.stamp.options = "0000000000000050";
  MergePart otherFile = runPart("rfile", {region(1, "c2", 0, 500)});
  otherFile.stamp.settings[2].values = {"00000000000000d2"};
  otherFile.stamp.settings[0].values = {"00000000000000aa"};
  MergePart newerOption = runPart("rnew", {region(1, "c2", 0, 500)});
  newerOption.stamp.settings.push_back({"--pcr_free", false, {"true"}});
  MergePart otherInput = runPart("rinput", {region(1, "c2", 0, 500)});
  otherInput.stamp.inputs = {"00000000000000b2"};
  const MergePart v1 = previousPart("v1", {region(0, "c1", 0, 1000)}, "00000000000000f1");
  const MergePart v2 = previousPart("v2", {region(0, "c1", 1000, 2000)}, "00000000000000f1");
  const MergePart v3 = previousPart("v3", {region(1, "c2", 0, 500)}, "00000000000000f2");
  MergePart narrower = runPart("rint", {region(1, "c2", 0, 500)});
  narrower.stamp.intervals = "00000000000000aa";
  // Stamps of this build beside ones of an earlier version: the same
  // settings merge; other settings name the version, since the earlier one
  // may record a setting otherwise.
  MergePart r2now = runPart("r2now", {region(0, "c1", 1000, 2000)});
  r2now.stamp.version = kPartStampVersion;
  MergePart r3now = r2now;
  r3now.path = "r3now";
  r3now.stamp.regions = {region(1, "c2", 0, 500)};
  MergePart settledNow = r3now;
  settledNow.path = "rsettled";
  settledNow.stamp.settings[1].values = {"0"};
  MergePart settledOld = r1;
  settledOld.path = "rold";
  settledOld.stamp.regions = {region(1, "c2", 0, 500)};
  settledOld.stamp.settings[1].values = {"0"};
  MergePart settledToo = settledNow;
  settledToo.path = "rsettled1";
  settledToo.stamp.version = 1;
  // Values that hold the list's separators, a file with what the run sets
  // of it, an environment setting.
  MergePart filters = runPart("rfilt", {region(1, "c2", 0, 500)});
  filters.stamp.settings.push_back({"--read_filter", false, {"MapQualFilter,min_map_qual=20"}});
  filters.stamp.settings[0].values = {"00000000000000aa,indel=false"};
  MergePart filters10 = filters;
  filters10.path = "rfilt10";
  filters10.stamp.settings.back().values = {"MapQualFilter,min_map_qual=10"};
  filters10.stamp.settings[0].values = {"00000000000000aa"};
  MergePart engine = runPart("rengine", {region(1, "c2", 0, 500)});
  engine.stamp.settings.push_back({"phmm", false, {"double"}});
  struct Case {
    const char* what;
    std::vector<MergePart> given;
    PartJoin join;
    std::vector<std::string> order;  // empty: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"in order", {p1, p2, p3}, PartJoin::appended, {"p1", "p2", "p3"}, ""},
      {"reversed", {p3, p2, p1}, PartJoin::appended, {"p1", "p2", "p3"}, ""},
      {"shuffled", {p3, p1, p2}, PartJoin::combined, {"p1", "p2", "p3"}, ""},
      {"glob order", {later, p1, p2}, PartJoin::appended, {"p1", "p2", "p10"}, ""},
      {"gap", {p3, p1}, PartJoin::appended, {"p1", "p3"}, ""},
      {"twice", {p1, p2, p1}, PartJoin::appended, {}, "Genotyper: partial file p1 is given twice"},
      {"overlap",
       {p1, overlapping},
       PartJoin::combined,
       {},
       "Genotyper: partial files p1 and pov overlap on c1:501-1000; each region must come from one part"},
      {"unplaced reads twice",
       {p3, unplaced},
       PartJoin::combined,
       {},
       "Genotyper: partial files p3 and pnc overlap on NO_COOR; each region must come from one part"},
      {"interleaved, appended",
       {p1, inside, later},
       PartJoin::appended,
       {},
       "Genotyper: regions of partial files pin and p10 interleave; appended parts must each hold one "
       "stretch of the genome"},
      {"interleaved, combined", {later, inside, p1}, PartJoin::combined, {"p1", "pin", "p10"}, ""},
      {"another algo", {p1, other}, PartJoin::appended, {}, "Genotyper: partial file pother was written by Vorodazivu, not Genotyper"},
      {"another reference",
       {p1, otherRef},
       PartJoin::appended,
       {},
       "Genotyper: partial files p1 and pref come from different references"},
      {"stamped and plain",
       {p1, plain},
       PartJoin::appended,
       {},
       "Genotyper: partial file plain records no shard regions, unlike p1; merge only parts of --shard runs"},
      {"none stamped: as given", {plain2, plain}, PartJoin::appended, {"plain2", "plain"}, ""},
      {"one run, current stamps", {r3, r1, r2}, PartJoin::appended, {"r1", "r2", "r3"}, ""},
      {"another sample",
       {r1, otherSample},
       PartJoin::appended,
       {},
       "Genotyper: partial files r1 and rsample are parts of different runs: samples differ (syn vs tumor)"},
      {"two samples",
       {r1, twoSamples},
       PartJoin::appended,
       {},
       "Genotyper: partial files r1 and rtwo are parts of different runs: samples differ (syn vs syn,tumor)"},
      {"another kind",
       {r1, otherKind},
       PartJoin::combined,
       {},
       "Genotyper: partial files r1 and rkind are parts of different runs: output kinds differ (VCF vs GVCF)"},
      {"other options, each named with both values",
       {r1, otherOptions},
       PartJoin::appended,
       {},
       "Genotyper: partial files r1 and ropt are parts of different runs: --call_conf is 30 in r1, 20 in ropt; "
       "--annotation is AD, !DP in r1, AD in ropt"},
      {"the same settings under another digest", {r1, r2, digestOnly}, PartJoin::appended, {"r1", "r2", "rdigest"}, ""},
      {"other files",
       {r1, otherFile},
       PartJoin::appended,
       {},
       "Genotyper: partial files r1 and rfile are parts of different runs: -q is no file in r1, the file of "
       "fingerprint 00000000000000aa in rfile; --dbsnp is the file of fingerprint 00000000000000d1 in r1, the "
       "file of fingerprint 00000000000000d2 in rfile"},
      {"an option one part does not record",
       {r1, newerOption},
       PartJoin::appended,
       {},
       "Genotyper: partial files r1 and rnew are parts of different runs: --pcr_free is not set in r1, true in "
       "rnew"},
      // Each shard may have been given its own reads (the shuffler's
      // workers are): merged, with a warning naming both parts.
      {"another input", {r1, r2, otherInput}, PartJoin::appended, {"r1", "r2", "rinput"}, ""},
      {"previous stamps of one run", {v2, v1}, PartJoin::appended, {"v1", "v2"}, ""},
      {"previous stamps, other options",
       {v1, v3},
       PartJoin::appended,
       {},
       "Genotyper: partial files v1 and v3 are parts of different runs: options that change records differ "
       "(digest 00000000000000f1 vs 00000000000000f2)"},
      {"previous stamp beside a current one",
       {v1, r2},
       PartJoin::appended,
       {},
       "Genotyper: partial files v1 and r2 are parts of different runs: stamp forms differ (previous vs current)"},
      {"another --interval",
       {r1, narrower},
       PartJoin::appended,
       {},
       "Genotyper: partial files r1 and rint are parts of different runs: --interval lists differ (digest all vs "
       "00000000000000aa)"},
      {"older stamp beside a current one",
       {p1, r2},
       PartJoin::appended,
       {},
       "Genotyper: partial files p1 and r2 are parts of different runs: stamp forms differ (older vs current)"},
      {"none stamped, twice", {plain, plain}, PartJoin::combined, {}, "Genotyper: partial file plain is given twice"},
      {"an earlier version, the same settings", {r3now, r1, r2now}, PartJoin::appended, {"r1", "r2now", "r3now"}, ""},
      {"an earlier version, other settings",
       {r2now, r1, settledOld},
       PartJoin::appended,
       {},
       "Genotyper: partial files r2now and rold are parts of different runs: partial file rold was written by an "
       "earlier version of the stamp (version 0, r2now version " + std::to_string(kPartStampVersion) +
           "), which records settings otherwise; run its shard again with this build"},
      {"versions 0 and 1, other settings",
       {settledToo, r1},
       PartJoin::appended,
       {},
       "Genotyper: partial files rsettled1 and r1 are parts of different runs: partial file r1 was written by an "
       "earlier version of the stamp (version 0, rsettled1 version 1), which records settings otherwise; run its "
       "shard again with this build"},
      {"one version, other settings",
       {r2now, settledNow},
       PartJoin::appended,
       {},
       "Genotyper: partial files r2now and rsettled are parts of different runs: --call_conf is 30 in r2now, 0 in "
       "rsettled"},
      {"values with separators, files with settings",
       {filters, filters10},
       PartJoin::appended,
       {},
       "Genotyper: partial files rfilt and rfilt10 are parts of different runs: -q is the file of fingerprint "
       "00000000000000aa (indel=false) in rfilt, the file of fingerprint 00000000000000aa in rfilt10; "
       "--read_filter is \"MapQualFilter,min_map_qual=20\" in rfilt, \"MapQualFilter,min_map_qual=10\" in rfilt10"},
      {"an environment setting",
       {r1, engine},
       PartJoin::appended,
       {},
       "Genotyper: partial files r1 and rengine are parts of different runs: environment variable phmm is unset or "
       "without effect in r1, double in rengine"},
  };
  for (const Case& c : cases) {
    if (c.order.empty()) {
      try {
        orderMergeParts("Genotyper", kNewOutput, c.given, c.join);
        ADD_FAILURE() << c.what << ": not refused";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.error) << c.what;
      }
    } else {
      EXPECT_EQ(orderMergeParts("Genotyper", kNewOutput, c.given, c.join), c.order) << c.what;
    }
  }
}

// A merge whose output name was left out takes its first part for the
// output: an output that is a part of the merge's kind is refused, naming
// it; any other output that exists (a merged output, a part of another
// algo or kind, a file that is no part, one whose stamp cannot be read, a
// FIFO, which is never opened) is replaced as before.
TEST(MergeParts, AnOutputThatIsAPartOfTheMergeIsRefused) {
  TempDir dir;
  const MergePart r1 = runPart("r1", {region(0, "c1", 0, 1000)});
  const MergePart r2 = runPart("r2", {region(0, "c1", 1000, 2000)});
  const MergePart r3 = runPart("r3", {region(1, "c2", 0, 500)});
  auto partFile = [&](const std::string& name, PartStamp stamp) {
    return dir.write(name, partStampLine(stamp) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  };
  PartStamp gvcf = r1.stamp;
  gvcf.kind = "GVCF";
  const std::string p00 = partFile("p00.vcf.gz", r1.stamp);
  const std::string linked = dir.path("l00.vcf.gz");
  std::filesystem::create_symlink("p00.vcf.gz", linked);
  const std::string fifo = dir.path("f00.vcf.gz");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // What a custom reader gives, for a merge whose parts are no text.
  auto binary = [&](const std::string&, const std::string& path) {
    MergePart p = r1;
    p.path = path;
    return p;
  };
  struct Case {
    const char* what;
    MergeOutput output;
    std::vector<std::string> writers;
    bool refused;
  } cases[] = {
      {"a part of the merge's kind", {p00, nullptr}, {}, true},
      {"a link to such a part", {linked, nullptr}, {}, true},
      {"a part of one of the writers", {p00, nullptr}, {"Mutaris", "Genotyper"}, true},
      {"a part read by the merge's own reader", {dir.write("b00", "binary"), binary}, {}, true},
      {"a part of another algo", {partFile("v00.vcf.gz", stampOf("Vorodazivu", "00112233445566aa", {})), nullptr},
       {}, false},
      {"a part of another kind of the algo", {partFile("g00.g.vcf.gz", gvcf), nullptr}, {}, false},
      {"a merged output", {dir.write("merged.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\n"), nullptr}, {}, false},
      {"a file whose stamp cannot be read", {dir.write("bad.vcf", "##korvantaPart=algo=Genotyper\n"), nullptr}, {},
       false},
      {"an empty file", {dir.write("empty.vcf", ""), nullptr}, {}, false},
      {"a FIFO", {fifo, nullptr}, {}, false},
      {"standard output", {"-", nullptr}, {}, false},
      {"a new name", kNewOutput, {}, false},
  };
  for (const Case& c : cases) {
    const std::string error =
        test_support::errorOf([&] { orderMergeParts("Genotyper", c.output, {r2, r3}, PartJoin::appended, c.writers); });
    if (c.refused)
      EXPECT_EQ(error, "Genotyper: output " + c.output.path + " is itself a partial file of Genotyper (a --shard "
                       "part); the output name may have been left out: name the merged output first, then the parts")
          << c.what;
    else
      EXPECT_EQ(error, "") << c.what;
  }
}

TEST(MergeParts, ReadsTheStampOfTextPartsAndNamesAMalformedOne) {
  TempDir dir;
  const std::string stamp = partStampLine(stampOf("TNsnv", "0123456789abcdef", {region(0, "c1", 0, 10)}));
  const std::string wiggle = dir.write("w.wig", stamp + "track type=wiggle_0\nfixedStep chrom=c1 start=1 step=1\n1\n");
  const MergePart w = readTextPartStamp("TNsnv", wiggle);
  EXPECT_TRUE(w.stamped);
  EXPECT_EQ(w.stamp.regions.at(0).end, 10u);
  // A stamp after the first data line is data, not a stamp.
  const std::string late = dir.write("late.txt", "#h\ncontig\tpos\n" + stamp);
  EXPECT_FALSE(readTextPartStamp("TNsnv", late).stamped);
  const std::string bad = dir.write("bad.txt", "##korvantaPart=algo=TNsnv\ncontig\n");
  try {
    readTextPartStamp("TNsnv", bad);
    ADD_FAILURE() << "malformed stamp read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "TNsnv: " + bad + ": malformed part line: it lacks reference=, regions=");
  }
  EXPECT_THROW(readTextPartStamp("TNsnv", dir.path("missing.txt")), std::runtime_error);
  // Block-gzip or plain by the bytes, whatever the name; the part kept
  // open is back at its start.
  const std::string text = stamp + "##fileformat=VCFv4.2\n#CHROM\tPOS\n";
  auto bgzip = [&](const std::string& name) {
    std::unique_ptr<IOHandle> out(openIOHandle(dir.path(name + ".gz").c_str(), "w"));
    out->write(text.data(), text.size());
    EXPECT_EQ(out->close(), 0);
    EXPECT_EQ(std::rename(dir.path(name + ".gz").c_str(), dir.path(name).c_str()), 0);
    return dir.path(name);
  };
  for (const std::string& path : {bgzip("renamed.vcf"), bgzip("p.vcf.gz"), dir.write("plain.vcf.gz", text)}) {
    std::unique_ptr<IOHandle> kept;
    EXPECT_TRUE(readTextPartStamp("TNsnv", path, &kept).stamped) << path;
    std::string line;
    ASSERT_TRUE(kept && readWholeLine(kept.get(), line)) << path;
    EXPECT_EQ(line, stamp) << path;
  }
}

// A part from a pipe or FIFO is refused before anything opens it: a FIFO
// without a writer would block the open for ever, and a stream read for its
// stamp has lost its first records by the time they are merged.
TEST(MergeParts, RefusesAPartThatIsNoRegularFileWithoutOpeningIt) {
  TempDir dir;
  const std::string fifo = dir.path("p2.cs.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int qualcal = 0; qualcal < 2; ++qualcal) {
    try {
      if (qualcal) checkRegularPart("QualCal", fifo);
      else readTextPartStamp("TNsnv", fifo);
      ADD_FAILURE() << "a FIFO read as a part";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string(qualcal ? "QualCal" : "TNsnv") + ": partial file " + fifo +
                                           " is a FIFO, not a regular file: its reader seeks in it or reads it "
                                           "again, so give it as a regular file");
    }
  }
  EXPECT_THROW(checkRegularPart("TNsnv", "/dev/null"), std::invalid_argument);
  // A directory is named as one, not read as a part that records nothing.
  std::filesystem::create_directory(dir.path("p3.cs.txt"));
  EXPECT_EQ(test_support::errorOf([&] { checkRegularPart("TNsnv", dir.path("p3.cs.txt")); }),
            "TNsnv: partial file " + dir.path("p3.cs.txt") + " is a directory, not a file");
  // A regular file, and a missing one (left to the open), pass.
  checkRegularPart("TNsnv", dir.write("p1.cs.txt", "x\n"));
  checkRegularPart("TNsnv", dir.path("missing"));
}

// Each record must lie in its part's regions; a part whose stamp or records
// were changed is refused naming it, never merged with records lost.
TEST(MergeParts, ChecksEachRecordAgainstItsPartsRegions) {
  TempDir dir;
  MergePart p = runPart("", {region(0, "c1", 1000, 2000), region(1, "c2", 0, 500)});
  const std::string head = partStampLine(p.stamp) + "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\n";
  struct Case {
    const char* what;
    std::string records;
    std::string fault;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"inside", "c1\t1001\t.\tA\tC\nc1\t2000\t.\tA\tC\nc2\t1\t.\tA\tC\nc2\t500\t.\tA\tC\n", ""},
      {"before the first region", "c1\t1000\t.\tA\tC\n", "c1:1000"},
      {"past a region's end", "c1\t1500\t.\tA\tC\nc1\t2001\t.\tA\tC\n", "c1:2001"},
      {"another contig", "c2\t10\t.\tA\tC\nc3\t10\t.\tA\tC\n", "c3:10"},
      // A name read from the part is shown printable and cut.
      {"a contig of raw bytes", "c2\t10\t.\tA\tC\nc\x1b[2J\t10\t.\tA\tC\n", "c\\x1b[2J:10"},
      {"a contig of a megabyte", "c2\t10\t.\tA\tC\n" + std::string(1 << 20, 'c') + "\t10\t.\tA\tC\n",
       std::string(120, 'c') + "... (1048576 bytes):10"},
  };
  for (const Case& c : cases) {
    p.path = dir.write("part.vcf", head + c.records + kPartEndLine);
    if (c.fault.empty()) {
      PartRecordCheck(p.stamp.algo, p).vcfRecords();
      continue;
    }
    try {
      PartRecordCheck(p.stamp.algo, p).vcfRecords();
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Genotyper: partial file " + p.path + " holds a record at " + c.fault +
                                           ", outside its regions c1:1001-2000,c2:1-500; the part was changed "
                                           "after its run wrote it")
          << c.what;
    }
  }
  // A part without a stamp has no regions to hold its records to.
  MergePart plain;
  plain.path = p.path;
  PartRecordCheck(p.stamp.algo, plain).vcfRecords();
  // Its end is checked all the same, as a stamped part's: cut at a line's
  // end (no end line), mid-line.
  for (MergePart* part : {&p, &plain}) {
    const std::string records = "c1\t1001\t.\tA\tC\nc2\t1\t.\tA\tC\n";
    for (const std::string& cut : {records, records.substr(0, records.size() - 3)}) {
      part->path = dir.write("cut.vcf", head + cut);
      try {
        PartRecordCheck(p.stamp.algo, *part).vcfRecords();
        ADD_FAILURE() << "a cut part read whole";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Genotyper: partial file " + part->path + " is cut short: ", 0), 0u)
            << e.what();
      }
    }
  }
}

// A part cut at a line's end and compressed again has an end-of-file block
// of its own: only the end line shows the cut. A stamp that promises the
// line (this version's) makes it owed, block-gzip or not; one without the
// promise (a writer before the end line) keeps a whole block-gzip part
// without it mergeable.
TEST(MergeParts, AStampThatPromisesTheEndLineMakesItOwed) {
  TempDir dir;
  MergePart owed = runPart("", {region(0, "c1", 0, 5000)});
  owed.stamp.version = kPartStampVersion;
  MergePart earlier = runPart("", {region(0, "c1", 0, 5000)});
  const std::string records = "c1\t10\t.\tA\tC\nc1\t20\t.\tA\tC\n";
  struct Case {
    const char* what;
    MergePart* part;
    bool blockGzip;
    bool endLine;
    bool refused;
  };
  const Case cases[] = {
      {"this version's, block-gzip, whole", &owed, true, true, false},
      {"this version's, cut and compressed again", &owed, true, false, true},
      {"this version's, text, cut", &owed, false, false, true},
      {"this version's, text, whole", &owed, false, true, false},
      {"an earlier version's, block-gzip, without the line", &earlier, true, false, false},
      {"an earlier version's, text, without the line", &earlier, false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string body = partStampLine(c.part->stamp) + "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\n" +
                             records + (c.endLine ? kPartEndLine : "");
    const std::string name = "part" + std::to_string(n++) + (c.blockGzip ? ".vcf.gz" : ".vcf");
    const std::string path = dir.path(name);
    if (c.blockGzip) {
      BGZFHandle w;
      ASSERT_EQ(w.openFile(path.c_str(), "w"), 0);
      ASSERT_EQ(w.write(body.data(), body.size()), int64_t(body.size()));
      ASSERT_EQ(w.close(), 0);
    } else {
      dir.write(name, body);
    }
    c.part->path = path;
    if (!c.refused) {
      EXPECT_NO_THROW(PartRecordCheck("Mutaris", *c.part).vcfRecords()) << c.what;
      continue;
    }
    try {
      PartRecordCheck("Mutaris", *c.part).vcfRecords();
      ADD_FAILURE() << c.what << ": merged";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Mutaris: partial file " + path + " is cut short: it lacks its end line")
          << c.what;
    }
  }
}

// Parts are joined as their records stand: the read of a caller's part
// (readVcfPart) and that of an evidence part (vcfRecords) refuse records
// out of genome order, and header lines among them, in the same words;
// the look-alikes a run writes pass.
TEST(MergeParts, RefusesRecordsOutOfOrderInEveryVcfShapedPart) {
  TempDir dir;
  MergePart p = runPart("", {region(0, "c1", 0, 1000), region(1, "c2", 0, 1000), region(2, "c3", 0, 1000)});
  p.stamp.version = kPartStampVersion;
  // Six header lines: the first record is line 7.
  const std::string head = partStampLine(p.stamp) + "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
                           "##contig=<ID=c2,length=1000>\n##contig=<ID=c3,length=1000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  auto rec = [](const std::string& contig, int pos, const char* alt = "C") {
    return contig + "\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t50\tPASS\t.\n";
  };
  struct Case {
    const char* what;
    std::string records;
    std::string fault;  // empty: merges
  };
  const std::vector<Case> cases = {
      {"several contigs in reference order", rec("c1", 10) + rec("c1", 20) + rec("c2", 5) + rec("c3", 1), ""},
      {"equal positions in either order", rec("c1", 10, "C") + rec("c1", 10, "G") + rec("c1", 10, "C"), ""},
      {"a contig left out", rec("c1", 10) + rec("c3", 10), ""},
      {"no records", "", ""},
      {"neighbours swapped", rec("c1", 10) + rec("c1", 30) + rec("c1", 20),
       "holds c1:20 after c1:30 (line 9); its records are out of order"},
      {"a later contig first", rec("c2", 5) + rec("c1", 10), "holds c1:10 after c2:5 (line 8); its records are out of order"},
      {"a contig's records resume", rec("c1", 10) + rec("c2", 5) + rec("c1", 20),
       "holds c1:20 after c2:5 (line 9); its records are out of order"},
      {"a header line among the records", rec("c1", 10) + "#CHROM\tPOS\tID\tREF\tALT\n" + rec("c1", 20),
       "holds a header line among its records at line 8"},
  };
  for (const Case& c : cases) {
    p.path = dir.write("part.vcf", head + c.records + kPartEndLine);
    for (const bool evidence : {false, true}) {
      const std::string error = test_support::errorOf([&] {
        if (evidence)
          PartRecordCheck("Genotyper", p).vcfRecords();
        else
          readVcfPart("Genotyper", p, std::unique_ptr<IOHandle>(openIOHandleByContent(p.path.c_str())), {});
      });
      EXPECT_EQ(error, c.fault.empty() ? "" : "Genotyper: partial file " + p.path + " " + c.fault)
          << c.what << (evidence ? ", an evidence part" : ", a caller's part");
    }
  }
  // An evidence part cut inside its header, and compressed again: the end
  // of its bytes shows nothing.
  MergePart plain;
  plain.path = dir.path("cut.vcf.gz");
  {
    const std::string cut = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n";
    BGZFHandle w;
    ASSERT_EQ(w.openFile(plain.path.c_str(), "w"), 0);
    ASSERT_EQ(w.write(cut.data(), cut.size()), int64_t(cut.size()));
    ASSERT_EQ(w.close(), 0);
  }
  EXPECT_EQ(test_support::errorOf([&] { PartRecordCheck("Mutaris", plain).vcfRecords(); }),
            "Mutaris: partial file " + plain.path + " is cut short inside its header: it lacks the #CHROM line");
}

// A part compressed after its run, cut inside its header, or with its
// stamp moved among its records, is named for what it is, not as a part
// without a stamp (nor read as text, its first "record" malformed).
TEST(MergeParts, NamesAPartForWhatItIsWhenItShowsNoStamp) {
  TempDir dir;
  MergePart stamped = runPart("", {region(0, "c1", 0, 1000)});
  stamped.stamp.version = kPartStampVersion;
  const std::string stamp = partStampLine(stamped.stamp);
  const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n";
  const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\n";
  const std::string records = "c1\t10\t.\tA\tC\nc1\t20\t.\tA\tC\n";
  stamped.path = dir.write("p1.vcf", head + stamp + columns + records + kPartEndLine);
  auto bgzip = [&](const std::string& name, const std::string& text, bool eof) {
    const std::string path = dir.path(name);
    BGZFHandle w;
    EXPECT_EQ(w.openFile(path.c_str(), "w"), 0);
    EXPECT_EQ(w.write(text.data(), text.size()), int64_t(text.size()));
    EXPECT_EQ(w.close(), 0);
    if (!eof) std::filesystem::resize_file(path, std::filesystem::file_size(path) - 28);
    return path;
  };
  // First bytes of a gzip member (not block-gzip: no extra field) and of a
  // zstd frame, then text.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  struct Case {
    const char* what;
    std::string path;
    std::string fault;  // after "Genotyper: partial file <path> "
  };
  const std::vector<Case> cases = {
      {"compressed again with gzip", dir.write("gz.vcf.gz", gzip + records),
       "is gzip-compressed but not block-gzip (BGZF); decompress it, or compress it with bgzip"},
      {"compressed with zstd", dir.write("zst.vcf", std::string("\x28\xb5\x2f\xfd", 4) + records),
       "is zstd-compressed; decompress it, or compress it with bgzip"},
      {"cut inside its part line", dir.write("cutstamp.vcf", head + stamp.substr(0, 60)),
       "is cut short inside its part line"},
      {"cut inside its header and compressed again", bgzip("cuthead.vcf.gz", head, true),
       "is cut short inside its header: it ends before its part line"},
      {"cut inside its header, text", dir.write("cuthead.vcf", head), "is cut short inside its header: it ends "
                                                                      "before its part line"},
      {"cut inside its header, block-gzip", bgzip("cutblock.vcf.gz", head, false),
       "is cut short: it lacks the block-gzip end-of-file block"},
      {"its part line among its records", dir.write("moved.vcf", head + columns + records + stamp + kPartEndLine),
       "holds a header line among its records at line 6"},
      {"empty", dir.write("empty.vcf", ""), "is empty"},
      // Parts of a version before stamps: no fault their bytes show.
      {"an earlier version's part", bgzip("earlier.vcf.gz", head + columns + records, true),
       "records no shard regions, unlike " + stamped.path + "; merge only parts of --shard runs"},
      {"an earlier version's part without records", bgzip("earlyempty.vcf.gz", head + columns, true),
       "records no shard regions, unlike " + stamped.path + "; merge only parts of --shard runs"},
  };
  for (const Case& c : cases) {
    const std::string error = test_support::errorOf([&] {
      const MergePart read = readTextPartStamp("Genotyper", c.path);
      orderMergeParts("Genotyper", kNewOutput, {stamped, read}, PartJoin::appended);
    });
    EXPECT_EQ(error, "Genotyper: partial file " + c.path + " " + c.fault) << c.what;
  }
}

// A caller's rows as a --shard part records them.
class CallerLike : public Algo {
 public:
  CallerLike(AlgoContext* context, std::vector<std::string> words) : Algo(context, "Genotyper") {
    AlgoOptions options(*this);
    // Read once, as a stream may be: a part records a FIFO given to it.
    options.text("dbsnp", &dbsnp).inputFile(InputRead::streams).letter('d');
    options.real("call_conf", &callConf, 30.0);
    options.bounded("min_frac", &minFrac, 0, 1);
    options.text("tumor_sample", &tumor);
    options.text("normal_sample", &normal);
    options.texts("pon", &pon).inputFile(InputRead::seeks).anyOrder();
    options.choice("pcr_indel_model", &model, {"NONE", "CONSERVATIVE"}, true, "bad model ");
    options.custom("emit_mode", 1, [this](const char* v) { emitMode = v; }).shows([this] { return emitMode; });
    options.text("out_stats", &stats).outputPath();
    words.insert(words.begin(), "Genotyper");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    opterr = 0;
    options.parse(int32_t(words.size()), argv.data());
    opterr = 1;
  }
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }

 private:
  std::string dbsnp, tumor, normal, stats, emitMode = "variant";
  double callConf = 0;
  float minFrac = 0.1f;
  std::vector<std::string> pon;
  int32_t model = 1;
};

// Parts of one logical run typed several ways, and parts of runs that
// differ: the first merge with the baseline's part, the others are refused
// naming each option that differs with both values. Input files are known
// by their content: another path to the file, a symbolic link's folder or a
// staging folder's copy is the same input.
TEST(MergeParts, OptionsAreComparedAsParsedAndFilesByContent) {
  TempDir dir;
  namespace fs = std::filesystem;
  const std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\nc1\t5\trs1\tA\tC\n";
  dir.write("db.vcf", vcf);
  dir.write("pon.vcf", vcf + "c1\t9\t.\tG\tT\n");
  fs::create_directories(dir.path("stage1"));
  fs::create_directories(dir.path("stage2"));
  dir.write("stage1/db.vcf", vcf);
  dir.write("stage2/db.vcf", vcf);
  dir.write("other.vcf", vcf + "c1\t7\trs2\tA\tG\n");
  fs::create_directory_symlink(dir.path("stage1"), dir.path("linked"));
  const std::string home = fs::current_path().string();
  fs::current_path(dir.path());

  AlgoContext context;
  context.mode = kModeShardedTraversal;
  context.part_inputs = {"00000000000000b1"};
  auto partOf = [&](const std::string& path, std::vector<std::string> words) {
    CallerLike algo(&context, std::move(words));
    MergePart p = runPart(path, {path == "p1.vcf.gz" ? region(0, "c", 0, 10) : region(1, "d", 0, 10)});
    p.stamp.inputs = context.part_inputs;
    p.stamp.settings = algo.recordSettings;
    // Through the line and back, as a merge reads it.
    PartStamp back;
    EXPECT_TRUE(parsePartStampLine(partStampLine(p.stamp), back));
    p.stamp = back;
    return p;
  };
  const std::vector<std::string> base = {"--dbsnp", "db.vcf", "--tumor_sample", "T", "--normal_sample", "N",
                                         "--pon", "pon.vcf", "--out_stats", "p1.txt"};
  const MergePart p1 = partOf("p1.vcf.gz", base);
  // Panels are recorded in any order: sorted.
  auto inOrder = [](std::string x, std::string y) {
    if (y < x) std::swap(x, y);
    return x + ", the file of fingerprint " + y;
  };
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string refusal;  // "" when the parts merge
  };
  const std::vector<Case> cases = {
      {"the same words, another output", {"-d", "db.vcf", "--tumor_sample", "T", "--normal_sample", "N", "--pon",
                                          "pon.vcf", "--out_stats", "p3.txt"}, ""},
      {"./ before the file", {"-d", "./db.vcf", "--tumor_sample", "T", "--normal_sample", "N", "--pon", "./pon.vcf"}, ""},
      {"an absolute path", {"-d", dir.path("db.vcf"), "--tumor_sample", "T", "--normal_sample", "N", "--pon",
                            dir.path("pon.vcf")}, ""},
      {"a symbolic link's folder", {"-d", "linked/db.vcf", "--tumor_sample", "T", "--normal_sample", "N", "--pon",
                                    "pon.vcf"}, ""},
      {"a staging folder's copy", {"-d", "stage2/db.vcf", "--tumor_sample", "T", "--normal_sample", "N", "--pon",
                                   "pon.vcf"}, ""},
      {"defaults stated", {"-d", "db.vcf", "--tumor_sample", "T", "--normal_sample", "N", "--pon", "pon.vcf",
                           "--call_conf", "30", "--min_frac", "0.1", "--pcr_indel_model", "conservative",
                           "--emit_mode", "variant"}, ""},
      {"30.0 and 1e-1", {"-d", "db.vcf", "--tumor_sample", "T", "--normal_sample", "N", "--pon", "pon.vcf",
                         "--call_conf", "30.0", "--min_frac", "1e-1"}, ""},
      {"another order", {"--normal_sample", "N", "--pon", "pon.vcf", "--tumor_sample", "T", "-d", "stage1/db.vcf"},
       ""},
      {"another threshold", {"-d", "db.vcf", "--tumor_sample", "T", "--normal_sample", "N", "--pon", "pon.vcf",
                             "--call_conf", "20"},
       "--call_conf is 30 in p1.vcf.gz, 20 in p3.vcf.gz"},
      {"other files and a mode",
       {"-d", "other.vcf", "--tumor_sample", "T", "--normal_sample", "N", "--pon", "pon.vcf", "--pon", "db.vcf",
        "--emit_mode", "all"},
       "--dbsnp is the file of fingerprint " + contentFingerprint("db.vcf") + " in p1.vcf.gz, the file of "
       "fingerprint " + contentFingerprint("other.vcf") + " in p3.vcf.gz; --pon is the file of fingerprint " +
       contentFingerprint("pon.vcf") + " in p1.vcf.gz, the file of fingerprint " +
       inOrder(contentFingerprint("pon.vcf"), contentFingerprint("db.vcf")) + " in p3.vcf.gz; --emit_mode is variant in "
       "p1.vcf.gz, all in p3.vcf.gz"},
      {"the samples swapped", {"-d", "db.vcf", "--tumor_sample", "N", "--normal_sample", "T", "--pon", "pon.vcf"},
       "--tumor_sample is T in p1.vcf.gz, N in p3.vcf.gz; --normal_sample is N in p1.vcf.gz, T in p3.vcf.gz"},
      {"no dbSNP", {"--tumor_sample", "T", "--normal_sample", "N", "--pon", "pon.vcf"},
       "--dbsnp is the file of fingerprint " + contentFingerprint("db.vcf") + " in p1.vcf.gz, no file in p3.vcf.gz"},
  };
  for (const Case& c : cases) {
    const MergePart p3 = partOf("p3.vcf.gz", c.words);
    try {
      EXPECT_EQ(orderMergeParts("Genotyper", kNewOutput, {p1, p3}, PartJoin::appended),
                (std::vector<std::string>{"p1.vcf.gz", "p3.vcf.gz"}))
          << c.what;
      EXPECT_EQ(c.refusal, "") << c.what << ": merged";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal.empty() ? std::string("(merges)")
                                                         : "Genotyper: partial files p1.vcf.gz and p3.vcf.gz are "
                                                           "parts of different runs: " + c.refusal)
          << c.what;
    }
  }
  fs::current_path(home);
}

// What a merge cannot compare it says rather than refuses: a file read
// from a stream has no fingerprint. What holds the same records in another
// order (a set of panels, the -i inputs) is no difference at all.
TEST(MergeParts, FilesInAnyOrderAndStreamsMergeSayingWhatWasNotCompared) {
  TempDir dir;
  const std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\nc1\t5\trs1\tA\tC\n";
  const std::string db = dir.write("db.vcf", vcf), other = dir.write("other.vcf", vcf + "c1\t7\trs2\tA\tG\n");
  const std::string pon = dir.write("pon.vcf", vcf + "c1\t9\t.\tG\tT\n");
  const std::string fifo = dir.path("db.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  AlgoContext context;
  context.mode = kModeShardedTraversal;
  auto partOf = [&](const std::string& path, std::vector<std::string> words, std::vector<std::string> inputs) {
    CallerLike algo(&context, std::move(words));
    MergePart p = runPart(path, {path == "p1" ? region(0, "c", 0, 10) : region(1, "d", 0, 10)});
    p.stamp.inputs = std::move(inputs);
    p.stamp.settings = algo.recordSettings;
    PartStamp back;
    EXPECT_TRUE(parsePartStampLine(partStampLine(p.stamp), back));
    p.stamp = back;
    return p;
  };
  const std::vector<std::string> one = {"00000000000000b1"}, two = {"00000000000000b1", "00000000000000b2"};
  struct Case {
    const char* what;
    std::vector<std::string> words1, words3;
    std::vector<std::string> inputs1, inputs3;
    std::string refusal;  // "" when the parts merge
    std::string warning;  // "" when the merge says nothing
  };
  const std::vector<Case> cases = {
      {"panels in another order", {"--pon", pon, "--pon", db}, {"--pon", db, "--pon", pon}, one, one, "", ""},
      {"-i inputs in another order", {}, {}, two, {two[1], two[0]}, "", ""},
      {"another -i input", {}, {}, one, {"00000000000000b2"}, "",
       "Warning: Genotyper: partial files p1 and p3 were made from different -i inputs"},
      {"dbSNP from a FIFO in both", {"-d", fifo}, {"-d", fifo}, one, one, "",
       "Warning: Genotyper: partial file p1 was made with --dbsnp read from a stream (a pipe, FIFO or device), "
       "whose content was not fingerprinted: the merge cannot check that every part read the same"},
      {"dbSNP from a FIFO in one", {"-d", db}, {"-d", fifo}, one, one, "",
       "Warning: Genotyper: partial file p3 was made with --dbsnp read from a stream"},
      {"another dbSNP file", {"-d", db}, {"-d", other}, one, one,
       "Genotyper: partial files p1 and p3 are parts of different runs: --dbsnp is the file of fingerprint " +
           contentFingerprint(db) + " in p1, the file of fingerprint " + contentFingerprint(other) + " in p3",
       ""},
  };
  for (const Case& c : cases) {
    const MergePart p1 = partOf("p1", c.words1, c.inputs1);
    const MergePart p3 = partOf("p3", c.words3, c.inputs3);
    testing::internal::CaptureStderr();
    std::string refusal;
    try {
      EXPECT_EQ(orderMergeParts("Genotyper", kNewOutput, {p1, p3}, PartJoin::appended), (std::vector<std::string>{"p1", "p3"}))
          << c.what;
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refusal, c.refusal) << c.what;
    if (c.warning.empty())
      EXPECT_EQ(said, "") << c.what;
    else
      EXPECT_NE(said.find(c.warning), std::string::npos) << c.what << ": " << said;
  }
  // A stream among a part's -i inputs reads back from its line.
  MergePart streamed = runPart("ps", {region(0, "c", 0, 10)});
  streamed.stamp.inputs = {kStreamFile};
  PartStamp back;
  ASSERT_TRUE(parsePartStampLine(partStampLine(streamed.stamp), back));
  EXPECT_EQ(back.inputs, streamed.stamp.inputs);
}

}  // namespace

// The settings a joined output keeps for the step that reads it: the line
// reads back, a file without it has nothing to compare, and a step whose
// own settings differ is refused naming each one and the file (a line of
// an earlier version, its version); settings the step does not record
// are not compared.
TEST(MergeParts, AJoinedOutputKeepsItsPartsSettingsForTheStepThatReadsIt) {
  TempDir dir;
  PartStamp made;
  made.algo = "Mutaris";
  made.form = PartStampForm::current;
  made.version = kPartStampVersion;
  made.settings = {{"-q", true, {"00000000000000aa,indel=false"}},
                   {"--read_filter", false, {"MapQualFilter,min_map_qual=10"}},
                   {"--min_maq_sv", false, {"6"}},
                   {"--tumor_sample", false, {"T 1"}}};
  const std::string line = runSettingsLine(made);
  EXPECT_EQ(line, "##korvantaSettings=algo=Mutaris settings=-q@00000000000000aa%2Cindel=false,"
                  "--read_filter:MapQualFilter%2Cmin_map_qual=10,--min_maq_sv:6,--tumor_sample:T%201 version=" +
                      std::to_string(kPartStampVersion) + "\n");
  PartStamp back;
  ASSERT_TRUE(parseRunSettingsLine(line, back));
  EXPECT_EQ(back.algo, "Mutaris");
  EXPECT_EQ(back.settings, made.settings);
  EXPECT_EQ(back.version, kPartStampVersion);
  EXPECT_FALSE(parseRunSettingsLine(std::string(kPartStampPrefix) + "algo=X\n", back));
  for (const char* bad : {"##korvantaSettings=algo=X version=2\n", "##korvantaSettings=settings= version=2\n",
                          "##korvantaSettings=algo=X settings=--a version=2\n",
                          "##korvantaSettings=algo=X settings= version=x\n", "##korvantaSettings=algo=X settings=\n"})
    EXPECT_THROW(parseRunSettingsLine(bad, back), std::invalid_argument) << bad;

  const std::string head = "##fileformat=VCFv4.2\n";
  const std::string body = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tC\t.\t.\t.\n";
  const std::string kept = dir.write("kept.vcf", head + line + body);
  const std::string plain = dir.write("plain.vcf", head + body);
  const std::string broken = dir.write("broken.vcf", head + "##korvantaSettings=algo=X\n" + body);
  EXPECT_TRUE(readRunSettings("Mutaris", kept, back));
  EXPECT_EQ(back.settings, made.settings);
  EXPECT_FALSE(readRunSettings("Mutaris", plain, back));
  // A file the step cannot open is left for its own reader to name.
  EXPECT_FALSE(readRunSettings("Mutaris", dir.path("missing.vcf"), back));
  try {
    readRunSettings("Mutaris", broken, back);
    ADD_FAILURE() << "a malformed line was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Mutaris: " + broken + ": malformed settings line: it lacks settings=, version=");
  }

  // The step records no driver setting: those are not compared.
  const std::vector<PartSetting> same = {{"--min_maq_sv", false, {"6"}}, {"--tumor_sample", false, {"T 1"}}};
  EXPECT_NO_THROW(checkRunSettings("Mutaris", kept, made, same));
  const std::vector<PartSetting> other = {{"--min_maq_sv", false, {"30"}}, {"--tumor_sample", false, {"T 1"}},
                                          {"--min_map_qual", false, {"30"}}};
  try {
    checkRunSettings("Mutaris", kept, made, other);
    ADD_FAILURE() << "other settings were taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Mutaris: " + kept + " was made with other settings than this run: --min_maq_sv is 6 in " +
                                         kept + ", 30 in this run; run this step with the options of the runs that made it");
  }
  PartStamp earlier = made;
  earlier.version = 1;
  try {
    checkRunSettings("Mutaris", kept, earlier, other);
    ADD_FAILURE() << "an earlier version's other settings were taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Mutaris: " + kept + " was made by parts of an earlier version of the stamp (version 1, "
                                     "this run " + std::to_string(kPartStampVersion) +
                                     "), which records settings otherwise; run its shards again with this build");
  }
  EXPECT_NO_THROW(checkRunSettings("Mutaris", kept, earlier, same));
}

namespace {

// A stamp line of this build with the fields a part of a --interval run
// over a reference records, for the edits below.
std::string currentLine() {
  MergePart p = runPart("p", {region(0, "c1", 0, 1000)});
  p.stamp.version = kPartStampVersion;
  p.stamp.bases = "00000000000000e1";
  p.stamp.intervals = "00000000000000a1";
  p.stamp.intervalSpan = IntervalSpan{true, 2, 1500, {"c1:1-1000", "HLA:01:1-500"}};
  return partStampLine(p.stamp);
}

}  // namespace

// The reference's bases and what the --interval list covers read back; a
// field given twice, or a setting inside settings=, is damage a writer
// never makes and is refused; a field this build does not know is
// skipped, once or twice.
TEST(PartStamp, ARepeatedFieldIsDamageAnUnknownOneIsSkipped) {
  const std::string line = currentLine();
  EXPECT_NE(line.find(" reference=00112233445566aa bases=00000000000000e1 regions="), std::string::npos) << line;
  EXPECT_NE(line.find(" intervals=00000000000000a1 interval_span=2,1500,c1:1-1000,HLA:01:1-500 version="),
            std::string::npos)
      << line;
  PartStamp back;
  ASSERT_TRUE(parsePartStampLine(line, back));
  EXPECT_EQ(back.bases, "00000000000000e1");
  EXPECT_EQ(back.intervalSpan, (IntervalSpan{true, 2, 1500, {"c1:1-1000", "HLA:01:1-500"}}));
  // Many regions are counted, not listed.
  PartStamp many = back;
  many.intervalSpan = IntervalSpan{true, 12, 6000, {}};
  ASSERT_TRUE(parsePartStampLine(partStampLine(many), back));
  EXPECT_EQ(back.intervalSpan, many.intervalSpan);

  const std::string head = line.substr(0, line.size() - 1);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = line;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string version = " version=" + std::to_string(kPartStampVersion);
  for (const std::string& bad : {
           head + version + "\n",                                  // the version twice
           head + " version=1\n",                                  // two versions that disagree
           head + " algo=Vorodazivu\n",                            // the algo twice
           replaced(" regions=", " regions=1/c2:1-5 regions="),    // the regions twice
           head + " reference=00112233445566aa\n",                 // the reference twice
           head + " bases=00000000000000e2\n",                     // the bases twice
           head + " intervals=all\n",                              // the intervals twice
           replaced(" settings=", " settings=--call_conf:20,"),    // a setting twice
           replaced(" interval_span=2,1500,", " interval_span=3,1500,"),  // two regions listed of three
           replaced(" interval_span=2,1500,", " interval_span=x,1500,"),
           replaced(" bases=00000000000000e1", " bases=e1"),
       })
    EXPECT_THROW(parsePartStampLine(bad, back), std::invalid_argument) << bad;
  // Each refusal names what is wrong; a value read from the line is shown
  // cut and printable, never a megabyte of raw bytes.
  const std::string huge = std::string(1 << 20, 'A') + "\x1b[2J";
  const struct {
    std::string line, refusal;
  } named[] = {
      {head + version + "\n", "malformed part line: field version appears twice"},
      {replaced(" settings=", " settings=--call_conf:20,"),
       "malformed part line: setting --call_conf appears twice in settings="},
      {replaced(" settings=", " settings=--e%1Bvil\x01:1,--e%1Bvil\x01:2,"),
       "malformed part line: setting --e\\x1bvil\\x01 appears twice in settings="},
      {replaced(" settings=", " settings=" + huge + ","),
       "malformed part line: setting " + std::string(120, 'A') + "... (1048580 bytes) in settings= cannot be read"},
      {replaced(" bases=00000000000000e1", " bases=\x07" "e1"),
       "malformed part line: field bases=\\x07e1 cannot be read"},
      {replaced(" regions=", " " + huge + " regions="),
       "malformed part line: " + std::string(120, 'A') + "... (1048580 bytes) is no field (NAME=VALUE)"},
      {std::string(kPartStampPrefix) + "algo=Genotyper\n", "malformed part line: it lacks reference=, regions="},
      // Regions no shard has: the merge would place the part by them.
      {replaced("regions=0/c1:1-1000", "regions=1/c2:1-50,0/c1:1-1000"),
       "malformed part line: regions= is not in genome order (0/c1:1-1000 after 1/c2:1-50)"},
      {replaced("regions=0/c1:1-1000", "regions=0/c1:1-1000,0/c1:500-2000"),
       "malformed part line: regions= is not in genome order (0/c1:500-2000 after 0/c1:1-1000)"},
      {replaced("regions=0/c1:1-1000", "regions=0/c1:1-1000,0/c2:1-50"),
       "malformed part line: regions= gives the index 0 to two contigs (0/c1:1-1000 and 0/c2:1-50)"},
      {replaced("regions=0/c1:1-1000", "regions=0/c1:1-1000,1/c2:1-50,2/c1:3000-4000"),
       "malformed part line: regions= gives contig c1 two indexes (0/c1:1-1000 and 2/c1:3000-4000)"},
      {replaced("regions=0/c1:1-1000", "regions=0/c1:1-1000,2/NO_COOR,3/c2:1-50"),
       "malformed part line: regions= is not in genome order (3/c2:1-50 after 2/NO_COOR)"},
  };
  for (const auto& c : named) {
    try {
      parsePartStampLine(c.line, back);
      ADD_FAILURE() << c.refusal << ": read";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
  // Healthy look-alikes: fields of a later writer, once or twice.
  for (const std::string& good : {head + " origin=x\n", head + " origin=x origin=y\n",
                                  replaced(" regions=", " lane=3 regions=")}) {
    ASSERT_TRUE(parsePartStampLine(good, back)) << good;
    EXPECT_EQ(back.version, kPartStampVersion) << good;
    EXPECT_EQ(back.bases, "00000000000000e1") << good;
  }

  // The settings line a joined output keeps: the same.
  PartStamp made;
  made.algo = "Mutaris";
  made.version = kPartStampVersion;
  made.settings = {{"--min_maq_sv", false, {"6"}}};
  const std::string settings = runSettingsLine(made);
  const std::string settingsHead = settings.substr(0, settings.size() - 1);
  for (const std::string& bad : {settingsHead + " version=1\n", settingsHead + " algo=X\n",
                                 settingsHead + " settings=\n",
                                 std::string(kRunSettingsPrefix) + "algo=X settings=--a:1,--a:1 version=3\n"})
    EXPECT_THROW(parseRunSettingsLine(bad, back), std::invalid_argument) << bad;
  ASSERT_TRUE(parseRunSettingsLine(settingsHead + " origin=x\n", back));
  EXPECT_EQ(back.settings, made.settings);
}

// A part of a later build is refused naming it, whatever its settings; a
// part whose reference agrees in its contigs but not in its bases is
// refused; one that records no bases (no reference, an earlier version) has
// nothing to compare; other --interval lists are refused saying what each
// covers.
TEST(MergeParts, ALaterBuildsPartOtherBasesAndOtherIntervalsAreRefusedSayingWhat) {
  auto now = [](const std::string& path, uint64_t begin) {
    MergePart p = runPart(path, {region(0, "c1", begin, begin + 1000)});
    p.stamp.version = kPartStampVersion;
    p.stamp.bases = "00000000000000e1";
    return p;
  };
  const MergePart p1 = now("p1", 0);
  struct Case {
    const char* what;
    std::function<void(PartStamp&)> edit;  // of p2's stamp
    std::string refusal;                   // "" when the parts merge
  };
  const std::string later = std::to_string(kPartStampVersion + 1);
  const std::string runs = "Genotyper: partial files p1 and p2 are parts of different runs: ";
  const std::vector<Case> cases = {
      {"this build's part", [](PartStamp&) {}, ""},
      {"a later build's part",
       [](PartStamp& s) { s.version = kPartStampVersion + 1; },
       "Genotyper: partial file p2 was written by a later build (stamp version " + later +
           ", this build reads up to version " + std::to_string(kPartStampVersion) + "); merge it with that build"},
      {"a later build's part with other settings",
       [](PartStamp& s) {
         s.version = kPartStampVersion + 1;
         s.settings[1].values = {"20"};
       },
       "Genotyper: partial file p2 was written by a later build (stamp version " + later},
      {"other bases",
       [](PartStamp& s) { s.bases = "00000000000000e2"; },
       "Genotyper: partial files p1 and p2 come from different references: their bases differ, or the contigs "
       "beyond those of the reads (digests 00000000000000e1 and 00000000000000e2); run every part with one reference"},
      {"no bases recorded", [](PartStamp& s) { s.bases.clear(); }, ""},
      {"a shard that covered nothing", [](PartStamp& s) { s.regions.clear(); },
       "Genotyper: partial file p2 covers no region (its part line holds regions= empty): its --shard covered "
       "nothing; run that shard again with the regions it was meant to hold"},
      {"a list of few regions against none",
       [](PartStamp& s) {
         s.intervals = "00000000000000a1";
         s.intervalSpan = IntervalSpan{true, 2, 50000, {"c1:40001-60000", "c2:1-30000"}};
       },
       runs + "--interval lists differ: all in p1, c1:40001-60000,c2:1-30000 (50000 bases) in p2"},
      {"as many regions and bases elsewhere",
       [](PartStamp& s) {
         s.intervals = "00000000000000a2";
         s.intervalSpan = IntervalSpan{true, 12, 6000, {}};
       },
       ""},  // set below against a part with a list of its own
      {"an earlier stamp that lacks the span",
       [](PartStamp& s) { s.intervals = "00000000000000a3"; },
       runs + "--interval lists differ (digest all vs 00000000000000a3)"},
  };
  for (const Case& c : cases) {
    MergePart p2 = now("p2", 1000);
    c.edit(p2.stamp);
    MergePart first = p1;
    std::string refusal = c.refusal;
    if (p2.stamp.intervalSpan.count == 12) {
      first.stamp.intervals = "00000000000000a1";
      first.stamp.intervalSpan = IntervalSpan{true, 12, 6000, {}};
      refusal = runs + "--interval lists differ: 12 regions of 6000 bases in each, at other places (digest "
                       "00000000000000a1 vs 00000000000000a2)";
    }
    try {
      EXPECT_EQ(orderMergeParts("Genotyper", kNewOutput, {first, p2}, PartJoin::appended), (std::vector<std::string>{"p1", "p2"}))
          << c.what;
      EXPECT_EQ(refusal, "") << c.what << ": merged";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, refusal.size()), refusal.empty() ? "(merges)" : refusal) << c.what;
    }
  }

  // A joined output of a later build's parts: the step that reads it.
  PartStamp made;
  made.algo = "Mutaris";
  made.form = PartStampForm::current;
  made.version = kPartStampVersion + 1;
  made.settings = {{"--min_maq_sv", false, {"6"}}};
  try {
    checkRunSettings("Mutaris", "ev.vcf.gz", made, made.settings);
    ADD_FAILURE() << "a later build's settings were taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Mutaris: ev.vcf.gz was made by parts of a later build (stamp version " + later +
                                         ", this build reads up to version " + std::to_string(kPartStampVersion) +
                                         "); run this step with that build");
  }
}

// A part that records no bases, or reads a file from a stream, is compared
// with nothing on that count, but every other pair of parts is: with such a
// part first, two parts of other references (or of other tables) are still
// refused, in every order and for every way of joining. Parts of one
// reference beside one without a digest, or one table beside a stream,
// merge in every order, and the settings a joined output keeps hold the
// table's fingerprint. Of a list of tables with a streamed member, the
// stream alone goes unchecked: the tables of the list are compared.
TEST(MergeParts, EveryPairIsComparedWhateverTheOrderOfTheParts) {
  auto tables = [](const std::string& path, uint64_t begin, const std::string& bases,
                   const std::vector<std::string>& values) {
    MergePart p = runPart(path, {region(0, "c1", begin, begin + 1000)});
    p.stamp.version = kPartStampVersion;
    p.stamp.bases = bases;
    p.stamp.settings[0].values = values;  // -q
    return p;
  };
  auto made = [&](const std::string& path, uint64_t begin, const std::string& bases, const std::string& table) {
    return tables(path, begin, bases, {table});
  };
  const std::string x = "00000000000000e1", y = "00000000000000e2";
  const std::string t1 = "00000000000000f1", t2 = "00000000000000f2";
  const std::string stream = kStreamFile;
  struct Case {
    const char* what;
    std::vector<MergePart> parts;
    std::string refusal;  // "" when every order merges
    std::vector<std::string> kept = {"00000000000000f1"};  // -q of the joined output
  };
  const std::vector<Case> cases = {
      {"no digest, digest X, digest Y",
       {made("none", 0, "", t1), made("refX", 1000, x, t1), made("refY", 2000, y, t1)},
       "come from different references: their bases differ, or the contigs beyond those of the reads"},
      {"no digest, digest X, digest X", {made("none", 0, "", t1), made("a", 1000, x, t1), made("b", 2000, x, t1)}, ""},
      {"-q from a stream, table 1, table 2",
       {made("streamed", 0, x, kStreamFile), made("t1", 1000, x, t1), made("t2", 2000, x, t2)},
       "are parts of different runs: -q is the file of fingerprint "},
      {"-q from a stream, table 1, table 1",
       {made("streamed", 0, x, kStreamFile), made("a", 1000, x, t1), made("b", 2000, x, t1)}, ""},
      {"no digest with a stream, digest X with table 1, digest X with table 2",
       {made("none", 0, "", kStreamFile), made("t1", 1000, x, t1), made("t2", 2000, x, t2)},
       "are parts of different runs"},
      // A list with a streamed member still compares its other members.
      {"-q from a stream, tables 1 and 3 from a stream, tables 2 and 3 from a stream",
       {made("streamed", 0, x, kStreamFile), tables("t1", 1000, x, {t1, stream}), tables("t2", 2000, x, {t2, stream})},
       "are parts of different runs: -q is the file of fingerprint "},
      {"-q from a stream, tables 1 and 3 from a stream, tables 1 and 2",
       {made("streamed", 0, x, kStreamFile), tables("a", 1000, x, {t1, stream}), tables("b", 2000, x, {t1, t2})},
       "", {t1, t2}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> order = {0, 1, 2};
    do {
      std::vector<MergePart> parts;
      std::string named;
      for (size_t k : order) {
        parts.push_back(c.parts[k]);
        named += " " + c.parts[k].path;
      }
      for (const PartJoin join : {PartJoin::appended, PartJoin::combined}) {
        testing::internal::CaptureStderr();
        std::string refusal;
        try {
          EXPECT_EQ(orderMergeParts("Genotyper", kNewOutput, parts, join).size(), 3u);
        } catch (const std::invalid_argument& e) {
          refusal = e.what();
        }
        testing::internal::GetCapturedStderr();
        if (c.refusal.empty()) {
          EXPECT_EQ(refusal, "") << c.what << ":" << named;
          // A joined output keeps the table's fingerprint, whichever part
          // came first, for the step that reads it to compare.
          PartStamp kept;
          ASSERT_TRUE(settingsKeptBy(parts, kept));
          EXPECT_EQ(kept.settings[0].values, c.kept) << c.what << ":" << named;
          continue;
        }
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ":" << named << " gave " << refusal;
        // The parts named are the two that differ, never the one that
        // cannot be compared.
        EXPECT_EQ(refusal.find(c.parts[0].path + " "), std::string::npos) << c.what << ":" << named << ": " << refusal;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A part line that places a contig elsewhere than the parts' reference
// (edited, or damaged) is refused naming the part, in every order of the
// parts and for every way of joining: held to the reference's contig table
// the part carries, or another part carries, or, where none does, to the
// other parts' lines. Parts that agree merge.
TEST(MergeParts, APartLineThatPlacesAContigElsewhereIsRefusedInAnyOrder) {
  const std::vector<std::pair<std::string, uint64_t>> table = {{"c1", 5000}, {"c2", 3000}, {"c3", 2000}};
  std::vector<Contig> contigs;
  for (const auto& [name, length] : table) contigs.push_back(Contig{name.c_str(), 0, uint32_t(length)});
  const std::string reference = referenceDigest(contigs);
  auto made = [&](const std::string& path, std::vector<PartRegion> regions, bool carries) {
    MergePart p = runPart(path, std::move(regions));
    p.stamp.reference = reference;
    if (carries) p.contigs = table;
    return p;
  };
  struct Case {
    const char* what;
    std::vector<MergePart> parts;
    std::string refusal;  // "" when every order merges
  };
  const std::string but = "Genotyper: partial file e places contig c1 at index 99 in its part line, but ";
  const std::string changed = "; the part line was changed after its run wrote it: run that shard again";
  const std::vector<Case> cases = {
      {"parts of their contig lines",
       {made("a", {region(0, "c1", 0, 5000)}, true), made("b", {region(1, "c2", 0, 3000)}, true),
        made("c", {region(2, "c3", 0, 2000), region(3, "NO_COOR", 0, 0)}, true)},
       ""},
      {"c1 at 99 beside c2 and c3, its own contig lines",
       {made("b", {region(1, "c2", 0, 3000)}, true), made("e", {region(99, "c1", 0, 5000)}, true),
        made("c", {region(2, "c3", 0, 2000)}, true)},
       but + "it is contig 0 of the reference (by its contig lines)" + changed},
      {"c1 at 99 beside c2 and c3, another part's contig lines",
       {made("b", {region(1, "c2", 0, 3000)}, true), made("e", {region(99, "c1", 0, 5000)}, false),
        made("c", {region(2, "c3", 0, 2000)}, false)},
       but + "it is contig 0 of the reference (by the contig lines of b)" + changed},
      {"the unplaced reads at 5",
       {made("a", {region(0, "c1", 0, 5000)}, true), made("e", {region(5, "NO_COOR", 0, 0)}, true)},
       "Genotyper: partial file e places the unplaced reads at index 5 in its part line, but they come after the "
       "reference's 3 contigs (index 3, by its contig lines)" + changed},
      {"a contig the reference lacks",
       {made("a", {region(0, "c1", 0, 5000)}, true), made("e", {region(1, "c9", 0, 10)}, true)},
       "Genotyper: partial file e places contig c9 at index 1 in its part line, but the reference has no such "
       "contig (by its contig lines)" + changed},
      {"a region past its contig's end",
       {made("a", {region(0, "c1", 0, 5000)}, true), made("e", {region(1, "c2", 0, 4000)}, true)},
       "Genotyper: partial file e places contig c2 at index 1 in its part line, but its region c2:1-4000 ends past "
       "the contig's 3000 bases (by its contig lines)" + changed},
      {"no contig lines: c1 at 0 and at 99",
       {made("a", {region(0, "c1", 0, 1000)}, false), made("b", {region(1, "c2", 0, 3000)}, false),
        made("e", {region(99, "c1", 1000, 5000)}, false)},
       "place contig c1 at different indexes in their part lines"},
      {"no contig lines: index 1 for c2 and for c1",
       {made("b", {region(1, "c2", 0, 3000)}, false), made("e", {region(1, "c1", 0, 5000)}, false),
        made("c", {region(2, "c3", 0, 2000)}, false)},
       "place different contigs at index 1 in their part lines"},
  };
  for (const Case& c : cases) {
    std::vector<size_t> order(c.parts.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    do {
      std::vector<MergePart> parts;
      std::string named;
      for (size_t k : order) {
        parts.push_back(c.parts[k]);
        named += " " + c.parts[k].path;
      }
      for (const PartJoin join : {PartJoin::appended, PartJoin::combined}) {
        std::string refusal;
        try {
          orderMergeParts("Genotyper", kNewOutput, parts, join);
        } catch (const std::invalid_argument& e) {
          refusal = e.what();
        }
        if (c.refusal.empty() || c.refusal.starts_with("Genotyper:")) {
          EXPECT_EQ(refusal, c.refusal) << c.what << ":" << named;
        } else {
          EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ":" << named << " gave " << refusal;
          EXPECT_NE(refusal.find(" e "), std::string::npos) << c.what << ":" << named << " gave " << refusal;
        }
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}
