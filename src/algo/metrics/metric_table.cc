/*
 * Formats metrics tables as tab-separated text and puts the finished report in place. Tables are
 * gathered in memory; create makes the temporary file, write sends the whole text to it and commit
 * moves it to its final path. Calling commit alone runs the earlier steps if they have not been
 * done.
 */
#include "algo/metrics/metric_table.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/output/output_file.h"
#include "algo/output/run_declarations.h"
#include "base/error.h"

std::string metricHeader(const std::vector<const char*>& columns) {
  std::string line;
  for (const char* c : columns) {
    line += c;
    line += '\t';
  }
  return line;
}

std::string formatReal(double value) {
  if (std::isnan(value)) return "NaN";
  // The largest double has 309 digits before the point, so with sign, point and six decimals it
  // fits.
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%lf", value);
  return buf;
}

MetricRow& MetricRow::text(const std::string& value) {
  line_ += value;
  line_ += '\t';
  return *this;
}

MetricRow& MetricRow::count(int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64 "\t", value);
  line_ += buf;
  return *this;
}

MetricRow& MetricRow::real(double value) {
  line_ += formatReal(value);
  line_ += '\t';
  return *this;
}

void appendHistogramRows(const std::vector<int64_t>& counts, std::vector<std::string>& rows) {
  for (size_t key = 0; key < counts.size(); ++key)
    if (counts[key] != 0)
      rows.push_back(MetricRow().count(static_cast<int64_t>(key)).count(counts[key]).str());
}

MetricsReport::MetricsReport(std::string algo, std::string path)
    : algo_(std::move(algo)), path_(std::move(path)) {
  // Uses the members, since the parameters have been moved from.
  declareRunOutput(this, algo_, path_);
}

// Defined here, where OutputFile is a complete type, as unique_ptr needs in order to delete it.
MetricsReport::~MetricsReport() = default;

void MetricsReport::create() {
  // Named for the algo, as the driver's check would say it.
  checkOutputAgainstInputs(algo_, path_);
  file_ = std::make_unique<OutputFile>(path_, std::vector<std::string>{});
  file_->create();
}

void MetricsReport::addTable(const std::string& title, const std::vector<std::string>& rows) {
  text_ += title;
  text_ += '\n';
  for (const std::string& row : rows) {
    text_ += row;
    text_ += '\n';
  }
  text_ += '\n';
}

void MetricsReport::addLine(const std::string& line) {
  text_ += line;
  text_ += '\n';
}

void MetricsReport::write() {
  if (!file_) create();
  FILE* f = std::fopen(file_->writePath().c_str(), "w");
  if (!f)
    throw ComponentError(ErrorKind::output, algo_,
                         algo_ + ": cannot open file " + path_ + ", " + std::strerror(errno));
  int err = 0;
  // Cleared so that an older error is not reported; a failure that sets no errno becomes EIO.
  errno = 0;
  if (std::fwrite(text_.data(), 1, text_.size(), f) != text_.size() || std::fflush(f) != 0)
    err = errno ? errno : EIO;
  // Closed even after a failed write, and checked because buffered data can still fail here; the
  // first error is the one kept.
  if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
  if (err) {
    file_->discard();
    throw ComponentError(ErrorKind::output, algo_,
                         algo_ + ": Failed to write to file " + path_ + ", " + std::strerror(err));
  }
  written_ = true;
}

void MetricsReport::commit() {
  if (!written_) write();
  file_->commit();
  file_.reset();
  written_ = false;
}
