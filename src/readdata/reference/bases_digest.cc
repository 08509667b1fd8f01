#include "readdata/reference/bases_digest.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "readdata/reference/fasta_handle.h"

namespace {

// Bases per piece: pieces are digested apart, on any thread, and joined in
// order.
constexpr uint32_t kPieceBases = 1u << 22;

constexpr uint64_t kMulA = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kMulB = 0xc2b2ae3d27d4eb4full;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// One step: for a fixed `h`, each word gives another result, and for a
// fixed word each `h` does, so a piece that differs in any byte digests
// otherwise.
inline uint64_t step(uint64_t h, uint64_t word) { return rotl(h ^ (word * kMulA), 31) * kMulB; }

inline uint64_t load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Four lanes over 32-byte strides keep the multiplications apart; the
// lanes and the length are joined at the end.
uint64_t pieceDigest(const char* p, size_t n) {
  uint64_t lane[4] = {1, 2, 3, 4};
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int k = 0; k < 4; ++k) lane[k] = step(lane[k], load(p + i + 8 * k));
  uint64_t h = step(uint64_t(n), lane[0]);
  for (int k = 1; k < 4; ++k) h = step(h, lane[k]);
  for (; i + 8 <= n; i += 8) h = step(h, load(p + i));
  if (i < n) {
    char tail[8] = {};
    std::memcpy(tail, p + i, n - i);
    h = step(h, load(tail));
  }
  return h;
}

struct Piece {
  size_t contig;
  uint32_t begin, end;
  uint64_t digest = 0;
};

}  // namespace

std::string referenceBasesDigest(const FASTAHandle& fasta, const std::vector<Contig>& contigs, int32_t threads) {
  std::vector<Piece> pieces;
  for (size_t c = 0; c < contigs.size(); ++c)
    for (uint32_t at = 0; at < contigs[c].length; at += std::min(kPieceBases, contigs[c].length - at))
      pieces.push_back({c, at, at + std::min(kPieceBases, contigs[c].length - at)});
  std::atomic<size_t> next{0};
  std::mutex faultMutex;
  std::exception_ptr fault;
  auto work = [&] {
    FASTAHandle reader(fasta);
    std::unique_ptr<char[]> buffer(new char[kPieceBases]);
    for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      Piece& piece = pieces[i];
      const int got = reader.fetch(contigs[piece.contig].name, piece.begin, piece.end, buffer.get());
      if (got != int(piece.end - piece.begin)) {
        std::lock_guard<std::mutex> lock(faultMutex);
        if (!fault)
          fault = std::make_exception_ptr(std::runtime_error(std::string("Failed to read the bases of contig ") +
                                                             contigs[piece.contig].name + " from FASTA file " +
                                                             fasta.getPath()));
        next = pieces.size();
        return;
      }
      piece.digest = pieceDigest(buffer.get(), size_t(got));
    }
  };
  const size_t helpers = std::min<size_t>(size_t(std::max(threads, 1)), pieces.size());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < helpers; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (fault) std::rethrow_exception(fault);
  // Each contig's place and length, then its pieces in order.
  uint64_t h = 0x6b6f7276616e7461ull;
  size_t piece = 0;
  for (size_t c = 0; c < contigs.size(); ++c) {
    h = step(step(h, uint64_t(c)), uint64_t(contigs[c].length));
    for (; piece < pieces.size() && pieces[piece].contig == c; ++piece) h = step(h, pieces[piece].digest);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, h);
  return text;
}
