// What CNV does after the coverage table is written: build and save a
// panel of normals from the normals' counts, or call one case against a
// loaded panel (tangent normalisation, segmentation, calls, the segment
// table). Both run on the thread of done().

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "algo/cnv/cnv.h"
#include "algo/cnv/panel.h"
#include "algo/cnv/segment_table.h"
#include "algo/cnv/segments.h"
#include "algo/cnv/tangent.h"
#include "algo/cnv/target_weight_matrix.h"
#include "algo/cnv/text_output.h"
#include "base/error.h"
#include "base/message.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/fasta_handle.h"

namespace {

// Tests columns before rows, so a matrix empty both ways reports the samples. It is called once
// after target normalisation and again after the removal of suspicious samples.
void checkPanelInputs(const TargetWeightMatrix& counts) {
  if (counts.cols() == 0)
    throw std::runtime_error(
        "All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
  if (counts.rows() == 0)
    throw std::runtime_error(
        "All targets are removed. No targets left to create Panel of Normals. Exiting...\n");
}

}  // namespace

// Works in two passes. Unless QC is off, a trial panel is built from the normals, the normals are
// normalised against it, and the samples that stand out are removed from the counts. The final
// panel is then built from the columns left. Filtering is done on clones, because the counts must
// keep the rows that the target factors were computed for.
void CNV::createPanelOfNormals() {
  TargetWeightMatrix& counts = *countsView_;
  // At most 20, and no more than either dimension of the counts: 12 samples over 5000 targets give
  // 12.
  const int32_t qcRank = std::min({20, counts.cols(), counts.rows()});
  std::vector<double> factors = normalizeTargets(counts, opt_.min_median_target_percentile);
  checkPanelInputs(counts);
  auto filter = [this](TargetWeightMatrix& m) {
    m.filterForPanel(opt_.max_zero_sample_percentile, opt_.max_zero_target_percentile,
                     opt_.outlier_median_sample_percentile, opt_.truncate_percentile);
  };
  // factors[i] belongs to row i of counts, and callCopyNumber() pairs the two by position, so no
  // row of counts may be removed once the factors are made. The panel holds plain pointers to both
  // matrices.
  auto setPanelFields = [&](PanelOfNormals& panel, TargetWeightMatrix* filtered) {
    panel.fntControlMatrix = &counts;
    panel.logNormals = filtered;
    panel.targetFactors = factors;
    panel.rawTargets = targets_;
  };

  if (!opt_.no_qc) {
    std::unique_ptr<TargetWeightMatrix> filtered = counts.clone();
    filter(*filtered);
    print_message("Starting QC with %d eigen-samples.\n", qcRank);
    std::unique_ptr<PanelOfNormals> panel = filtered->buildPanel(qcRank);
    print_message("SVD is done. Starting to apply PoN to calculate tangent normals.\n");
    std::unique_ptr<TargetWeightMatrix> aligned = counts.clone();
    // Filtering can drop targets, so a copy of the counts is brought to the panel's rows before it
    // is normalised.
    aligned->alignRows(filtered->targets);
    std::unique_ptr<TangentResult> result = tangentNormalize(*aligned, *panel);
    panel->targetVariances = rowDeviations(result->tangentNormalized, true);
    print_message("Tangent normals and target variances are calculated.\n"
                  "Starting to identify suspicious samples.\n");
    setPanelFields(*panel, filtered.get());
    std::vector<std::string> suspicious;
    // The names are copied into strings first, so that the removal loop does not read borrowed
    // pointers while columns are going.
    for (const char* name : findSuspiciousSamples(*result)) suspicious.emplace_back(name);
    if (!suspicious.empty()) {
      print_message("%u sample columns are removed.\n", static_cast<unsigned>(suspicious.size()));
      for (const std::string& name : suspicious) {
        // The final panel is built from counts, so this is the removal that lasts; the filtered
        // matrix serves only the debug files from here on.
        counts.removeColumn(name.c_str());
        filtered->removeColumn(name.c_str());
      }
    }
    if (cnvDebugLevel >= 1 && !sideOutputsNowhere_) {
      print_message("Saving QC results into %s.\n", (output_ + ".QC.*").c_str());
      dumpMatrix(output_ + ".QC.logNorm.txt", filtered->values());
      dumpMatrix(output_ + ".QC.norm.txt", counts.values());
      result->write(output_ + ".QC");
      panel->dump(output_ + ".QC");
    }
    // Only a message: the exception comes from checkPanelInputs() further down.
    if (counts.cols() == 0)
      print_message("All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
  }

  // Kept in a member, not a local, because panel_ still points to it after this method returns.
  filtered_ = counts.clone();
  filter(*filtered_);
  checkPanelInputs(counts);
  // The option is passed on as given, -1 by default; panel_->k holds the number reported as used.
  panel_ = filtered_->buildPanel(opt_.num_eigen_samples);
  print_message("SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
                panel_->k);
  std::unique_ptr<TangentResult> result;
  {
    std::unique_ptr<TargetWeightMatrix> aligned = counts.clone();
    aligned->alignRows(filtered_->targets);
    result = tangentNormalize(*aligned, *panel_);
  }
  print_message("Calculating target variances.\n");
  panel_->targetVariances = rowDeviations(result->tangentNormalized, false);
  setPanelFields(*panel_, filtered_.get());
  // Into the null device (every file named after it is placed nowhere
  // then): nothing to save, the panel was built and checked all the same.
  if (sideOutputsNowhere_) return;
  print_message("Saving panel of normals to %s.\n", output_.c_str());
  if (cnvDebugLevel >= 1) {
    panel_->dump(output_);
    result->write(output_);
  }
  panel_->save(output_);
}

void CNV::callCopyNumber(TargetWeightMatrix& caseMatrix) {
  // The case must have the rows of the panel's filtered matrix before it can be normalised against
  // it.
  caseMatrix.alignRows(panel_->logNormals->targets);
  // Target factors by name, as the panel's normalised-coverage matrix
  // lists them.
  std::map<std::string, double> factorOf;
  const TargetWeightMatrix& fnt = *panel_->fntControlMatrix;
  // The factors follow the rows of the normalised-coverage matrix, which can hold targets that the
  // filtered one lacks. A row number of the case could therefore pick another target's factor, so
  // the name is the key.
  for (size_t i = 0; i < fnt.targets.size() && i < panel_->targetFactors.size(); ++i)
    factorOf.emplace(fnt.targets[i]->name, panel_->targetFactors[i]);
  for (int32_t r = 0; r < caseMatrix.rows(); ++r) {
    const std::string& name = caseMatrix.targets[r]->name;
    auto it = factorOf.find(name);
    if (it == factorOf.end())
      throw ComponentError(ErrorKind::input, name,
                           format_text("ERROR: Target %s has no target factor in the Panel of Normals %s.",
                                       name.c_str(), opt_.pon.c_str()));
    // Divides in place, before tangentNormalize() reads the matrix: a value of 0.00075 with a
    // factor of 0.0005 becomes 1.5.
    for (int32_t c = 0; c < caseMatrix.cols(); ++c)
      caseMatrix.set(r, c, caseMatrix.get(r, c) / it->second);
  }
  std::unique_ptr<TangentResult> result = tangentNormalize(caseMatrix, *panel_);
  if (!sideOutputsNowhere_) {
    if (cnvDebugLevel >= 1) caseMatrix.writeCoverage(output_ + "fnt.txt");
    result->write(output_);
  }

  const TargetWeightMatrix& input = *result->input;
  // Row r of the normalised matrix is taken to be target r of the result's input, so the targets
  // come from there and serve every sample.
  std::vector<const IntervalListEntry*> rowTargets(input.targets.begin(), input.targets.end());
  std::vector<Contig> contigs;
  std::map<std::string, int> contigNumbers;
  context->reference->getContigs(contigs, contigNumbers);
  std::vector<std::string> contigNames;
  for (const Contig& c : contigs) contigNames.push_back(c.name);

  // One table for every sample of the call: the Sample column tells them
  // apart.
  std::vector<std::unique_ptr<Segments>> segmented;
  std::vector<SampleSegments> table;
  for (int32_t j = 0; j < result->tangentNormalized.cols(); ++j) {
    // Each Segments lives on the heap, so the pointers stored in the table stay valid when this
    // vector grows. The vector must outlive the writing of the table.
    auto& segments =
        segmented.emplace_back(std::make_unique<Segments>(rowTargets, result->tangentNormalized.column(j)));
    segments->setParameters(opt_.min_target_per_segment, opt_.nperm, opt_.kmax, opt_.nmin,
                            opt_.undo_splits, opt_.alpha, kSegmentEta, opt_.trim, opt_.undo_prune,
                            opt_.undo_SD);
    // The order matters: the parameters are set before the data is prepared, and segments must
    // exist before they can be called.
    segments->prepare(true, false);
    segments->segmentAll();
    segments->callSegments(opt_.outlier_cutoff, opt_.neutral_threshold);
    // The bound check covers a matrix with fewer names than columns.
    const char* sample = j < static_cast<int32_t>(input.sampleNames.size()) ? input.sampleNames[j] : "";
    table.push_back({sample, &segments->ratios().targets, &segments->segments()});
  }
  writeSegmentTable(output_, table, contigNames);
}
