// VCF header and data lines. The input is a VCF text: the header is read
// through the byte-stream layer, queried and merged into a copy of itself;
// then every data line is split in place and its INFO and sample fields are
// walked, as the engine's readers do.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/reference/contig.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Keys and values must lie inside the line's buffer [begin, end).
void walkFields(const VCFLine& line, int sample, const char* begin, const char* end) {
  int n = 0;
  for (VCFLine::FieldIterator it(line, sample); it.index >= 0 && n < 100000; it.next(), ++n) {
    if (it.key < begin || it.key + it.keyLength > end || it.value < begin || it.value + it.valueLength > end)
      __builtin_trap();
    fuzz::sink = fuzz::sink + it.keyLength + it.valueLength;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeFile("in.vcf", data, size);
  fuzz::sink = fuzz::sink + isVcfFile(path.c_str());
  std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
  if (!in) return 0;

  VCFHeader header;
  header.read(in.get());
  auto groups = header.getContigs();
  for (const auto& [assembly, contigs] : groups) fuzz::sink = fuzz::sink + contigs.size();
  const char *number, *type, *description;
  for (const char* id : {"END", "DP", "AF"})
    fuzz::sink = fuzz::sink + header.getInfo(id, number, type, description);
  for (const char* id : {"GT", "AD", "PL"})
    fuzz::sink = fuzz::sink + header.getFormat(id, number, type, description);
  size_t at = 0;
  while (header.getLine(nullptr, at)) fuzz::sink = fuzz::sink + 1;
  {
    VCFHeader merged = header;
    std::vector<int> sampleMap;
    fuzz::sink = fuzz::sink + merged.merge(header, sampleMap);
    fuzz::sink = fuzz::sink + merged.uniquifySamples();
    std::string text;
    merged.appendText(text);
    fuzz::sink = fuzz::sink + text.size();
  }

  int samples = static_cast<int>(header.getSamples().size());
  std::vector<char> buf(1 << 16);
  std::string line;
  for (int lines = 0; lines < 10000;) {
    int64_t n = in->read_until(buf.data(), buf.size(), '\n');
    if (n <= 0) break;
    line.append(buf.data(), static_cast<size_t>(n));
    if (buf[static_cast<size_t>(n) - 1] != '\n' && n == static_cast<int64_t>(buf.size())) continue;
    ++lines;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    line.clear();
    VCFLine v;
    if (v.parse(text.data()) != 0) continue;
    for (int i = 0; i < 8; ++i) {
      if (v.offsets[i] >= text.size()) __builtin_trap();  // a column outside the line
    }
    walkFields(v, -1, text.data(), text.data() + text.size());
    fuzz::sink = fuzz::sink + v.hasSamples();
    for (int s = 0; s <= samples && s < 16; ++s) walkFields(v, s, text.data(), text.data() + text.size());
  }
  return 0;
}
