/*
 * Selects an output writer by format through one shared factory map and holds the path, options
 * and compression level common to serial and parallel writers. Factories must be registered before
 * a create call, which throws when the format has none. The two check functions let such a format
 * pass, leaving the refusal to create.
 */
#include "readdata/align/read_writer.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

WriterDataImpl::~WriterDataImpl() = default;
InputBytes::~InputBytes() = default;

// The map is built on the first call, so registration during static initialization works whatever
// the order of the source files. The reference lets callers add entries that later lookups see.
std::map<OutputFormat, ReadWriterFactory>& readWriterFactories() {
  static std::map<OutputFormat, ReadWriterFactory> factories;
  return factories;
}

// Gives -1 when the option is absent or outside 0 to 9: "6" yields 6, "12" yields -1, and "6x"
// throws.
int32_t writerLevel(const WriterOptions& options) {
  auto it = options.find("bam_compression");
  if (it == options.end()) return -1;
  const char* text = it->second.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Text that is not a number must not quietly mean "store uncompressed".
  if (end == text || *end != '\0' || errno == ERANGE)
    throw std::invalid_argument("Invalid bam_compression value " + it->second);
  return v < 0 || v > 9 ? -1 : static_cast<int32_t>(v);
}

namespace {

// Reached only after the factory lookup failed; CRAM just gets its own message.
[[noreturn]] void refuseFormat(const std::string& format, const std::string& path) {
  if (decideOutputFormat({}, format) == OutputFormat::Cram)
    throw std::invalid_argument("CRAM output is not supported yet: " + path);
  throw std::invalid_argument("Unsupported output format " + format + ": " + path);
}

}  // namespace

// The level is parsed from the parameter, not the member, so it does not depend on member order.
ReadWriter::ReadWriter(const std::string& p, const WriterOptions& o)
    : path(p), level(writerLevel(o)), options(o) {
}

ReadWriter::~ReadWriter() { delete data; }

void ReadWriter::open(const char*, BamHeader*, int32_t, int32_t index) { withIndex = index; }

ReadWriter* ReadWriter::create(const std::string& path, FASTAHandle* reference,
                               const WriterOptions& options, const std::string& format) {
  auto it = readWriterFactories().find(decideOutputFormat({}, format));
  if (it == readWriterFactories().end()) refuseFormat(format, path);
  return it->second.create(path, reference, options);
}

// A factory may leave this hook unset, which counts as nothing to check.
void ReadWriter::checkOptions(const WriterOptions& options, const std::string& format) {
  auto it = readWriterFactories().find(decideOutputFormat({}, format));
  if (it != readWriterFactories().end() && it->second.checkOptions) it->second.checkOptions(options);
}

void ReadWriter::checkHeader(FASTAHandle* reference, const BamHeader* header, const std::string& format) {
  auto it = readWriterFactories().find(decideOutputFormat({}, format));
  if (it != readWriterFactories().end() && it->second.checkHeader) it->second.checkHeader(reference, header);
}

ParallelReadWriter::Result::~Result() { delete data; }

ParallelReadWriter::ParallelReadWriter(const std::string& p, const WriterOptions& o)
    : path(p), options(o) {
  level = writerLevel(options);
}

ParallelReadWriter::~ParallelReadWriter() = default;

ParallelReadWriter* ParallelReadWriter::create(const std::string& path, FASTAHandle* reference,
                                               const WriterOptions& options,
                                               const std::string& format) {
  auto it = readWriterFactories().find(decideOutputFormat({}, format));
  if (it == readWriterFactories().end()) refuseFormat(format, path);
  return it->second.createParallel(path, reference, options);
}
