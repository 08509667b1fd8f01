// scripts/simulate-reads: --indel-error gives seeded read slippage that
// gathers in homopolymers and tandem repeats, and nothing of it without the
// option; read artefacts keep the nominal coverage over the whole genome;
// --variant-every sets the variant density.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/varcal/recal/varcal_fixture.h"

namespace {

using namespace varcaltest;

using Spans = std::vector<std::pair<long, long>>;  // contig-joined, 0-based, end-exclusive

struct Slips {
  long reads = 0, otherLength = 0;  // reads, and reads whose length is not 150
  // I/D operations away from truth indels, and those in repeats
  long events = 0, inRepeats = 0;
};

bool inside(const Spans& spans, long pos) {
  auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(pos, long(1) << 62));
  return it != spans.begin() && pos < std::prev(it)->second;
}

// Read indels of the alignments, leaving out those within 15 bases of a truth
// indel.
Slips slips(const std::string& dir) {
  // Contig offsets so that the two contigs share one coordinate line.
  std::istringstream fai(test_support::runCommand("cut -f1,2 '" + dir + "/ref.fa.fai'"));
  std::vector<std::pair<std::string, long>> offsets;
  long total = 0;
  for (std::string name; fai >> name;) {
    long length = 0;
    fai >> length;
    offsets.push_back({name, total});
    total += length + 1000;
  }
  auto at = [&](const std::string& contig, long pos) {
    for (const auto& [name, offset] : offsets)
      if (name == contig) return offset + pos;
    return -1L;
  };
  Spans repeats, truthIndels;
  std::istringstream bed(test_support::runCommand("cat '" + dir + "/tandem-repeats.bed'"));
  for (std::string contig; bed >> contig;) {
    long s = 0, e = 0;
    bed >> s >> e;
    repeats.push_back({at(contig, s), at(contig, e)});
  }
  std::istringstream truth(
      test_support::runCommand("bcftools view -H -v indels '" + dir + "/truth.vcf.gz' | cut -f1,2,4"));
  for (std::string contig; truth >> contig;) {
    long pos = 0;
    std::string ref;
    truth >> pos >> ref;
    truthIndels.push_back({at(contig, pos - 15), at(contig, pos + long(ref.size()) + 15)});
  }
  std::sort(repeats.begin(), repeats.end());
  std::sort(truthIndels.begin(), truthIndels.end());
  Slips out;
  std::istringstream sam(test_support::runCommand("samtools view -F 0x904 '" + dir + "/reads.bam' | cut -f3,4,6,10"));
  for (std::string contig; sam >> contig;) {
    long pos = 0;
    std::string cigar, seq;
    sam >> pos >> cigar >> seq;
    ++out.reads;
    if (seq.size() != 150) ++out.otherLength;
    long refPos = at(contig, pos - 1);
    for (size_t i = 0; i < cigar.size();) {
      size_t end = cigar.find_first_not_of("0123456789", i);
      const long n = std::strtol(cigar.c_str() + i, nullptr, 10);
      const char op = cigar[end];
      i = end + 1;
      if ((op == 'I' || op == 'D') && !inside(truthIndels, refPos)) {
        ++out.events;
        // A slip is placed anywhere along its tract; the aligner moves it
        // to the left end, one base before the repeat.
        if (inside(repeats, refPos) || inside(repeats, refPos + 1)) ++out.inRepeats;
      }
      if (op == 'M' || op == 'D' || op == 'N' || op == '=' || op == 'X') refPos += n;
    }
  }
  return out;
}

// Runs the script on a 60 kb genome at 20x into dir/out; returns the folder
// and leaves the script's messages in *log.
std::string simulate(const TempDir& dir, const std::string& out, const std::string& extra,
                     std::string* log = nullptr) {
  int rc = -1;
  const std::string text = test_support::runCommand(std::string("'") + KORV_SOURCE_DIR +
                                                        "/scripts/simulate-reads' --ref-size 60000 --coverage 20 "
                                                        "--seed 11 --threads 2 " +
                                                        extra + " '" + dir.file(out) + "' 2>&1",
                                                    &rc);
  EXPECT_EQ(rc, 0) << text;
  if (log) *log = text;
  return dir.file(out);
}

std::string records(const std::string& dir) { return test_support::runCommand("samtools view '" + dir + "/reads.bam'"); }

TEST(SimulateReadsScript, IndelErrorsGatherInRepeatsSeeded) {
  KORV_SKIP_WITHOUT_TOOLS("python3", "bgzip", "tabix", "bcftools", "samtools", "bwa", "wgsim");
  TempDir dir;
  auto simulate = [&](const std::string& out, const std::string& extra) { return ::simulate(dir, out, extra); };
  const std::string off = simulate("off", "");
  const std::string on = simulate("on", "--indel-error 0.0005");
  const std::string again = simulate("again", "--indel-error 0.0005");
  EXPECT_EQ(records(on), records(again));

  const Slips none = slips(off), some = slips(on);
  // 60 kb at 20x: 4000 pairs either way.
  EXPECT_EQ(none.reads, 8000);
  EXPECT_EQ(some.reads, 8000);
  EXPECT_EQ(none.otherLength, 0);
  EXPECT_GT(some.otherLength, 100);
  EXPECT_LT(none.events, 20);
  EXPECT_GT(some.events, 10 * std::max(none.events, 10L));
  // Per base of genome, slips are several times as frequent in the repeats
  // (homopolymers of 6+, tandem repeats) as elsewhere (about 8 times here).
  const long covered =
      std::stol(test_support::runCommand("awk '{ s += $3 - $2 } END { print s }' '" + on + "/tandem-repeats.bed'"));
  ASSERT_GT(covered, 0);
  const double inRepeats = double(some.inRepeats) / covered;
  const double outside = double(some.events - some.inRepeats) / (60000 - covered);
  EXPECT_GT(inRepeats, 4 * outside) << some.inRepeats << " of " << some.events << " slips in " << covered << " bases";
}

// wgsim writes the pairs contig by contig and makes more than are kept when
// the GC bias leaves some out: the pairs kept must come from the whole
// genome, not from its start, so the last contig gets its share.
TEST(SimulateReadsScript, ReadArtefactsKeepTheCoverageEven) {
  KORV_SKIP_WITHOUT_TOOLS("python3", "bgzip", "tabix", "bcftools", "samtools", "bwa", "wgsim");
  TempDir dir;
  std::string log;
  const std::string hard = simulate(dir, "hard", "--hard", &log);
  // 60 kb at 20x: exactly 2000 fragments per haplotype, before duplicates.
  EXPECT_NE(log.find("simulate-reads: 4000 fragments"), std::string::npos) << log;
  EXPECT_EQ(records(hard), records(simulate(dir, "again", "--hard")));
  // Primary mapped reads per base of each contig (sim1 is two thirds of the
  // genome, sim2 the rest); keeping the first pairs gave sim2 about 0.6.
  std::istringstream counts(test_support::runCommand(
      "samtools view -F 0x904 '" + hard + "/reads.bam' | cut -f3 | sort | uniq -c | awk '{ print $2, $1 }'"));
  std::vector<std::pair<std::string, double>> perBase;
  for (std::string contig; counts >> contig;) {
    long n = 0;
    counts >> n;
    perBase.push_back({contig, double(n) / (contig == "sim1" ? 40000 : 20000)});
  }
  ASSERT_EQ(perBase.size(), 2u);
  EXPECT_NEAR(perBase[1].second / perBase[0].second, 1.0, 0.08)
      << perBase[0].first << " " << perBase[0].second << ", " << perBase[1].first << " " << perBase[1].second;
}

// Statistics over the true calls (a tranche's novel Ti/Tv) need more
// variants than the default density gives on a small genome.
TEST(SimulateReadsScript, VariantEverySetsTheDensity) {
  KORV_SKIP_WITHOUT_TOOLS("python3", "bgzip", "tabix", "bcftools", "samtools", "bwa", "wgsim");
  TempDir dir;
  auto truth = [](const std::string& out) {
    return std::stol(test_support::runCommand("bcftools view -H '" + out + "/truth.vcf.gz' | wc -l"));
  };
  const long normal = truth(simulate(dir, "normal", "--coverage 2"));
  const long dense = truth(simulate(dir, "dense", "--coverage 2 --variant-every 150"));
  // 60 kb: about 85 variants at one per ~700 bases, 400 at one per ~150.
  EXPECT_GT(normal, 50);
  EXPECT_GT(dense, 3 * normal);
  std::string text = test_support::runCommand("bcftools query -f '%CHROM %POS %REF\\n' '" + dir.file("dense") +
                                              "/truth.vcf.gz'");
  // No two records overlap or touch (19 unchanged bases between them).
  std::istringstream rows(text);
  std::string lastContig;
  long lastEnd = -100;
  for (std::string contig; rows >> contig;) {
    long pos = 0;
    std::string ref;
    rows >> pos >> ref;
    if (contig == lastContig) {
      EXPECT_GE(pos - lastEnd, 20) << contig << ":" << pos;
    }
    lastContig = contig;
    lastEnd = pos + long(ref.size()) - 1;
  }
  for (const char* bad : {"59", "x", ""}) {
    int rc = 0;
    text = test_support::runCommand(std::string("'") + KORV_SOURCE_DIR + "/scripts/simulate-reads' --variant-every '" +
                                        bad + "' '" + dir.file("bad") + "' 2>&1",
                                    &rc);
    EXPECT_EQ(rc, 1) << bad << ": " << text;
    EXPECT_NE(text.find("--variant-every"), std::string::npos) << text;
  }
}

}  // namespace
