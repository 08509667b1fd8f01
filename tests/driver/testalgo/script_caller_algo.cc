// Test-only variant caller "ScriptCaller", linked into driver_testalgo only:
// it replays a script of calls through the shared variant-caller frame, so
// that option parsing, header, writers, per-shard temp files, annotations,
// dbSNP and reference-confidence blocks run through the real driver.
//
// Script lines (whitespace-separated; '#' starts a comment line):
//   site CONTIG POS REF ALTS QUAL GL... [mle=N,...] [perAlt=X,...] [post0=X]
//     POS is 1-based; ALTS "." or a comma list; QUAL "." for missing; one GL
//     per header sample: "." (no data) or comma-separated log10 genotype
//     likelihoods in VCF order (the ploidy follows from their count). The
//     keys fill the allele-count result the annotators read.
//   ref CONTIG BEGIN END GQ [DP]
//     reference confidence for the 1-based inclusive range: every position
//     gets diploid likelihoods of that GQ, the reference base and depth DP
//     (default: the number of reads covering the position).
// Sites are handed to the engine in the window holding their position,
// with the reads covering the position as the pileup.

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/core/vc_engine.h"
#include "algo/vcall/genotype/genotype_index.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

struct ScriptSite {
  uint32_t pos;  // 0-based
  std::string ref;
  std::vector<std::string> alts;
  double qual;
  std::vector<GenotypeLikelihoods> likelihoods;
  AlleleCountResult counts;
};

struct ScriptRef {
  uint32_t begin, end;  // 0-based, exclusive
  int gq;
  int dp;  // -1: count the reads
};

struct ContigScript {
  std::vector<ScriptSite> sites;  // by position
  std::vector<ScriptRef> refs;    // by begin
  uint32_t longestRef = 0;
};

int ploidyFor(size_t values, size_t alleles) {
  for (int p = 1; p <= 16; ++p)
    if (GenotypeIndex::genotypeCount(int(alleles), p) == values) return p;
  return 2;
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> v;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) v.push_back(std::strtod(item.c_str(), nullptr));
  return v;
}

class ScriptCaller : public VariantCallAlgo {
 public:
  class CallerEngine;

  ScriptCaller(AlgoContext* ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);
    using Shared = SharedCallerOption;
    std::string script;
    AlgoOptions options(*this);
    setUpOptions(options, false);
    for (Shared row : {Shared::annotation, Shared::dbsnp, Shared::callConf, Shared::emitConf,
                       Shared::emitModeGvcf, Shared::given, Shared::gqBands,
                       Shared::splitBySample, Shared::merge})
      addSharedOption(options, row);
    options.text("script", &script).help("Script of calls to replay");
    if (!options.parse(argc, argv)) return;
    if (takeOperands(options)) return;
    if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
    if (!givenPath.empty()) openGiven(givenPath.c_str());
    if (!annotationWords.empty()) parseAnnotations(annotationWords);
    if (!script.empty()) load(script);
  }

  Algo::Engine* newEngine(EngineContext* ctx, int32_t) override;

  std::map<std::string, ContigScript> contigs;

 private:
  void load(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument(name + ": cannot read script " + path);
    const size_t samples = header.samples.size();
    for (std::string line; std::getline(in, line);) {
      std::stringstream words(line);
      std::string kind, contig;
      if (!(words >> kind) || kind[0] == '#') continue;
      words >> contig;
      ContigScript& cs = contigs[contig];
      if (kind == "ref") {
        ScriptRef r;
        std::string dp;
        words >> r.begin >> r.end >> r.gq;
        r.dp = (words >> dp) ? std::atoi(dp.c_str()) : -1;
        --r.begin;
        cs.refs.push_back(r);
        cs.longestRef = std::max(cs.longestRef, r.end - r.begin);
        continue;
      }
      ScriptSite s;
      std::string alts, qual;
      words >> s.pos >> s.ref >> alts >> qual;
      --s.pos;
      if (alts != ".") {
        std::stringstream a(alts);
        for (std::string alt; std::getline(a, alt, ',');) s.alts.push_back(alt);
      }
      s.qual = qual == "." ? NAN : std::strtod(qual.c_str(), nullptr);
      for (std::string w; words >> w;) {
        if (w.rfind("mle=", 0) == 0) {
          for (double v : numbers(w.substr(4))) s.counts.mleCounts.push_back(int(v));
        } else if (w.rfind("perAlt=", 0) == 0) {
          s.counts.log10PosteriorAC0PerAlt = numbers(w.substr(7));
        } else if (w.rfind("post0=", 0) == 0) {
          s.counts.log10PosteriorAC0 = std::strtod(w.c_str() + 6, nullptr);
        } else {
          GenotypeLikelihoods g;
          if (w != ".") g.likelihoods = numbers(w);
          g.ploidy = g.likelihoods.empty() ? 2 : ploidyFor(g.likelihoods.size(), s.alts.size() + 1);
          s.likelihoods.push_back(g);
        }
      }
      s.likelihoods.resize(samples);
      cs.sites.push_back(std::move(s));
    }
    for (auto& [name, cs] : contigs) {
      std::stable_sort(cs.sites.begin(), cs.sites.end(),
                       [](const ScriptSite& a, const ScriptSite& b) { return a.pos < b.pos; });
      std::stable_sort(cs.refs.begin(), cs.refs.end(),
                       [](const ScriptRef& a, const ScriptRef& b) { return a.begin < b.begin; });
    }
  }
};

class ScriptCaller::CallerEngine : public VariantCallAlgo::Engine {
 public:
  CallerEngine(EngineContext* ctx, ScriptCaller* algo) : Engine(ctx, algo), caller_(algo) {}

  void process(uint32_t b, uint32_t c) override {
    b = std::max(b, context->shard.begin);
    c = std::min(c, context->shard.end);
    span_begin = c;
    if (b >= c) return;
    auto it = caller_->contigs.find(context->shard.contig);
    if (it == caller_->contigs.end()) return;
    const ContigScript& cs = it->second;

    dbsnpLines.clear();
    if (dbsnp) {
      dbsnp->advance(b, c);
      dbsnp->fetch(b, c, dbsnpLines);
    }
    reads_.clear();
    if (context->cache) context->cache->fetch(b, c, 0x704, reads_);

    // Reference ranges and sites of the window in position order; a range
    // is cut at every site inside it, and a site goes before the range
    // piece that starts at its position, as a caller reports them.
    struct Item {
      uint32_t pos, end;
      const ScriptRef* ref;
      const ScriptSite* site;
    };
    std::vector<Item> items;
    std::vector<uint32_t> sitePositions;
    for (auto s = std::lower_bound(cs.sites.begin(), cs.sites.end(), b,
                                   [](const ScriptSite& x, uint32_t p) { return x.pos < p; });
         s != cs.sites.end() && s->pos < c; ++s) {
      items.push_back({s->pos, s->pos, nullptr, &*s});
      sitePositions.push_back(s->pos);
    }
    const uint32_t from = b > cs.longestRef ? b - cs.longestRef : 0;
    // Reference confidence belongs to GVCF output only.
    for (auto r = std::lower_bound(cs.refs.begin(), cs.refs.end(), from,
                                   [](const ScriptRef& x, uint32_t p) { return x.begin < p; });
         emitMode == EMIT_GVCF && r != cs.refs.end() && r->begin < c; ++r) {
      if (r->end <= b) continue;
      uint32_t lo = std::max(r->begin, b);
      const uint32_t hi = std::min(r->end, c);
      for (uint32_t p : sitePositions)
        if (p > lo && p < hi) {
          items.push_back({lo, p, &*r, nullptr});
          lo = p;
        }
      items.push_back({lo, hi, &*r, nullptr});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
      return x.pos != y.pos ? x.pos < y.pos : (x.site != nullptr) > (y.site != nullptr);
    });
    for (const Item& item : items) {
      if (item.ref)
        addRef(*item.ref, item.pos, item.end);
      else
        callSite(*item.site);
    }
  }

 private:
  void addRef(const ScriptRef& r, uint32_t b, uint32_t c) {
    const uint32_t lo = std::max(r.begin, b), hi = std::min(r.end, c);
    const size_t n = hi - lo;
    bases_.resize(n);
    const int got = context->reference->fetch(context->shard.contig, lo, hi, bases_.data());
    if (got < int(n)) std::fill(bases_.begin() + std::max(got, 0), bases_.end(), 'N');
    depths_.assign(n, r.dp);
    if (r.dp < 0) {
      std::fill(depths_.begin(), depths_.end(), 0);
      for (const Read* read : reads_)
        for (int64_t p = std::max<int64_t>(read->pos, lo); p < std::min<int64_t>(read->end, hi); ++p)
          ++depths_[size_t(p - lo)];
    }
    const double step = -(std::min(r.gq, 99) + 0.5) / 10.0;
    likelihoods_.resize(3 * n);
    for (size_t k = 0; k < n; ++k) {
      likelihoods_[3 * k] = 0;
      likelihoods_[3 * k + 1] = step;
      likelihoods_[3 * k + 2] = step - 1;
    }
    addRefConfidence(lo, hi, bases_.data(), depths_.data(), likelihoods_.data(), 2);
  }

  void callSite(const ScriptSite& s) {
    const Allele ref(s.ref.c_str(), int(s.ref.size()));
    std::vector<Allele> alts;
    for (const std::string& a : s.alts) alts.emplace_back(a.c_str(), int(a.size()));
    pileup_.clear();
    for (Read* r : reads_)
      if (r->pos <= int32_t(s.pos) && int32_t(s.pos) < r->end) pileup_.push_back(r);
    alleleCounts = s.counts;
    outputVariant(int(s.pos), &ref, &alts, &s.likelihoods, &pileup_, s.qual, nullptr, nullptr);
  }

  ScriptCaller* caller_;
  std::vector<Read*> reads_;
  std::list<Read*> pileup_;
  std::vector<char> bases_;
  std::vector<int> depths_;
  std::vector<double> likelihoods_;
};

Algo::Engine* ScriptCaller::newEngine(EngineContext* ctx, int32_t) {
  return new CallerEngine(ctx, this);
}

// Unlisted, so the usage texts other tests expect stay as they are.
TemplateAlgoBuilder<ScriptCaller> script_caller_builder("ScriptCaller", "_test");

}  // namespace
