/*
 * Turns the sites found in one shard into VCF records and decides which ALT alleles are worth
 * writing. begin opens the shard's part file, calcVariantQual scores a site, outputVariant fills,
 * annotates, filters and writes the one reused record, and finish closes the blocks and hands over
 * the result. calcVariantQual leaves its posteriors in alleleCounts, which outputVariant passes to
 * the annotators, so no other site should be scored between the two calls. Sites should come in
 * ascending position, because matchDbsnp drops the lines it has passed.
 */
#include "algo/vcall/vc_engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/vcall/call_fields.h"
#include "base/log_math.h"
#include "base/profile.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

void exactAlleleCountModel(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                           const std::vector<double>& log10Priors, AlleleCountResult& result,
                           bool diploid) {
  if (diploid)
    MultiAllelicDiploidACModel::compute(alts, likelihoods, log10Priors, result);
  else
    MultiAllelicACModel::compute(alts, likelihoods, log10Priors, result);
}

}  // namespace

const AlleleCountModel VariantCallAlgo::Engine::kExactAlleleCountModel = exactAlleleCountModel;
AlleleCountModel VariantCallAlgo::Engine::alleleCountModel = exactAlleleCountModel;

// Combines the kinds of all ALT alleles as bits: REF "A" with ALTs "G" and "AT" gives kVariantSnp
// | kVariantIndel. Alleles of length 0 are those calcVariantQual has dropped, and an ALT equal to
// REF adds nothing.
int getVariantType(const Allele& ref, const std::vector<Allele>& alts) {
  int type = 0;
  for (const Allele& a : alts) {
    if (a.len == 0) continue;
    if (a.len != ref.len)
      type |= kVariantIndel;
    else if (std::memcmp(a.seq, ref.seq, size_t(a.len)) != 0)
      type |= a.len == 1 ? kVariantSnp : kVariantMnp;
  }
  return type;
}

VariantCallAlgo::Engine::Engine(EngineContext* ctx, VariantCallAlgo* a)
    : Algo::Engine(ctx, a),
      header(&a->header),
      annotators(&a->annotators),
      callConf(a->callConf),
      emitConf(a->emitConf),
      emitMode(a->emitMode),
      gqBands(&a->gqBands) {
  resetBlocks();
  // Each engine owns its writer clone and its VCF caches, and the destructor deletes them; header,
  // annotators and gqBands stay pointers into the algo object, which must outlive the engine.
  if (a->writer) writer = a->writer->clone();
  if (a->dbsnp) dbsnp = new VCFCache(*a->dbsnp);
  if (a->given) given = new VCFCache(*a->given);
}

VariantCallAlgo::Engine::~Engine() {
  delete writer;
  delete dbsnp;
  delete given;
}

void VariantCallAlgo::Engine::begin() {
  Algo::Engine::begin();
  tempPath = openVcfPart(*writer, vcAlgo()->output, *this);
  resetBlocks();
  if (dbsnp) dbsnp->setContig(context->shard.contig);
  if (given) given->setContig(context->shard.contig);
}

Algo::Result* VariantCallAlgo::Engine::finish() {
  // The blocks have to be closed before the moves below, which empty the engine's own block state
  // into the result.
  closeBlocks();
  auto result = std::make_unique<Result>();
  result->firstBlock = std::move(firstGQBlock);
  result->lastBlock = std::move(gqBlock);
  result->leadBlocks = std::move(leadGQBlocks);
  closeVcfPart(*writer, tempPath, *result);
  return result.release();
}

void VariantCallAlgo::Engine::writeRecord(VCFRecord& rec) {
  VCFWriter::IndexUpdater update(writer, uint32_t(rec.pos), uint32_t(rec.end));
  rec.write(writer->out, header->samples);
  // The stream's own text: its error() is not an errno for every kind.
  if (writer->out->error())
    throw std::runtime_error(algo->name + ": failed to write to temp file " + tempPath + ", " +
                             writer->out->error_string());
}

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
    // Without likelihoods every header sample still gets an empty entry, so the list keeps one
    // element per sample.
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

  {
    PROFILE_SCOPE(timer, "annotate");
    writeSiteFields(ctx_, record);
    writeGenotypeFields(ctx_, record);
    for (const Annotator* a : *annotators) a->annotate(record, ctx_);
  }
  if (callConf > qual) record.addFilter("LowQual");
  matchDbsnp(pos);
  blocksBeforeRecord(pos);
  writeRecord(record);
  blocksAfterRecord(uint32_t(record.pos), uint32_t(record.end));
  // The record is reused for the next site, so it is cleared only after its position and end have
  // been read for the blocks.
  record.clear();
}

void VariantCallAlgo::Engine::matchDbsnp(int pos) {
  // The loop variable is a reference so that a passed line can be nulled in the list itself and
  // skipped quickly at later sites. Stopping at the first line beyond pos relies on the lines
  // being sorted by position.
  for (const VCFLine*& line : dbsnpLines) {
    if (!line) continue;
    if (line->pos > uint32_t(pos)) break;
    if (line->pos < uint32_t(pos)) {
      line = nullptr;  // no later site can match it
      continue;
    }
    const char* refText = line->column(1);
    // Both REF and at least one ALT must be equal; a line at the same position with another REF is
    // passed over but kept. The first line that matches gives the ID.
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

// Returns the number of ALT alleles that pass the emit threshold, -1 when none passes but the site
// is still to be written, and 0 when there is nothing to write. A failing allele is marked by
// setting its length to 0 and stays in the list, so indexes into alts remain valid for the caller.
int VariantCallAlgo::Engine::calcVariantQual(std::vector<Allele>& alts,
                                             const std::vector<GenotypeLikelihoods>& likelihoods,
                                             double* qual, int mode, bool snp, double call,
                                             double emit) {
  if (likelihoods.empty()) return 0;
  int numChromosomes = 0;
  bool diploid = true;
  for (const GenotypeLikelihoods& g : likelihoods) {
    // A sample without likelihoods adds no chromosomes: three diploid samples of which one is
    // empty give 4. One informative sample of another ploidy moves the whole site to the general
    // model.
    if (g.likelihoods.empty()) continue;
    numChromosomes += g.ploidy;
    if (g.ploidy != 2) diploid = false;
  }
  if (numChromosomes == 0) return 0;
  if (!alleleCountModel) throw std::logic_error("no allele-count model is installed");
  const std::vector<double>& priors = getPriors(numChromosomes, snp);
  alleleCountModel(int(alts.size()), likelihoods, priors, alleleCounts, diploid);

  int passing = 0;
  for (size_t i = 0; i < alts.size(); ++i) {
    const double perAlt =
        i < alleleCounts.log10PosteriorAC0PerAlt.size() ? alleleCounts.log10PosteriorAC0PerAlt[i] : 0;
    // The posterior is the log10 probability that the allele is absent, so with emit = 30 a value
    // of -4.2 scores 42 and passes, while -2 scores 20 and fails. In GVCF mode or with given sites
    // the failing allele keeps its length.
    if (emit < -10.0 * perAlt) {
      ++passing;
    } else if (mode != EMIT_GVCF && !given) {
      alts[i].len = 0;
    }
  }
  *qual = (passing == 0 && !given) ? -10.0 * alleleCounts.log10PosteriorACPositive
                                   : -10.0 * alleleCounts.log10PosteriorAC0;
  // When no allele passed and no sites are given, the quality tested here is the confidence that
  // the site is reference, taken from the posterior of a positive allele count; otherwise it is
  // the confidence that some ALT is present. Reaching the lower of the two thresholds is enough.
  if (mode == EMIT_ALL || *qual >= call || *qual >= emit) {
    if (passing) return passing;
    return (mode == EMIT_CONFIDENT || mode == EMIT_ALL) ? -1 : 0;
  }
  return 0;
}

// Builds the log10 prior of each ALT count from 0 to n once per n and variant kind. A count i has
// prior h / i and count 0 takes the rest: for SNPs and n = 2 that is 0.001, 0.0005 and 0.9985.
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
  // The sum is h times (1 + 1/2 + ... + 1/n), so h / sum is the h at which it would be exactly 1.
  // Beyond that, count 0 would have a negative probability and no logarithm.
  if (sum > 1) {
    std::fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n",
                 h / sum);
    throw std::runtime_error("Invalid sum of priors");
  }
  values[0] = std::log10(1 - sum);
  // The cached table is filled only here, so a throw above leaves it empty and it is never
  // returned half built.
  table.swap(values);
  return table;
}
