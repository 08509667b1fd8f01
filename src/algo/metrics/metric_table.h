#pragma once
// The one writer of metrics reports, shared by every metrics algo so that
// no algo formats its own tables. A report is plain text: per table a
// header line of column names, its rows and one empty line. Every field,
// the last one too, is followed by a tab; counts print as "%ld", real
// values as "%lf", and a real value that is not a number as "NaN" (libc
// texts differ).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OutputFile;

// The header line of a table: each column name followed by a tab.
std::string metricHeader(const std::vector<const char*>& columns);

// One row of a table, built field by field.
class MetricRow {
 public:
  MetricRow& text(const std::string& value);
  MetricRow& count(int64_t value);
  MetricRow& real(double value);
  const std::string& str() const { return line_; }

 private:
  std::string line_;
};

// The text "%lf" gives for `value`, except "NaN" for any not-a-number.
std::string formatReal(double value);

// Appends one row "key\tcount\t" per non-zero entry of `counts`, in index
// order, the key being the entry's index.
void appendHistogramRows(const std::vector<int64_t>& counts, std::vector<std::string>& rows);

// One report file on the output road: declared as an output of the run
// (so that it is never one of the run's inputs), written under a temporary
// name and renamed into place only when every byte reached the disk. A run
// that fails, or is refused, leaves an earlier report as it was.
// One thread at a time.
class MetricsReport {
 public:
  // `algo` names the writer in messages. Declares the path as a run output.
  MetricsReport(std::string algo, std::string path);
  // An uncommitted report is discarded.
  ~MetricsReport();
  MetricsReport(const MetricsReport&) = delete;
  MetricsReport& operator=(const MetricsReport&) = delete;

  // Creates the temporary file, so that an output that cannot be written
  // is refused before the run. Throws std::invalid_argument "cannot open
  // file <path>, <error>".
  void create();
  // Appends one table: the title line, its rows and an empty line.
  void addTable(const std::string& title, const std::vector<std::string>& rows);
  // Appends one line as it is, with its newline, for reports that are not
  // tables of this shape.
  void addLine(const std::string& line);
  // Writes the tables under the temporary name, without moving them into
  // place, so that a caller with several reports can move them only once
  // every one of them is written. Throws a ComponentError "<algo>: Failed
  // to write to file <path>, <error>" when any write, flush or close
  // fails; the report then stays unwritten.
  void write();
  // Writes the tables (unless write() did) and moves the report into
  // place. Throws as write() does, or when the rename fails.
  void commit();

  const std::string& path() const { return path_; }

 private:
  std::string algo_;
  std::string path_;
  std::string text_;
  std::unique_ptr<OutputFile> file_;
  bool written_ = false;
};
