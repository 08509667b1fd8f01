/*
 * Lays the merged counters out as text and writes that text to disk. The formatter makes one table
 * per evaluator and walks the strata twice for each: first to count rows, because the declaration
 * line states the count ahead of them, then to print them. The writer is a separate step that
 * throws when opening, writing, flushing or closing fails.
 */
#include "algo/varcal/eval/eval_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"

namespace {

// Identifies the table format and its version to readers of the report.
constexpr const char* kReportMagic = "#:GATKReport.v1.1";
constexpr const char* kTableMagic = "#:GATKTable";

// Every stratum with every state allowed.
StrataIterator allStrata(const std::vector<std::unique_ptr<Stratifier>>& stratifiers) {
  std::vector<std::vector<bool>> masks;
  for (const auto& s : stratifiers) masks.emplace_back(s->states().size(), true);
  return StrataIterator(std::move(masks));
}

}  // namespace

std::string formatEvaluationReport(const std::vector<std::unique_ptr<Evaluator>>& evaluators,
                                   const std::vector<std::unique_ptr<Stratifier>>& stratifiers,
                                   const std::vector<EvalCell>& cells, uint64_t processedLoci) {
  std::string out;
  append_format(out, "%s:%zu\n", kReportMagic, evaluators.size());
  const size_t n = evaluators.size();
  for (size_t e = 0; e < n; ++e) {
    const Evaluator& ev = *evaluators[e];
    const std::vector<EvalColumn>& columns = ev.columns();
    // Stratum 2 with evaluator 3 of 8 is cell 2 x 8 + 3 = 19. An index past the end reads as a
    // stratum without counters, so an empty `cells` still gives headed tables with 0 rows.
    auto cellOf = [&](int stratum) -> const Evaluation* {
      const size_t k = size_t(stratum) * n + e;
      return k < cells.size() ? cells[k].get() : nullptr;
    };
    int rows = 0;
    for (StrataIterator it = allStrata(stratifiers); it.index() >= 0; it.next())
      if (cellOf(it.index())) rows += ev.rowCount();

    // The extra column is the leading one that repeats the table name; it is also why the "%s:"
    // loop below runs once more than there are stratifiers.
    append_format(out, "%s:%zu:%d:", kTableMagic, stratifiers.size() + columns.size() + 1, rows);
    for (size_t k = 0; k <= stratifiers.size(); ++k) out += "%s:";
    for (const EvalColumn& c : columns) (out += c.format) += ':';
    out += ";\n";
    append_format(out, "%s:%s:%s\n", kTableMagic, ev.name(), ev.description());
    out += ev.name();
    for (const auto& s : stratifiers) (out += '\t') += s->name();
    for (const EvalColumn& c : columns) (out += '\t') += c.name;
    out += '\n';

    for (StrataIterator it = allStrata(stratifiers); it.index() >= 0; it.next()) {
      const Evaluation* cell = cellOf(it.index());
      if (!cell) continue;
      for (int r = 0; r < ev.rowCount(); ++r) {
        out += ev.name();
        for (size_t k = 0; k < stratifiers.size(); ++k)
          (out += '\t') += stratifiers[k]->states()[size_t(it.state(k))];
        ev.printRow(out, *cell, r, processedLoci);
        out += '\n';
      }
    }
    out += '\n';
  }
  return out;
}

void writeReportText(const std::string& algo, const std::string& path, const std::string& shown,
                     const std::string& text) {
  auto fail = [&](int err) {
    throw ComponentError(ErrorKind::output, algo,
                         algo + ": Failed to write to file " + shown + ", " + std::strerror(err));
  };
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail(errno);
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    // Saved first, as fclose() may overwrite errno.
    const int err = errno;
    std::fclose(f);
    fail(err);
  }
  // Closing can still report a failed write, so it is checked as well.
  if (std::fclose(f) != 0) fail(errno);
}
