// RefSeq transcript tables: loading, then gene look-ups over every kept
// transcript's span and around its exon edges.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "readdata/reference/refseq.h"

namespace {

// Saturates at the int32_t limits, so INT32_MAX + 1 stays INT32_MAX instead of wrapping to a
// negative position.
int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeFile("in.refseq", data, size);
  RefSeqTable table;
  fuzz::sink = fuzz::sink + table.load(path.c_str());
  std::vector<RefSeqGene*> genes;
  int queries = 0;
  for (const auto& [contig, transcripts] : table.byContig) {
    for (const RefSeqTranscript* t : transcripts) {
      // The count runs across all contigs, so the 257th transcript ends the whole run, including
      // the last query after the loops.
      if (++queries > 256) return 0;
      // The exon queries below index element 0 on the strength of exonCount alone, so both arrays
      // must agree with it.
      if (static_cast<int32_t>(t->exonStarts.size()) != t->exonCount ||
          static_cast<int32_t>(t->exonEnds.size()) != t->exonCount)
        __builtin_trap();
      for (bool every : {false, true}) {
        table.findGenes(contig.c_str(), t->txStart, t->txEnd, genes, every);
        fuzz::sink = fuzz::sink + genes.size();
      }
      if (t->exonCount > 0) {
        // Widened before the arithmetic, as int32_t could overflow ahead of the clamp; an exon end
        // of 500 asks for 499 to 501.
        table.findGenes(contig.c_str(), clamp32(int64_t{t->exonEnds[0]} - 1),
                        clamp32(int64_t{t->exonEnds[0]} + 1), genes, false);
        table.findGenes(contig.c_str(), t->exonStarts[0], t->exonStarts[0], genes, true);
      }
    }
  }
  table.findGenes("no such contig", 0, 1 << 30, genes, false);
  return 0;
}
