// The text recalibration table written from the count tables: the
// arguments, the quality quantization of the empirical qualities, and the
// read-group, quality and covariate rows. Every empirical quality printed is
// also stored in the cell it came from.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

#include "algo/preprocess/qualcal/qualcal_counts.h"
#include "base/env_tunables.h"
#include "base/error.h"
#include "base/message.h"

namespace {

using qualcal::eventCodeOffset;
using qualcal::kQualityCount;

// The returned pointer may point into the string's own buffer, so it is good only while that
// string lives and is unchanged.
const char* printable(const std::string& text) { return text.empty() ? "null" : text.c_str(); }

// The row count goes out ahead of the rows, so a caller must know it before it writes the first
// one. The RecalTable callers therefore walk their cells twice, once to count and once to print,
// and both walks must test the same condition or the header disagrees with the body.
void tableHead(std::string& out, int columns, uint64_t rows, const char* name,
               const char* description, const char* columnNames) {
  append_format(out, "#:KORVANTA_QCAL_TABLE:%d:%lu\n", columns, static_cast<unsigned long>(rows));
  append_format(out, "#:KORVANTA_QCAL_TABLE:%s:%s\n%s\n", name, description, columnNames);
}

// Merges neighbouring quality intervals, cheapest first, until `levels`
// remain; returns the quantized quality of every quality.
std::vector<int> quantize(const std::vector<uint64_t>& histogram, int levels, int maxQuality,
                          int minCountQuality) {
  // Covers the qualities lo to hi, both included. The intervals stay sorted and without gaps,
  // because only neighbours are ever joined.
  struct Interval {
    int lo, hi;
    uint64_t observations;
    uint64_t errors;
  };
  std::vector<Interval> intervals;
  for (int j = 0; j <= maxQuality; ++j) {
    uint64_t n = histogram[j];
    // Expected errors are cut to a whole number: 1000 observations at quality 20 give 10, but 500
    // at quality 30 give 0 rather than 0.5.
    intervals.push_back({j, j, n, static_cast<uint64_t>(n * std::pow(10.0, -j / 10.0))});
  }
  // Adding 1 to both counts keeps the logarithm finite for an interval without errors or
  // observations: 0 errors in 999 observations give log10(1/1000) = -3.
  auto logRate = [](const Interval& v) {
    return std::log10((static_cast<double>(v.errors) + 1) / (static_cast<double>(v.observations) + 1));
  };
  // At least one level remains, so the loop below always has a pair to join while it runs. A
  // request above maxQuality + 1 joins nothing, and every quality keeps its own value.
  levels = std::clamp(levels, 1, maxQuality + 1);
  while (static_cast<int>(intervals.size()) > levels) {
    size_t bestPair = 0;
    double bestPenalty = std::numeric_limits<double>::infinity();
    for (size_t p = 0; p + 1 < intervals.size(); ++p) {
      Interval merged{intervals[p].lo, intervals[p + 1].hi,
                      intervals[p].observations + intervals[p + 1].observations,
                      intervals[p].errors + intervals[p + 1].errors};
      // The penalty is the distance of each quality's log error rate from the merged rate,
      // weighted by its observations. Joining 1000 observations at 20 and 1000 at 30 (nothing
      // between) gives log10(12/2001) = -2.222 and a penalty of 1000 * 0.222 + 1000 * 0.778 =
      // 1000. Qualities up to minCountQuality add nothing, so joining among them is free.
      double penalty = 0;
      if (merged.observations > 0) {
        double a = logRate(merged);
        for (int j = std::max(merged.lo, minCountQuality + 1); j <= merged.hi; ++j)
          penalty += static_cast<double>(histogram[j]) * std::fabs(-j / 10.0 - a);
      }
      // The strict comparison gives ties to the lowest pair, so stretches with penalty 0 are
      // joined from the low end up.
      if (penalty < bestPenalty) {
        bestPenalty = penalty;
        bestPair = p;
      }
    }
    Interval& a = intervals[bestPair];
    const Interval& b = intervals[bestPair + 1];
    // b refers to an element of the same vector, so its values must be taken over before the erase
    // shifts later intervals into its place.
    a.hi = b.hi;
    a.observations += b.observations;
    a.errors += b.errors;
    intervals.erase(intervals.begin() + static_cast<long>(bestPair) + 1);
  }
  std::vector<int> quantized(maxQuality + 1);
  for (const Interval& v : intervals) {
    int value;
    // A quality left alone keeps its value whatever its counts say. A wider interval takes its
    // smoothed rate, so the 20 to 30 example becomes lround(22.2) = 22; the lower bound of 1 keeps
    // a merged interval from becoming quality 0. A wider interval without observations maps to
    // maxQuality.
    if (v.lo == v.hi) value = v.lo;
    else if (v.observations == 0) value = maxQuality;
    else value = std::clamp(static_cast<int>(std::lround(-10 * logRate(v))), 1, maxQuality);
    for (int j = v.lo; j <= v.hi; ++j) quantized[j] = value;
  }
  return quantized;
}

}  // namespace

void QualCalCounts::writeTableText(std::string& out) {
  const int32_t maxQ = args.maxQuality;
  const size_t groups = cellArrays.size();

  if (startup_env_tunables().qualcal_print_max_error) {
    double largest = 0;
    bool any = false;
    for (const CellArray& cells : cellArrays) {
      if (!cells) continue;
      any = true;
      for (int32_t c = 0; c < cellsPerReadGroup; ++c) largest = std::max(largest, cells[c].errorCount());
    }
    uint64_t m = any ? static_cast<uint64_t>(largest) : 0;
    // __builtin_clzll is undefined for 0, hence the separate case. A largest error count of 1000.7
    // is cut to 1000 and needs 10 bits.
    int bits = m ? 64 - __builtin_clzll(m) : 0;
    print_message("maxError = %ld, %d bits\n", static_cast<long>(m), bits);
  }

  out += qualcal::kTableMagic;
  out += "\n";
  // 17 is the number of argument rows written below, without the column line; adding or removing a
  // row must change it too.
  out += "#:KORVANTA_QCAL_TABLE:2:17;\n";
  out += "#:KORVANTA_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n";
  out += "Argument\tValue\n";
  append_format(out, "binary_tag_name\t%s\n", printable(args.binaryTagName));
  // This row comes from a constant, not from args.covariates; the recalibration_report and solid
  // rows further down are fixed text as well.
  append_format(out, "covariate\t%s\n", qualcal::kCovariateList);
  append_format(out, "default_platform\t%s\n", printable(args.defaultPlatform));
  append_format(out, "deletions_default_quality\t%d\n", args.deletionsDefaultQuality);
  append_format(out, "force_platform\t%s\n", printable(args.forcePlatform));
  append_format(out, "indels_context_size\t%d\n", args.indelsContextSize);
  append_format(out, "insertions_default_quality\t%d\n", args.insertionsDefaultQuality);
  append_format(out, "low_quality_tail\t%d\n", args.lowQualityTail);
  append_format(out, "maximum_cycle_value\t%d\n", args.maximumCycleValue);
  append_format(out, "mismatches_context_size\t%d\n", args.mismatchesContextSize);
  append_format(out, "mismatches_default_quality\t%d\n", args.mismatchesDefaultQuality);
  append_format(out, "no_standard_covs\t%s\n", args.noStandardCovs ? "true" : "false");
  append_format(out, "quantizing_levels\t%d\n", args.quantizingLevels);
  out += "recalibration_report\tnull\n";
  append_format(out, "run_without_dbsnp\t%s\n", args.runWithoutDbsnp ? "true" : "false");
  out += "solid_nocall_strategy\tTHROW_EXCEPTION\n";
  out += "solid_recal_mode\tSET_Q_ZERO\n";
  out += "\n";

  // Empirical quality of every quality cell, the histogram of them and
  // each read group's estimated reported quality.
  std::vector<uint64_t> histogram(maxQ + 1, 0);
  // Entries of empty slots stay 0 and are not printed, since the row loops skip those slots.
  std::vector<std::array<double, 3>> estimated(groups);
  // This pass must come before the tables: it fills the histogram that quantize needs, the
  // estimates for RecalTable0 and the cached qualities that RecalTable1 prints.
  for (size_t g = 0; g < groups; ++g) {
    if (!cellArrays[g]) continue;
    for (int e = 0; e < 3; ++e) {
      // The 1 steps over the block's read-group cell, which comes before the quality cells.
      Cell* quality = cellArrays[g].get() + blockStart(e) + 1;
      double n = 0, x = 0;
      for (int k = 0; k < kQualityCount; ++k) {
        Cell& cell = quality[k];
        if (cell.observations == 0) continue;
        const int q = k - eventCodeOffset(e);
        double value = cell.empiricalQuality(maxQ, q);
        // Weighted by observations and summed over all read groups and event types. Rounded values
        // above maxQ go into the last bin, which keeps the index inside the histogram.
        histogram[std::min<long>(std::lround(value), maxQ)] += cell.observations;
        n += static_cast<double>(cell.observations);
        // x sums the errors the reported qualities predict, so x / n is a mean error rate and not
        // a mean quality. 100 observations at 20 and 100 at 30 give 1.1 / 200 = 0.0055, an
        // estimate of about 22.6.
        x += static_cast<double>(cell.observations) * std::pow(10.0, -q / 10.0);
      }
      // Every observation above the highest code: report the highest
      // quality a code can hold rather than 0/0.
      estimated[g][e] = n > 0 ? -10 * std::log10(x / n) : maxQ - eventCodeOffset(e);
    }
  }
  std::vector<int> quantized = quantize(histogram, args.quantizingLevels, maxQ, minCountQuality);
  tableHead(out, 3, static_cast<uint64_t>(maxQ) + 1, "Quantized", "Quality quantization map",
            "QualityScore\tCount\tQuantizedScore");
  for (int j = 0; j <= maxQ; ++j)
    append_format(out, "%d\t%lu\t%d\n", j, static_cast<unsigned long>(histogram[j]), quantized[j]);
  out += "\n";

  // A slot beyond the list of names prints an empty name, as the part writer also does.
  auto name = [&](size_t g) { return readGroupNames.size() > g ? readGroupNames[g].c_str() : ""; };
  auto rowErrors = [](const Cell& c) { return c.errorCount(); };

  uint64_t rows = 0;
  for (size_t g = 0; g < groups; ++g)
    for (int e = 0; e < 3 && cellArrays[g]; ++e)
      rows += cellArrays[g][blockStart(e)].observations > 0;
  tableHead(out, 6, rows, "RecalTable0", "",
            "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors");
  for (size_t g = 0; g < groups; ++g) {
    for (int e = 0; e < 3 && cellArrays[g]; ++e) {
      Cell& cell = cellArrays[g][blockStart(e)];
      if (cell.observations == 0) continue;
      // The read-group cell spans many reported qualities, so the estimate from the first pass
      // stands where a quality cell passes its own quality.
      double value = cell.empiricalQuality(maxQ, estimated[g][e]);
      append_format(out, "%s\t%c\t%.4f\t%.4f\t%lu\t%.2f\n", name(g), qualcal::kEventLetters[e], value,
              estimated[g][e], static_cast<unsigned long>(cell.observations), rowErrors(cell));
    }
  }
  out += "\n";

  rows = 0;
  for (size_t g = 0; g < groups; ++g)
    for (int e = 0; e < 3 && cellArrays[g]; ++e)
      for (int k = 0; k < kQualityCount; ++k) rows += cellArrays[g][blockStart(e) + 1 + k].observations > 0;
  tableHead(out, 6, rows, "RecalTable1", "",
            "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors");
  for (size_t g = 0; g < groups; ++g) {
    for (int e = 0; e < 3 && cellArrays[g]; ++e) {
      for (int k = 0; k < kQualityCount; ++k) {
        const Cell& cell = cellArrays[g][blockStart(e) + 1 + k];
        if (cell.observations == 0) continue;
        // Reads the value stored by the first pass instead of computing it again, under the same
        // test for observations, so no printed cell lacks one.
        append_format(out, "%s\t%d\t%c\t%.2f\t%lu\t%.2f\n", name(g), k - eventCodeOffset(e),
                qualcal::kEventLetters[e], cell.cachedEmpirical,
                static_cast<unsigned long>(cell.observations), rowErrors(cell));
      }
    }
  }
  out += "\n";

  // Covariate cells of a block: contexts first, then cycles, null keys
  // never written.
  const int32_t C = cycleWidth();
  auto contextCell = [&](size_t g, int e, int k, int c) -> Cell& {
    return cellArrays[g][blockStart(e) + 1 + kQualityCount + k * contextWidth(e) + c];
  };
  // Cycle cells follow the contexts of all quality codes in the block. Cycles are shifted by
  // minCycle so that the lowest one lands in column 0 of its row.
  auto cycleCell = [&](size_t g, int e, int k, int y) -> Cell& {
    return cellArrays[g][blockStart(e) + 1 + kQualityCount + kQualityCount * contextWidth(e) +
                         k * C + (y - minCycle)];
  };
  rows = 0;
  for (size_t g = 0; g < groups; ++g) {
    for (int e = 0; e < 3 && cellArrays[g]; ++e) {
      for (int k = 0; k < kQualityCount; ++k) {
        // The last context column is the null key: with k = 2 the width is 17 and only keys 0 to
        // 15 are counted.
        for (int c = 0; c < contextWidth(e) - 1; ++c) rows += contextCell(g, e, k, c).observations > 0;
        for (int y = minCycle; y <= maxCycle; ++y) rows += cycleCell(g, e, k, y).observations > 0;
      }
    }
  }
  tableHead(out, 8, rows, "RecalTable2", "",
            "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
            "Observations\tErrors");
  // Here k is the quality code, and q the quality after the event's offset is taken off.
  auto covariateRow = [&](size_t g, int e, int k, const char* value, const char* kind, Cell& cell) {
    const int q = k - eventCodeOffset(e);
    double empirical = cell.empiricalQuality(maxQ, q);
    append_format(out, "%s\t%d\t%s\t%s\t%c\t%.2f\t%lu\t%.2f\n", name(g), q, value, kind,
            qualcal::kEventLetters[e], empirical, static_cast<unsigned long>(cell.observations),
            rowErrors(cell));
  };
  for (size_t g = 0; g < groups; ++g) {
    for (int e = 0; e < 3 && cellArrays[g]; ++e) {
      // In this loop k is the context size and q the quality code, the reverse of their use in
      // covariateRow.
      const int32_t k = args.contextSize(e);
      for (int q = 0; q < kQualityCount; ++q) {
        for (int c = 0; c < contextWidth(e) - 1; ++c) {
          Cell& cell = contextCell(g, e, q, c);
          if (cell.observations == 0) continue;
          char text[16];
          // A context key holds two bits per base, the first printed base in the lowest bits. Key
          // 6 with k = 2 gives letter indexes 2 and then 1. The buffer takes at most 15 letters
          // and the terminator, which bounds the context size.
          for (int32_t i = 0; i < k; ++i) text[i] = qualcal::kBaseLetters[(c >> (2 * i)) & 3];
          text[k] = 0;
          covariateRow(g, e, q, text, "Context", cell);
        }
      }
    }
  }
  // A second walk puts the cycle rows of all groups after all context rows; both belong to the one
  // table, whose header counted them together.
  for (size_t g = 0; g < groups; ++g) {
    for (int e = 0; e < 3 && cellArrays[g]; ++e) {
      for (int q = 0; q < kQualityCount; ++q) {
        for (int y = minCycle; y <= maxCycle; ++y) {
          Cell& cell = cycleCell(g, e, q, y);
          if (cell.observations == 0) continue;
          // The temporary string lives until the call returns, long enough for the row to be
          // formatted from its pointer.
          covariateRow(g, e, q, std::to_string(y).c_str(), "Cycle", cell);
        }
      }
    }
  }
  out += "\n";
}
