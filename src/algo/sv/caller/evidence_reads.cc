/*
 * Walks the evidence BAM and the mate file in step over one contig and collects the names of reads
 * that support a breakpoint pair, split by sample. The three public fetchers differ only in step,
 * kind and window size and share one loop, which turns each breakpoint into a window, loads one
 * step of both files at a time and puts each read through the matcher. Reads are joined to mate
 * lines by name within a step, so both files must be advanced over the same range. The used-read
 * map is only consulted during a walk; entering names is a separate call.
 */
#include "algo/sv/caller/evidence_reads.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/error_format.h"
#include "readdata/align/bam_record.h"
#include "readdata/align/bam_handle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

const char kComponent[] = "SV caller";

}  // namespace

EvidenceTags evidenceTags(const BamRecord& read, const std::string& bamFile) {
  // Looks up one two-letter tag and holds it to 0..largest. The name has no terminating zero,
  // hence the %.2s in the messages.
  auto tag = [&](const char name[2], int32_t largest) {
    const uint8_t* t = bam_aux_find(read, name);
    if (!t)
      throw ComponentError(ErrorKind::input, kComponent,
                           KORV_ERROR_MESSAGE("Evidence read %s lacks its %.2s tag in %s", bam_record_name(read),
                                              name, bamFile.c_str()));
    const int32_t v = bam_aux_to_int(t);
    // The type byte is checked against 128 before it indexes the class table. A value of the wrong
    // type is refused even if it converts to a number in range.
    if (*t >= 128 || bam_aux_type_class[*t] != 1 || v < 0 || v > largest)
      throw ComponentError(ErrorKind::input, kComponent,
                           KORV_ERROR_MESSAGE("Malformed %.2s tag %d of evidence read %s in %s", name, v,
                                              bam_record_name(read), bamFile.c_str()));
    return v;
  };
  EvidenceTags tags;
  tags.kind = tag("AR", kPairMateUnmapped);
  tags.sample = tag("TN", 1);
  tags.strand = tag("OR", 1);
  return tags;
}

void groupMateLines(const std::vector<const VCFLine*>& lines, uint32_t from, const std::string& file,
                    MateLinesByName& out) {
  for (const VCFLine* l : lines) {
    // A line that starts before the step was already grouped in the step that held its start.
    // Keeping it would let one line be seen in two steps.
    if (l->pos < from) continue;
    MateLine m{l, readMateLine(*l, file)};
    std::vector<MateLine>& named = out[std::string(m.fields.name)];
    // The writer writes each read once; a second copy would make the read
    // look ambiguous and drop its pair without a word.
    for (const MateLine& other : named)
      if (sameEvidenceLine(*other.line, *l))
        throw ComponentError(ErrorKind::input, kComponent,
                             KORV_ERROR_MESSAGE("Repeated mate line of %s in %s", l->column(0), file.c_str()));
    named.push_back(m);
  }
}

std::optional<EvidenceMatch> matchEvidenceRead(const BamRecord& read, uint32_t lowA, uint32_t lowB,
                                               uint32_t endLimit, const std::string& contig,
                                               const UsedReadMap& used, int32_t wantedKind,
                                               int32_t wantedStrand, const MateLinesByName& mates,
                                               const std::string& bamFile) {
  EvidenceMatch out;
  // Tags are read before any filter, so a damaged read throws even when its position or flags
  // would have ruled it out.
  const EvidenceTags tags = evidenceTags(read, bamFile);
  const uint32_t s = static_cast<uint32_t>(read.pos);
  // A negative position becomes a huge unsigned number here and is refused by the endLimit test.
  if (s < lowA || s < lowB || s >= endLimit) return std::nullopt;
  // Bits 256 and 2048 mark secondary and supplementary alignments; only the primary one may speak
  // for the read.
  if (read.flag & (256 | 2048)) return std::nullopt;
  out.start = s;
  out.name = bam_record_name(read);
  if (used.count(out.name)) return std::nullopt;
  out.kind = tags.kind;
  if (wantedKind != kAnyEvidenceKind && wantedKind != out.kind) return std::nullopt;
  out.sample = tags.sample;
  out.strand = tags.strand;
  if (wantedStrand != kAnyStrand && wantedStrand != out.strand) return std::nullopt;
  out.mateStart = read.matePos;

  // A read with an unmapped mate skips this block, so its mateContig stays empty and its mateEnd
  // 0.
  if (out.kind != kPairMateUnmapped) {
    auto named = mates.find(out.name);
    if (named == mates.end()) return std::nullopt;
    const MateLine* line = nullptr;
    int hits = 0;
    for (const MateLine& l : named->second)
      if (l.line->pos == s && contig == l.line->text) {
        line = &l;
        ++hits;
      }
    // No line at this start, or more than one, leaves the mate undecided, so the read is dropped
    // rather than paired by guesswork.
    if (hits != 1) return std::nullopt;
    const MateLineFields& m = line->fields;
    // Bit 16 means reverse strand, so this is 1 for a forward mate. With OR 1 and a mate flag of
    // 16 it is 0: the read passes as kind 0 and would fail as kind 1.
    const int32_t forward = (m.flag & 16) ? 0 : 1;
    if (out.kind == kPairDistance && out.strand == forward) return std::nullopt;
    if (out.kind == kPairSameStrand && out.strand != forward) return std::nullopt;
    if (m.kind != out.kind || m.tumor != out.sample) return std::nullopt;
    if (m.pos != out.mateStart) return std::nullopt;
    out.mateEnd = m.end;
    out.mateContig = m.contig;
    // Of the two reads of a pair only the one that comes first by contig name, then by start, gets
    // through; this keeps a pair from being counted from both ends. Equal starts on one contig are
    // refused.
    const int cmp = out.mateContig.compare(contig);
    if (cmp < 0 || (cmp == 0 && static_cast<int64_t>(out.mateStart) <= static_cast<int64_t>(s)))
      return std::nullopt;
  }
  out.end = bam_alignment_end(read, bam_record_cigar(read));
  return out;
}

EvidenceStep::EvidenceStep(VCFCache& mates, ReadCache& cache, const std::string& contig)
    : mateFile_(mates), cache_(cache), contig_(contig) {
  bamFile_ = cache.inputs().empty() ? std::string() : cache.inputs().front()->path;
  mates.setContig(contig.c_str());
  // The BAM was written with the reference's contigs: one it lacks is
  // another run's file, and its reads would be missed.
  if (!cache.setContig(contig.c_str()))
    throw ComponentError(ErrorKind::input, kComponent,
                         KORV_ERROR_MESSAGE("Evidence BAM %s has no contig %s", bamFile_.c_str(), contig.c_str()));
}

// The unique_ptr releases only the record struct; the data buffer inside it has to be freed here
// first.
EvidenceStep::~EvidenceStep() {
  if (copy_) bam_record_free_data(*copy_);
}

// BAM reads lend their own record, while other reads are converted into the one shared copy. A
// reference from an earlier call may therefore show another read after the next call.
const BamRecord& EvidenceStep::record(Read* read) {
  if (auto* bam = dynamic_cast<BAMRead*>(read)) return bam->getRecord();
  if (!copy_) copy_ = std::make_unique<BamRecord>();
  read->toRecord(*copy_);
  return *copy_;
}

void EvidenceStep::load(uint32_t from, uint32_t to) {
  // The grouped lines point at lines of the mate cache, so all three containers are emptied before
  // the caches move on.
  reads_.clear();
  lines_.clear();
  byName_.clear();
  cache_.fill(from, to);
  cache_.fetch(from, to, 0, reads_);
  mateFile_.advance(from, to);
  mateFile_.fetch(from, to, lines_);
  groupMateLines(lines_, from, mateFile_.path(), byName_);
  // Name and start of the reads that begin inside this step. The names are views into the reads,
  // which stay in place for the length of this call.
  std::set<std::pair<std::string_view, uint32_t>> held;
  for (Read* r : reads_) {
    const BamRecord& rec = record(r);
    evidenceTags(rec, bamFile_);
    if (rec.pos >= int64_t{from} && rec.pos < int64_t{to}) held.emplace(r->name, static_cast<uint32_t>(rec.pos));
  }
  for (const auto& [name, lines] : byName_)
    for (const MateLine& m : lines) {
      const MateLineFields& f = m.fields;
      // Only a described read that starts in this same step can be looked up. For step [1000,
      // 2000) a line describing a read at 1500 demands that read, while one describing a read at
      // 2300 is passed over.
      if (f.contig != contig_ || static_cast<uint32_t>(f.pos) < from || static_cast<uint32_t>(f.pos) >= to) continue;
      if (!held.count({f.name, static_cast<uint32_t>(f.pos)}))
        throw ComponentError(ErrorKind::input, kComponent,
                             KORV_ERROR_MESSAGE("Evidence read %s at %s:%d of the mate file is missing from %s",
                                                name.c_str(), contig_.c_str(), f.pos + 1, bamFile_.c_str()));
    }
}

// With before = 600, p = 1000 gives [400, 1020) for side 'R' and [979, 1499) otherwise. The
// comparisons come before the subtractions because unsigned values would wrap below 0.
EvidenceWindow evidenceWindow(uint32_t p, char side, uint32_t before) {
  if (side == 'R') return {p < before ? 0 : p - before, p + 20};
  return {p <= 20 ? 0 : p - 21, p + 499};
}

namespace {

void fetchWindowReads(VCFCache& mates, ReadCache& cache, uint32_t step, int32_t kind, char s1, char s2,
                      const std::string& contig, const std::string& mateContig, uint32_t p1, uint32_t p2,
                      EvidenceReads& reads, const UsedReadMap& used, uint32_t before) {
  const EvidenceWindow w1 = evidenceWindow(p1, s1, before);
  const EvidenceWindow w2 = evidenceWindow(p2, s2, before);
  const int32_t strand = s1 == 'R' ? 1 : 0;
  EvidenceStep walk(mates, cache, contig);
  // A step of 0 would never advance the loop.
  if (step == 0) step = 1;
  // The 64-bit counter cannot wrap near the top of the 32-bit range. For a window [4400, 5020) and
  // step 200 the loads start at 4400, 4600, 4800 and 5000.
  for (uint64_t h = w1.start; h < w1.end; h += step) {
    const uint32_t from = static_cast<uint32_t>(h);
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(h + step, UINT32_MAX));
    walk.load(from, to);
    for (Read* r : walk.reads()) {
      // Passing the step start as the lower limit drops reads that merely reach in from the
      // previous step, so none is counted twice. The last step may run past the window, and w1.end
      // cuts off what lies beyond.
      std::optional<EvidenceMatch> m = matchEvidenceRead(walk.record(r), from, w1.start, w1.end, contig, used, kind,
                                                         strand, walk.mates(), walk.bamFile());
      if (!m) continue;
      const bool counts = m->kind == 2 || (m->mateContig == mateContig &&
                                           static_cast<uint32_t>(m->mateStart) >= w2.start &&
                                           static_cast<uint32_t>(m->mateStart) < w2.end);
      // The sample can index the array directly because evidenceTags admits only 0 and 1.
      if (counts) reads.names[static_cast<size_t>(m->sample)].push_back(std::move(m->name));
    }
  }
}

}  // namespace

void fetchEvidenceReads(VCFCache& mates, ReadCache& cache, int32_t kind, char s1, char s2,
                        const std::string& contig, const std::string& mateContig, uint32_t p1, uint32_t p2,
                        EvidenceReads& reads, const UsedReadMap& used) {
  fetchWindowReads(mates, cache, 1000, kind, s1, s2, contig, mateContig, p1, p2, reads, used, 600);
}

void fetchClusterReads(VCFCache& mates, ReadCache& cache, uint32_t step, int32_t kind, char s1, char s2,
                       const std::string& contig, const std::string& mateContig, uint32_t p1, uint32_t p2,
                       EvidenceReads& reads, const UsedReadMap& used, uint32_t margin) {
  fetchWindowReads(mates, cache, step, kind, s1, s2, contig, mateContig, p1, p2, reads, used, margin + 500);
}

void fetchUnmappedMateReads(VCFCache& mates, ReadCache& cache, uint32_t step, char s1, char s2,
                            const std::string& contig, const std::string& mateContig, uint32_t p1,
                            uint32_t p2, EvidenceReads& reads, const UsedReadMap& used, uint32_t margin) {
  // Kind 2 reads count without a test against window 2, so p2, s2 and mateContig do not narrow the
  // result here.
  fetchWindowReads(mates, cache, step, 2, s1, s2, contig, mateContig, p1, p2, reads, used, margin + 500);
}

// Matching asks only whether a name is present, so entering one twice changes nothing.
void markReadsUsed(const std::vector<std::string>& names, UsedReadMap& used) {
  for (const std::string& n : names) used[n] = 1;
}
