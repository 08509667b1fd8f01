#pragma once
// The evaluation report: a v1.1 report-table text file with one table per
// evaluator. Per table a declaration line (column count, row count and the
// column formats), a name/description line, the column names, one row per
// row of every stratum whose cell holds counters (strata in increasing
// number), and an empty line. Fields are separated by single tabs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/eval/eval_evaluators.h"
#include "algo/varcal/eval/eval_strata.h"

// The whole report text. `cells` holds one cell per evaluator per stratum
// (cell = stratum x evaluators + evaluator); `processedLoci` is the run's
// count of traversed bases.
std::string formatEvaluationReport(const std::vector<std::unique_ptr<Evaluator>>& evaluators,
                                   const std::vector<std::unique_ptr<Stratifier>>& stratifiers,
                                   const std::vector<EvalCell>& cells, uint64_t processedLoci);

// Writes `text` to `path` and checks every write, the flush and the close.
// Throws ComponentError (output) "<algo>: Failed to write to file <shown>,
// <error>" with `shown` the path the user named.
void writeReportText(const std::string& algo, const std::string& path, const std::string& shown,
                     const std::string& text);
