#include "algo/cnv/tangent.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/cnv.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/panel.h"
#include "base/error.h"
#include "base/message.h"

namespace {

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
  RowMajorMatrix column(static_cast<int32_t>(values.size()), values.empty() ? 0 : 1);
  for (size_t i = 0; i < values.size(); ++i) column.set(static_cast<int32_t>(i), 0, values[i]);
  column.dump(path, "", {});
}

// One target per line as "%s\t%u\t%u\t%s\n". The lines go out as the
// header of a matrix without rows, through the one checked text road of
// Matrix::dump; no targets give an empty file.
void writeTargets(const std::string& path, const std::vector<IntervalListEntry*>& targets) {
  std::string text;
  for (const IntervalListEntry* t : targets) {
    if (!text.empty()) text += '\n';
    text += targetLabel(*t);
  }
  RowMajorMatrix(0, 0).dump(path, text, {});
}

}  // namespace

std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& caseMatrix, const PanelOfNormals& panel) {
  std::unique_ptr<TargetWeightMatrix> x(caseMatrix.clone());
  const std::vector<double> means = columnMeans(*x);
  for (int32_t c = 0; c < x->cols; ++c) {
    const double mean = means[c];
    for (int32_t r = 0; r < x->rows; ++r) {
      // A column without coverage (mean 0) has no ratios: all take the floor.
      const double ratio = mean > 0 ? x->get(r, c) / mean : 0.0;
      x->set(r, c, ratio < kRatioFloor ? kLog2Floor : std::log2(ratio));
    }
  }
  x->computeMedians("column");
  const std::vector<double> medians = x->columnMedians();
  for (int32_t r = 0; r < x->rows; ++r)
    for (int32_t c = 0; c < x->cols; ++c) x->set(r, c, x->get(r, c) - medians[c]);

  std::unique_ptr<TargetWeightMatrix> x0(x->clone());
  for (int32_t r = 0; r < x0->rows; ++r)
    for (int32_t c = 0; c < x0->cols; ++c)
      if (x0->get(r, c) <= kFittingCutoff) x0->set(r, c, 0.0);

  auto result = std::make_unique<TangentResult>();
  result->betaHats = std::make_unique<RowMajorMatrix>(panel.reducedPonPinv->rows, x->cols);
  panel.reducedPonPinv->multiply(*x0, *result->betaHats);
  x0.reset();
  result->tangentNormalized = std::make_unique<RowMajorMatrix>(panel.reducedPon->rows, x->cols);
  panel.reducedPon->multiply(*result->betaHats, *result->tangentNormalized);
  x->subtract(*result->tangentNormalized, *result->tangentNormalized);
  result->input.reset(caseMatrix.clone());
  result->preTangent = std::move(x);
  return result;
}

void TangentResult::write(const std::string& prefix) const {
  std::string header = "contig\tstart\tstop\tname";
  for (const char* name : input->sampleNames) (header += '\t') += name;
  const std::vector<std::string> labels = rowLabels(*input);
  tangentNormalized->dump(prefix + ".tn.tsv", header, labels);
  if (cnvDebugLevel != 0) {
    betaHats->dump(prefix + ".betaHats.txt", "", {});
    preTangent->dump(prefix + ".preTangent.txt", header, labels);
  }
}

std::vector<const char*> findSuspiciousSamples(const TangentResult& result) {
  const RowMajorMatrix& t = *result.tangentNormalized;
  const TargetWeightMatrix& input = *result.input;
  if (static_cast<size_t>(t.cols) != input.sampleNames.size())
    throw std::invalid_argument(
        "The number of targets in the input tangent normalization result does not match the number of samples");
  const int32_t samples = t.cols;
  std::vector<bool> candidate(static_cast<size_t>(samples), true);
  std::vector<const char*> suspicious;
  std::vector<double> block, q;
  for (int32_t first = 0; first < t.rows;) {
    int32_t end = first + 1;
    while (end < t.rows && std::strcmp(input.targets[end]->contig, input.targets[first]->contig) == 0) ++end;
    const int32_t b = end - first;
    const char* contig = input.targets[first]->contig;
    if (b >= 4) {
      block.clear();
      for (int32_t r = first; r < end; ++r)
        for (int32_t c = 0; c < samples; ++c) block.push_back(std::exp2(t.get(r, c)));
      const double whole = median(block, static_cast<int64_t>(block.size()));
      const int32_t width = b / 4;
      for (int32_t j = 0; j < samples; ++j) {
        if (!candidate[j]) continue;
        q.clear();
        for (int32_t r = first; r < end; ++r) q.push_back(std::exp2(t.get(r, j)));
        for (int32_t w = 0; w < 4; ++w) {
          const int32_t start = w * b / 4;
          const double d = medianOfCopy(q.data() + start, width) - whole;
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
  logNormalsPinv->dump(prefix + "_inverse.txt", "", {});
  reducedPon->dump(prefix + "_reduced_counts.txt", "", {});
  reducedPonPinv->dump(prefix + "_reduced_counts_inverse.txt", "", {});
  writeList(prefix + "_singular.txt", singularCount < 0 ? std::vector<double>{} : singularValues);
  writeList(prefix + "_targetVar.txt", targetVariances);
  writeList(prefix + "_targetFactor.txt", targetFactors);
  static const std::vector<IntervalListEntry*> kNone;
  writeTargets(prefix + "_logNormTargetList.txt", logNormals ? logNormals->targets : kNone);
  writeTargets(prefix + "_rawTargetList.txt", rawTargets);
  writeTargets(prefix + "_targetList.txt", fntControlMatrix ? fntControlMatrix->targets : kNone);
}
