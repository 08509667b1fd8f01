/*
 * Collects alignment statistics from reads and turns them into one table row. handleRead is the
 * entry point: it sends a read passing the vendor filter through countPfRead, and then any read
 * through either countAlignedBases or countNoCalls, which both feed the bad-cycle counts. Partial
 * metrics are added up with merge, and finish derives the ratios from the summed counts, so it has
 * to come after the last merge and before lines. The builder owns the settings that its metrics
 * point to.
 */
#include "algo/metrics/alignment_summary_metric.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <typeinfo>

#include "algo/metrics/metric_table.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"

namespace {

constexpr int32_t kAdapterKmer = 16;
constexpr uint8_t kHighQuality = 20;  // mapping and base quality

bool isNoCall(char base) { return base == 'N' || base == 'n' || base == '.'; }

// Lower-case letters (and the few bytes above '[') compare as upper case.
unsigned char fold(unsigned char c) { return c >= '[' ? c - 0x20 : c; }

// Two null names are equal, and a null differs from a text; strcmp is reached only with two texts.
bool sameName(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

const std::vector<std::string>& defaultAdapters() {
  static const std::vector<std::string> adapters = {
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
  };
  return adapters;
}

void parseAdapterList(const char* value, std::vector<std::string>& adapters) {
  // The old list goes first, so a null or empty value means that no adapters are searched.
  adapters.clear();
  if (!value || !*value) return;
  const char* piece = value;
  for (const char* p = value;; ++p) {
    // The closing zero ends a piece just as a comma does, so the last one needs no extra step.
    // "A,,B" gives "A", an empty piece and "B"; the empty one is too short to yield a k-mer.
    if (*p == ',' || *p == '\0') {
      adapters.emplace_back(piece, p);
      if (*p == '\0') break;
      piece = p + 1;
    }
  }
}

void buildAdapterKmers(const std::vector<std::string>& adapters, std::vector<std::string>& kmers) {
  // The set drops repeats, which the default list has, so a k-mer is compared once per read; it
  // also makes the order independent of the order of the adapters.
  std::set<std::string> distinct;
  for (const std::string& adapter : adapters) {
    const int64_t L = static_cast<int64_t>(adapter.size());
    for (int64_t start = 0; start + kAdapterKmer < L; ++start) {
      std::string kmer = adapter.substr(start, kAdapterKmer);
      size_t ns = 0;
      for (char c : kmer) ns += c == 'N';
      // An N in a k-mer differs from a called base and so uses up the one difference
      // matchesAdapter allows; with two, such a k-mer could not match.
      if (ns <= 1) distinct.insert(std::move(kmer));
    }
  }
  kmers.assign(distinct.begin(), distinct.end());
}

// Compares k-mers with the first 16 bases of the read only, allowing one difference. The length
// test keeps the index inside the read, and an empty k-mer list gives false.
bool matchesAdapter(const char* bases, int32_t length, const std::vector<std::string>& kmers) {
  if (length < kAdapterKmer) return false;
  for (const std::string& kmer : kmers) {
    int differences = 0;
    for (size_t i = 0; i < kmer.size() && differences <= 1; ++i) differences += bases[i] != kmer[i];
    if (differences <= 1) return true;
  }
  return false;
}

// For an even count n the two middle reads (at n/2 and n/2 + 1) are
// averaged; for an odd count both targets are the middle read.
double histogramMedian(const std::map<int64_t, int64_t>& histogram) {
  int64_t n = 0;
  for (const auto& [key, reads] : histogram) n += reads;
  if (histogram.empty() || n == 0) return 0;
  if (n == 1) return static_cast<int32_t>(histogram.begin()->first);
  // With {0: 2 reads, 1: 2 reads} n is 4, so the targets are reads 2 and 3, low is 0, high is 1
  // and the result is 0.5. With 3 reads both targets are read 2.
  const int64_t lowTarget = n % 2 == 0 ? n / 2 : n / 2 + 1, highTarget = n / 2 + 1;
  int64_t running = 0;
  int32_t low = 0, high = 0;
  bool haveLow = false;
  for (const auto& [key, reads] : histogram) {
    running += reads;
    // Tested before the high target, as a single bin may hold both middle reads.
    if (!haveLow && running >= lowTarget) {
      low = static_cast<int32_t>(key);
      haveLow = true;
    }
    if (running >= highTarget) {
      high = static_cast<int32_t>(key);
      break;
    }
  }
  return (low + high) * 0.5;
}

// ------------------------------------------------------------ the metric

AlignmentSummaryMetric::AlignmentSummaryMetric(const AlignmentSummarySettings* settings)
    : settings_(settings) {}

void AlignmentSummaryMetric::addBadCycle(int32_t cycleIndex) {
  // Read lengths can differ, so the vector grows to the highest cycle seen and the new cycles
  // start at 0.
  if (badCycleCounts.size() <= static_cast<size_t>(cycleIndex))
    badCycleCounts.resize(static_cast<size_t>(cycleIndex) + 1, 0);
  ++badCycleCounts[cycleIndex];
}

void AlignmentSummaryMetric::countNoCalls(BAMRead& read) {
  const std::span<const char> bases = read.allBases();
  const int32_t L = static_cast<int32_t>(bases.size());
  const bool reverse = read.flag & kBamFlagReverse;
  // A reverse read is stored reverse-complemented, so its first stored base was sequenced last: in
  // a read of 100 bases, index 0 is cycle 99.
  for (int32_t i = 0; i < L; ++i)
    if (isNoCall(bases[i])) addBadCycle(reverse ? L - 1 - i : i);
}

// Counts of a PF read before its bases: noise, adapters, alignment,
// pairing and chimeras.
void AlignmentSummaryMetric::countPfRead(BAMRead& read) {
  const BamRecord& record = read.getRecord();
  const uint16_t flag = read.flag;
  ++values.pfReads;
  if (bam_aux_to_int(bam_aux_find(record, "XN")) == 1) ++values.pfNoiseReads;
  // Unmapped reads are the only ones searched for adapters, and they end here because the counts
  // below need an alignment.
  if (flag & kBamFlagUnmapped) {
    const std::span<const char> bases = read.allBases();
    if (matchesAdapter(bases.data(), static_cast<int32_t>(bases.size()), settings_->adapterKmers))
      ++adapterReads;
    return;
  }
  ++values.pfReadsAligned;
  const bool reverse = flag & kBamFlagReverse;
  if (!reverse) ++forwardAlignedReads;
  const bool hasSa = bam_aux_find(record, "SA") != nullptr;
  if ((flag & kBamFlagPaired) && !(flag & kBamFlagMateUnmapped)) {
    ++values.readsAlignedInPairs;
    const uint8_t* mq = bam_aux_find(record, "MQ");
    // With an MQ tag both mates need quality 20 or more: 60 with a mate at 10 counts as aligned in
    // a pair but not as a chimera candidate. Without the tag the read stays a candidate whatever
    // its own quality.
    if (mq && !(read.mapq >= kHighQuality && bam_aux_to_int(mq) >= kHighQuality)) return;
    ++chimeraCandidates;
    const bool sameStrand = reverse == ((flag & kBamFlagMateReverse) != 0);
    // Forward-reverse: the mate starts before this read's end (reverse
    // read) or before start + insert size (forward read); unsigned, as
    // positions are.
    const uint32_t matePos = static_cast<uint32_t>(read.matePos);
    // For a forward read at 100 with insert size 300, a mate at 350 lies before 400 and fits,
    // while one at 450 does not. For a reverse read ending at 500, a mate starting at 300 fits.
    const bool notFR = reverse ? !(matePos < static_cast<uint32_t>(read.end))
                               : !(matePos < static_cast<uint32_t>(read.pos) +
                                                 static_cast<uint32_t>(read.insertSize));
    // Widened to 64 bits first, since the lowest 32-bit value has no positive counterpart. Several
    // reasons together still count the read once.
    if (std::llabs(int64_t{read.insertSize}) > settings_->maxInsertSize ||
        !sameName(read.getContigName(), read.getMateContigName()) || sameStrand || notFR || hasSa)
      ++chimericReads;
  } else if (read.mapq >= kHighQuality) {
    // Without a mapped mate the pair tests cannot apply, so the read's own quality decides whether
    // it is a candidate and a supplementary alignment alone marks it.
    ++chimeraCandidates;
    if (hasSa) ++chimericReads;
  }
}

// Walks the aligned blocks base by base against `ref`, a stretch of the contig that starts at
// refStart. That start must not lie beyond the read's position, or the index into `ref` would
// underflow.
void AlignmentSummaryMetric::countAlignedBases(BAMRead& read, const std::string& ref,
                                               uint32_t refStart) {
  const bool hq = read.mapq >= kHighQuality;
  if (hq) ++values.pfHqAlignedReads;
  const bool reverse = read.flag & kBamFlagReverse;
  const std::span<const char> bases = read.allBases();
  const std::span<const uint8_t> quals = read.allQuals();
  const int32_t L = static_cast<int32_t>(bases.size());
  int64_t hqMismatches = 0;
  ReadBlockIter it;
  // The walk stops at the end of `ref` if the read reaches further, so the lookups below stay
  // inside it. The sum is 64-bit so that it cannot wrap.
  read.initBlocks(it, static_cast<uint32_t>(read.pos),
                  std::min<uint64_t>(static_cast<uint32_t>(read.end), uint64_t{refStart} + ref.size()),
                  1);
  while (read.nextBlock(it)) {
    for (int32_t k = 0; k < it.refEnd - it.refBegin; ++k) {
      const int32_t offset = it.readBegin + k;
      if (offset >= L) break;  // a read stored without its bases
      const unsigned char b = bases[offset];
      // Contig positions become indices by subtracting refStart: with refStart 1000, refBegin 1010
      // and k 5 this reads ref[15].
      const unsigned char r = ref[it.refBegin + k - refStart];
      const bool match = b == r || fold(b) == fold(r);
      // Bisulfite-style conversion on the forward strand is no error.
      const bool converted = !match && !reverse && fold(r) == 'C' && fold(b) == 'T';
      const bool mismatch = !match && !converted;
      ++values.pfAlignedBases;
      // Converted bases count as aligned but stay out of the mismatch denominator. Of 100 aligned
      // bases with 4 converted and 2 other mismatches, the rate is 2 / 96.
      if (!converted) ++comparedBases;
      if (mismatch) ++mismatchedBases;
      if (hq) {
        ++values.pfHqAlignedBases;
        if (!converted) ++hqComparedBases;
        if (quals[offset] >= kHighQuality) ++values.pfHqAlignedQ20Bases;
        if (mismatch) ++hqMismatches;
      }
      // A no-call marks its cycle even where the reference has an N too and the two match. The
      // single condition adds a base at most once.
      if (mismatch || isNoCall(static_cast<char>(b))) addBadCycle(reverse ? L - 1 - offset : offset);
    }
  }
  // Runs for each aligned read that gets here; one below the quality limit enters with 0
  // mismatches and so takes part in the median.
  ++hqMismatchHistogram[hqMismatches];
  // Restarts the same iterator for a second pass, in which each block counts as one indel whatever
  // its length.
  read.initBlocks(it, static_cast<uint32_t>(read.pos), static_cast<uint32_t>(read.end), 6);
  while (read.nextBlock(it)) ++indels;
}

void AlignmentSummaryMetric::handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) {
  const uint16_t flag = read.flag;
  // Secondary and supplementary records repeat a read that has a primary record, so counting them
  // would inflate the totals.
  if (flag & (kBamFlagSecondary | kBamFlagSupplementary)) return;
  ++values.totalReads;
  totalBases += read.length;
  const bool pf = !(flag & kBamFlagQcFail);
  if (pf) countPfRead(read);
  // Reads that fail the filter add to the totals and bad cycles only. Returning here also keeps a
  // no-call from being counted twice, as countAlignedBases looks for them itself.
  if (!pf || (flag & kBamFlagUnmapped)) {
    countNoCalls(read);
    return;
  }
  countAlignedBases(read, ref, refStart);
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
  // The reference cast throws std::bad_cast for another kind of metric.
  const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
  adapterReads += o.adapterReads;
  forwardAlignedReads += o.forwardAlignedReads;
  chimeraCandidates += o.chimeraCandidates;
  chimericReads += o.chimericReads;
  totalBases += o.totalBases;
  indels += o.indels;
  mismatchedBases += o.mismatchedBases;
  comparedBases += o.comparedBases;
  hqComparedBases += o.hqComparedBases;
  // Grows to the longer of the two, so the loop below can index by the other's size.
  if (badCycleCounts.size() < o.badCycleCounts.size())
    badCycleCounts.resize(o.badCycleCounts.size(), 0);
  for (size_t i = 0; i < o.badCycleCounts.size(); ++i) badCycleCounts[i] += o.badCycleCounts[i];
  for (const auto& [key, reads] : o.hqMismatchHistogram) hqMismatchHistogram[key] += reads;
  // Only counts are added, because ratios cannot be summed. A new counter needs a line here and in
  // reset, or it is lost between threads or carried over.
  AlignmentSummaryValues& v = values;
  const AlignmentSummaryValues& w = o.values;
  v.totalReads += w.totalReads;
  v.pfReads += w.pfReads;
  v.pfNoiseReads += w.pfNoiseReads;
  v.pfReadsAligned += w.pfReadsAligned;
  v.pfAlignedBases += w.pfAlignedBases;
  v.pfHqAlignedReads += w.pfHqAlignedReads;
  v.pfHqAlignedBases += w.pfHqAlignedBases;
  v.pfHqAlignedQ20Bases += w.pfHqAlignedQ20Bases;
  v.readsAlignedInPairs += w.readsAlignedInPairs;
}

// Runs once per read on the scratch metric: the containers keep their
// storage.
void AlignmentSummaryMetric::reset() {
  values = AlignmentSummaryValues();
  adapterReads = forwardAlignedReads = chimeraCandidates = chimericReads = 0;
  totalBases = indels = mismatchedBases = comparedBases = hqComparedBases = 0;
  badCycleCounts.clear();
  hqMismatchHistogram.clear();
}

void AlignmentSummaryMetric::finish() {
  AlignmentSummaryValues& v = values;
  // Leaves the ratios at their initial values, as do the tests below for their own denominators,
  // so there is no division by zero.
  if (v.totalReads <= 0) return;
  const double total = static_cast<double>(v.totalReads);
  v.pctPfReads = v.pfReads / total;
  v.pctAdapter = adapterReads / total;
  v.meanReadLength = totalBases / total;
  v.badCycles = 0;
  // A cycle is bad when at least 80% of all counted reads have a mismatch or no-call there: 8 of
  // 10 reads suffice, 7 do not. Reads too short to reach the cycle still count in the total.
  for (int64_t bad : badCycleCounts)
    if (bad / total >= 0.8) ++v.badCycles;
  if (v.pfReads > 0) v.pctPfReadsAligned = static_cast<double>(v.pfReadsAligned) / v.pfReads;
  if (v.pfReadsAligned > 0) {
    v.pctReadsAlignedInPairs = static_cast<double>(v.readsAlignedInPairs) / v.pfReadsAligned;
    v.strandBalance = static_cast<double>(forwardAlignedReads) / v.pfReadsAligned;
  }
  if (chimeraCandidates > 0) v.pctChimeras = static_cast<double>(chimericReads) / chimeraCandidates;
  if (comparedBases > 0) v.pfMismatchRate = static_cast<double>(mismatchedBases) / comparedBases;
  if (hqComparedBases > 0) {
    double errors = 0;
    // Each bin stands for key mismatches in each of its reads: 90 reads with 0 and 10 with 2 make
    // 20 errors, a rate of 0.01 over 2000 compared bases.
    for (const auto& [key, reads] : hqMismatchHistogram) errors += static_cast<double>(key * reads);
    v.pfHqErrorRate = errors / hqComparedBases;
  }
  if (v.pfAlignedBases > 0) v.pfIndelRate = static_cast<double>(indels) / v.pfAlignedBases;
  v.pfHqMedianMismatches = histogramMedian(hqMismatchHistogram);
}

std::string AlignmentSummaryMetric::header() {
  // lines() writes its values by position, so a column added or moved here must be changed there
  // too.
  return metricHeader({"TOTAL_READS", "PF_READS", "PCT_PF_READS", "PF_NOISE_READS",
                       "PF_READS_ALIGNED", "PCT_PF_READS_ALIGNED", "PF_ALIGNED_BASES",
                       "PF_HQ_ALIGNED_READS", "PF_HQ_ALIGNED_BASES", "PF_HQ_ALIGNED_Q20_BASES",
                       "PF_HQ_MEDIAN_MISMATCHES", "PF_MISMATCH_RATE", "PF_HQ_ERROR_RATE",
                       "PF_INDEL_RATE", "MEAN_READ_LENGTH", "READS_ALIGNED_IN_PAIRS",
                       "PCT_READS_ALIGNED_IN_PAIRS", "BAD_CYCLES", "STRAND_BALANCE",
                       "PCT_CHIMERAS", "PCT_ADAPTER"});
}

void AlignmentSummaryMetric::titles(std::vector<std::string>& out) const { out = {header()}; }

void AlignmentSummaryMetric::lines(std::vector<std::vector<std::string>>& out) const {
  const AlignmentSummaryValues& v = values;
  // count and real calls follow the header's column order. The ratios are those stored by finish.
  MetricRow row;
  row.count(v.totalReads).count(v.pfReads).real(v.pctPfReads).count(v.pfNoiseReads)
      .count(v.pfReadsAligned).real(v.pctPfReadsAligned).count(v.pfAlignedBases)
      .count(v.pfHqAlignedReads).count(v.pfHqAlignedBases).count(v.pfHqAlignedQ20Bases)
      .real(v.pfHqMedianMismatches).real(v.pfMismatchRate).real(v.pfHqErrorRate)
      .real(v.pfIndelRate).real(v.meanReadLength).count(v.readsAlignedInPairs)
      .real(v.pctReadsAlignedInPairs).count(v.badCycles).real(v.strandBalance)
      .real(v.pctChimeras).real(v.pctAdapter);
  out = {{row.str()}};
}

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(
    const std::vector<std::string>& adapters, int32_t maxInsertSize) {
  // The k-mers are built once and shared by the metrics of this builder.
  buildAdapterKmers(adapters, settings_.adapterKmers);
  settings_.maxInsertSize = maxInsertSize;
}

std::unique_ptr<ReadMetrics> AlignmentSummaryMetricBuilder::create() const {
  // The metric keeps a pointer into this builder, which therefore has to outlive it and stay in
  // place once create has been called.
  return std::make_unique<AlignmentSummaryMetric>(&settings_);
}
