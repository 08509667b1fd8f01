#include "algo/align/sw_batch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/align/sw_backtrack.h"
#include "algo/align/sw_prefix.h"

using namespace SMITHWATERMAN;

namespace {

constexpr int32_t P = kSWPadLength;

struct BlockShape {
  size_t stride;
  size_t rows;  // matrix rows: padded haplotype positions plus row 0
  size_t cols;  // padded reference length
  size_t matrixInts;
};

BlockShape shapeOf(int32_t nRef, int32_t maxLen) {
  BlockShape s;
  s.cols = static_cast<size_t>(nRef) + 2 * P;
  s.rows = static_cast<size_t>(maxLen) + 2 * P + 1;
  s.stride = stripedStride(static_cast<int32_t>(s.cols));
  s.matrixInts = s.rows * s.stride;
  return s;
}

int32_t commonPrefix(const char* a, int32_t na, const char* b, int32_t nb) {
  const int32_t n = std::min(na, nb);
  int32_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

char* alignUp(char* p, size_t to) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<char*>((v + to - 1) & ~uintptr_t{to - 1});
}

// One profile row per byte of the reference plus one all-mismatch row for
// the bytes it lacks; row b holds `match` where the column's byte is b.
void buildProfiles(const char* seq, int32_t n, size_t stride, const SWScoreSet& sc, std::vector<int32_t>& store,
                   size_t base, const int32_t** profileOf, std::vector<size_t>& offsets) {
  const size_t span = stripedProfileSpan(stride);
  bool present[256] = {};
  for (int32_t c = 0; c < n; ++c) present[static_cast<uint8_t>(seq[c])] = true;
  size_t next = base;
  auto addRow = [&](int b) {
    size_t off = next;
    next += span;
    int32_t* row = store.data() + off + kSWLanes;
    for (int32_t k = 1; k <= kSWLanes; ++k) row[-k] = 0;
    for (int32_t c = 0; c < n; ++c) row[c] = (b >= 0 && static_cast<uint8_t>(seq[c]) == b) ? sc.match : sc.mismatch;
    for (size_t c = n; c < stride; ++c) row[c] = 0;
    return off + kSWLanes;
  };
  const size_t absent = addRow(-1);
  offsets.assign(256, absent);
  for (int b = 0; b < 256; ++b)
    if (present[b]) offsets[b] = addRow(b);
  for (int b = 0; b < 256; ++b) profileOf[b] = store.data() + offsets[b];
}

void ensureProfiles(BatchAlignScratch& ws, const char* refPadded, int32_t nRp, const SWScoreSet& sc) {
  const bool sameRef = ws.profilesBuilt && std::memcmp(ws.refPadded, refPadded, nRp) == 0;
  if (sameRef && ws.profileMatch == sc.match && ws.profileMismatch == sc.mismatch) return;
  if (!sameRef) {
    std::memcpy(ws.refPadded, refPadded, nRp);
    for (int32_t c = 0; c < nRp; ++c) ws.refReversed[c] = refPadded[nRp - 1 - c];
  }
  // Rows computed against another reference or other scores are void.
  ws.forwardValidRows = ws.backwardValidRows = 0;

  bool present[256] = {};
  int distinct = 0;
  for (int32_t c = 0; c < nRp; ++c)
    if (!present[static_cast<uint8_t>(refPadded[c])]) {
      present[static_cast<uint8_t>(refPadded[c])] = true;
      ++distinct;
    }
  const size_t span = stripedProfileSpan(ws.forward.stride);
  ws.profileStore.assign(2 * (static_cast<size_t>(distinct) + 1) * span, 0);
  std::vector<size_t> offsets;
  buildProfiles(ws.refPadded, nRp, ws.forward.stride, sc, ws.profileStore, 0, ws.forwardProfileOf, offsets);
  buildProfiles(ws.refReversed, nRp, ws.forward.stride, sc, ws.profileStore, (distinct + 1) * span,
                ws.backwardProfileOf, offsets);
  ws.profilesBuilt = true;
  ws.profileMatch = sc.match;
  ws.profileMismatch = sc.mismatch;
}

// Closes a path built right to left that stopped at (row, col): leading
// haplotype bases left over are clipped; returns the reference offset.
int32_t finishLeading(BacktrackPath& path, int32_t row, int32_t col) {
  path.close();
  if (row > 0) path.put(BAM_CSOFT_CLIP, row);
  path.reverse();
  return col;
}

}  // namespace

size_t batchScratchBytes(int32_t nRef, int32_t maxLen) {
  BlockShape s = shapeOf(nRef, maxLen);
  // Alignment slack, two sets of H/E/F with H's front pad, the two padded
  // references and four haplotype copies.
  return 64 + 2 * (3 * s.matrixInts + kSWLanes) * sizeof(int32_t) + 2 * s.cols + 4 * s.rows + 64;
}

void prepareBatchScratch(size_t& scratchSize, void*& scratch, int32_t nRef, int32_t maxLen,
                         BatchAlignScratch& ws) {
  const size_t need = batchScratchBytes(nRef, maxLen);
  if (scratchSize < need) {
    const size_t grown = need + need / 2;
    void* fresh = std::malloc(grown);
    if (!fresh) throw std::bad_alloc();
    std::free(scratch);
    scratch = fresh;
    scratchSize = grown;
  }
  const BlockShape s = shapeOf(nRef, maxLen);
  ws.nRef = nRef;
  ws.maxLen = maxLen;
  char* p = alignUp(static_cast<char*>(scratch), 32);
  auto carve = [&](StripedMatrices& m) {
    int32_t* ints = reinterpret_cast<int32_t*>(p) + kSWLanes;
    m.stride = s.stride;
    m.cols = static_cast<int32_t>(s.cols);
    m.H = ints;
    m.E = m.H + s.matrixInts;
    m.F = m.E + s.matrixInts;
    p = reinterpret_cast<char*>(m.F + s.matrixInts);
    initStripedRow0(m, 0, 0, false);
  };
  carve(ws.forward);
  carve(ws.backward);
  ws.refPadded = p;
  ws.refReversed = ws.refPadded + s.cols;
  ws.forwardHap = ws.refReversed + s.cols;
  ws.backwardHap = ws.forwardHap + s.rows;
  ws.currentReversed = ws.backwardHap + s.rows;
  ws.forwardHapLen = ws.backwardHapLen = 0;
  ws.forwardValidRows = ws.backwardValidRows = 0;
  ws.profilesBuilt = false;
}

namespace SMITHWATERMAN {

void SWPairwiseAlignment::alignShared(SWAlignmentResult& r, const char* Rp, int32_t M, const char* Qp, int32_t N,
                                      const SWScoreSet& sc, int32_t sharedPrefixRows, int32_t alignedRows,
                                      int32_t prevSuffixRows, int32_t suffixRows, BatchAlignScratch& ws) {
  if (overhangStrategy != SOFTCLIP)
    throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
  if (M != ws.forward.cols || N < 1 || N > ws.maxLen + 2 * P)
    throw std::invalid_argument("alignShared: sequences do not fit the prepared workspace");
  ensureProfiles(ws, Rp, M, sc);
  StripedMatrices& fw = ws.forward;
  StripedMatrices& bw = ws.backward;

  // The cut between forward and backward rows; without a shared trailing
  // stretch the forward rows cover everything.
  const bool join = suffixRows >= 3 && alignedRows >= 1 && alignedRows + suffixRows == N;
  const int32_t a = join ? alignedRows : N;

  int32_t shared = std::min({sharedPrefixRows, ws.forwardValidRows,
                             commonPrefix(Qp, N, ws.forwardHap, ws.forwardHapLen)});
  shared = std::max(shared, 0);
  fillStripedRows(stripedRowsKernels().kernel(), fw, Qp, ws.forwardProfileOf, shared + 1, a,
                  sc.gapOpen, sc.gapExtend, false);
  std::memcpy(ws.forwardHap, Qp, N);
  ws.forwardHapLen = N;
  ws.forwardValidRows = std::max(a, shared);

  auto fwScore = [&](int32_t row, int32_t col) { return ws.forwardProfileOf[static_cast<uint8_t>(Qp[row])][col]; };
  Cigar& out = *r.cigar;

  if (!join) {
    // Start cell: the last haplotype row from reference column 1 (later
    // columns win ties), then the last reference column, where a cell must
    // be better or as good and strictly nearer the diagonal.
    int32_t row = N, col = 1, score = fw.h(N, 1), clip = 0;
    for (int32_t c = 2; c <= M; ++c)
      if (fw.h(N, c) >= score) {
        score = fw.h(N, c);
        col = c;
      }
    for (int32_t h = 0; h <= N; ++h) {
      const int32_t v = fw.h(h, M);
      if (v > score || (v == score && std::abs(M - h) < std::abs(col - row))) {
        score = v;
        row = h;
        col = M;
        clip = N - h;
      }
    }
    r.score = score;
    BacktrackPath path(out);
    if (clip > 0) path.put(BAM_CSOFT_CLIP, clip);
    if (row == 0 && col > 0) {
      path.step(BAM_CDEL, col);
      col = 0;
    } else if (col == 0 && row > 0) {
      path.step(BAM_CINS, row);
      row = 0;
    }
    recomputeWalk(fw, row, col, fwScore, sc.gapExtend, BAM_CINS, BAM_CDEL, path);
    r.alignmentOffset = finishLeading(path, row, col);
    return;
  }

  // Backward rows: row t of the reversed problem holds the last t padded
  // haplotype bases; rows shared with the previous haplotype stay.
  const int32_t b = N - a;
  char* rev = ws.currentReversed;
  for (int32_t k = 0; k < N; ++k) rev[k] = Qp[N - 1 - k];
  int32_t sharedBack = std::min({prevSuffixRows, ws.backwardValidRows,
                                 commonPrefix(rev, N, ws.backwardHap, ws.backwardHapLen)});
  sharedBack = std::max(sharedBack, 0);
  fillStripedRows(stripedRowsKernels().kernel(), bw, rev, ws.backwardProfileOf, sharedBack + 1, b,
                  sc.gapOpen, sc.gapExtend, false);
  std::memcpy(ws.backwardHap, rev, N);
  ws.backwardHapLen = N;
  ws.backwardValidRows = std::max(b, sharedBack);
  auto bwScore = [&](int32_t row, int32_t col) { return ws.backwardProfileOf[static_cast<uint8_t>(rev[row])][col]; };

  // Join: every alignment either crosses from row a to row a + 1 with the
  // move that takes haplotype base a (diagonal, or a vertical gap that may
  // run on from either side), or ends in the last reference column at or
  // above row a, or starts in column 0 below it.
  enum class Via { Diagonal, Vertical, VerticalRunOn, ForwardEnd, BackwardStart };
  Via via = Via::Diagonal;
  int32_t at = 0;
  int64_t best = INT64_MIN;
  auto consider = [&](int64_t v, Via kind, int32_t where) {
    if (v > best) {
      best = v;
      via = kind;
      at = where;
    }
  };
  const int32_t hapByte = static_cast<uint8_t>(Qp[a]);
  for (int32_t c = 0; c < M; ++c)
    consider(int64_t{fw.h(a, c)} + ws.forwardProfileOf[hapByte][c] + bw.h(b - 1, M - c - 1), Via::Diagonal, c);
  for (int32_t c = 0; c <= M; ++c) {
    const int64_t below = bw.e(b, M - c);
    consider(fw.h(a, c) + below, Via::Vertical, c);
    consider(fw.e(a, c) + below + sc.gapExtend - sc.gapOpen, Via::VerticalRunOn, c);
  }
  for (int32_t h = 0; h <= a; ++h) consider(fw.h(h, M), Via::ForwardEnd, h);
  for (int32_t t = 0; t < b; ++t) consider(bw.h(t, M), Via::BackwardStart, t);
  r.score = static_cast<int32_t>(best);

  Cigar head, tail;
  BacktrackPath headPath(head), tailPath(tail);
  int32_t row = a, col = at, trow = 0, tcol = 0;
  WalkState headState = WalkState::Any, tailState = WalkState::Any;
  bool walkTail = true;
  switch (via) {
    case Via::Diagonal:
      headPath.step(BAM_CMATCH, 1);
      trow = b - 1;
      tcol = M - at - 1;
      break;
    case Via::VerticalRunOn:
      headState = WalkState::RowGap;
      [[fallthrough]];
    case Via::Vertical:
      trow = b;
      tcol = M - at;
      tailState = WalkState::RowGap;
      break;
    case Via::ForwardEnd:
      row = at;
      col = M;
      walkTail = false;
      if (N - at > 0) tail.append(N - at, BAM_CSOFT_CLIP);
      break;
    case Via::BackwardStart:
      // Leading haplotype bases down to row N - t are clipped.
      row = N - at;
      col = 0;
      trow = at;
      tcol = M;
      break;
  }
  recomputeWalk(fw, row, col, fwScore, sc.gapExtend, BAM_CINS, BAM_CDEL, headPath, headState);
  r.alignmentOffset = finishLeading(headPath, row, col);
  if (walkTail) {
    // The reversed walk meets the moves in left-to-right order.
    recomputeWalk(bw, trow, tcol, bwScore, sc.gapExtend, BAM_CINS, BAM_CDEL, tailPath, tailState);
    tailPath.close();
    if (tcol == 0 && trow > 0) tail.append(trow, BAM_CSOFT_CLIP);
  }
  out = std::move(head);
  for (CigarElement e : tail) out.append(e);
}

}  // namespace SMITHWATERMAN

bool computeSWCigarBatch(const char* ref, int32_t nRef, const char* hap, int32_t nHap, int32_t sharedPrefixRows,
                         int32_t alignedRows, int32_t prevSuffixRows, int32_t suffixRows, int32_t maxLen,
                         Cigar& out, BatchAlignScratch& ws) {
  out.clear();
  if (nHap == 0) {
    if (nRef > 0) out.append(nRef, BAM_CDEL);
    return true;
  }
  if (nRef != ws.nRef || nHap > ws.maxLen || maxLen > ws.maxLen)
    throw std::invalid_argument("computeSWCigarBatch: sequences do not fit the prepared workspace");
  std::string R, Q;
  R.reserve(static_cast<size_t>(nRef) + 2 * P);
  Q.reserve(static_cast<size_t>(nHap) + 2 * P);
  R.append(kSWPad).append(ref, nRef).append(kSWPad);
  Q.append(kSWPad).append(hap, nHap).append(kSWPad);

  SWPairwiseAlignment aligner(SOFTCLIP, false);
  SWAlignmentResult result(&out);
  aligner.alignShared(result, R.data(), static_cast<int32_t>(R.size()), Q.data(), static_cast<int32_t>(Q.size()),
                      kSWScores, sharedPrefixRows, alignedRows, prevSuffixRows, suffixRows, ws);
  if (result.isClipped()) return false;
  return finishPaddedHaplotypeCigar(out, ref, nRef, hap, nHap);
}
