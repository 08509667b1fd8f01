/*
 * Turns scored variants into truth-sensitivity tranches and carries them through a comma-separated
 * file. createTranches sorts a copy of the data by lod, has the metric fill its running values
 * over that order, then asks trancheForLevel for each level's cut and counts. The metric and the
 * search index the same sorted list, so its order must not change after computeRunning.
 * saveTrancheFile writes rows by ascending target; loadTrancheFile validates them and returns them
 * in descending order.
 */
#include "algo/varcal/recal/tranche.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "algo/output/output_file.h"
#include "algo/varcal/recal/variant_datum.h"
#include "base/error.h"
#include "base/logging.h"

// The position is the model number: saving indexes the table by it and loading turns a name back
// into its position, so reordering the names would change the numbers that loaded rows get.
const char* const modelNames[5] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

namespace {

const Logger logger("Tranches");

const VariantDatum& variant(const Datum* d) { return static_cast<const VariantDatum&>(*d); }

// A total order on lod, NaN after every number: a plain < with NaN present
// is no strict weak ordering, and the sort could then return anything.
bool lodBefore(const Datum* a, const Datum* b) {
  if (std::isnan(a->lod)) return false;
  // Two NaN lods compare as equivalent, so the stable sort keeps them in list order.
  return std::isnan(b->lod) || a->lod < b->lod;
}

double ratio(int64_t ti, int64_t tv) { return tv == 0 ? 0.0 : static_cast<double>(ti) / static_cast<double>(tv); }

}  // namespace

void Tranche::checkTarget() const {
  if (targetTruthSensitivity < 0 || targetTruthSensitivity > 100) {
    char text[1024];
    // %f prints a double near 1e308 with over 300 digits, which this buffer can hold.
    std::snprintf(text, sizeof text, "Target false discovery rate(FDS) is unreasonable %f", targetTruthSensitivity);
    throw std::invalid_argument(text);
  }
}

SelectionMetric::SelectionMetric(std::string metricName, const std::vector<Datum*>& list)
    : name(std::move(metricName)), running(list.size(), 0.0), data(list) {}

SelectionMetric::~SelectionMetric() = default;

double SelectionMetric::valueAt(int index) const { return running[static_cast<size_t>(index)]; }

TruthSensitivityMetric::TruthSensitivityMetric(const std::vector<Datum*>& list, int32_t truthSites)
    : SelectionMetric("TruthSensitivity", list), truthSites_(truthSites) {}

double TruthSensitivityMetric::thresholdFor(double level) const { return 1 - level / 100; }

void TruthSensitivityMetric::computeRunning() {
  running.resize(data.size());
  int64_t below = 0;
  // Walking from the highest lod down, the counter holds the truth data at index i or after it,
  // and one minus its share is the fraction before i. With four data, all truth, the running
  // values are 0, 0.25, 0.5 and 0.75. Level 75 has threshold 0.25, stops at index 1 and keeps
  // three of the four.
  for (size_t i = data.size(); i-- > 0;) {
    if (variant(data[i]).truth) ++below;
    // 0/0 without truth data: every value NaN, so no level finds an index.
    running[i] = 1 - static_cast<double>(below) / truthSites_;
  }
}

std::optional<Tranche> trancheForLevel(const std::vector<Datum*>& sorted, const SelectionMetric& metric,
                                       double level, int32_t model) {
  const double threshold = metric.thresholdFor(level);
  // Running values never fall as the index grows, so the first hit is the lowest cut that meets
  // the threshold. The negated comparison also steps over NaN. Level 0 needs a running value of 1,
  // which exists only when the last datum in the order is not a truth site.
  size_t index = 0;
  while (index < sorted.size() && !(metric.valueAt(static_cast<int>(index)) >= threshold)) ++index;
  if (index == sorted.size()) return std::nullopt;

  Tranche t;
  t.targetTruthSensitivity = level;
  t.minVQSLod = sorted[index]->lod;
  t.model = model;
  int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
  for (const Datum* d : sorted) {
    const VariantDatum& v = variant(d);
    // Membership goes by lod, not by index: data tied with the cut but sorted before it are
    // included, so a tranche can hold more truth data than its level asks for.
    const bool inTranche = v.lod >= t.minVQSLod;
    if (v.truth) {
      ++t.accessibleTruthSites;
      if (inTranche) ++t.callsAtTruthSites;
    }
    if (!inTranche) continue;
    if (v.known) {
      ++t.numKnown;
      // Known data that are not SNPs raise numKnown but stay out of the known ratio.
      if (v.snp) ++(v.ti ? knownTi : knownTv);
    } else {
      // Every novel datum counts, SNP or not: an indel is a transversion.
      ++t.numNovel;
      ++(v.ti ? novelTi : novelTv);
    }
  }
  t.knownTiTv = ratio(knownTi, knownTv);
  t.novelTiTv = ratio(novelTi, novelTv);
  t.checkTarget();
  return t;
}

std::vector<Tranche> createTranches(const std::vector<Datum*>& data, const std::vector<double>& levels,
                                    int32_t model) {
  // The caller's list keeps its order; the metric below borrows this copy, which lives until the
  // return.
  std::vector<Datum*> sorted = data;
  // Stable, so that equal lods keep the list's order and the counts are the
  // same run to run.
  std::stable_sort(sorted.begin(), sorted.end(), lodBefore);
  int32_t truthSites = 0;
  for (const Datum* d : sorted) truthSites += variant(d).truth;
  if (!sorted.empty() && truthSites == 0)
    logger.log(LOG_WARN, "no truth sites among the scored variants: the tranches file has no rows");
  TruthSensitivityMetric metric(sorted, truthSites);
  metric.computeRunning();
  std::vector<double> ascending = levels;
  std::sort(ascending.begin(), ascending.end());
  std::vector<Tranche> tranches;
  if (sorted.empty()) return tranches;
  for (double level : ascending)
    if (std::optional<Tranche> t = trancheForLevel(sorted, metric, level, model)) tranches.push_back(*t);
  return tranches;
}

void saveTrancheFile(const std::vector<Tranche>& tranches, const std::string& path) {
  std::vector<const Tranche*> rows;
  for (const Tranche& t : tranches) rows.push_back(&t);
  std::stable_sort(rows.begin(), rows.end(), [](const Tranche* a, const Tranche* b) {
    return a->targetTruthSensitivity < b->targetTruthSensitivity;
  });
  OutputFile output(path, {});
  output.create();
  std::FILE* out = std::fopen(output.writePath().c_str(), "w");
  if (!out) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
  bool ok = std::fputs("# Variant quality score tranches file\n", out) >= 0 &&
            std::fprintf(out, "# Version number %d\n", 5) > 0 &&
            std::fputs("targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
                       "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n",
                       out) >= 0;
  // Each row's filter name spans from the previous target to its own: SNP targets 90 and 99 give
  // VQSRTrancheSNP0.00to90.00 and VQSRTrancheSNP90.00to99.00. The tranche's own filterName is not
  // written.
  double previous = 0;
  for (const Tranche* t : rows) {
    if (!ok) break;
    // The unsigned cast and the modulo keep the index between 0 and 3, even for a negative model.
    const char* modelName = modelNames[static_cast<uint32_t>(t->model) % 4];
    const double sensitivity = t->accessibleTruthSites > 0
                                   ? static_cast<double>(t->callsAtTruthSites) / t->accessibleTruthSites
                                   : 0.0;
    ok = std::fprintf(out, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n",
                      t->targetTruthSensitivity, t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod,
                      modelName, previous, t->targetTruthSensitivity, modelName, t->accessibleTruthSites,
                      t->callsAtTruthSites, sensitivity) > 0;
    previous = t->targetTruthSensitivity;
  }
  // Saved before fclose can overwrite errno. fclose flushes buffered rows, so a full disk may show
  // up only there, and its result counts as much as the writes' does.
  const int writeError = ok ? 0 : errno;
  const bool closed = std::fclose(out) == 0;
  if (!ok || !closed)
    throw std::runtime_error("failed to write tranches file " + path + ", " +
                             std::strerror(writeError ? writeError : errno ? errno : EIO));
  // Reached only after all writes and the close succeeded.
  output.commit();
}

std::vector<Tranche> loadTrancheFile(const std::string& path) {
  std::ifstream in(path);
  // Faults of the file are input faults; a target out of range stays the
  // usage fault checkTarget reports for the option too.
  if (!in) throw ComponentError(ErrorKind::input, "Tranches", "cannot open file " + path + ", " + errno_text(errno));
  std::vector<Tranche> tranches;
  std::string line;
  for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
    // A blank line has its newline: it is no comment and fails to scan.
    if (!line.empty() && (line[0] == '#' || line.rfind("targetTruthSensitivity", 0) == 0)) continue;
    Tranche t;
    char filter[256], model[64];
    double sensitivity = 0;
    // The widths leave room for the terminating null in both buffers. An empty filter or model
    // field matches nothing and ends the scan early, so the row is rejected. The sensitivity is
    // read only to require its column.
    if (std::sscanf(line.c_str(), "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &t.targetTruthSensitivity,
                    &t.numKnown, &t.numNovel, &t.knownTiTv, &t.novelTiTv, &t.minVQSLod, filter, model,
                    &t.accessibleTruthSites, &t.callsAtTruthSites, &sensitivity) < 11)
      throw ComponentError(ErrorKind::input, "Tranches", "Unsupported tranche file " + path);
    int index = 0;
    while (index < 5 && strcasecmp(model, modelNames[index]) != 0) ++index;
    // Only SNP, INDEL and BOTH pass; an unknown name leaves the index at 5.
    if (index < 1 || index > 3)
      throw ComponentError(ErrorKind::input, "Tranches",
                           std::string("Unsupported model=") + model + " in tranche file " + path);
    // A NaN compares false with every level and score: the tranche would
    // neither be dropped nor ever filter.
    for (const auto& [value, field] : {std::pair{t.targetTruthSensitivity, "targetTruthSensitivity"},
                                       std::pair{t.minVQSLod, "minVQSLod"}})
      if (std::isnan(value))
        throw ComponentError(ErrorKind::input, "Tranches",
                             std::string(field) + " is NaN in tranche file " + path + ", line " +
                                 std::to_string(lineNumber));
    t.filterName = filter;
    t.model = index;
    t.checkTarget();
    tranches.push_back(std::move(t));
  }
  // getline ends the loop at end of file and on a read error alike; bad() tells them apart, so a
  // partly read file is not returned as complete.
  if (in.bad()) throw ComponentError(ErrorKind::input, "Tranches", "cannot read file " + path + ", " + errno_text(errno));
  std::stable_sort(tranches.begin(), tranches.end(), [](const Tranche& a, const Tranche& b) {
    return a.targetTruthSensitivity < b.targetTruthSensitivity;
  });
  // Targets 90, 99 and 99.9 come back as 99.9, 99 and 90. Rows with equal targets end up in the
  // reverse of their file order.
  std::reverse(tranches.begin(), tranches.end());
  return tranches;
}
