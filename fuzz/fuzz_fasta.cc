// FASTA and .fai loading and fetching. The input is the FASTA text, the
// separator line, the .fai text, and optionally another separator and
// fetch parameters. Every contig is fetched whole (up to 1 MiB) and in
// pieces, through the handle and through a copy made for another thread.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "fuzz_support.h"
#include "readdata/reference/fasta_handle.h"

namespace {

constexpr uint32_t kMaxFetch = 1 << 20;

void fetchRange(FASTAHandle& h, const Contig& c, uint32_t start, uint32_t end, std::string& buf) {
  if (end < start) std::swap(start, end);
  // dest must hold the clipped request.
  uint32_t clippedEnd = std::min(end, c.length);
  uint32_t want = clippedEnd > start ? clippedEnd - start : 0;
  if (want > kMaxFetch) {
    want = kMaxFetch;
    end = start + want;
  }
  buf.assign(want, '\0');
  int n = h.fetch(c.name, start, end, buf.data());
  if (n > static_cast<int>(want)) __builtin_trap();  // wrote past what was asked
  fuzz::sink = fuzz::sink + static_cast<uint64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split(data, size, fuzz::kFileSeparator, 3);
  std::string fasta = fuzz::writeFile("ref.fa", parts[0]);
  fuzz::writeFile("ref.fa.fai", parts[1]);
  fuzz::ParamReader params(reinterpret_cast<const uint8_t*>(parts[2].data()), parts[2].size());

  std::unique_ptr<FASTAHandle> ref;
  try {
    ref = std::make_unique<FASTAHandle>(fasta.c_str());
  } catch (const ComponentError& e) {
    // The reader's only way to refuse a file; any other throw is a fault.
    if (e.kind() != ErrorKind::input) __builtin_trap();
    return 0;
  }
  std::vector<Contig> contigs;
  std::map<std::string, int> ids;
  ref->getContigs(contigs, ids);
  FASTAHandle copy(*ref);
  std::string buf;
  for (size_t i = 0; i < contigs.size() && i < 64; ++i) {
    const Contig& c = contigs[i];
    fetchRange(*ref, c, 0, c.length, buf);
    fetchRange(copy, c, c.length > 10 ? c.length - 10 : 0, c.length + 10, buf);
    for (int k = 0; k < 4 && !params.empty(); ++k)
      fetchRange(k & 1 ? copy : *ref, c, params.u32(), params.u32(), buf);
  }
  char one;
  fuzz::sink = fuzz::sink + static_cast<uint64_t>(ref->fetch("no such contig", 0, 1, &one));
  return 0;
}
