/*
 * Writes the matrix of read counts as a tab-separated table and reads such a table back into a
 * CoverageTable. Reading passes through the file once, checks each line as it comes, gathers the
 * counts row by row in a flat vector and builds the matrix only after the last line. The matrix
 * borrows the target records and sample names held by the table, so it is usable only as long as
 * the CoverageTable lives.
 */
#include "algo/cnv/coverage_file.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "algo/cnv/text_output.h"
#include "base/error.h"
#include "base/input_file.h"
#include "base/parse.h"

namespace {

constexpr const char* kComponent = "CNV";

// A reader fault: the fixed first line, then where it was found.
[[noreturn]] void refuse(const char* text, const std::string& path, int64_t line,
                         const std::string& detail = {}) {
  std::string where = line > 0 ? format_text("%s, line %lld", path.c_str(), static_cast<long long>(line))
                               : path;
  if (!detail.empty()) where += ": " + detail;
  throw ComponentError(ErrorKind::input, kComponent, std::string(text) + "\n" + where);
}

constexpr const char* kIllConstructed = "Ill-constructed input data file.";

std::vector<std::string> splitTabs(const char* begin, const char* end) {
  std::vector<std::string> fields;
  const char* field = begin;
  // The loop handles the end position too, so the last field is stored even when it is empty: "a"
  // and a tab give "a" and "". An empty range gives one empty field, which is why fields[0] can be
  // read without a size check.
  for (const char* p = begin;; ++p) {
    if (p == end || *p == '\t') {
      fields.emplace_back(field, p);
      if (p == end) break;
      field = p + 1;
    }
  }
  return fields;
}

// A value is a read count: a whole number from 0 to kMaxCoverageCount.
// Anything else (a fraction, a negative, a count no library holds) is a
// damaged table; a huge one would overflow the column totals and the
// normalisation into NaN.
double readCount(const std::string& text, const std::string& path, int64_t line) {
  double value = 0;
  // Out of a double's range the value is clamped to it, and refused below.
  if (parse_whole_double(text.c_str(), &value) == EINVAL)
    refuse(kIllConstructed, path, line, "bad value " + text);
  if (value < 0) refuse(kIllConstructed, path, line, "negative count " + text);
  // The negated comparison also refuses a NaN, for which every comparison is false. A text such as
  // "2.5" fails the floor test.
  if (!(value <= kMaxCoverageCount) || value != std::floor(value))
    refuse(kIllConstructed, path, line,
           format_text("count %s is not a whole number from 0 to %.0f", text.c_str(), kMaxCoverageCount));
  return value;
}

}  // namespace

std::string coverageValueText(double value) {
  char text[64];
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
  // the error code is not looked at.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void TargetWeightMatrix::writeCoverage(const std::string& path) const {
  TextOutput file(path);
  FILE* out = file.get();
  std::fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname",
             out);
  for (const char* name : sampleNames) std::fprintf(out, "\t%s", name);
  std::fputc('\n', out);
  for (int32_t r = 0; r < rows(); ++r) {
    const IntervalListEntry& t = *targets[static_cast<size_t>(r)];
    std::fprintf(out, "%s\t%u\t%u\t%s\t", t.contig, t.start, t.end, t.name.c_str());
    for (int32_t c = 0; c < cols(); ++c) {
      if (c > 0) std::fputc('\t', out);
      // A "%g" here would round to six digits, and a count of 1234567 would not read back as
      // itself.
      std::fputs(coverageValueText(get(r, c)).c_str(), out);
    }
    std::fputc('\n', out);
  }
  file.commit();
}

std::unique_ptr<CoverageTable> readCoverage(const std::string& path) {
  // Read once, start to end: a fed FIFO serves.
  checkInputFile(kComponent, "Coverage file", path, InputRead::streams);
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in)
    throw ComponentError(ErrorKind::input, kComponent,
                         "Cannot open coverage file " + path + ": " + errno_text(errno));
  // Frees the line buffer and closes the stream on every way out, the throws inside the loop
  // included. getline may move the buffer as it grows, so the pointer is kept here and passed by
  // address.
  struct Closer {
    FILE* f;
    char* line = nullptr;
    ~Closer() {
      std::free(line);
      std::fclose(f);
    }
  } closer{in};

  auto table = std::make_unique<CoverageTable>();
  std::vector<double> values;  // row by row
  int64_t rowCount = 0;
  std::vector<IntervalListEntry*> targets;
  size_t samples = 0;
  bool header = false;
  size_t capacity = 0;
  int64_t lineNumber = 0;
  for (ssize_t length; (length = getline(&closer.line, &capacity, in)) >= 0;) {
    ++lineNumber;
    const char* begin = closer.line;
    const char* end = begin + length;
    // Comment lines leave before the NUL check, so their content is not examined at all.
    if (begin == end || *begin == '#') continue;
    // A NUL would end the C strings given to the number parsers early and silently hide the rest
    // of a field.
    if (std::memchr(begin, '\0', static_cast<size_t>(length)))
      refuse(kIllConstructed, path, lineNumber, "NUL byte");
    while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    // The line is trimmed as a whole, tabs included, so empty fields at its end are lost and the
    // field count below comes out short. Space around inner tabs stays in the fields.
    const std::vector<std::string> fields = splitTabs(begin, end);
    if (fields[0] == "contig") {
      if (fields.size() < 5) refuse("Incomplete header in the input file.", path, lineNumber);
      if (header) refuse(kIllConstructed, path, lineNumber, "a second header line");
      header = true;
      for (size_t i = 4; i < fields.size(); ++i) table->sampleNames.push_back(fields[i]);
      samples = fields.size() - 4;
      continue;
    }
    if (!header) refuse(kIllConstructed, path, lineNumber, "data before the header line");
    // Only blank lines after the header get here; an earlier one has already been refused as data.
    if (begin == end) continue;
    // With 3 samples a row needs 7 fields.
    if (fields.size() < samples + 4)
      refuse(kIllConstructed, path, lineNumber,
             format_text("%zu fields, expected %zu", fields.size(), samples + 4));
    // Parsed as 64-bit numbers and range-checked first, so the casts to 32 bits below lose
    // nothing.
    int64_t start = 0, stop = 0;
    if (parse_whole_long(fields[1].c_str(), &start, 0, UINT32_MAX) != 0 ||
        parse_whole_long(fields[2].c_str(), &stop, 0, UINT32_MAX) != 0 || stop < start)
      refuse(kIllConstructed, path, lineNumber,
             "bad target bounds " + fields[1] + "\t" + fields[2]);
    for (size_t s = 0; s < samples; ++s) {
      values.push_back(readCount(fields[4 + s], path, lineNumber));
    }
    ++rowCount;
    targets.push_back(table->targets.add(fields[0], static_cast<uint32_t>(start),
                                         static_cast<uint32_t>(stop), fields[3]));
  }
  // getline returns -1 both at the end and on a read error. Without this test a table cut off by
  // an error would pass as a complete one.
  if (std::ferror(in))
    throw ComponentError(ErrorKind::input, kComponent,
                         "Cannot read coverage file " + path + ": " + errno_text(errno));
  if (rowCount == 0) refuse("Incorrect input target weights file.", path, 0);
  // The matrix counts its rows in 32 bits, so this must come before the cast.
  if (rowCount > INT32_MAX) refuse(kIllConstructed, path, 0, "more targets than a table can hold");
  // Row by row is the column-major order of the transpose.
  table->matrix = std::make_unique<TargetWeightMatrix>(
      linalg::Matrix::fromColumnMajor(static_cast<int>(samples), static_cast<int>(rowCount), std::move(values))
          .transposed());
  table->matrix->targets = std::move(targets);
  // The matrix keeps bare pointers to the characters, so the strings must not be changed or moved
  // from here on. Returning the unique_ptr moves none of them.
  for (const std::string& name : table->sampleNames) table->matrix->sampleNames.push_back(name.c_str());
  return table;
}
