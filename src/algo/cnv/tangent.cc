/*
 * Turns each sample column into log2 ratios to its mean, centres them on their median and
 * subtracts the part the panel can explain, leaving a residual per target and sample.
 * tangentNormalize builds the TangentResult; its write method and findSuspiciousSamples then take
 * names and targets from the input clone by index, so rows and columns must keep one order across
 * the result's matrices. The panel's text dump and the per-row deviations sit beside them, and
 * output files are committed only once fully written.
 */
#include "algo/cnv/tangent.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/cnv.h"
#include "algo/cnv/panel.h"
#include "algo/cnv/text_output.h"
#include "base/error.h"
#include "base/message.h"

namespace {

// The stored interval has a 0-based start and an exclusive end, so adding 1 to the start alone
// gives 1-based inclusive text: 99 and 200 print as 100 and 200.
std::string targetLabel(const IntervalListEntry& t) {
  return format_text("%s\t%u\t%u\t%s", t.contig, t.start + 1, t.end, t.name.c_str());
}

std::vector<std::string> rowLabels(const TargetWeightMatrix& m) {
  std::vector<std::string> labels;
  labels.reserve(m.targets.size());
  for (const IntervalListEntry* t : m.targets) labels.push_back(targetLabel(*t));
  return labels;
}

// One value per line as "%g\n".
void writeList(const std::string& path, const std::vector<double>& values) {
  const int rows = static_cast<int>(values.size());
  dumpMatrix(path, linalg::Matrix::fromColumnMajor(rows, values.empty() ? 0 : 1, values.data()));
}

// One target per line as "%s\t%u\t%u\t%s\n"; no targets give an empty
// file.
void writeTargets(const std::string& path, const std::vector<IntervalListEntry*>& targets) {
  TextOutput file(path);
  for (const IntervalListEntry* t : targets) std::fprintf(file.get(), "%s\n", targetLabel(*t).c_str());
  file.commit();
}

}  // namespace

std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& caseMatrix, const PanelOfNormals& panel) {
  // All steps work on this clone, because the untouched case matrix is cloned again below as the
  // result's input.
  std::unique_ptr<TargetWeightMatrix> x = caseMatrix.clone();
  // Taken before the loop, which overwrites the values the means come from.
  const std::vector<double> means = columnMeans(*x);
  for (int32_t c = 0; c < x->cols(); ++c) {
    const double mean = means[c];
    for (int32_t r = 0; r < x->rows(); ++r) {
      // A column without coverage (mean 0) has no ratios: all take the floor.
      const double ratio = mean > 0 ? x->get(r, c) / mean : 0.0;
      // The floor keeps log2 away from 0, which would give minus infinity. A value of 50 in a
      // column of mean 100 becomes log2(0.5) = -1.
      x->set(r, c, ratio < kRatioFloor ? kLog2Floor : std::log2(ratio));
    }
  }
  // The set() calls above left the column cache stale, so the medians are recomputed from the log2
  // values and not kept from the cloned counts.
  x->computeMedians("column");
  const std::vector<double> medians = x->columnMedians();
  for (int32_t r = 0; r < x->rows(); ++r)
    for (int32_t c = 0; c < x->cols(); ++c) x->set(r, c, x->get(r, c) - medians[c]);

  // A copy for the fit only. The cutoff lies 1 above the floor, so a floored value becomes 0 here
  // when its column median is above -1, and empty targets do not pull on the coefficients.
  linalg::Matrix x0 = x->values();
  for (int32_t c = 0; c < x0.cols(); ++c)
    for (int32_t r = 0; r < x0.rows(); ++r)
      if (x0(r, c) <= kFittingCutoff) x0(r, c) = 0.0;

  auto result = std::make_unique<TangentResult>();
  // Each product element sums over k in ascending order from 0.0, the sums
  // the panel's stored variances were made with.
  panel.project(x0, result->betaHats, result->tangentNormalized);
  linalg::Matrix& t = result->tangentNormalized;
  // Subtracts from the centred values, not from the zeroed copy, so a floored target keeps its low
  // value in the result.
  for (int32_t c = 0; c < t.cols(); ++c)
    for (int32_t r = 0; r < t.rows(); ++r) t(r, c) = x->get(r, c) - t(r, c);
  result->input = caseMatrix.clone();
  // Must follow the last read of x, which is empty after the move.
  result->preTangent = std::move(x);
  return result;
}

void TangentResult::write(const std::string& prefix) const {
  std::string header = "contig\tstart\tstop\tname";
  for (const char* name : input->sampleNames) (header += '\t') += name;
  // Each label already holds the four tab-separated fields that the header names first. The
  // betaHats dump takes no labels, as its rows are not targets.
  const std::vector<std::string> labels = rowLabels(*input);
  dumpMatrix(prefix + ".tn.tsv", tangentNormalized, header, labels);
  if (cnvDebugLevel != 0) {
    dumpMatrix(prefix + ".betaHats.txt", betaHats);
    dumpMatrix(prefix + ".preTangent.txt", preTangent->values(), header, labels);
  }
}

std::vector<const char*> findSuspiciousSamples(const TangentResult& result) {
  const linalg::Matrix& t = result.tangentNormalized;
  const TargetWeightMatrix& input = *result.input;
  if (static_cast<size_t>(t.cols()) != input.sampleNames.size())
    throw std::invalid_argument(
        "The number of targets in the input tangent normalization result does not match the number of samples");
  const int32_t samples = t.cols();
  // A sample leaves the candidates at its first hit, which keeps the returned names unique per
  // column; its values still count in the median of later runs.
  std::vector<bool> candidate(static_cast<size_t>(samples), true);
  std::vector<const char*> suspicious;
  std::vector<double> block, q;
  for (int32_t first = 0; first < t.rows();) {
    int32_t end = first + 1;
    while (end < t.rows() && std::strcmp(input.targets[end]->contig, input.targets[first]->contig) == 0) ++end;
    const int32_t b = end - first;
    const char* contig = input.targets[first]->contig;
    // With fewer than four targets the window width would be 0 and there would be no values to
    // take a median of.
    if (b >= 4) {
      // Back from log2 to ratios, so the limit applies on a linear scale where 1 means no change.
      block.clear();
      for (int32_t r = first; r < end; ++r)
        for (int32_t c = 0; c < samples; ++c) block.push_back(std::exp2(t(r, c)));
      const double whole = linalg::median(block.data(), block.size());
      const int32_t width = b / 4;
      for (int32_t j = 0; j < samples; ++j) {
        if (!candidate[j]) continue;
        q.clear();
        for (int32_t r = first; r < end; ++r) q.push_back(std::exp2(t(r, j)));
        for (int32_t w = 0; w < 4; ++w) {
          // Multiplying before dividing spreads the starts over the run: b = 10 gives width 2 and
          // starts 0, 2, 5 and 7, and the last window still ends inside the run.
          const int32_t start = w * b / 4;
          const double d = linalg::median(q.data() + start, static_cast<size_t>(width)) - whole;
          // The test uses the absolute value but the message prints d with its sign, so a loss can
          // show as -0.15.
          if (std::fabs(d) < kSuspiciousLimit) continue;
          print_message("Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n", j,
                        input.sampleNames[j], contig, d, kSuspiciousLimit);
          suspicious.push_back(input.sampleNames[j]);
          candidate[j] = false;
          break;
        }
      }
    }
    first = end;
  }
  return suspicious;
}

void PanelOfNormals::dump(const std::string& prefix) const {
  // The suffixes are matched to the members by position, so the two orders must change together.
  const auto* suffix = kPanelDumpSuffixes;
  dumpMatrix(prefix + suffix[0], logNormalsPinv);
  dumpMatrix(prefix + suffix[1], reducedPon);
  dumpMatrix(prefix + suffix[2], reducedPonPinv);
  // A negative count writes an empty list, whatever singularValues holds.
  writeList(prefix + suffix[3], singularCount < 0 ? std::vector<double>{} : singularValues);
  writeList(prefix + suffix[4], targetVariances);
  writeList(prefix + suffix[5], targetFactors);
  static const std::vector<IntervalListEntry*> kNone;
  writeTargets(prefix + suffix[6], logNormals ? logNormals->targets : kNone);
  writeTargets(prefix + suffix[7], rawTargets);
  writeTargets(prefix + suffix[8], fntControlMatrix ? fntControlMatrix->targets : kNone);
}

std::vector<double> rowDeviations(const linalg::Matrix& m, bool sd) {
  std::vector<double> out(static_cast<size_t>(m.rows()));
  // One buffer serves all rows, filled anew each time, because a row is not contiguous in a
  // column-major matrix.
  std::vector<double> row(static_cast<size_t>(m.cols()));
  for (int r = 0; r < m.rows(); ++r) {
    const linalg::Matrix::RowView view = m.row(r);
    for (int c = 0; c < m.cols(); ++c) row[static_cast<size_t>(c)] = view[c];
    const double s = linalg::standardDeviation(row.data(), row.size());
    out[static_cast<size_t>(r)] = sd ? s : s * s;
  }
  return out;
}
