/*
 * Turns one shard's reads into three part files. begin opens the parts, process maps a traversal
 * step to an evidence window and fetches the reads around it, and collectEvidence writes that
 * window's mate lines and tagged BAM records, then its breakpoint lines. finish closes the parts
 * and hands them over in a Result. The steps have to come in ascending order from the shard's
 * begin to its end, since previousEnd_ carries the bound from one call to the next.
 */
#include "algo/sv/evidence/tnsv_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/profile.h"
#include "readdata/align/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/contig.h"

namespace {

// Bases the windows move left, and the reads' reach around a window.
constexpr uint32_t kPadding = 150;
// Reads the pass never looks at: unmapped, failed quality checks,
// duplicates, and mapping quality 255 (unknown).
constexpr uint32_t kFetchMask = 0x4 | 0x200 | 0x400 | 0x40000;

uint32_t minus(uint32_t x, uint32_t n) { return x > n ? x - n : 0; }

// One read with pair evidence and its record, AR/TN/OR not yet added.
struct PairEntry {
  Read* read;
  int32_t kind, tumor, forward;
  BamRecord record{};
};

}  // namespace

// The first test that holds decides, so the order matters: a mate on another contig but on the
// same strand counts as same strand, and an unmapped mate is reported before its strand bit is
// looked at.
int32_t pairEvidenceKind(const Read& read, const SVParam& p) {
  const uint16_t f = read.flag;
  if (!(f & 0x1) || (f & 0x4)) return -1;
  if (read.mapq < static_cast<uint8_t>(p.min_mapQ)) return -1;
  if (f & 0x8) return kPairMateUnmapped;
  const bool reverse = f & 0x10, mateReverse = f & 0x20;
  if (reverse == mateReverse) return kPairSameStrand;
  // A mate on another contig is a junction between contigs, however near
  // its position number happens to be.
  if (read.mateTid != read.tid) return kPairDistance;
  // Positive when the two reads face each other. With a forward read at 1000 and its reverse mate
  // at 1400, both ends compute 1400 - 1000 = 400 and so face the same test; with the strands
  // swapped both get -400.
  const int32_t d = reverse ? read.pos - read.matePos : read.matePos - read.pos;
  if (d >= p.MaxGap || d <= p.MinGap) return kPairDistance;
  return -1;
}

TNsv::Engine::Engine(EngineContext* context, TNsv* algo) : Algo::Engine(context, algo), sv_(algo) {
  partWriter_.reset(ReadWriter::create(algo->bamPath_, context->reference, algo->writerOptions, "bam"));
}

TNsv::Engine::~Engine() {
  if (dataPart_) std::fclose(dataPart_);
  if (matePart_) std::fclose(matePart_);
}

void TNsv::Engine::begin() {
  Algo::Engine::begin();
  const Shard& shard = context->shard;
  span_begin = minus(shard.begin, kPadding);
  // Added in 64 bits, because a shard end close to the 32-bit limit would wrap to a small number
  // before the minimum is taken.
  const uint64_t widened = uint64_t{shard.end} + kPadding;
  span_end = context->contig ? static_cast<uint32_t>(std::min<uint64_t>(widened, context->contig->length))
                             : static_cast<uint32_t>(std::min<uint64_t>(widened, UINT32_MAX));
  previousEnd_ = shard.begin;
  closeParts();
  auto openPart = [this](const ShardedOutput& output, std::string& path, FILE*& file) {
    path = output.partPath(*this, 0);
    file = std::fopen(path.c_str(), "w");
    if (!file)
      throw std::invalid_argument(sv_->name + ": cannot open file " + path + ", " + std::strerror(errno));
  };
  openPart(sv_->dataOutput_, dataPartPath_, dataPart_);
  openPart(sv_->mateOutput_, matePartPath_, matePart_);
  openReadPart(*partWriter_, sv_->bamOutput_, *this, sv_->evidenceHeader_.get());
}

void TNsv::Engine::process(uint32_t a, uint32_t b) {
  static profile_counter* const travCounter = profile_get("SVTrav");
  static profile_counter* const fetchCounter = profile_get("fetch");
  profile_timer timer(travCounter);
  const Shard& shard = context->shard;
  const bool first = a == shard.begin, last = b == shard.end;
  // For a shard [1000, 3000) stepped by 1000, the first call gives window [1000, 1850) with reads
  // from [850, 2000), the second [1850, 3000) with reads from [1700, 3150) on a long enough
  // contig.
  window.begin = first ? a : previousEnd_;
  // The maximum keeps a short step from putting the end before the begin. Such a window is empty,
  // previousEnd_ stays where it was and the next window covers the ground.
  window.end = last ? b : std::max(window.begin, minus(b, kPadding));
  window.fetchBegin = minus(window.begin, kPadding);
  window.fetchEnd = last ? std::max(span_end, b) : b;
  previousEnd_ = window.end;
  // The next window fetches from its begin less the padding.
  span_begin = minus(window.end, kPadding);
  if (window.begin >= window.end) return;
  reads_.clear();
  {
    profile_timer fetchTimer(fetchCounter);
    context->cache->fetch(window.fetchBegin, window.fetchEnd, kFetchMask, reads_);
  }
  collectEvidence(shard.contig, window, reads_, sv_->params);
}

bool TNsv::Engine::collectEvidence(const char* contig, const EvidenceWindow& w,
                                   const std::vector<Read*>& reads, const SVParam& params) {
  const int32_t tumorId = sv_->tumorSampleId;
  // Pair evidence, in the order of its lists (kind; normal before tumour;
  // reverse before forward; cache order), then sorted by record.
  std::vector<PairEntry> entries;
  for (Read* read : reads) {
    // Reads that only reach into the window are fetched for the breakpoints; their pair evidence
    // belongs to the window where they start, and taking it here too would write it twice.
    if (read->pos < static_cast<int64_t>(w.begin) || read->pos >= static_cast<int64_t>(w.end)) continue;
    const int32_t kind = pairEvidenceKind(*read, params);
    if (kind < 0) continue;
    entries.push_back({read, kind, isSampleRead(*read, tumorId) ? 1 : 0, read->flag & 0x10 ? 0 : 1});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const PairEntry& x, const PairEntry& y) {
    if (x.kind != y.kind) return x.kind < y.kind;
    if (x.tumor != y.tumor) return x.tumor < y.tumor;
    return x.forward < y.forward;
  });
  // Declared after entries, so its destructor runs first on the way out, also when a write throws;
  // without it the records' data would leak.
  struct RecordsFree {
    std::vector<PairEntry>& entries;
    ~RecordsFree() {
      for (PairEntry& e : entries) bam_record_free_data(e.record);
    }
  } recordsFree{entries};
  for (PairEntry& e : entries) e.read->toRecord(e.record);
  // Stable, so records that compare equal keep the order of the first sort. The tags are added
  // afterwards and take no part in the comparison.
  std::stable_sort(entries.begin(), entries.end(), [](const PairEntry& x, const PairEntry& y) {
    return bam_record_diff(x.record, y.record, 2, nullptr, nullptr, 1, 0) < 0;
  });
  text_.clear();
  for (PairEntry& e : entries) {
    bam_aux_add_tag(e.record, "AR", 'i', 4, &e.kind);
    bam_aux_add_tag(e.record, "TN", 'i', 4, &e.tumor);
    bam_aux_add_tag(e.record, "OR", 'i', 4, &e.forward);
    const Read& r = *e.read;
    appendMateLine(text_, r.getMateContigName(), r.matePos, r.name, r.flag, e.kind, e.tumor,
                   e.forward, r.getContigName(), r.pos, r.mapq, r.end);
    partWriter_->write(e.record);
  }
  writePart(matePart_, matePartPath_, text_);

  const std::vector<int64_t> depth = tumorDepth(reads, tumorId, w);
  const std::vector<ClipBreakpoint> found = findClipBreakpoints(reads, tumorId, params, w, depth);
  text_.clear();
  for (const ClipBreakpoint& bp : found) appendDataLine(text_, contig, bp);
  writePart(dataPart_, dataPartPath_, text_);
  return !found.empty();
}

void TNsv::Engine::writePart(FILE* file, const std::string& path, const std::string& text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
    throw std::runtime_error(sv_->name + ": Failed to write to file " + path + ", " + std::strerror(errno));
}

void TNsv::Engine::closeParts() {
  for (auto [file, path] : {std::pair{&dataPart_, &dataPartPath_}, std::pair{&matePart_, &matePartPath_}}) {
    // The member is cleared before fclose, so that when closing fails and throws, the destructor
    // does not close the same file again. fclose also writes out what is still buffered, so a full
    // disk may show only here.
    FILE* f = *file;
    *file = nullptr;
    if (f && std::fclose(f) != 0)
      throw std::runtime_error(sv_->name + ": Failed to write to file " + *path + ", " + std::strerror(errno));
  }
}

Algo::Result* TNsv::Engine::finish() {
  auto result = std::make_unique<Result>();
  result->bam = std::make_unique<ReadShardResult>(std::string(), nullptr);
  closeReadPart(*partWriter_, *result->bam);
  // The files are closed before their paths go into the result, so no line is still buffered when
  // merge gets them.
  closeParts();
  result->data = std::make_unique<Result::TextPart>(dataPartPath_);
  result->mate = std::make_unique<Result::TextPart>(matePartPath_);
  return result.release();
}
