// The coverage reports beside the per-locus depth file: per partition the
// summary, statistics, cumulative coverage counts and proportions, interval
// summary and statistics, and the gene summary; plus the work done each
// time a traversal interval completes.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "algo/metrics/coverage_metrics.h"
#include "algo/metrics/coverage_quantiles.h"
#include "base/error.h"
#include "readdata/reference/refseq.h"

namespace {

// Means and percentages carry this bias before rounding.
constexpr double kBias = 1e-12;

// "\t%ld" per cumulative count.
void appendCumulative(std::string& line, const std::vector<int64_t>& counts) {
  for (int64_t s : cumulativeCounts(counts)) line += format_text("\t%" PRId64, s);
}

}  // namespace

// Joins the words of the set bits in ascending bit order, so mask 5 (bits 0 and 2) gives
// "sample_library".
std::string CoverageMetrics::partitionName(int32_t mask) const {
  std::string out;
  for (int32_t k = 0; k < kAttrCount; ++k)
    if (mask & (1 << k)) {
      if (!out.empty()) out += '_';
      out += kAttributeWords[k];
    }
  return out;
}

// The sample leads the name even when the mask lacks its bit: in a library-only partition, library
// L1 of sample S is "S_lb_L1". A negative value index prints as "null" and must not reach
// attributeNames.
std::string CoverageMetrics::groupName(const GroupKey& group) const {
  auto value = [&](int32_t k) -> std::string {
    const int32_t v = group.key->values[k];
    return v < 0 ? "null" : attributeNames[k][v];
  };
  std::string out = value(kAttrSample);
  for (int32_t k = kAttrReadGroup; k < kAttrCount; ++k)
    if (group.mask & (1 << k)) out += std::string("_") + kAttributeKeys[k] + "_" + value(k);
  return out;
}

std::string CoverageMetrics::reportPath(int32_t mask, const char* suffix) const {
  return outputPath_ + "." + partitionName(mask) + "_" + suffix;
}

namespace {

// The per-group header cells shared by the interval and gene summaries.
std::string groupColumns(const CoverageMetrics& algo, const GroupMap& groups) {
  // Column order must match groupCells: five fixed cells, then one per threshold, for each group
  // in map order. A change to one needs the same change in the other.
  std::string line;
  for (const auto& [key, group] : groups) {
    const std::string g = algo.groupName(key);
    line += "\t" + g + "_total_cvg\t" + g + "_mean_cvg\t" + g + "_granular_Q1\t" + g +
            "_granular_median\t" + g + "_granular_Q3";
    for (int32_t t : algo.covThresholds) line += format_text("\t%s_%%_above_%d", g.c_str(), t);
  }
  return line;
}

// depthSum, mean over `loci`, quartiles and the threshold percentages.
std::string groupCells(const CoverageMetrics& algo, const GroupCoverage& group, double loci) {
  // A zero depth sum prints 0.00 without dividing, so a group with no loci does not yield 0/0. The
  // bias lifts exact halves: depth 1 over 8 loci is 0.125 and prints 0.13, where a plain %.2f
  // would give 0.12.
  std::string line = format_text("\t%" PRId64 "\t%.2f\t%s\t%s\t%s", group.depthSum,
                            group.depthSum == 0 ? 0.0 : group.depthSum / loci + kBias,
                            granularQuantile(group, algo.bins, 0.25).c_str(),
                            granularQuantile(group, algo.bins, 0.5).c_str(),
                            granularQuantile(group, algo.bins, 0.75).c_str());
  for (int32_t t : algo.covThresholds) line += format_text("\t%.1f", percentAbove(group, algo.bins, t));
  return line;
}

}  // namespace

void CoverageMetrics::finishInterval(const TraversalInterval& interval, const CoverageStats& stats) {
  for (const auto& [mask, groups] : stats.groups) {
    std::vector<DepthHistogram>& ranks = intervalRanks_[mask];
    // The first interval of a partition fixes the number of ranks, one per group. The histograms
    // are bound here so that they have a counter per bin before the first median is added.
    if (ranks.empty()) {
      ranks.resize(groups.size());
      for (DepthHistogram& h : ranks) h.bind(&bins);
    }
    std::vector<int32_t> medians;
    for (const auto& [key, group] : groups) medians.push_back(intervalMedian(group, bins));
    // Sorted downwards, so ranks[k] receives the (k+1)-th largest median. Medians 12, 30 and 7
    // become 30, 12, 7: ranks[1] gets 12, and the cumulative row At_least_2_samples then counts
    // this interval under depth>=10 but not under depth>=15.
    std::sort(medians.begin(), medians.end(), std::greater<int32_t>());
    for (size_t k = 0; k < medians.size() && k < ranks.size(); ++k) ranks[k].add(medians[k], &bins);

    // Only the summary row is skipped: the ranks above are already updated, and the gene share
    // below the loop must still be added.
    if (omitIntervalStat || reportsNowhere_) continue;
    MetricsReport& file = report(mask, "interval_summary");
    // The insert succeeds once per partition, so the header is written just before its first row
    // and takes its columns from that interval's groups.
    if (intervalSummaryStarted_.insert(mask).second)
      file.addLine("Target\ttotal_coverage\taverage_coverage" + groupColumns(*this, groups));
    // The interval is zero-based and half-open but printed one-based and inclusive: [100, 200)
    // becomes 101-200, so only begin is shifted.
    std::string line = format_text("%s:%u-%u\t%" PRId64 "\t%.2f", interval.contig ? interval.contig : "",
                              interval.begin + 1, interval.end, stats.depthSum,
                              static_cast<double>(stats.depthSum) / stats.loci + kBias);
    for (const auto& [key, group] : groups)
      line += groupCells(*this, group, static_cast<double>(stats.loci));
    file.addLine(line);
  }
  if (!geneTable || !interval.contig) return;
  std::vector<RefSeqGene*> found;
  if (geneTable->findGenes(interval.contig, static_cast<int32_t>(interval.begin),
                           static_cast<int32_t>(interval.end), found,
                           overlappingTranscriptCountMultiple)) {
    // Slot 0 of genes collects the intervals for which no gene is found, which is why gene ids are
    // shifted by one. Each entry in found receives the whole interval's statistics, not just the
    // overlapping part, so an interval that lies in two genes counts in both.
    for (RefSeqGene* gene : found) genes[gene->id + 1].stats.add(stats);
  } else {
    genes[0].stats.add(stats);
  }
}

void CoverageMetrics::writeSummary() {
  if (omitSampleStat) return;
  for (const auto& [mask, groups] : total.groups) {
    MetricsReport& file = report(mask, "summary");
    std::string header = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
    for (int32_t t : covThresholds) header += format_text("\t%%_bases_above_%d", t);
    file.addLine(header);
    // Every group's mean is taken over all loci of the run, including those where the group has no
    // depth.
    const double loci = static_cast<double>(total.loci);
    for (const auto& [key, group] : groups) {
      std::string line = format_text("%s\t%" PRId64 "\t%.2f\t%s\t%s\t%s", groupName(key).c_str(),
                                group.depthSum,
                                group.depthSum == 0 ? 0.0 : group.depthSum / loci + kBias,
                                granularQuantile(group, bins, 0.25).c_str(),
                                granularQuantile(group, bins, 0.5).c_str(),
                                granularQuantile(group, bins, 0.75).c_str());
      for (int32_t t : covThresholds) line += format_text("\t%.1f", percentAbove(group, bins, t));
      file.addLine(line);
    }
    // This row carries the run's pooled depth and is the same in each partition's report; the
    // quantile cells are fixed text.
    file.addLine(format_text("Total\t%" PRId64 "\t%.2f\tN/A\tN/A\tN/A", total.depthSum,
                        total.depthSum / loci + kBias));
  }
}

void CoverageMetrics::writeStatistics() {
  if (omitSampleStat) return;
  for (const auto& [mask, groups] : total.groups) {
    MetricsReport& file = report(mask, "statistics");
    const std::vector<int32_t>& e = bins.edges;
    // The first group's bin count sets the columns for all rows, so the groups must share the same
    // bins. Edges {0, 1, 2} give from_0_to_1), from_1_to_2) and from_2_to_inf: the last bin has no
    // upper edge.
    const size_t B = groups.begin()->second.counts.size();
    std::string header = "Source_of_reads";
    for (size_t j = 1; j < B; ++j) header += format_text("\tfrom_%d_to_%d)", e[j - 1], e[j]);
    if (B > 0) header += format_text("\tfrom_%d_to_inf", e[B - 1]);
    file.addLine(header);
    for (const auto& [key, group] : groups) {
      std::string line = "sample_" + groupName(key);
      for (int64_t c : group.counts) line += format_text("\t%" PRId64, c);
      file.addLine(line);
    }
  }
}

namespace {
std::string edgeHeader(const char* prefix, const std::vector<int32_t>& edges, size_t B) {
  std::string header;
  // Each cell starts with a tab, which leaves the first column, that of the row names, without a
  // heading.
  for (size_t j = 0; j < B && j < edges.size(); ++j) header += format_text("\t%s%d", prefix, edges[j]);
  return header;
}
}  // namespace

void CoverageMetrics::writeCumulativeCoverage() {
  if (omitLocusStat) return;
  for (const auto& [mask, ranks] : total.ranks) {
    if (ranks.empty()) continue;
    MetricsReport& file = report(mask, "cumulative_coverage_counts");
    file.addLine(edgeHeader("gte_", bins.edges, ranks.front().counts.size()));
    for (size_t k = 0; k < ranks.size(); ++k) {
      std::string line = format_text("NSamples_%zu", k + 1);
      appendCumulative(line, ranks[k].counts);
      file.addLine(line);
    }
  }
  for (const auto& [mask, groups] : total.groups) {
    MetricsReport& file = report(mask, "cumulative_coverage_proportions");
    file.addLine(edgeHeader("gte_", bins.edges, groups.begin()->second.counts.size()));
    for (const auto& [key, group] : groups) {
      std::string line = groupName(key);
      const std::vector<int64_t> s = cumulativeCounts(group.counts);
      // s[0] is the sum of all bins, so the row starts at 1.00: counts {1, 1, 2} accumulate to {4,
      // 3, 2} and print 1.00, 0.75, 0.50. With no bins the loop body never runs and s[0] is not
      // read.
      for (int64_t v : s) line += format_text("\t%.2f", static_cast<double>(v) / s[0]);
      file.addLine(line);
    }
  }
}

void CoverageMetrics::writeIntervalStatistics() {
  if (omitIntervalStat) return;
  // These histograms are filled by finishInterval, so the last interval must be finished before
  // this runs. Without any interval the map is empty and no report is requested.
  for (const auto& [mask, ranks] : intervalRanks_) {
    if (ranks.empty()) continue;
    MetricsReport& file = report(mask, "interval_statistics");
    file.addLine(edgeHeader("depth>=", bins.edges, ranks.front().counts.size()));
    for (size_t k = 0; k < ranks.size(); ++k) {
      std::string line = format_text("At_least_%zu_samples", k + 1);
      appendCumulative(line, ranks[k].counts);
      file.addLine(line);
    }
  }
}

void CoverageMetrics::writeGeneSummary() {
  for (const GeneCoverage& gene : genes) {
    const CoverageStats& s = gene.stats;
    for (const auto& [mask, groups] : s.groups) {
      MetricsReport& file = report(mask, "gene_summary");
      // The header comes from the first gene that has groups in this partition; a gene whose
      // statistics hold no groups gets no row.
      if (geneSummaryStarted_.insert(mask).second)
        file.addLine("Gene\ttotal_coverage\taverage_coverage" + groupColumns(*this, groups));
      std::string line = format_text("%s\t%" PRId64 "\t%.2f", gene.name.c_str(), s.depthSum,
                                s.depthSum == 0 ? 0.0
                                                : static_cast<double>(s.depthSum) / s.loci + kBias);
      // The divisor is the number of values in the group's own histogram, unlike the interval
      // summary, which divides by the loci of the interval.
      for (const auto& [key, group] : groups)
        line += groupCells(*this, group, static_cast<double>(group.n));
      file.addLine(line);
    }
  }
}
