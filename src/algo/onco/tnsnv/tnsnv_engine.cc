/*
 * Calls one shard window by window, narrowing the positions in stages. Base counts give coverage
 * and allele fractions, an initial tumour LOD then drops weak alleles, and only the surviving
 * positions get pileups, which scoreLoci takes over. A status byte per position stays zero while
 * the position is still a candidate, and prefix sums over those zeros let later stages skip reads
 * and find the right pileup. begin() opens the text parts before any window runs; finish() closes
 * them and hands their paths on together with the VCF result.
 */
#include "algo/onco/tnsnv/tnsnv_engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>

#include "base/error.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/align/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Unmapped, secondary, QC failure, duplicate, and no mapping quality (255).
constexpr uint32_t kReadMask = 0x40704;
// Reference context fetched around a window.
constexpr uint32_t kRefPad = 350;
// Elements for which a pileup vector keeps room between windows. One that grew past this is
// replaced after scoring, so a single very deep position does not hold its memory for the rest of
// the shard.
constexpr size_t kPileupRoom = 1000;

// Per-pair slot flags.
enum : uint8_t { kR1Base = 1, kR2Base = 2, kR1Del = 4, kR2Del = 8 };

}  // namespace

// What the two mates of a pair show at one position. Code 4 stands for no A, C, G or T seen; the
// flags, not the codes, tell whether a mate has a usable base or a deletion here.
struct TNsnv::Engine::PairSlot {
  uint8_t flags = 0;
  uint8_t b1 = 4, q1 = 0, b2 = 4, q2 = 0;
};

// With an insert size of 80, a forward read at 1000 that spans [1000, 1150) is cut to [1000,
// 1080). The result can be empty, with lo at or past hi, so callers must test for that before
// using it.
void tnsnvAdapterWindow(const Read& read, uint32_t& lo, uint32_t& hi) {
  lo = std::max(lo, uint32_t(std::max(read.pos, 0)));
  hi = std::min(hi, uint32_t(std::max(read.end, 0)));
  const int64_t t = read.insertSize;
  // Only a short fragment reads into the adapter; an insert size far out
  // on the negative side is a long fragment seen from its right end.
  if (t == 0 || std::llabs(t) > 100) return;
  const uint32_t flag = read.flag;
  // The mate's position and the insert size bound the fragment only when the read is paired and
  // both mates are mapped; mates on the same strand do not face each other and are left uncut as
  // well.
  if (!(flag & 0x1) || (flag & 0x4) || (flag & 0x8)) return;
  const bool reverse = (flag & 0x10) != 0;
  if (reverse == ((flag & 0x20) != 0)) return;
  if (reverse) {
    // The cut applies only when the mate starts before this read's last base; a mate starting
    // further right leaves the window as it is.
    if (int64_t(read.matePos) + 1 < int64_t(read.end)) lo = std::max(lo, uint32_t(std::max(read.matePos, 0)));
  } else if (int64_t(read.pos) <= int64_t(read.matePos) + t) {
    hi = uint32_t(std::min<int64_t>(hi, int64_t(read.pos) + std::llabs(t)));
  }
}

void nearIndelMarks(const Read& read, int32_t length, std::vector<uint8_t>& marks) {
  marks.assign(size_t(std::max(length, 0)), 0);
  for (CigarCursor c(read.cigar, read.cigarCount, read.pos); !c.done(); c.next()) {
    const uint8_t mark = c.kind() == kCigarDeletion ? 2 : c.kind() == kCigarInsertion ? 1 : 0;
    if (!mark) continue;
    // An indel at read offset 20 marks offsets 15 to 25; one at offset 2 marks 0 to 7, because the
    // range is clipped at the start of the read.
    const int64_t from = std::max<int64_t>(0, c.read() - 5), to = std::min<int64_t>(length, c.read() + 6);
    // A mark already set stays, so where two indels lie close together the earlier one in the
    // CIGAR decides.
    for (int64_t i = from; i < to; ++i)
      if (!marks[size_t(i)]) marks[size_t(i)] = mark;
  }
}

// Judges the read as a whole by its alignment tag, its soft-clipped share and the summed quality
// of its mismatches. `ref` must hold refLength bases starting at refStart, since it is indexed by
// p - refStart. In stage3 a failing read is still piled up, only without kPeReadOk.
bool tnsnvReadPasses(const Read& read, float maxClipFrac, int32_t maxMismatchQualSum, const char* ref,
                     uint32_t refStart, uint32_t refLength) {
  BamRecord view;
  if (const_cast<Read&>(read).recordView(view)) {
    // BWA writes XT:A:M on a read it placed by aligning it near its mate. The type is checked
    // before the value, and a read without a record view skips this test.
    const uint8_t* xt = bam_aux_find(view, "XT");
    if (xt && *xt == 'A' && bam_aux_to_char(xt) == 'M') return false;
  }
  if (read.length == 0) return false;
  int64_t clipped = 0, total = 0;
  for (CigarCursor c(read.cigar, read.cigarCount, read.pos); !c.done(); c.next()) {
    total += c.length();
    if (c.kind() == kCigarSoftClip) clipped += c.length();
  }
  // Reaching the limit already fails: at 0.3, a read with 30 of 100 CIGAR bases soft-clipped is
  // rejected.
  if (total > 0 && float(clipped) / float(total) >= maxClipFrac) return false;
  int64_t mismatchSum = 0;
  ReadBlockIter it;
  // Runs over the aligned blocks inside the fetched reference, without the adapter cut. With a
  // limit of 100, four mismatches of quality 25 still pass and a fifth fails the read.
  read.initBlocks(it, refStart, refStart + refLength, 1);
  while (read.nextBlock(it))
    for (int32_t p = it.refBegin, o = it.readBegin; p < it.refEnd; ++p, ++o)
      if (o < read.length && read.baseAt(o) != ref[p - refStart]) mismatchSum += read.qualAt(o);
  return mismatchSum <= maxMismatchQualSum;
}

TNsnv::Engine::Engine(EngineContext* ctx, TNsnv* a)
    : VariantCallAlgo::Engine(ctx, a), p_(a->param), t_(*a->tables) {
  // Each engine builds its own caches from the algo's readers, because begin() and process() move
  // them to the engine's current contig and window.
  for (const auto& r : a->cosmicReaders) cosmicReaders_.push_back(std::make_unique<VCFCache>(*r));
  for (const auto& r : a->ponReaders) ponReaders_.push_back(std::make_unique<VCFCache>(*r));
}

TNsnv::Engine::~Engine() {
  // Left open only when a failure unwound the shard; the parts are failure
  // scratch of the run.
  for (FILE*& f : parts_)
    if (f) std::fclose(f);
}

uint32_t TNsnv::Engine::contigLength() const { return context->contig ? context->contig->length : 0; }

// A read without a read group is not tumour and therefore goes to the normal side of the counts
// and pileups.
bool TNsnv::Engine::isTumor(const Read& read) const {
  return read.readGroup && read.readGroup->sampleIndex == tn()->tumorSampleId;
}

// Prepares the engine for a new shard. The shard's end may lie past the contig, so shardEnd_ keeps
// the clipped value for fetching reads.
void TNsnv::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  const Shard& sh = context->shard;
  shardEnd_ = std::min(sh.end, contigLength());
  for (auto& r : cosmicReaders_) r->setContig(sh.contig);
  for (auto& r : ponReaders_) r->setContig(sh.contig);
  // A slot whose output is not declared keeps an empty path and no open file, and closeParts
  // passes over it.
  for (int slot = 0; slot < kTnsnvSlots; ++slot) {
    partPaths_[slot].clear();
    const ShardedOutput& out = tn()->sideOutputs[size_t(slot)];
    if (!out.declared()) continue;
    partPaths_[slot] = out.partPath(*this, 0);
    parts_[slot] = std::fopen(partPaths_[slot].c_str(), "w");
    if (!parts_[slot])
      throw std::runtime_error(algo->name + ": failed to open temp file " + partPaths_[slot] + ", " +
                               std::strerror(errno));
  }
  // finish() hands this on as noWiggle, so a shard that writes no wiggle value is told apart from
  // one whose run starts at 0.
  firstWiggle_ = true;
  wiggleFirst_ = wiggleNext_ = 0;
}

char TNsnv::Engine::refAt(int64_t pos) const {
  if (pos < int64_t(refStart_)) return 'N';
  const size_t i = size_t(pos - refStart_);
  return i < ref_.size() ? ref_[i] : 'N';
}

template <class F>
void TNsnv::Engine::walkBlocks(const Read& read, uint32_t lo, uint32_t hi, int mask, F&& f) const {
  // Calls f once per non-empty block with a half-open reference range, the read offset of its
  // first position and the block kind. The mask selects the kinds: 1 for aligned bases, 4 for
  // deletions. A read emptied by the adapter cut yields no call.
  tnsnvAdapterWindow(read, lo, hi);
  if (lo >= hi) return;
  ReadBlockIter it;
  read.initBlocks(it, lo, hi, mask);
  while (read.nextBlock(it))
    if (it.refEnd > it.refBegin) f(it.refBegin, it.refEnd, it.readBegin, it.kind);
}

void TNsnv::Engine::process(uint32_t b, uint32_t e) {
  PROFILE_SCOPE(execTimer, "Engine_exec");
  // Only the shard's last window can reach past the contig, so only there is the clipped end used.
  const uint32_t fetchEnd = e == context->shard.end ? shardEnd_ : e;
  if (b >= e) return;
  reads_.clear();
  {
    PROFILE_SCOPE(timer, "fetch");
    fetchEvidenceReads(b, fetchEnd, kReadMask, reads_);
  }
  // Set ahead of the early returns below, so that a window without reads or candidates moves it
  // too.
  span_begin = e;
  if (reads_.empty() && !p_.out_all_locus) return;
  winBegin_ = b;
  winEnd_ = e;
  {
    PROFILE_SCOPE(timer, "fetch_ref");
    // The subtraction is unsigned, hence the guard near the contig start. For the window [1000,
    // 1500) the buffer starts at 650 and holds 1200 bases, up to 1850; whatever lies past the
    // contig end stays 'N'.
    refStart_ = b > kRefPad ? b - kRefPad : 0;
    ref_.assign(size_t(e - refStart_ + kRefPad), 'N');
    const uint32_t to = std::min(e + kRefPad, contigLength());
    if (to > refStart_) {
      const int got = context->reference->fetch(context->shard.contig, refStart_, to, ref_.data());
      // Without its bases every position would look like 'N' and the shard
      // would pass for one without calls.
      if (got < 0)
        throw std::runtime_error(algo->name + ": cannot read the reference bases of " + context->shard.contig + ":" +
                                 std::to_string(refStart_ + 1) + "-" + std::to_string(to) + " from " +
                                 context->reference->getPath());
    }
  }
  {
    PROFILE_SCOPE(timer, "fetch_db");
    dbsnpWin_.clear();
    cosmicWin_.clear();
    ponWin_.clear();
    if (dbsnp) {
      dbsnp->advance(b, e);
      dbsnp->fetch(b, e, dbsnpWin_);
    }
    for (auto& r : cosmicReaders_) {
      r->advance(b, e);
      r->fetch(b, e, cosmicWin_);
    }
    for (auto& r : ponReaders_) {
      r->advance(b, e);
      r->fetch(b, e, ponWin_);
    }
  }
  const size_t n = e - b;
  loci_.assign(n, TnsnvLocus());
  // Zero means still a candidate. Bit 1 is set for a reference base other than A, C, G or T, bit 2
  // when no allele has enough tumour fraction, and bit 4 when none reaches the initial LOD.
  status_.assign(n, 0);
  // One entry more than there are positions, so that the number of candidates in [s, z) is
  // prefix[z] - prefix[s], even where z is the window end.
  prefix1_.assign(n + 1, 0);
  prefix2_.assign(n + 1, 0);
  cand1_.clear();
  cand2_.clear();
  // A window that a debug region overlaps writes its lines under the
  // shared debug lock, so that other threads' lines do not interleave.
  const char* contig = context->shard.contig;
  const DebugRegions& debug = tn()->debugRegions;
  const int windowDebug = debug.levelOf(contig, b, e);
  std::unique_lock<std::recursive_mutex> debugLock;
  if (windowDebug) {
    debugLock = std::unique_lock<std::recursive_mutex>(debugOutputMutex());
    for (size_t i = 0; i < n; ++i) {
      const uint32_t p = b + uint32_t(i);
      loci_[i].locusDebugLevel = debug.levelOf(contig, p, p + 1);
      if (loci_[i].locusDebugLevel)
        print_message("debugLevel=%d at %s:%d\n", loci_[i].locusDebugLevel, contig, int(p));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    TnsnvLocus& L = loci_[i];
    L.position = b + uint32_t(i);
    L.refBase = refAt(L.position);
    if (t_.baseCode[uint8_t(L.refBase)] > 3) status_[i] |= 1;
  }
  {
    PROFILE_SCOPE(timer, "fetch_vcf");
    // A record marks only the position where it starts. The range check also keeps the index into
    // loci_ within the window.
    for (const VCFLine* v : dbsnpWin_)
      if (v->pos >= b && v->pos < e) {
        TnsnvLocus& L = loci_[v->pos - b];
        L.flags |= kLocDbsnp;
        L.dbsnpId = v->column(0);
        if (L.locusDebugLevel & 1) print_message("dbsnp event %s:%d-%d\n", contig, int(v->pos), int(v->end));
      }
    for (const VCFLine* v : cosmicWin_)
      if (v->pos >= b && v->pos < e) {
        TnsnvLocus& L = loci_[v->pos - b];
        L.flags |= kLocCosmic;
        if (L.locusDebugLevel & 1) print_message("cosmic event %s:%d-%d\n", contig, int(v->pos), int(v->end));
      }
    for (const VCFLine* v : ponWin_)
      if (v->pos >= b && v->pos < e) {
        TnsnvLocus& L = loci_[v->pos - b];
        L.flags |= kLocPon;
        // Where several records start at the same position, the last one fetched is kept.
        L.ponLine = v;
        if (L.locusDebugLevel & 1) print_message("pon event %s:%d-%d\n", contig, int(v->pos), int(v->end));
      }
  }
  {
    PROFILE_SCOPE(timer, "find_overlaps");
    // Works on a copy because reads_ must stay whole for stage3. Afterwards pairs_ is read two
    // entries at a time, each two being the mates of one pair.
    singles_.assign(reads_.begin(), reads_.end());
    pairs_.clear();
    extractPairedReads(singles_, pairs_);
    if (windowDebug & 4) {
      int index = 0;
      print_message("single reads in %s:%d-%d %d\n", contig, int(b), int(e), int(singles_.size()));
      for (const Read* r : singles_) printReadLine(*r, index++);
      index = 0;
      print_message("overlaps reads in %s:%d-%d %d\n", contig, int(b), int(e), int(pairs_.size()));
      for (const Read* r : pairs_) printReadLine(*r, index++);
    }
  }
  // Grows only. Old contents do no harm, since fillPairSlots resets the range it is about to use.
  if (slots_.size() < n) slots_.resize(n);
  {
    PROFILE_SCOPE(timer, "stage1");
    for (Read* r : singles_) stage1Single(*r);
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      Read* r1 = *it++;
      if (it == pairs_.end()) break;
      Read* r2 = *it++;
      stage1Pair(*r1, *r2);
    }
    stage1Finish();
  }
  // The wiggle values of this window were already written by stage1Finish, so leaving here loses
  // no coverage output.
  if (prefix1_[n] == 0) return;
  {
    PROFILE_SCOPE(timer, "stage2");
    for (Read* r : singles_) stage2Single(*r);
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      Read* r1 = *it++;
      if (it == pairs_.end()) break;
      Read* r2 = *it++;
      stage2Pair(*r1, *r2);
    }
    stage2Select();
  }
  if (prefix2_[n] == 0) return;
  {
    PROFILE_SCOPE(timer, "stage3");
    stage3(reads_);
    scoreLoci();
    for (auto* piles : {&tumorPileups_, &normalPileups_})
      for (std::vector<PileupElement>& pile : *piles) {
        // stage3 appends without clearing, so the pileups must be emptied here, after scoring, or
        // the next window would see this window's elements.
        if (pile.size() > kPileupRoom) {
          std::vector<PileupElement>().swap(pile);
          pile.reserve(kPileupRoom);
        } else {
          pile.clear();
        }
      }
  }
}

// Counts bases of reads that overlap no mate. The tumour needs counts per base for the allele
// fractions, the normal only its depth.
void TNsnv::Engine::stage1Single(Read& read) {
  const bool tumor = isTumor(read);
  const bool mapped = read.mapq > 0;
  const std::span<const char> bases = read.allBases();
  const std::span<const uint8_t> quals = read.allQuals();
  walkBlocks(read, winBegin_, winEnd_, 1 | 4, [&](int32_t from, int32_t to, int32_t off, int kind) {
    for (int32_t p = from; p < to; ++p, ++off) {
      TnsnvLocus& L = loci_[size_t(p - int32_t(winBegin_))];
      // Set before the filters, so a deletion or a read with mapping quality 0 also makes the
      // position count as covered by reads and gives it a wiggle value.
      L.flags |= kLocReadCoverage;
      if (kind != 1 || !mapped || size_t(off) >= bases.size()) continue;
      const int c = t_.baseCode[uint8_t(bases[size_t(off)])];
      if (c > 3) continue;
      const int q = quals[size_t(off)];
      if (tumor) {
        L.tumorBaseCounts[c] += t_.qualMinBase[q];
        L.t_q20_count += t_.qualQ20[q];
      } else {
        L.normalDepth += t_.qualMinBase[q];
        L.n_q20_count += t_.qualQ20[q];
      }
    }
  });
}

// Lays both mates side by side in slots_, one slot per position, for pickMate to choose from.
// Mapping quality is not looked at here; the callers test it on the mate they pick. Stage 2 leaves
// the coverage flag alone because stage 1 has already set it.
void TNsnv::Engine::fillPairSlots(Read& r1, Read& r2, uint32_t from, uint32_t to, bool stage2) {
  for (uint32_t p = from; p < to; ++p) slots_[p - winBegin_] = PairSlot();
  Read* mates[2] = {&r1, &r2};
  for (int m = 0; m < 2; ++m) {
    Read& read = *mates[m];
    const std::span<const char> bases = read.allBases();
    const std::span<const uint8_t> quals = read.allQuals();
    walkBlocks(read, from, to, 1 | 4, [&](int32_t a, int32_t z, int32_t off, int kind) {
      for (int32_t p = a; p < z; ++p, ++off) {
        PairSlot& s = slots_[size_t(p - int32_t(winBegin_))];
        if (!stage2) loci_[size_t(p - int32_t(winBegin_))].flags |= kLocReadCoverage;
        if (kind == 4) {
          s.flags |= m ? kR2Del : kR1Del;
          continue;
        }
        if (size_t(off) >= bases.size()) continue;
        const uint8_t c = t_.baseCode[uint8_t(bases[size_t(off)])];
        const uint8_t q = quals[size_t(off)];
        if (m == 0) {
          s.b1 = c;
          s.q1 = q;
        } else {
          s.b2 = c;
          s.q2 = q;
        }
        // Any other base stores its code without the flag, so pickMate treats the mate as absent
        // here.
        if (c < 4) s.flags |= m ? kR2Base : kR1Base;
      }
    });
  }
}

// 0 none, 1 the first mate, 2 the second.
int TNsnv::Engine::pickMate(size_t i, bool mode, int refCode) const {
  const PairSlot& s = slots_[i];
  const bool h1 = s.flags & kR1Base, h2 = s.flags & kR2Base;
  if (h1 && h2) {
    // Agreeing mates count once, through the better base: qualities 30 and 35 pick the second
    // mate, and a tie picks the first.
    if (s.b1 == s.b2) return s.q1 >= s.q2 ? 1 : 2;
    // Disagreeing mates cancel out unless mode is set. With it, and reference A, the bases T and A
    // pick the first mate, A and T the second, and C and T also the second.
    if (!mode) return 0;
    return s.b2 == refCode ? 1 : 2;
  }
  if (h1) return (s.flags & kR2Del) ? 0 : 1;
  if (h2) {
    if (!(s.flags & kR1Del)) return 2;
    return mode && s.b2 != refCode ? 2 : 0;
  }
  return 0;
}

// Adds at most one count per position for the pair, so a fragment seen by both mates is not
// counted twice. The first mate's sample stands for both.
void TNsnv::Engine::stage1Pair(Read& r1, Read& r2) {
  const uint32_t from = uint32_t(std::max<int64_t>(std::min(r1.pos, r2.pos), winBegin_));
  const uint32_t to = uint32_t(std::min<int64_t>(std::max(r1.end, r2.end), winEnd_));
  if (from >= to) return;
  const bool tumor = isTumor(r1);
  // In the normal a disagreement between mates still adds to the depth; in the tumour it is
  // dropped unless detect_pon is set.
  const bool mode = tumor ? p_.detect_pon : true;
  fillPairSlots(r1, r2, from, to, false);
  for (uint32_t p = from; p < to; ++p) {
    const size_t i = p - winBegin_;
    TnsnvLocus& L = loci_[i];
    const int pick = pickMate(i, mode, t_.baseCode[uint8_t(L.refBase)]);
    if (!pick) continue;
    const Read& mate = pick == 1 ? r1 : r2;
    if (mate.mapq == 0) continue;
    const PairSlot& s = slots_[i];
    const int c = pick == 1 ? s.b1 : s.b2, q = pick == 1 ? s.q1 : s.q2;
    if (tumor) {
      L.tumorBaseCounts[c] += t_.qualMinBase[q];
      L.t_q20_count += t_.qualQ20[q];
    } else {
      L.normalDepth += t_.qualMinBase[q];
      L.n_q20_count += t_.qualQ20[q];
    }
  }
}

// Turns the counts into coverage, wiggle values and allele fractions, and picks the first
// candidates. Positions already ruled out by their reference base get no wiggle value.
void TNsnv::Engine::stage1Finish() {
  const size_t n = loci_.size();
  const bool normal = tn()->hasNormal();
  for (size_t i = 0; i < n; ++i) {
    if (status_[i]) continue;
    TnsnvLocus& L = loci_[i];
    L.tumorDepth = L.tumorBaseCounts[0] + L.tumorBaseCounts[1] + L.tumorBaseCounts[2] + L.tumorBaseCounts[3];
    // A dbSNP site that is not in COSMIC needs a normal depth of 19 instead of 8. With tumour
    // depth 14 and normal depth 10, a position is covered unless it is such a site.
    const bool germline = (L.flags & kLocDbsnp) && !(L.flags & kLocCosmic);
    const bool tumorCovered = L.tumorDepth > 13;
    const bool normalCovered = L.normalDepth >= (germline ? 19 : 8);
    if (normal ? tumorCovered && normalCovered : tumorCovered) L.flags |= kLocCovered;
    if (L.locusDebugLevel)
      print_message(
          "tumor_final_depth=%d normal_final_depth=%d isTumorCovered=%c isNormalCovered=%c isGermline=%c "
          "noNormal=%c covered=%c\n",
          int(L.tumorDepth), int(L.normalDepth), tumorCovered ? 't' : 'f', normalCovered ? 't' : 'f',
          germline ? 't' : 'f', normal ? 'f' : 't', (L.flags & kLocCovered) ? 't' : 'f');
    if (L.flags & kLocReadCoverage) writeWiggle(L);
    const int r = t_.baseCode[uint8_t(L.refBase)];
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      if (k == r) {
        // Status 0 marks an allele still in play, 1 the reference base, 2 a fraction too low and 4
        // an initial LOD too low.
        L.alleleStatus[k] = 1;
        continue;
      }
      // Only the reference and this allele enter the fraction. With 190 reference bases, 10 of
      // this allele and 50 of a third, it is 10/200 = 0.05, not 10/250. Without either base it is
      // 0.
      const int64_t sum = L.tumorBaseCounts[k] + L.tumorBaseCounts[r];
      L.altFraction[k] = sum ? double(L.tumorBaseCounts[k]) / double(sum) : 0;
      if (L.altFraction[k] < double(p_.min_tumor_allele_frac) && !p_.out_all_locus) L.alleleStatus[k] = 2;
      any |= L.alleleStatus[k] == 0;
    }
    if (!any)
      status_[i] |= 2;
    else
      cand1_.push_back(L.position);
  }
  // Status values 0, 2, 0 give the sums 0, 1, 1, 2.
  for (size_t i = 0; i < n; ++i) prefix1_[i + 1] = prefix1_[i] + (status_[i] == 0);
}

// Adds one base's evidence to each allele in play: the log10 likelihood at that allele's own
// fraction, minus the tabled value for the same observation. The fractions must be final, so this
// runs after stage1Finish.
void TNsnv::Engine::initialLodUpdate(TnsnvLocus& L, int b, int q) {
  const int r = t_.baseCode[uint8_t(L.refBase)];
  const double eps = t_.qualError[q];
  for (int k = 0; k < 4; ++k) {
    if (L.alleleStatus[k] != 0) continue;
    const double f = L.altFraction[k];
    double term;
    if (b == r)
      term = std::log10(f * eps / 3 + (1 - f) * (1 - eps));
    else if (b == k)
      term = std::log10(f * (1 - eps) + (1 - f) * eps / 3);
    else
      term = t_.qualLogTwoThirdsError[q];
    L.initTumorLod[k] += term - t_.observation(r, k, b, q);
  }
}

// Only tumour reads with a mapping quality above 0 add to the initial LOD, and only through
// aligned bases; deletions give no evidence here.
void TNsnv::Engine::stage2Single(Read& read) {
  if (!isTumor(read) || read.mapq == 0) return;
  const uint32_t s = uint32_t(std::max<int64_t>(read.pos, winBegin_));
  const uint32_t z = uint32_t(std::min<int64_t>(read.end, winEnd_));
  // Skips reads that cover no candidate without walking their CIGAR. The test s >= z must come
  // first, because it keeps reads outside the window from indexing past the sums.
  if (s >= z || prefix1_[s - winBegin_] == prefix1_[z - winBegin_]) return;
  walkBlocks(read, winBegin_, winEnd_, 1, [&](int32_t from, int32_t to, int32_t off, int) {
    for (int32_t p = from; p < to; ++p, ++off) {
      const size_t i = size_t(p - int32_t(winBegin_));
      if (status_[i] || off >= read.length) continue;
      const int c = t_.baseCode[uint8_t(read.baseAt(off))];
      const int q = read.qualAt(off);
      if (c < 4 && t_.qualMinBase[q]) initialLodUpdate(loci_[i], c, q);
    }
  });
}

// The slots are filled again because other pairs have overwritten them since stage 1. Mate choice
// and filters match those of stage1Pair for the tumour, so the LOD rests on the same bases as the
// fractions.
void TNsnv::Engine::stage2Pair(Read& r1, Read& r2) {
  if (!isTumor(r1)) return;
  const uint32_t from = uint32_t(std::max<int64_t>(std::min(r1.pos, r2.pos), winBegin_));
  const uint32_t to = uint32_t(std::min<int64_t>(std::max(r1.end, r2.end), winEnd_));
  if (from >= to || prefix1_[from - winBegin_] == prefix1_[to - winBegin_]) return;
  fillPairSlots(r1, r2, from, to, true);
  for (uint32_t p = from; p < to; ++p) {
    const size_t i = p - winBegin_;
    if (status_[i]) continue;
    TnsnvLocus& L = loci_[i];
    const int pick = pickMate(i, p_.detect_pon, t_.baseCode[uint8_t(L.refBase)]);
    if (!pick) continue;
    const Read& mate = pick == 1 ? r1 : r2;
    const PairSlot& s = slots_[i];
    const int c = pick == 1 ? s.b1 : s.b2, q = pick == 1 ? s.q1 : s.q2;
    if (mate.mapq > 0 && t_.qualMinBase[q]) initialLodUpdate(L, c, q);
  }
}

void TNsnv::Engine::stage2Select() {
  for (uint32_t pos : cand1_) {
    const size_t i = pos - winBegin_;
    if (status_[i]) continue;
    TnsnvLocus& L = loci_[i];
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      if (L.alleleStatus[k] != 0) continue;
      // With out_all_locus a weak allele keeps status 0 and its position goes on to the pileups.
      if (L.initTumorLod[k] >= double(p_.min_init_tumor_lod) || p_.out_all_locus)
        any = true;
      else
        L.alleleStatus[k] = 4;
    }
    if (!any && !p_.out_all_locus)
      status_[i] |= 4;
    else
      cand2_.push_back(pos);
  }
  // prefix2_[i] is the number of surviving positions before i, which stage3 uses as the pileup
  // index of position i.
  for (size_t i = 0; i < loci_.size(); ++i) prefix2_[i + 1] = prefix2_[i] + (status_[i] == 0);
}

// Builds one tumour and one normal pileup per surviving position. It takes every read on its own,
// so both mates of an overlapping pair add an element. The elements point to the reads, which must
// stay alive until scoreLoci is done.
void TNsnv::Engine::stage3(const std::vector<Read*>& reads) {
  const size_t K = size_t(prefix2_[loci_.size()]);
  if (tumorPileups_.size() < K) {
    tumorPileups_.resize(K);
    normalPileups_.resize(K);
  }
  for (size_t k = 0; k < K; ++k)
    for (auto* pile : {&tumorPileups_[k], &normalPileups_[k]})
      if (pile->capacity() < kPileupRoom) pile->reserve(kPileupRoom);
  for (Read* rp : reads) {
    Read& read = *rp;
    const uint32_t s = uint32_t(std::max<int64_t>(read.pos, winBegin_));
    const uint32_t z = uint32_t(std::min<int64_t>(read.end, winEnd_));
    if (s >= z || prefix2_[s - winBegin_] == prefix2_[z - winBegin_]) continue;
    // Judged once per read, and only after the skip above, since it walks the whole alignment.
    const bool ok = tnsnvReadPasses(read, p_.max_read_clip_frac, p_.maxMismatchQualSum, ref_.data(), refStart_,
                                    uint32_t(ref_.size()));
    const bool tumor = isTumor(read);
    bool hasIndel = false;
    if (tumor)
      for (CigarCursor c(read.cigar, read.cigarCount, read.pos); !c.done() && !hasIndel; c.next())
        hasIndel = (c.kind() & (kCigarInsertion | kCigarDeletion)) != 0;
    // marks_ still holds an earlier read's values when this read has no indel, which is why its
    // use below depends on hasIndel.
    if (hasIndel) nearIndelMarks(read, read.length, marks_);
    uint32_t common = (tumor ? kPeTumor : 0u) | ((read.flag & 0x10) ? kPeReverse : kPeForward);
    if (read.mapq > 0) common |= kPeMapq;
    if (ok) common |= kPeReadOk;
    walkBlocks(read, winBegin_, winEnd_, 1 | 4, [&](int32_t from, int32_t to, int32_t off, int kind) {
      for (int32_t p = from; p < to; ++p, ++off) {
        const size_t i = size_t(p - int32_t(winBegin_));
        if (status_[i]) continue;
        std::vector<PileupElement>& pile = (tumor ? tumorPileups_ : normalPileups_)[size_t(prefix2_[i])];
        PileupElement el;
        el.read = &read;
        // A deletion has no base of its own, so kPeBase stays unset and the code is only a filler.
        // Quality 60 and error 1e-6 are the same value on the Phred scale.
        if (kind == 4) {
          el.flags = common;
          el.error = 1e-6;
          el.code = 0;
          el.qual = 60;
          pile.push_back(el);
          continue;
        }
        if (off >= read.length) continue;
        const uint8_t c = t_.baseCode[uint8_t(read.baseAt(off))];
        if (c > 3) continue;
        const uint8_t q = read.qualAt(off);
        // Bases of low quality and reads with mapping quality 0 are kept and only lack their flag,
        // so a reader of the pileup chooses by mask what to count.
        el.flags = common | kPeBase | (t_.qualMinBase[q] ? kPeQual : 0);
        if (hasIndel) el.flags |= marks_[size_t(off)] == 2 ? kPeNearDel : marks_[size_t(off)] == 1 ? kPeNearIns : 0u;
        el.error = t_.qualError[q];
        el.code = c;
        el.qual = q;
        pile.push_back(el);
      }
    });
  }
}

void TNsnv::Engine::closeParts() {
  for (int slot = 0; slot < kTnsnvSlots; ++slot) {
    FILE* f = parts_[slot];
    if (!f) continue;
    // Cleared before anything can throw, so the destructor does not close the same file a second
    // time.
    parts_[slot] = nullptr;
    // Reset so that an older error number is not reported as the cause. ferror also catches a
    // write that failed earlier, even if this flush succeeds.
    errno = 0;
    const bool failed = std::fflush(f) != 0 || std::ferror(f);
    int err = errno;
    // The close error counts only when the flush went well; otherwise the first cause is the one
    // reported.
    if (std::fclose(f) != 0 && !failed) err = errno;
    if (failed || err)
      throw std::runtime_error(algo->name + ": Failed to write to file " + partPaths_[slot] + ", " +
                               errno_text(err));
  }
}

// Closes the parts first, so a write failure throws before any path is handed on. The unique_ptr
// frees the result if the base class's finish() throws; after release() the caller owns it.
Algo::Result* TNsnv::Engine::finish() {
  closeParts();
  auto result = std::make_unique<TNsnv::Result>();
  for (int slot = 0; slot < kTnsnvSlots; ++slot) result->partPaths[slot] = std::move(partPaths_[slot]);
  result->contig = context->shard.contig;
  result->first = wiggleFirst_;
  result->next = wiggleNext_;
  result->noWiggle = firstWiggle_;
  result->vcf.reset(VariantCallAlgo::Engine::finish());
  return result.release();
}
