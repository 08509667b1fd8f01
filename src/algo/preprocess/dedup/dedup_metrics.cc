/*
 * Turns per-library duplicate counters into a text report and a metrics file, and adds up the
 * counters that split runs leave in partial files. writePartial stores raw counts under library
 * indexes, loadPartialMetrics renumbers those indexes by library name and sums the counts, and
 * writeTable derives pairs, fractions and the library size from the sums. Derived values stay out
 * of partial files because they could not be added. Writer and reader both build the end line with
 * partEndLine, so the two must change together. A library's counters, name and histogram are tied
 * only by their shared vector position.
 */
#include "algo/preprocess/dedup/dedup_metrics.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/math/tools/roots.hpp>

#include "algo/output/output_file.h"
#include "readdata/reference/part_stamp.h"
#include "readdata/stream/crc32.h"
#include "readdata/stream/io_handle.h"
#include "base/error.h"
#include "base/message.h"

void Histogram::add(double x) {
  // `largest` takes the value before it is capped at `max`, so it can lie above the last bin.
  largest = std::max(largest, x);
  double m = std::min(x, max);
  // Rounding up makes each bin's upper edge inclusive: with min 1 and binsize 1, the value 1 gives
  // bin 0, 3 gives bin 2, and 2.5 also gives bin 2. Values below min are put into bin 0.
  int32_t i = static_cast<int32_t>(std::ceil((m - min) / binsize));
  if (i < 0) i = 0;
  // Bins grow only as far as the highest value seen, so the vector's length itself carries
  // information; the report prints it as maxdup.
  if (bins.size() < static_cast<size_t>(i) + 1) bins.resize(static_cast<size_t>(i) + 1, 0);
  ++bins[i];
}

void Histogram::reset() {
  bins.clear();
  largest = min;
}

Histogram& Histogram::operator+=(const Histogram& b) {
  // Tested before anything is changed, so a refused sum leaves this histogram as it was. `max` is
  // not compared.
  if (b.min != min || b.binsize != binsize)
    throw std::logic_error("a.min == min && a.binsize == binsize");
  if (bins.size() < b.bins.size()) bins.resize(b.bins.size(), 0);
  for (size_t i = 0; i < b.bins.size(); ++i) bins[i] += b.bins[i];
  largest = std::max(largest, b.largest);
  return *this;
}

namespace {

uint64_t counter(const std::map<std::string, uint64_t>& m, const char* name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

void printDedupReport(FILE* out, DedupCounters& counters, const std::vector<std::string>& names,
                      const std::vector<Histogram>* histograms, bool printHistogram) {
  for (size_t lib = 0; lib < counters.size(); ++lib) {
    std::fprintf(out, "library %s:\n", lib < names.size() ? names[lib].c_str() : "");
    for (const auto& [name, value] : counters[lib])
      std::fprintf(out, "%s %ld\n", name.c_str(), static_cast<long>(value));
    if (!histograms || lib >= histograms->size()) continue;
    const Histogram& h = (*histograms)[lib];
    // Each bin counts sets, so their sum is the number of sets. After add(1) and add(3) the bins
    // are {1, 0, 1}: 2 clusters, and a maxdup of 3 from the length.
    long long clusters = 0;
    for (int32_t v : h.bins) clusters += v;
    std::fprintf(out, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n",
                 clusters, static_cast<long>(h.bins.size()),
                 static_cast<long>(counters[lib]["optical_dup"]));
    if (!printHistogram) continue;
    std::fprintf(out, "optical duplicates histogram:\n");
    for (size_t j = 0; j < h.bins.size(); ++j)
      std::fprintf(out, "%f %d\n", j * h.binsize + h.min, h.bins[j]);
  }
}

// Solves unique = L * (1 - exp(-pairs / L)) for L, the expected number of distinct pairs drawn
// from L equally likely ones. With x = L / pairs and c = unique / pairs this becomes f(x) = 0
// below. For 100 pairs and 80 unique, c is 0.8, the root is about 2.154 and the result is 215.
int64_t estimateLibrarySize(int64_t pairs, int64_t unique) {
  if (!(pairs > unique && pairs > 0)) return 0;
  const double c = static_cast<double>(unique) / static_cast<double>(pairs);
  auto f = [c](double x) { return c / x - 1.0 + std::exp(-1.0 / x); };
  // At x = c, f is exp(-1/c), above zero; at x = -1/ln(c) it is c * (1 - ln(c)) - 1, below zero
  // for c between 0 and 1. For c = 0.8 the interval is 0.8 to about 4.48. For a very small c the
  // exponential underflows to 0, and the test below then refuses the interval.
  double lo = c, hi = -1.0 / std::log(c);
  // c = 0 (every pair a duplicate) leaves no interval to search.
  if (!(c > 0) || !(f(lo) > 0) || !(f(hi) < 0)) {
    print_message("range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, c);
    return -1;
  }
  std::uintmax_t iterations = std::numeric_limits<std::uintmax_t>::max();
  // The tolerance is in units of x, so the error in the result scales with the input: for a
  // billion pairs it is about 0.1 pair.
  auto done = [](double a, double b) { return std::fabs(b - a) <= 1e-10; };
  std::pair<double, double> r = boost::math::tools::bisect(f, lo, hi, done, iterations);
  return std::lrint((r.first + r.second) / 2.0 * static_cast<double>(pairs));
}

namespace {

void writeTable(FILE* f, DedupCounters& counters, const std::vector<std::string>& names) {
  std::fputs(
      "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
      "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\t"
      "READ_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
      f);
  for (size_t lib = 0; lib < counters.size(); ++lib) {
    const auto& m = counters[lib];
    const std::string name = lib < names.size() ? names[lib] : "";
    const int64_t paired = static_cast<int64_t>(counter(m, "paired"));
    const int64_t unpaired = static_cast<int64_t>(counter(m, "unpaired"));
    // The counters count reads, but the table and the estimate need pairs, hence the halving.
    // optical_dup already counts pairs and is not halved.
    const int64_t P = paired / 2;
    const int64_t D = static_cast<int64_t>(counter(m, "duped_paired")) / 2;
    const int64_t O = static_cast<int64_t>(counter(m, "optical_dup"));
    const int64_t U = P - D;
    // Optical duplicates are taken off the total but not off the unique pairs, which exclude
    // duplicates already. With 200 paired reads, 60 of them duplicates, and 10 optical pairs, the
    // call is estimateLibrarySize(90, 70).
    const int64_t L = estimateLibrarySize(P - O, U);
    // A fraction of reads, not a percentage: 60 duplicates among 200 reads print as 0.300000.
    // Secondary, supplementary and unmapped reads are not in the divisor.
    const double percent = paired + unpaired > 0
                               ? static_cast<double>(counter(m, "duped")) / (paired + unpaired)
                               : 0.0;
    std::fprintf(f, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n",
                 name.empty() ? "Unknown Library" : name.c_str(), static_cast<long>(unpaired),
                 static_cast<long>(P), static_cast<long>(counter(m, "secondary_supplementary")),
                 static_cast<long>(counter(m, "unmapped")),
                 static_cast<long>(counter(m, "duped_unpaired")), static_cast<long>(D),
                 static_cast<long>(O), percent, static_cast<long long>(L));
    // A positive L also means that U is positive, so the division below is defined. Row i is the
    // expected number of unique pairs after i times this sequencing, relative to U. With P = 100,
    // U = 80 and L = 215, row 2 is about 1.63, and the rows level off near L / U, about 2.69.
    if (L > 0 && counters.size() == 1) {
      std::fputs("\n#HISTOGRAM\nBIN\tVALUE\n", f);
      for (int i = 1; i <= 100; ++i)
        std::fprintf(f, "%.1f\t%f\n", static_cast<double>(i),
                     L * (1.0 - std::exp(-static_cast<double>(i) * P / L)) / U);
    }
  }
}

// The last line of a stamped part: the CRC-32 of every byte before it.
// Counts carry no redundancy of their own, so a part cut at a line's end
// or with a changed digit would otherwise add up to plausible metrics.
constexpr const char* kPartEnd = "#END crc32=";

std::string partEndLine(const std::string& text) {
  char line[32];
  std::snprintf(line, sizeof line, "%s%08lx\n", kPartEnd,
                fast_crc32(0, text.data(), static_cast<int32_t>(text.size())));
  return line;
}

void writePartial(FILE* f, const DedupCounters& counters, const std::vector<std::string>& names,
                  const std::string& partStamp) {
  // The whole text is built in memory first so that the checksum covers exactly the bytes written.
  // Library lines go before counts because the reader accepts an index only once it has seen that
  // library's line.
  std::string text = partStamp;
  for (const std::string& name : names) text += "#LIBRARY " + name + "\n";
  for (size_t lib = 0; lib < counters.size(); ++lib)
    for (const auto& [name, value] : counters[lib])
      text += std::to_string(lib) + " " + name + " " + std::to_string(value) + "\n";
  if (!partStamp.empty()) text += partEndLine(text);
  std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace

void writeDedupMetrics(DedupCounters counters, const std::vector<std::string>& names,
                       const std::string& path, int32_t mode, const std::string& partStamp) {
  OutputFile file(path, {});
  try {
    file.create();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Dedup: ") + e.what());
  }
  FILE* f = std::fopen(file.writePath().c_str(), "w");
  if (!f)
    throw std::runtime_error("Dedup: cannot open file " + path + ", " + std::strerror(errno));
  if (mode == 1)
    writePartial(f, counters, names, partStamp);
  else
    writeTable(f, counters, names);
  // fclose can overwrite errno, so the write error is saved first. The close has to be checked as
  // well, since buffered bytes may reach the disk only then. It comes first in the condition so
  // that the file is closed even after a failed write.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  if (std::fclose(f) != 0 || failed)
    throw std::runtime_error("Dedup: Failed to write to file " + path + ", " +
                             std::strerror(failed ? err : errno));
  // Reached only after a successful close, so a failed write is not moved into place.
  file.commit();
}

namespace {

// The counters a marking run keeps; a part naming any other was damaged
// (or written by something else), and its count would be lost silently.
bool isDedupCounterName(const std::string& name) {
  // A counter added to the run must be added here too, or merging refuses every part that holds
  // it.
  static const char* const kNames[] = {
      "reads",  "paired",       "unpaired",       "unmapped",       "secondary_supplementary",
      "chimeric_paired", "duped", "duped_paired", "duped_unpaired", "duped_chimeric_paired",
      "optical_dup", "isize_errors", "U_errors", "R_errors"};
  for (const char* known : kNames)
    if (name == known) return true;
  return false;
}

}  // namespace

void loadPartialMetrics(const std::vector<std::string>& paths, DedupCounters& counters,
                        std::vector<std::string>& names) {
  for (const std::string& path : paths) {
    // Plain or block-gzip, as the file's bytes say.
    std::unique_ptr<IOHandle> in(openIOHandleByContent(path.c_str()));
    if (!in)
      throw std::invalid_argument("Dedup: cannot open file " + path + ", " + std::strerror(errno));
    std::vector<std::string> fileNames;
    // Counts are held back until the whole file has been accepted, so a bad file adds nothing of
    // its own; files earlier in `paths` have been added by then.
    std::vector<std::pair<int32_t, std::pair<std::string, uint64_t>>> values;
    std::vector<std::string> lines;
    for (std::string line; readWholeLine(in.get(), line);) {
      // Lines are kept without their line end; the checksum loop puts "\n" back to rebuild the
      // bytes.
      line.pop_back();
      lines.push_back(std::move(line));
    }
    if (in->error())
      throw ComponentError(ErrorKind::input, "Dedup", "Dedup: cannot read file " + path + ", " + in->error_string());
    int64_t lineNumber = 0;
    // Captures lineNumber by reference, so it names whichever line is current when called. It does
    // not return, and the checks below rely on that.
    auto bad = [&] {
      throw std::invalid_argument("Dedup: cannot read file " + path + " line " +
                                  std::to_string(lineNumber));
    };
    // A part that begins with its stamp ends with the checksum of every
    // line before: checked before any line is read for its counts, so that
    // a part whose lines were changed or moved is named as damaged.
    const bool stamped = !lines.empty() && isPartStampLine(lines[0]);
    // Number of leading lines to parse: all of them without a stamp, otherwise those before the
    // end line.
    size_t counted = lines.size();
    if (stamped) {
      std::string read;
      counted = 0;
      while (counted < lines.size() && lines[counted].compare(0, std::strlen(kPartEnd), kPartEnd) != 0)
        read += lines[counted++] + "\n";
      if (counted == lines.size())
        throw ComponentError(ErrorKind::input, "Dedup", "Dedup: " + path + " is cut short: its end line is missing");
      if (lines[counted] + "\n" != partEndLine(read))
        throw ComponentError(ErrorKind::input, "Dedup",
                             "Dedup: " + path + " is damaged: its checksum does not match its bytes");
      if (counted + 1 < lines.size()) {
        lineNumber = int64_t(counted) + 2;
        bad();
      }
    }
    bool content = false;  // a line other than the stamp was read
    for (size_t k = 0; k < counted; ++k) {
      const std::string& line = lines[k];
      lineNumber = int64_t(k) + 1;
      if (isPartStampLine(line)) {
        // Moved, it would leave the part's checksum unread.
        if (lineNumber != 1)
          throw ComponentError(ErrorKind::input, "Dedup",
                               "Dedup: partial file " + path + " holds its part line at line " +
                                   std::to_string(lineNumber) + ", not first; the part was changed after its run "
                                                                "wrote it");
        continue;
      }
      // A part begins with its library lines; the table a finished run
      // writes begins with its column names.
      if (!content && line.compare(0, 8, "#LIBRARY") != 0)
        throw ComponentError(ErrorKind::input, "Dedup",
                             "Dedup: " + path +
                                 (line.compare(0, 8, "LIBRARY\t") == 0
                                      ? " is a finished metrics file, not a part file of a --shard run"
                                      : " is not a part file of a --shard run"));
      content = true;
      if (line.compare(0, 8, "#LIBRARY") == 0) {
        std::istringstream words(line.substr(8));
        std::string name;
        words >> name;
        // An empty name still takes a slot, so the indexes after it keep their meaning.
        fileNames.push_back(name);
        continue;
      }
      if (!line.empty() && line[0] == '#') continue;
      std::istringstream words(line);
      // Read as 64 bits and range-checked before it is narrowed, so a huge index is refused and
      // not wrapped into a valid one.
      int64_t index;
      std::string name;
      std::string valueText;
      if (!(words >> index >> name >> valueText)) bad();
      char* stop = nullptr;
      errno = 0;
      unsigned long long value = std::strtoull(valueText.c_str(), &stop, 10);
      std::string rest;
      // strtoull accepts a minus sign and wraps, so "-1" would read as 18446744073709551615; the
      // sign is therefore tested separately. Trailing characters, overflow and a further word on
      // the line are refused too.
      if (*stop || errno == ERANGE || valueText[0] == '-' || (words >> rest)) bad();
      if (index < 0 || index >= static_cast<int64_t>(fileNames.size())) bad();
      if (!isDedupCounterName(name)) bad();
      values.push_back({static_cast<int32_t>(index), {name, value}});
    }
    if (!content)
      throw ComponentError(ErrorKind::input, "Dedup",
                           "Dedup: " + path + " is empty, not a part file of a --shard run");
    // This file's libraries by name into the run's numbering.
    std::vector<size_t> global(fileNames.size());
    // With names {A} and a file listing B then A, B is appended at 1 and global becomes {1, 0};
    // the file's line "0 reads 5" then adds to counters[1].
    for (size_t i = 0; i < fileNames.size(); ++i) {
      size_t at = 0;
      while (at < names.size() && names[at] != fileNames[i]) ++at;
      if (at == names.size()) names.push_back(fileNames[i]);
      global[i] = at;
    }
    if (counters.size() < names.size()) counters.resize(names.size());
    for (const auto& [index, entry] : values) counters[global[index]][entry.first] += entry.second;
  }
}
