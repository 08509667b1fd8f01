/*
 * Recognises a file's compressor by its leading bytes: the path lookup reads at most one
 * block-gzip header and passes the byte count it got to the matcher, which tests gzip first, then
 * a table of magics.
 */
#include "readdata/stream/compression_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "readdata/stream/bgzf_format.h"

CompressionForm compressionFormOf(const uint8_t* head, size_t n) {
  if (n < 4) return CompressionForm::none;
  // The length test comes first, so a 10-byte gzip head counts as plain gzip without its missing
  // header bytes being examined.
  if (head[0] == 0x1f && head[1] == 0x8b)
    return n >= size_t(kBgzfHeaderSize) && bgzfHeaderValid(head) ? CompressionForm::blockGzip : CompressionForm::gzip;
  // The xz literal is split because 7 is a hex digit and would otherwise extend the \xfd escape.
  static const struct {
    CompressionForm form;
    const char* magic;
    size_t length;
  } kForms[] = {{CompressionForm::bzip2, "BZh", 3},
                {CompressionForm::xz, "\xfd" "7zXZ", 5},
                {CompressionForm::zstd, "\x28\xb5\x2f\xfd", 4}};
  for (const auto& f : kForms)
    if (n >= f.length && std::memcmp(head, f.magic, f.length) == 0) return f.form;
  return CompressionForm::none;
}

CompressionForm fileCompressionForm(const std::string& path) {
  uint8_t head[kBgzfHeaderSize] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CompressionForm::none;
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  // Passing got, not the buffer size, keeps a short file's zero padding from counting as data.
  return got < 0 ? CompressionForm::none : compressionFormOf(head, size_t(got));
}

const char* compressionFormName(CompressionForm form) {
  switch (form) {
    case CompressionForm::gzip:
      return "gzip";
    case CompressionForm::blockGzip:
      return "block-gzip";
    case CompressionForm::bzip2:
      return "bzip2";
    case CompressionForm::xz:
      return "xz";
    case CompressionForm::zstd:
      return "zstd";
    case CompressionForm::none:
      break;
  }
  return "";
}
