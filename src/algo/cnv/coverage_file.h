#pragma once
// The coverage table: read counts per target and sample, tab-separated, so
// that a later run can take the counts instead of reading the BAM files
// again.
//
//   ##fileFormat  = tsv
//   ##title= Read counts per target and sample
//   contig<TAB>start<TAB>stop<TAB>name<TAB><sample 1>...<TAB><sample n>
//   <contig><TAB><start><TAB><end><TAB><name><TAB><value 1>...<TAB><value n>
//
// One line per target in row order; start is 0-based and end exclusive
// (the target list's own coordinates), both decimal. Values are written in
// the shortest form that reads back as the same double, so whole counts
// print as integers ("1234567") and a table read back equals the one
// written. The writer is TargetWeightMatrix::writeCoverage.

#include <deque>
#include <memory>
#include <string>

#include "algo/cnv/target_list.h"
#include "algo/cnv/target_weight_matrix.h"

// A coverage table read from a file: the matrix (rows = targets in file
// order, columns = samples in header order, both median caches stale) and
// the records its names and targets point to.
struct CoverageTable {
  TargetList targets;
  std::deque<std::string> sampleNames;
  std::unique_ptr<TargetWeightMatrix> matrix;
};

// Reads `path`. Lines starting with '#' are skipped; the others are
// trimmed of white space and cut at tabs. The header ("contig" first) must
// come once, before any data, and name at least one sample. Every data line
// holds contig, start, end (decimal, 0 <= start <= end < 2^32), name and a
// count per sample (more fields are ignored); blank lines after the
// header are skipped. Throws ComponentError (input) naming the file and,
// where there is one, the line; the first line of the message is one of
// "Incomplete header in the input file." (a header without samples),
// "Ill-constructed input data file." (data before the header, a second
// header, a short line, a field that is no number, or a count that is not
// a whole number from 0 to kMaxCoverageCount) and "Incorrect input target
// weights file." (no data line).
std::unique_ptr<CoverageTable> readCoverage(const std::string& path);

// The largest count a table may hold: far more reads than a library has on
// one target, yet small enough that sums over every target stay finite.
inline constexpr double kMaxCoverageCount = 1e12;

// The text of one value as the coverage table writes it.
std::string coverageValueText(double value);
