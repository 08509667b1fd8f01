#include "algo/sv/caller/evidence_reads.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "base/error_format.h"
#include "readdata/align/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

constexpr int32_t kNoPosition = 2147483647;

std::optional<int32_t> auxInt(const BamRecord& r, const char tag[2]) {
  const uint8_t* t = bam_aux_find(r, tag);
  if (!t) return std::nullopt;
  return bam_aux_to_int(t);
}

// A whole signed decimal (an optional '-', then digits), as written by the
// evidence collector; anything else is a damaged mate file.
int64_t mateNumber(const char* p, size_t n, std::string_view key, const std::string& name, const std::string& file) {
  size_t i = 0;
  bool negative = n > 0 && p[0] == '-';
  if (negative) i = 1;
  int64_t v = 0;
  bool digits = false;
  for (; i < n && p[i] >= '0' && p[i] <= '9' && v < (int64_t{1} << 40); ++i, digits = true) v = v * 10 + (p[i] - '0');
  if (!digits || i != n)
    throw ComponentError(ErrorKind::input, "SV caller",
                         KORV_ERROR_MESSAGE("Malformed %.*s value \"%.*s\" in the mate line of %s in %s",
                                            static_cast<int>(key.size()), key.data(), static_cast<int>(n), p,
                                            name.c_str(), file.c_str()));
  return negative ? -v : v;
}

// The INFO values of one mate line that the matcher reads.
struct MateInfo {
  std::optional<int64_t> kind, sample, mapq, pos, end;
  std::string contig;
};

MateInfo readMateInfo(const VCFLine& line, const std::string& name, const std::string& file) {
  MateInfo m;
  for (VCFLine::FieldIterator it(line, -1); it.index >= 0; it.next()) {
    std::string_view key(it.key, it.keyLength);
    auto number = [&] { return mateNumber(it.value, it.valueLength, key, name, file); };
    if (key == "AR") m.kind = number();
    else if (key == "TN") m.sample = number();
    else if (key == "aprrname") m.contig.assign(it.value, it.valueLength);
    else if (key == "aprpos") m.pos = number();
    else if (key == "aprmapq") m.mapq = number();
    else if (key == "aprend") m.end = number();
  }
  return m;
}

}  // namespace

std::optional<EvidenceMatch> matchEvidenceRead(const BamRecord& read, uint32_t lowA, uint32_t lowB,
                                               uint32_t endLimit, const std::string& contig,
                                               const UsedReadMap& used, int32_t wantedKind,
                                               int32_t wantedStrand, const MateLinesByName& mates,
                                               const std::string& mateFile) {
  EvidenceMatch out;
  const uint32_t s = static_cast<uint32_t>(read.pos);
  if (s < lowA || s < lowB || s >= endLimit) return std::nullopt;
  if (read.flag & (256 | 2048)) return std::nullopt;
  out.start = s;
  out.name = bam_record_name(read);
  if (used.count(out.name)) return std::nullopt;
  std::optional<int32_t> kind = auxInt(read, "AR");
  if (!kind) return std::nullopt;
  out.kind = *kind;
  if (wantedKind != kAnyEvidenceKind && wantedKind != out.kind) return std::nullopt;
  std::optional<int32_t> sample = auxInt(read, "TN");
  if (!sample || (*sample != 0 && *sample != 1)) return std::nullopt;
  out.sample = *sample;
  std::optional<int32_t> strand = auxInt(read, "OR");
  if (!strand) return std::nullopt;
  out.strand = *strand;
  if (wantedStrand != kAnyStrand && wantedStrand != out.strand) return std::nullopt;
  out.mateStart = read.matePos;

  if (out.kind != 2) {
    auto named = mates.find(out.name);
    if (named == mates.end()) return std::nullopt;
    const VCFLine* line = nullptr;
    int hits = 0;
    for (const VCFLine* l : named->second)
      if (l->pos == s && contig == l->text) {
        line = l;
        ++hits;
      }
    if (hits != 1) return std::nullopt;
    const char* qual = line->column(3);
    const int64_t f = mateNumber(qual, std::strlen(qual), "QUAL", out.name, mateFile);
    const int32_t forward = (f & 16) ? 0 : 1;
    if (out.kind == 0 && out.strand == forward) return std::nullopt;
    if (out.kind == 1 && out.strand != forward) return std::nullopt;
    MateInfo m = readMateInfo(*line, out.name, mateFile);
    if (m.kind != out.kind || m.sample != out.sample) return std::nullopt;
    if (m.mapq.value_or(-1) < 0 || !m.pos || !m.end || *m.pos != out.mateStart) return std::nullopt;
    out.mateEnd = static_cast<int32_t>(*m.end);
    out.mateContig = m.contig;
    const int cmp = out.mateContig.compare(contig);
    if (cmp < 0 || (cmp == 0 && static_cast<int64_t>(out.mateStart) <= static_cast<int64_t>(s)))
      return std::nullopt;
  }
  out.end = bam_alignment_end(read, bam_record_cigar(read));
  return out;
}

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
  mates.setContig(contig.c_str());
  if (!cache.setContig(contig.c_str())) return;
  if (step == 0) step = 1;
  std::vector<Read*> stepReads;
  std::vector<const VCFLine*> lines;
  MateLinesByName byName;
  // A read that only gives its record as a copy (not expected from a BAM):
  // one block, reused, freed on every road out.
  struct RecordCopy {
    BamRecord r;
    ~RecordCopy() { bam_record_free_data(r); }
  } copy;
  for (uint64_t h = w1.start; h < w1.end; h += step) {
    const uint32_t from = static_cast<uint32_t>(h);
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(h + step, UINT32_MAX));
    stepReads.clear();
    lines.clear();
    byName.clear();
    cache.fill(from, to);
    cache.fetch(from, to, 0, stepReads);
    mates.advance(from, to);
    mates.fetch(from, to, lines);
    for (const VCFLine* l : lines)
      if (l->pos >= from) byName[l->column(0)].push_back(l);
    for (Read* r : stepReads) {
      auto* bam = dynamic_cast<BAMRead*>(r);
      const BamRecord* rec = nullptr;
      if (bam) {
        rec = &bam->getRecord();
      } else {
        r->toRecord(copy.r);
        rec = &copy.r;
      }
      std::optional<EvidenceMatch> m =
          matchEvidenceRead(*rec, from, w1.start, w1.end, contig, used, kind, strand, byName, mates.path());
      if (!m) continue;
      const bool counts = m->kind == 2 || (m->mateContig == mateContig &&
                                           static_cast<uint32_t>(m->mateStart) >= w2.start &&
                                           static_cast<uint32_t>(m->mateStart) < w2.end);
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
  fetchWindowReads(mates, cache, step, 2, s1, s2, contig, mateContig, p1, p2, reads, used, margin + 500);
}

void markReadsUsed(const std::vector<std::string>& names, UsedReadMap& used) {
  for (const std::string& n : names) used[n] = 1;
}
