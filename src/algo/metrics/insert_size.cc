/*
 * Builds histograms of insert size for read pairs, one per pair orientation, and summarises them.
 * handleRead() adds one pair at a time and merge() joins the histograms of two objects. finish()
 * then computes the statistics and cuts off the long tail of each reported histogram, so merging
 * has to be done by then. titles() and lines() both ask reported() which orientations to print,
 * and that answer depends on the counts finish() stores.
 */
#include "algo/metrics/insert_size.h"

#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/metrics/metric_table.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"

namespace {

const char* const kOrientationNames[3] = {"FR", "TANDEM", "RF"};
const char* const kCountColumns[3] = {"All_Reads.fr_count", "All_Reads.tandem_count",
                                      "All_Reads.rf_count"};
constexpr int kPercents[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};

// Unmapped, mate unmapped, first of pair, secondary, duplicate,
// supplementary: each pair is counted once, from its other read.
constexpr uint16_t kSkipFlags = 0xd4c;

}  // namespace

// Finds the middle one or two ranks by running through the ordered map. For two pairs of size 100
// and two of 200, ranks 2 and 3 give 100 and 200, so the median is 150. With truncate, each middle
// value loses its fraction before averaging: 2.5 and 3.5 become 2 and 3, giving 2.5.
template <typename Key>
double histogramMedian(const std::map<Key, int64_t>& h, bool truncate) {
  int64_t n = 0;
  for (const auto& [value, count] : h) n += count;
  if (n == 0) return 0;
  auto cut = [&](Key v) { return truncate ? std::trunc(static_cast<double>(v)) : static_cast<double>(v); };
  if (n == 1) return cut(h.begin()->first);
  const int64_t upperRank = n / 2 + 1;
  const int64_t lowerRank = n % 2 ? upperRank : n / 2;
  int64_t running = 0;
  double lower = 0, upper = 0;
  bool haveLower = false;
  for (const auto& [value, count] : h) {
    running += count;
    if (!haveLower && running >= lowerRank) {
      lower = cut(value);
      haveLower = true;
    }
    if (running >= upperRank) {
      upper = cut(value);
      break;
    }
  }
  return (lower + upper) * 0.5;
}

// The template body lives in this source file, so other files can link only against the key types
// instantiated here.
template double histogramMedian(const std::map<int32_t, int64_t>&, bool);
template double histogramMedian(const std::map<double, int64_t>&, bool);

void InsertSizeMetric::handleRead(BAMRead& read, const std::string&, uint32_t) {
  const uint16_t flag = read.flag;
  if (!(flag & kBamFlagPaired) || (flag & kSkipFlags)) return;
  const int32_t size = std::abs(read.insertSize);
  // A size of 0 says nothing about the distance between the mates, so the pair is left out.
  if (size == 0) return;
  int o;
  if (!(flag & kBamFlagReverse) == !(flag & kBamFlagMateReverse)) {
    o = kTandem;
  } else if (!(flag & kBamFlagReverse)) {
    const uint32_t pos = static_cast<uint32_t>(read.pos);
    // A forward read has its mate downstream when the signed size is positive: 1000 + 300 > 1000
    // is FR, while 1000 - 200 is not greater and gives RF.
    o = pos + static_cast<uint32_t>(read.insertSize) > pos ? kFR : kRF;
  } else {
    // Here the mate is the forward read, so the pair faces inward if the mate starts before this
    // read's end.
    o = read.matePos < read.end ? kFR : kRF;
  }
  ++histograms[o][size];
}

void InsertSizeMetric::merge(const ReadMetrics& other) {
  const auto& m = dynamic_cast<const InsertSizeMetric&>(other);
  for (int o = 0; o < 3; ++o)
    for (const auto& [size, count] : m.histograms[o]) histograms[o][size] += count;
}

void InsertSizeMetric::reset() {
  for (auto& h : histograms) h.clear();
  counts = {};
  totalCount = 0;
  stats = {};
}

bool InsertSizeMetric::reported(int o) const {
  // The comparison is strict, so an orientation without pairs is not reported even when the
  // threshold rounds down to 0. finish() depends on this when it reads the first and last entry of
  // a histogram.
  return counts[o] > static_cast<int64_t>(static_cast<double>(totalCount) * minimumPct);
}

void InsertSizeMetric::finish() {
  totalCount = 0;
  // All orientations are counted first, because reported() compares each with the grand total.
  for (int o = 0; o < 3; ++o) {
    counts[o] = 0;
    for (const auto& [size, count] : histograms[o]) counts[o] += count;
    totalCount += counts[o];
  }
  for (int o = 0; o < 3; ++o) {
    if (!reported(o)) continue;
    std::map<int32_t, int64_t>& H = histograms[o];
    InsertSizeStats& s = stats[o];
    s.readPairs = counts[o];
    s.minInsertSize = H.begin()->first;
    s.maxInsertSize = H.rbegin()->first;
    s.median = histogramMedian(H);

    std::map<double, int64_t> deviationsOf;
    // Sizes equally far above and below the median share one key, hence the addition.
    for (const auto& [size, count] : H) deviationsOf[std::fabs(size - s.median)] += count;
    s.medianAbsoluteDeviation = histogramMedian(deviationsOf, true);

    // Odd windows 1, 3, 5, .. centred on the median until 99 % are in.
    int64_t low = static_cast<int64_t>(s.median), high = low, total = 0;
    for (int64_t k = 0; low >= s.minInsertSize || high <= s.maxInsertSize; ++k, --low, ++high) {
      auto at = [&](int64_t v) {
        auto it = H.find(static_cast<int32_t>(v));
        return it == H.end() ? int64_t{0} : it->second;
      };
      total += at(low);
      if (high != low) total += at(high);
      const double ratio = static_cast<double>(total) / static_cast<double>(s.readPairs);
      // A width of 0 marks a level not yet reached, as real widths are odd. With 10 pairs, two at
      // the median 200 and one each at 199 and 201, k = 0 holds 20% and sets the 10% and 20%
      // widths to 1; k = 1 holds 40% and sets the next two to 3.
      for (int t = 0; t < 9; ++t)
        if (ratio >= kPercents[t] / 100.0 && s.widthOf[t] == 0) s.widthOf[t] = 2 * k + 1;
      if (ratio >= 0.99 && s.widthOf[9] == 0) {
        s.widthOf[9] = 2 * k + 1;
        break;
      }
    }

    const int32_t limit =
        histogramWidth != 0
            ? histogramWidth
            : static_cast<int32_t>(s.median + deviations * s.medianAbsoluteDeviation);
    // The median, extremes and widths above describe the full histogram; the mean, the standard
    // deviation and the printed histogram use what is left after this cut.
    H.erase(H.upper_bound(limit), H.end());
    double sum = 0, n = 0;
    for (const auto& [size, count] : H) {
      sum += static_cast<double>(int64_t{size} * count);
      n += static_cast<double>(count);
    }
    s.mean = sum / n;
    double squares = 0;
    for (const auto& [size, count] : H) squares += count * (size - s.mean) * (size - s.mean);
    // One pair left gives 0/0: printed as the report's not-a-number token.
    s.standardDeviation = std::sqrt(squares / (n - 1));
  }
}

void InsertSizeMetric::titles(std::vector<std::string>& out) const {
  std::string histogramTitle = "insert_size";
  for (int o = 0; o < 3; ++o)
    if (reported(o)) histogramTitle += std::string("\t") + kCountColumns[o];
  out = {"MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\t"
         "MEAN_INSERT_SIZE\tSTANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\t"
         "WIDTH_OF_20_PERCENT\tWIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\t"
         "WIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\t"
         "WIDTH_OF_99_PERCENT",
         histogramTitle};
}

// This report's rows are tab-separated without a trailing tab: drop the
// one MetricRow ends every field with.
static std::string untailed(const MetricRow& row) {
  std::string s = row.str();
  if (!s.empty()) s.pop_back();
  return s;
}

void InsertSizeMetric::lines(std::vector<std::vector<std::string>>& out) const {
  out.assign(2, {});
  std::map<int32_t, std::array<int64_t, 3>> sizes;
  for (int o = 0; o < 3; ++o) {
    if (!reported(o)) continue;
    const InsertSizeStats& s = stats[o];
    MetricRow row;
    row.real(s.median).real(s.medianAbsoluteDeviation).count(s.minInsertSize).count(s.maxInsertSize);
    row.real(s.mean).real(s.standardDeviation).count(s.readPairs).text(kOrientationNames[o]);
    for (int64_t width : s.widthOf) row.count(width);
    out[0].push_back(untailed(row));
    // A size seen in just one orientation gets zeros for the others, since the map creates its
    // array zero-filled.
    for (const auto& [size, count] : histograms[o]) sizes[size][o] = count;
  }
  for (const auto& [size, byOrientation] : sizes) {
    MetricRow row;
    row.count(size);
    for (int o = 0; o < 3; ++o)
      if (reported(o)) row.count(byOrientation[o]);
    out[1].push_back(untailed(row));
  }
}

std::unique_ptr<ReadMetrics> InsertSizeMetricBuilder::create() const {
  return std::make_unique<InsertSizeMetric>();
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(AlgoContext* context, int32_t argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
  AlgoOptions options(*this);
  // When parsing reports that there is nothing to run, no report is opened and no factory is
  // added.
  if (!parseOptions(options, "is_metrics", argc, argv)) return;
  openReport(options);
  addFactory(std::make_unique<InsertSizeMetricBuilder>());
}

namespace {
TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeBuilder("InsertSizeMetricAlgo", "Metrics");
}  // namespace
