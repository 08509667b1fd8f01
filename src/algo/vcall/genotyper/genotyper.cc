// The Genotyper algo: options, construction, and the engine's window
// procedure with the given-alleles loading.

#include "algo/vcall/genotyper/genotyper.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "base/logging.h"
#include "base/one_line_text.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Turns the command line into the settings, lookup table and pair HMM that engines share, then
// calls variants window by window. process() clamps the window to the shard, narrows it to the
// given sites if there are any, loads reference, dbSNP lines and reads, sums the pileup and walks
// the positions, handing them to callSnp() and callIndel(). Given records are filed by trimmed
// position in three maps: SNPs, indels and sites without a usable ALT. Pileup counters and
// reference cursor are indexed from the window begin, so the narrowing must come before they are
// set up.
Logger logger("Genotyper");

}  // namespace

Genotyper::Genotyper(AlgoContext* ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  using Shared = SharedCallerOption;
  AlgoOptions options(*this);
  setUpOptions(options, true);
  addSharedOption(options, Shared::annotation);
  addSharedOption(options, Shared::dbsnp);
  options
      .custom("var_type", 1,
              [this](const char* value) {
                if (strcasecmp(value, "snp") == 0)
                  param.varType = 1;
                else if (strcasecmp(value, "indel") == 0)
                  param.varType = 2;
                else if (strcasecmp(value, "both") == 0)
                  param.varType = 3;
                else if (parse_whole_int(value, &param.varType) != 0 || param.varType < 1 || param.varType > 3)
                  throw std::invalid_argument(name + ": invalid variant type " + shown_excerpt(value) +
                                              ": --var_type takes snp, indel or both (or 1, 2, 3)");
              })
      // Recorded by its word, which a refusal then names.
      .shows([this] {
        static const char* const kWords[] = {"snp", "indel", "both"};
        return param.varType >= 1 && param.varType <= 3 ? std::string(kWords[param.varType - 1])
                                                         : std::to_string(param.varType);
      })
      .help("Variant type to call: snp, indel or both (default: snp)");
  addSharedOption(options, Shared::callConf);
  addSharedOption(options, Shared::emitConf);
  addSharedOption(options, Shared::emitMode);
  options.integer("min_base_qual", &param.minBaseQual, param.minBaseQual, 0, 255)
      .help("Minimum base quality to consider (default: 17)");
  options.integer("ploidy", &param.ploidy, param.ploidy, 1, kMaxGenotyperPloidy)
      .help("Sample ploidy (default: 2)");
  addSharedOption(options, Shared::given);
  addSharedOption(options, Shared::merge);
  // Only indels are scored with the pair HMM.
  options.environmentSetting("phmm", [this] {
    return param.varType == 1 ? std::vector<std::string>{} : pairHMMPartRecord();
  });
  // Both early returns leave pairHMM null and the table with stride 0, so an engine made from such
  // an object must not process windows.
  if (!options.parse(argc, argv)) return;
  if (takeOperands(options)) return;
  if (!ctx->reference)
    throw std::invalid_argument(name + (ctx->cache ? ": missing reference" : ": missing reference and bam input"));
  if (!ctx->cache) throw std::invalid_argument(name + ": missing bam input");
  if (!givenPath.empty()) openGiven(givenPath.c_str());
  if (!annotationWords.empty()) parseAnnotations(annotationWords);
  pairHMM = PairHMM::forIndels(45, 10);
  // Needs the parsed param, and must be done before newEngine(), since an engine copies the stride
  // from the table.
  table.init(param);
}

Genotyper::~Genotyper() = default;

Algo::Engine* Genotyper::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }

TemplateAlgoBuilder<Genotyper> genotyper_builder("Genotyper", "Genotyper");

// Settings are copied into the engine, while pairHMM and table are plain pointers into the algo,
// which therefore has to outlive its engines. gi4 gets 3 ALTs, which with the reference entry
// makes one count for each of the four bases.
Genotyper::Engine::Engine(EngineContext* ctx, Genotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      GenotyperParam(algo->param),
      pairHMM(algo->pairHMM.get()),
      table(&algo->table),
      gi4(3, 0) {
  samples_ = int(header->samples.size());
  stride_ = table->stride;
  likelihoods.resize(size_t(samples_));
  for (int s = 0; s < samples_; ++s) {
    likelihoods[size_t(s)].sample = s;
    likelihoods[size_t(s)].ploidy = ploidy;
  }
}

Genotyper::Engine::~Engine() = default;

// Gives -1 for a read without a read group or with a sample index beyond the header's samples.
// process() files reads under the result plus one, and callIndel() drops reads with a negative
// result.
int Genotyper::Engine::sampleOf(const Read* r) const {
  const int s = r->readGroup ? r->readGroup->sampleIndex : -1;
  return s < samples_ ? s : -1;
}

namespace {

// Accepts either case and N. Refusing an empty text matters to trimAlleles(), whose size() - 1
// would wrap round on one.
bool acgtnOnly(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!std::strchr("ACGTNacgtn", ch)) return false;
  return true;
}

// Common suffix, then common prefix, of REF and every ALT, each limited so
// that every allele keeps a base. Returns the prefix removed.
size_t trimAlleles(std::string& ref, std::vector<std::string>& alts) {
  // Starts from the most REF can give up, and an ALT can only lower it. With REF CAGAG and ALT CAG
  // the limit is 2, AG is cut and CAG/C remains, with no prefix left to remove.
  size_t suffix = ref.size() - 1;
  for (const std::string& a : alts) {
    size_t n = 0;
    const size_t limit = std::min(suffix, a.size() - 1);
    while (n < limit && ref[ref.size() - 1 - n] == a[a.size() - 1 - n]) ++n;
    suffix = n;
  }
  ref.resize(ref.size() - suffix);
  for (std::string& a : alts) a.resize(a.size() - suffix);
  // Taken after the suffix, so an indel in a repeat ends up at its leftmost place within the
  // record. REF ATC with ALT ATG loses AT and returns 2, which the caller adds to the position.
  size_t prefix = ref.size() - 1;
  for (const std::string& a : alts) {
    size_t n = 0;
    const size_t limit = std::min(prefix, a.size() - 1);
    while (n < limit && ref[n] == a[n]) ++n;
    prefix = n;
  }
  ref.erase(0, prefix);
  for (std::string& a : alts) a.erase(0, prefix);
  return prefix;
}

}  // namespace

// Files the given records of [b, c) and narrows the window to them: sites at 120 and 150 turn
// [100, 200) into [120, 151). Returns false when nothing was filed; the window keeps its bounds
// when no record lies in it after trimming.
bool Genotyper::Engine::fetchGiven(uint32_t& b, uint32_t& c) {
  indelAlleles.clear();
  givenSnpAlleles.clear();
  givenRefSites.clear();
  givenTexts_.clear();
  std::vector<const VCFLine*> lines;
  given->advance(b, c);
  given->fetch(b, c, lines);
  uint32_t lo = c, hi = b;
  auto keep = [this](const std::string& text) {
    // Each text gets its own heap string because the Allele points at the characters; short
    // strings held directly in the vector would move when it grows.
    givenTexts_.push_back(std::make_unique<std::string>(text));
    return Allele::view(givenTexts_.back()->c_str(), int(text.size()));
  };
  for (const VCFLine* line : lines) {
    // A line overlaps several windows; the one holding its POS warns.
    const bool own = line->pos >= b && line->pos < c;
    const char* filter = line->column(4);
    if (*filter && std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
    const GivenFault fault = givenRecordFault(*line);
    if (fault != GivenFault::kNone && own) warnGivenRecord(logger, *line, fault);
    // A site without a callable ALT stays a site: written without ALT in
    // emit mode "all".
    if (fault != GivenFault::kNone && fault != GivenFault::kNoCallableAlt) continue;
    std::string ref = line->column(1);
    std::vector<std::string> altTexts;
    const std::string altColumn = line->column(2);
    if (altColumn != ".") {
      size_t from = 0;
      for (;;) {
        const size_t comma = altColumn.find(',', from);
        std::string a = altColumn.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Symbolic alleles, "*" and anything but bases cannot be genotyped here.
        if (acgtnOnly(a)) altTexts.push_back(a);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    uint32_t pos = line->pos;
    int type = 0;
    std::vector<Allele> alleles;
    Allele refAllele;
    // With no usable ALT, or with a REF that holds other letters, type stays 0 and the record can
    // become a site without ALT at its untrimmed position.
    if (!altTexts.empty() && acgtnOnly(ref)) {
      pos += uint32_t(trimAlleles(ref, altTexts));
      refAllele = keep(ref);
      for (const std::string& a : altTexts) alleles.push_back(keep(a));
      type = getVariantType(refAllele, alleles);
    } else {
      refAllele = keep(ref);
    }
    // Filed where the trimmed site lies, so records stay in position order;
    // a site trimmed past this window is taken by the window that holds it.
    if (pos < b || pos >= c) continue;
    // Done before the type is looked at, so a record that varType excludes still widens the
    // window.
    lo = std::min(lo, pos);
    hi = std::max(hi, pos);
    const int at = int(pos);
    // type is tested with the same bits as varType, 1 for SNP and 2 for indel, and 4 for what is
    // neither. The first record at a position wins; a later one of the same kind adds nothing.
    if (type == 1 && (varType & 1)) {
      // An N ALT has no likelihood row; the site keeps its other ALTs.
      std::vector<Allele> usable;
      for (const Allele& a : alleles)
        if (baseCode[uint8_t(std::toupper(uint8_t(a.seq[0])))] < 4) usable.push_back(a);
      if (usable.empty()) {
        type = 0;
        warnGivenRecord(logger, *line, GivenFault::kNoCallableAlt);
      } else if (!givenSnpAlleles.count(at)) {
        for (const Allele& a : usable) givenSnpAlleles[at].emplace_back(refAllele, a);
      }
    } else if ((type & 2) && (varType & 2)) {
      if (!indelAlleles.count(at))
        for (const Allele& a : alleles) indelAlleles[at].emplace_back(refAllele, a);
    } else if (type & 4) {
      warnGivenRecord(logger, *line, "is not a SNP or indel");
    }
    if (type == 0 && !givenSnpAlleles.count(at) && !indelAlleles.count(at) && !givenRefSites.count(at))
      givenRefSites[at].emplace_back(refAllele, Allele());
  }
  if (lo >= c) return false;
  b = lo;
  c = hi + 1;
  return !indelAlleles.empty() || !givenSnpAlleles.empty() || !givenRefSites.empty();
}

void Genotyper::Engine::writeEmpty(int p, const Allele& ref, std::vector<Allele>* siteAlts,
                                   const std::list<Read*>& reads) {
  // The lists may still hold the values of an earlier site, and this record is written without
  // evidence.
  for (GenotypeLikelihoods& g : likelihoods) g.likelihoods.clear();
  outputVariant(p, &ref, siteAlts, &likelihoods, &reads, NAN, nullptr, nullptr);
}

void Genotyper::Engine::process(uint32_t b, uint32_t c) {
  b = std::max(b, context->shard.begin);
  c = std::min(c, context->shard.end);
  // Set ahead of the early returns and of the narrowing below, so it holds the end of the clamped
  // window even when nothing is called.
  span_begin = c;
  if (b >= c) return;
  if (given && !fetchGiven(b, c)) return;
  resetPileup(int(c - b));
  const bool callIndels = varType & 2, callSnps = varType & 1;
  {
    PROFILE_SCOPE(t, "fetch_ref");
    // Haplotypes need sequence around the site, so indel calling loads 200 more bases on each
    // side: a window at 1000 starts at 800, one at 150 starts at 0.
    refBegin = callIndels ? (b < 200 ? 0 : b - 200) : b;
    const uint32_t want = callIndels ? c + 200 : c;
    refBases.resize(want - refBegin);
    const int got = context->reference->fetch(context->shard.contig, refBegin, want, refBases.data());
    // [b, c) lies inside the contig, so all of it must come back (only the
    // indel margin may run past the contig end); anything less means the
    // reference could not be read, and skipping would lose calls unseen.
    if (got <= 0 || uint32_t(got) < c - refBegin)
      throw std::runtime_error(algo->name + ": cannot read the reference bases of " + context->shard.contig + ":" +
                               std::to_string(refBegin + 1) + "-" + std::to_string(want) + " from " +
                               context->reference->getPath());
    refBases.resize(size_t(got));
    refEnd = refBegin + uint32_t(got);
    c = std::min(c, refEnd);
    refCursor = refBases.data() + (b - refBegin);
  }
  {
    PROFILE_SCOPE(t, "fetch_db");
    dbsnpLines.clear();
    if (dbsnp) {
      dbsnp->advance(b, c);
      dbsnp->fetch(b, c, dbsnpLines);
    }
  }
  std::list<Read*> reads;
  {
    PROFILE_SCOPE(t, "fetch");
    std::vector<Read*> fetched;
    fetchEvidenceReads(b, c, uint32_t(excludeMask | 0x704), fetched);
    reads.assign(fetched.begin(), fetched.end());
  }
  if (reads.empty() && emitMode != EMIT_ALL) return;
  // Must not run with given alleles: findIndels() clears indelAlleles and the texts that
  // fetchGiven() has just filled.
  if (callIndels && !given) {
    PROFILE_SCOPE(t, "calc_indel");
    findIndels(reads, b, c);
  }
  if (callSnps && (!given || !givenSnpAlleles.empty())) {
    if (ploidy == 2) {
      // Mates are paired by name, and two samples may share names: pair
      // the reads of each sample among themselves.
      std::vector<std::list<Read*>> rest(size_t(samples_) + 1), pairs(size_t(samples_) + 1);
      {
        PROFILE_SCOPE(t, "find_overlaps");
        // Index 0 collects reads without a sample; the loops below start at 1 and so pass them
        // over.
        for (Read* r : reads) rest[size_t(sampleOf(r) + 1)].push_back(r);
        for (size_t s = 1; s < rest.size(); ++s) extractOverlappingPairs(rest[s], pairs[s]);
      }
      PROFILE_SCOPE(t, "calc_snp");
      for (size_t s = 1; s < rest.size(); ++s) {
        pileupReads(rest[s], b, c);
        pileupPairs(pairs[s], b, c);
      }
    } else {
      PROFILE_SCOPE(t, "calc_snp");
      pileupReads(reads, b, c);
    }
  }
  PROFILE_SCOPE(t, "variant");
  static const char kBases[] = "ACGT";
  const int* counters = counters_;
  for (uint32_t p = b; p < c; ++p) {
    const char r = refCursor[p - b];
    // Ambiguity codes and N have no likelihood row: no call there. A
    // soft-masked base is called as its upper-case letter.
    const int code = baseCode[uint8_t(std::toupper(uint8_t(r)))];
    const Allele refAllele = Allele::view(code < 4 ? kBases + code : &r, 1);
    const int at = int(p);
    if (given && givenRefSites.count(at)) {
      if (emitMode == EMIT_ALL && code < 4) writeEmpty(at, refAllele, nullptr, reads);
      continue;
    }
    if (callSnps && code < 4 && (!given || givenSnpAlleles.count(at))) {
      const int d = counters[2 * (p - b)], x = counters[2 * (p - b) + 1];
      // Deletions may make up at most 5% of depth plus deletions: at depth 40, 2 deletions pass
      // (2.1 >= 2), at depth 30 they do not (1.6 < 2). Without given alleles, mode "all" skips
      // this test.
      if ((d > 0 && 0.05 * (d + x) >= x) || (emitMode == EMIT_ALL && !given)) {
        callSnp(at, b, c, reads);
      } else if (emitMode == EMIT_ALL && given) {
        // The given ALTs are still reported when the site fails the test above.
        alts.clear();
        for (const AllelePair& pr : givenSnpAlleles[at]) alts.push_back(pr.second);
        writeEmpty(at, refAllele, &alts, reads);
      }
    }
    // Independent of the SNP step, so one position can go through both. The count() check keeps
    // callIndel() from inserting an empty entry through operator[].
    if (callIndels && indelAlleles.count(at)) callIndel(at, b, c, reads);
  }
}
