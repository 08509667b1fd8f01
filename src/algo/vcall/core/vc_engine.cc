/*
 * Per-shard half of a small-variant caller: it filters reads, scores candidate alleles and writes
 * finished records to a temporary part. begin() must run first, since it opens that part and
 * points the dbSNP and given caches at the shard's contig; finish() closes the part and hands it
 * over with the outstanding GQ blocks. In between, calcVariantQual decides which alternates
 * survive and at what quality, and outputVariant turns them into one annotated record. Header,
 * annotators and bands are read through pointers into the shared algo, while its counters are
 * atomics that engines add to.
 */
#include "algo/vcall/core/vc_engine.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/vcall/core/call_fields.h"
#include "base/error.h"
#include "base/log_math.h"
#include "base/logging.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_writer.h"

// The constant keeps the exact model reachable when the replaceable pointer below is set to
// another one; calcVariantQual calls through that pointer and throws if it is null.
const AlleleCountModel VariantCallAlgo::Engine::kExactAlleleCountModel = computeAlleleCounts;
AlleleCountModel VariantCallAlgo::Engine::alleleCountModel = computeAlleleCounts;

// Combines the type bits of the alternates. Those with length 0, which is how calcVariantQual
// marks a rejected allele, add nothing, so a site with none left gives 0.
int getVariantType(const Allele& ref, const std::vector<Allele>& alts) {
  const std::string_view r(ref.seq, size_t(ref.len));
  int type = 0;
  for (const Allele& a : alts)
    if (a.len > 0) type |= variantTypeOf(r, std::string_view(a.seq, size_t(a.len)));
  return type;
}

namespace {

bool plainBases(const char* s, size_t n) {
  if (n == 0) return false;
  // strchr also finds the terminating zero of its set, so a zero byte has to be refused
  // separately.
  for (size_t i = 0; i < n; ++i)
    if (!std::strchr("ACGTNacgtn", s[i]) || s[i] == 0) return false;
  return true;
}

}  // namespace

// Checks run from cheap to costly, and the first fault found is returned. REF must equal the
// reference bases, ignoring case; after that a single usable ALT is enough.
VariantCallAlgo::Engine::GivenFault VariantCallAlgo::Engine::givenRecordFault(const VCFLine& line) {
  if (!*line.column(4)) return GivenFault::kCutShort;
  const char* ref = line.column(1);
  const size_t n = std::strlen(ref);
  // The sum is taken in 64 bits, because in 32 bits a position near the top would wrap and pass as
  // a small end.
  if (!plainBases(ref, n) || line.pos + uint64_t(n) > UINT32_MAX) return GivenFault::kRefNotReference;
  std::string bases(n, '\0');
  const int got = context->reference->fetch(context->shard.contig, line.pos, line.pos + uint32_t(n), bases.data());
  if (got != int(n) || strncasecmp(bases.data(), ref, n) != 0) return GivenFault::kRefNotReference;
  const char* alt = line.column(2);
  if (std::strcmp(alt, ".") == 0) return GivenFault::kNone;
  for (const char* a = alt;;) {
    const char* comma = std::strchr(a, ',');
    const size_t len = comma ? size_t(comma - a) : std::strlen(a);
    // Symbolic alleles and an ALT that merely repeats REF do not count. With REF A, the list
    // "<DEL>,G" fails on its first entry and passes on G, while "a" alone ends as kNoCallableAlt.
    if (plainBases(a, len) && !(len == n && strncasecmp(a, ref, n) == 0)) return GivenFault::kNone;
    if (!comma) return GivenFault::kNoCallableAlt;
    a = comma + 1;
  }
}

void VariantCallAlgo::Engine::warnGivenNotCalled(const Logger& log, const char* format, ...) {
  // The increment hands each call its own number across all threads, so exactly the first
  // kGivenWarningsShown are logged while the total goes on counting the rest.
  const uint64_t n = ++vcAlgo()->givenNotCalled;
  if (n > kGivenWarningsShown) return;
  va_list args;
  va_start(args, format);
  const std::string text = vformat_text(format, args);
  va_end(args);
  log.log(LOG_WARN, "%s: %s", algo->name.c_str(), text.c_str());
}

void VariantCallAlgo::Engine::warnGivenRecord(const Logger& log, const VCFLine& line, const char* why) {
  // Long alleles are cut, so that the line stays readable.
  warnGivenNotCalled(log, "given record at %s:%u (%.40s > %.40s) %s and is not called", context->shard.contig,
                     line.pos + 1, line.column(1), line.column(2), why);
}

void VariantCallAlgo::Engine::warnGivenRecord(const Logger& log, const VCFLine& line, GivenFault fault) {
  switch (fault) {
    case GivenFault::kCutShort: warnGivenRecord(log, line, "lacks the FILTER column"); break;
    case GivenFault::kRefNotReference: warnGivenRecord(log, line, "has a REF that is not the reference"); break;
    case GivenFault::kNoCallableAlt: warnGivenRecord(log, line, "has no ALT that can be genotyped"); break;
    case GivenFault::kNone: break;
  }
}

// The writer and both caches are this engine's own copies, because begin() repositions them for
// its shard. The algo's writer has to exist by now: without it none is cloned, and begin()
// dereferences it.
VariantCallAlgo::Engine::Engine(EngineContext* ctx, VariantCallAlgo* a)
    : Algo::Engine(ctx, a),
      header(&a->header),
      annotators(&a->annotators),
      droppedInfo(&a->droppedInfoAnnotations),
      callConf(a->callConf),
      emitConf(a->emitConf),
      emitMode(a->emitMode),
      gqBands(&a->gqBands) {
  resetBlocks();
  if (a->writer) writer.reset(a->writer->clone());
  if (a->dbsnp) dbsnp = std::make_unique<VCFCache>(*a->dbsnp);
  if (a->given) given = std::make_unique<VCFCache>(*a->given);
}

VariantCallAlgo::Engine::~Engine() = default;

void VariantCallAlgo::Engine::begin() {
  Algo::Engine::begin();
  tempPath = openVcfPart(*writer, vcAlgo()->output, *this);
  resetBlocks();
  unsequencedCountedEnd_ = 0;
  if (dbsnp) dbsnp->setContig(context->shard.contig);
  if (given) given->setContig(context->shard.contig);
}

Algo::Result* VariantCallAlgo::Engine::finish() {
  // Has to come before the moves below, which take the block state out of the engine.
  closeBlocks();
  auto result = std::make_unique<Result>();
  result->firstBlock = std::move(firstGQBlock);
  result->lastBlock = std::move(gqBlock);
  result->leadBlocks = std::move(leadGQBlocks);
  closeVcfPart(*writer, tempPath, *result);
  return result.release();
}

// Appends to `out` the reads that have bases and leaves entries already there alone. Dropped reads
// are tallied once per shard even when successive windows overlap.
void VariantCallAlgo::Engine::fetchEvidenceReads(uint32_t start, uint32_t end, uint32_t mask,
                                                 std::vector<Read*>& out) {
  if (!context->cache) return;
  const size_t first = out.size();
  context->cache->fetch(start, end, mask, out);
  // A read belongs to the shard holding its first position inside the
  // traversal interval: one reaching in from before the interval belongs to
  // its first shard.
  const Shard& sh = context->shard;
  const uint32_t rangeBegin = sh.range ? sh.range->begin : 0;
  // Counting resumes where the last window stopped. In a shard from 1000 to 2000, fetching
  // 1000-1500 and then 1400-1800 counts the second time only from 1500, so a read at 1450 is not
  // counted twice.
  const uint32_t countFrom = std::max(sh.begin, unsequencedCountedEnd_), countTo = std::min(end, sh.end);
  uint64_t unsequenced = 0;
  auto kept = out.begin() + std::ptrdiff_t(first);
  for (auto it = kept; it != out.end(); ++it) {
    Read* r = *it;
    if (r->length > 0) {
      *kept++ = r;
      continue;
    }
    // A read starting at 950 in an interval that begins at 1000 is taken as being at 1000, which
    // puts it in the first shard only.
    const uint32_t at = std::max(uint32_t(r->pos), rangeBegin);
    if (at >= countFrom && at < countTo) ++unsequenced;
  }
  out.erase(kept, out.end());
  unsequencedCountedEnd_ = std::max(unsequencedCountedEnd_, countTo);
  if (unsequenced) vcAlgo()->unsequencedReads.fetch_add(unsequenced, std::memory_order_relaxed);
}

void VariantCallAlgo::Engine::writeRecord(VCFRecord& rec) {
  VCFWriter::IndexUpdater update(writer.get(), uint32_t(rec.pos), uint32_t(rec.end));
  rec.write(writer->out, header->samples);
  // The stream's own text: its error() is not an errno for every kind.
  if (writer->out->error())
    throw std::runtime_error(algo->name + ": failed to write to file " + tempPath + ", " +
                             writer->out->error_string());
}

// Fills the shared context, builds the record from it and writes it. The order matters: annotators
// see the site and genotype fields already set, dropped names are removed after the annotators
// could add them, and the dbSNP match needs the record's alleles. `record` is reused, so it is
// cleared last, after the block call has read its span.
void VariantCallAlgo::Engine::outputVariant(int pos, const Allele* ref, std::vector<Allele>* alts,
                                            const std::vector<GenotypeLikelihoods>* likelihoods,
                                            const std::list<Read*>* pileup, double qual,
                                            const std::vector<ReadClip>* clips,
                                            const double* clipLikelihoods) {
  static const std::vector<Allele> kNoAlts;
  const std::vector<Allele>& altList = alts ? *alts : kNoAlts;

  // Genotype writing empties the likelihoods of uninformative samples; the
  // caller's own list is left as it was.
  if (likelihoods) {
    ctxLikelihoods_ = *likelihoods;
  } else {
    // One empty entry per sample keeps the list parallel to the header's samples.
    ctxLikelihoods_.assign(header->samples.size(), GenotypeLikelihoods());
  }
  ctx_.pos = pos;
  ctx_.ref = ref;
  ctx_.alts = &altList;
  ctx_.qual = qual;
  ctx_.likelihoods = &ctxLikelihoods_;
  ctx_.pileup = pileup;
  ctx_.clips = clips;
  ctx_.clipLikelihoods = clipLikelihoods;
  ctx_.variantType = getVariantType(*ref, altList);
  ctx_.calledCounts.clear();
  ctx_.gqMean = ctx_.gqStdDev = 0;
  ctx_.alleleCounts = &alleleCounts;
  ctx_.header = header;
  ctx_.contig = context->shard.contig;
  ctx_.rawMqDepth = rawMqDepth;

  {
    PROFILE_SCOPE(timer, "annotate");
    writeSiteFields(ctx_, record);
    writeGenotypeFields(ctx_, record);
    for (const auto& a : *annotators) a->annotate(record, ctx_);
    // Also a value a joint call merged from its inputs.
    for (const std::string& n : *droppedInfo) record.removeInfo(n.c_str());
  }
  if (callConf > qual) record.addFilter("LowQual");
  matchDbsnp(pos);
  // The two block calls bracket the write, so that anything the first one puts out lands ahead of
  // this record.
  blocksBeforeRecord(pos);
  writeRecord(record);
  blocksAfterRecord(uint32_t(record.pos), uint32_t(record.end));
  record.clear();
}

// Relies on dbsnpLines being sorted by position and on sites arriving in ascending order: passed
// lines are nulled for good, and the first later line ends the search. A match needs the same
// position, the same REF and one shared ALT; for a record A>G, a line A>C,G matches on its second
// entry. The first matching line supplies the ID.
void VariantCallAlgo::Engine::matchDbsnp(int pos) {
  for (const VCFLine*& line : dbsnpLines) {
    if (!line) continue;
    if (line->pos > uint32_t(pos)) break;
    if (line->pos < uint32_t(pos)) {
      line = nullptr;  // no later site can match it
      continue;
    }
    const char* refText = line->column(1);
    if (!(Allele(refText, int(std::strlen(refText))) == record.ref)) continue;
    const char* p = line->column(2);
    bool matched = false;
    while (*p && !matched) {
      const char* comma = std::strchr(p, ',');
      const int len = int(comma ? comma - p : std::strlen(p));
      if (len > 0) {
        const Allele alt(p, len);
        for (const Allele& a : record.alts)
          if (a == alt) matched = true;
      }
      if (!comma) break;
      p = comma + 1;
    }
    if (matched) {
      record.id = line->column(0);
      record.setFlag("DB", true);
      return;
    }
  }
}

// Returns the number of alternates that pass, -1 for a site to be emitted without a passing one,
// or 0 for nothing to emit. When no sample has likelihoods it returns 0 early and leaves `qual`
// untouched.
int VariantCallAlgo::Engine::calcVariantQual(std::vector<Allele>& alts,
                                             const std::vector<GenotypeLikelihoods>& likelihoods,
                                             double* qual, int mode, bool snp, double call,
                                             double emit) {
  if (likelihoods.empty()) return 0;
  int numChromosomes = 0;
  for (const GenotypeLikelihoods& g : likelihoods)
    if (!g.likelihoods.empty()) numChromosomes += g.ploidy;
  if (numChromosomes == 0) return 0;
  if (!alleleCountModel) throw std::logic_error("no allele-count model is installed");
  const std::vector<double>& priors = getPriors(numChromosomes, snp);
  alleleCountModel(int(alts.size()), likelihoods, priors, alleleCounts);

  int passing = 0;
  for (size_t i = 0; i < alts.size(); ++i) {
    // The log10 posterior that this alternate is absent. With `emit` at 30, -3.5 scores 35 and
    // passes, -2 scores 20 and fails, and exactly -3 fails too because the test is strict.
    const double perAlt =
        i < alleleCounts.log10PosteriorAC0PerAlt.size() ? alleleCounts.log10PosteriorAC0PerAlt[i] : 0;
    if (emit < -10.0 * perAlt) {
      ++passing;
    } else if (mode != EMIT_GVCF && !given) {
      // A failed alternate is blanked in place rather than erased, so indexes stay aligned with
      // the per-allele results. GVCF mode and given alleles keep theirs.
      alts[i].len = 0;
    }
  }
  *qual = (passing == 0 && !given) ? -10.0 * alleleCounts.log10PosteriorACPositive
                                   : -10.0 * alleleCounts.log10PosteriorAC0;
  // Reaching the lower of the two thresholds is enough, and EMIT_ALL needs neither.
  if (mode == EMIT_ALL || *qual >= call || *qual >= emit) {
    if (passing) return passing;
    return (mode == EMIT_CONFIDENT || mode == EMIT_ALL) ? -1 : 0;
  }
  return 0;
}

// Log10 priors indexed by alternate allele count, from 0 to n, computed once per n and kind. For a
// SNP with n = 2, counts 1 and 2 get 0.001 and 0.0005, and count 0 gets the remaining 0.9985.
std::vector<double>& VariantCallAlgo::Engine::getPriors(int n, bool snp) {
  std::vector<double>& table = (snp ? snpPriors : indelPriors)[n];
  if (!table.empty()) return table;
  const double h = snp ? 0.001 : 0.000125;
  std::vector<double> values(size_t(n) + 1);
  double sum = 0;
  for (int i = 1; i <= n; ++i) {
    values[size_t(i)] = std::log10(h / i);
    sum += h / i;
  }
  // The remainder for count 0 would be negative here and have no logarithm. The table is filled
  // only after this check, so a throw leaves it empty rather than half built.
  if (sum > 1)
    throw std::runtime_error(
        format_text("The heterozygosity value is set too high, please reduce it to below %g", h / sum));
  values[0] = std::log10(1 - sum);
  table.swap(values);
  return table;
}
