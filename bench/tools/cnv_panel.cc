// cnv_panel: builds a panel of normals from a coverage table of normal
// samples and saves it, with the CNV algo's default filter options, outside
// any traversal. A bench-only program, so that the panel build can be timed
// on its own beside its peers (bench/compare_cnv.sh).
//
//   cnv_panel [--no_qc] [--num_eigen_samples K] normals.cov.tsv pon.h5
//   cnv_panel --load pon.h5
//
// The second form loads a panel as a call from a coverage table does and
// prints the seconds the load took, wall and CPU, then the CPU seconds of
// the call's one pass over the reduced panel kept in the file, which checks
// its values as it reads them (PanelOfNormals::project). compare_cnv.sh
// exome: the two CPU times are what a call spends reading its panel.
//
// Steps: per-sample column totals, target normalisation, a quality-control
// pass (rank min(20, samples, targets)) whose suspicious normals are
// dropped, the final panel, its target variances, the file.
// Exit status: 0 done; 1 for a wrong command line; 255 when the build fails
// (the error's line is printed on standard error).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/cnv.h"
#include "algo/cnv/coverage_file.h"
#include "algo/cnv/panel.h"
#include "algo/cnv/tangent.h"
#include "base/error.h"

namespace {

void build(const std::string& coverage, const std::string& output, bool noQc, int32_t eigenSamples) {
  std::unique_ptr<CoverageTable> table = readCoverage(coverage);
  TargetWeightMatrix& f = *table->matrix;
  const std::vector<IntervalListEntry*> raw = f.targets;
  const int32_t qcRank = std::min({20, f.cols(), f.rows()});
  divideColumnsByTotals(f);
  const std::vector<double> factors = normalizeTargets(f, 25.0);
  if (!noQc) {
    std::unique_ptr<TargetWeightMatrix> l(f.clone());
    l->filterForPanel(2.0, 5.0, 2.5, 0.1);
    std::unique_ptr<PanelOfNormals> qc = l->buildPanel(qcRank);
    std::unique_ptr<TargetWeightMatrix> c(f.clone());
    c->alignRows(l->targets);
    std::unique_ptr<TangentResult> result = tangentNormalize(*c, *qc);
    std::vector<std::string> suspicious;
    for (const char* name : findSuspiciousSamples(*result)) suspicious.emplace_back(name);
    for (const std::string& name : suspicious) f.removeColumn(name.c_str());
  }
  std::unique_ptr<TargetWeightMatrix> l(f.clone());
  l->filterForPanel(2.0, 5.0, 2.5, 0.1);
  if (l->cols() == 0 || l->rows() == 0) throw std::runtime_error("nothing left to build a panel from");
  std::unique_ptr<PanelOfNormals> panel = l->buildPanel(eigenSamples);
  std::unique_ptr<TargetWeightMatrix> c(f.clone());
  c->alignRows(l->targets);
  std::unique_ptr<TangentResult> result = tangentNormalize(*c, *panel);
  panel->targetVariances = rowDeviations(result->tangentNormalized, false);
  panel->fntControlMatrix = &f;
  panel->logNormals = l.get();
  panel->targetFactors = factors;
  panel->rawTargets = raw;
  panel->save(output);
}

}  // namespace

int main(int argc, char** argv) {
  bool noQc = false;
  int32_t eigenSamples = -1;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no_qc") == 0) noQc = true;
    else if (std::strcmp(argv[i], "--num_eigen_samples") == 0 && i + 1 < argc) eigenSamples = std::atoi(argv[++i]);
    else paths.emplace_back(argv[i]);
  }
  if (paths.size() != 2) {
    std::fprintf(stderr, "usage: cnv_panel [--no_qc] [--num_eigen_samples K] normals.cov.tsv pon.h5\n");
    return 1;
  }
  if (paths.size() == 2 && paths[0] == "--load") {
    try {
      // CPU time of this process (user and system) over the load alone,
      // without the program's own start.
      auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
      };
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = cpu();
      PanelOfNormals panel(paths[1], PanelOfNormals::Parts::callInOnePass);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                   loaded = cpu();
      // Then the call's one pass over the reduced panel (a sample of ones).
      linalg::Matrix betaHats, explained;
      panel.project(linalg::Matrix(panel.m, 1, 1.0), betaHats, explained);
      std::printf("%.3f %.3f %.3f\n", wall, loaded - cpuStart, cpu() - loaded);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", error_line(e).c_str());
      return 255;
    }
    return 0;
  }
  try {
    build(paths[0], paths[1], noQc, eigenSamples);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", error_line(e).c_str());
    return 255;
  }
  return 0;
}
