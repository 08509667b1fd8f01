/*
 * Compares eval VCF tracks with comp tracks and writes the counts as a report. The constructor
 * settles the tracks, opens the readers and creates the output; init() builds the stratifiers, the
 * evaluators and the empty total cells. An engine has its own readers and cells: begin() prepares
 * them for a shard, process() pairs and counts the records of a window, and finish() hands the
 * cells over. merge() adds each result to the totals, and done() prints them. Cells are numbered
 * stratum x evaluators + evaluator throughout.
 */
#include "algo/varcal/eval/variant_evaluator.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/output_file.h"
#include "algo/output/run_declarations.h"
#include "algo/varcal/eval/eval_report.h"
#include "base/profile.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"
#include "readdata/vcf/vcf_line.h"

namespace {

TemplateAlgoBuilder<VariantEvaluator> registerVariantEvaluator("VariantEvaluator", "__INTERNAL__");

// Equal text settles it even when the file cannot be examined. Otherwise two spellings of, or
// links to, one file compare equal, and an error counts as different.
bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

VariantEvaluator::VariantEvaluator(AlgoContext* context, int32_t argc, char** argv)
    : Algo(context, argv[0]) {
  modes = 1u << kModeTraversal;
  // Track name to path; a name set again takes the later path.
  std::map<std::string, std::string> evalTracks, compTracks;
  std::vector<std::string> knownPaths;
  // A --name stays in force until the next one. Eval and comp tracks have separate maps, so one
  // name can serve a file of each kind.
  std::string pending;
  bool named = false;
  auto checkContigs = [&](const char* path, bool strict) {
    std::string faults;
    if (!checkVcfContigs(this->context->reference, path, strict, faults))
      throw std::invalid_argument(name + ": Contigs in vcf " + path + " are not compatible with reference");
  };
  AlgoOptions options(*this);
  options.usage("-r reference.fasta", "[algo_options] --eval eval.vcf report.txt");
  options
      .custom("dbsnp", 1,
              [&](const char* v) {
                checkContigs(v, false);
                compTracks["dbsnp"] = v;
              })
      .inputFile(InputRead::seeks)
      .letter('d')
      .help("dbSNP file");
  options
      .custom("known", 1,
              [&](const char* v) {
                checkContigs(v, false);
                knownPaths.push_back(v);
              })
      .inputFile(InputRead::seeks)
      .anyOrder()
      .letter('k')
      .repeats()
      .help("Known variants file");
  // A track named twice would keep its last file and drop the first
  // without a word.
  auto addTrack = [&](std::map<std::string, std::string>& tracks, const char* option, const char* v) {
    const std::string track = named ? pending : option;
    if (auto [at, added] = tracks.emplace(track, v); !added)
      throw std::invalid_argument(name + ": track " + track + " of --" + option + " is given twice: " + at->second +
                                  ", then " + v + "; give each file its own --name");
  };
  options
      .custom("comp", 1,
              [&](const char* v) {
                checkContigs(v, true);
                addTrack(compTracks, "comp", v);
              })
      .inputFile(InputRead::seeks)
      .repeats()
      .help("Comparison file");
  options
      .custom("eval", 1,
              [&](const char* v) {
                checkContigs(v, true);
                addTrack(evalTracks, "eval", v);
              })
      .inputFile(InputRead::seeks)
      .repeats()
      .help("Evaluation file (required)");
  options
      .custom("name", 1,
              [&](const char* v) {
                pending = v;
                named = true;
              })
      .recordsText()
      .repeats()
      .help("Track name for the next comp or eval file");
  if (!options.parse(argc, argv)) return;
  const char* output = options.output();
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  if (evalTracks.empty()) throw std::invalid_argument(name + ": no evaluation track");
  // Must come before the names are copied below, since it can add tracks and so shift indices. A
  // lone --known file becomes a comp track here and passes the next test.
  settleKnown(knownPaths, compTracks);
  // Without a comparison track every table would be empty: refused rather
  // than reported as a success without numbers.
  if (compTracks.empty())
    throw std::invalid_argument(name + ": no comparison track (use --comp or --dbsnp)");

  // The maps give the tracks in name order, so indices do not follow the command line: "dbsnp"
  // given before "comp" still gets index 1, and "comp" 0.
  for (const auto& [track, path] : evalTracks) {
    evalNames.push_back(track);
    evalPaths.push_back(path);
  }
  for (const auto& [track, path] : compTracks) {
    compNames.push_back(track);
    compPaths.push_back(path);
  }
  reportPath = output;

  for (const std::string& path : evalPaths) {
    declareRunVcfInput(path);
    evalReaders_.push_back(std::make_unique<VCFCache>(path.c_str()));
  }
  for (const std::string& path : compPaths) {
    declareRunVcfInput(path);
    compReaders_.push_back(std::make_unique<VCFCache>(path.c_str()));
  }
  declareRunOutput(this, name, reportPath);
  report_ = std::make_unique<OutputFile>(reportPath, std::vector<std::string>{});
  report_->create();
}

// A --known path names the comp track that reads the same file (a --comp
// or the --dbsnp file); one that no comp track reads becomes a comp track
// of its own, named "known" ("known2", "known3", ... when taken). Those
// tracks are the known comp tracks of the novelty strata.
void VariantEvaluator::settleKnown(const std::vector<std::string>& knownPaths,
                                   std::map<std::string, std::string>& comp) {
  std::set<std::string> knownNames;
  for (const std::string& path : knownPaths) {
    // Tracks added in earlier rounds are searched too, so a file given twice to --known yields one
    // track.
    auto it = std::find_if(comp.begin(), comp.end(), [&](const auto& t) { return sameFile(t.second, path); });
    if (it == comp.end()) {
      std::string track = "known";
      for (int n = 2; comp.count(track); ++n) track = "known" + std::to_string(n);
      it = comp.emplace(track, path).first;
    }
    knownNames.insert(it->first);
  }
  // Indices are taken after all insertions, because a new name moves the tracks that sort after
  // it. With tracks "comp" and "dbsnp", of which dbsnp is known, knownComp becomes {1}.
  int index = 0;
  for (const auto& t : comp) {
    if (knownNames.count(t.first)) knownComp.insert(index);
    ++index;
  }
}

VariantEvaluator::~VariantEvaluator() = default;

void VariantEvaluator::init() {
  if (context->mode == kModeHelp) return;
  Algo::init();
  stratifiers_ = makeStratifiers(compNames, evalNames, knownComp);
  evaluators_ = makeEvaluators();
  // Two comp tracks and one eval track give 2 x 1 x 1 x 3 = 6 strata, and with eight evaluators 48
  // cells.
  size_t strata = 1;
  for (const auto& s : stratifiers_) strata *= s->states().size();
  cellCount_ = strata * evaluators_.size();
  totalCells_.clear();
  totalCells_.resize(cellCount_);
}

Algo::Engine* VariantEvaluator::newEngine(EngineContext* context, int32_t) { return new Engine(context, this); }

void VariantEvaluator::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Takes ownership, so the result that finish() allocated is freed on return.
  std::unique_ptr<Result> owned(static_cast<Result*>(result));
  totalLoci_ += owned->processedLoci;
  const size_t n = evaluators_.size();
  for (size_t k = 0; k < owned->cells.size() && k < totalCells_.size(); ++k) {
    EvalCell& from = owned->cells[k];
    if (!from) continue;
    // Evaluator::merge() needs both sides filled, so the first counters for a cell are moved in
    // whole. Cell k belongs to evaluator k % n.
    if (!totalCells_[k])
      totalCells_[k] = std::move(from);
    else
      evaluators_[k % n]->merge(totalCells_[k], from);
  }
}

void VariantEvaluator::done() {
  if (!report_) return;
  const std::string text = formatEvaluationReport(evaluators_, stratifiers_, totalCells_, totalLoci_);
  // A failed write throws, so commit() is not reached with an incomplete report.
  writeReportText(name, report_->writePath(), reportPath, text);
  report_->commit();
  evalReaders_.clear();
  compReaders_.clear();
}

// ------------------------------------------------------------ the engine

VariantEvaluator::Engine::Engine(EngineContext* context, VariantEvaluator* algo)
    : Algo::Engine(context, algo), ve_(algo) {
  // Each engine gets readers of its own, as begin() and process() move them to its contig and
  // window.
  for (const auto& r : algo->evalReaders_) evalReaders_.push_back(std::make_unique<VCFCache>(*r));
  for (const auto& r : algo->compReaders_) compReaders_.push_back(std::make_unique<VCFCache>(*r));
  masks_.resize(algo->stratifiers_.size());
}

VariantEvaluator::Engine::~Engine() = default;

void VariantEvaluator::Engine::begin() {
  Algo::Engine::begin();
  for (auto& r : evalReaders_) r->setContig(context->shard.contig);
  for (auto& r : compReaders_) r->setContig(context->shard.contig);
  processedLoci_ = 0;
  // finish() leaves the vector empty, so it needs its full size again before count() indexes it.
  cells_.clear();
  cells_.resize(ve_->cellCount_);
}

void VariantEvaluator::Engine::process(uint32_t begin, uint32_t end) {
  {
    PROFILE_SCOPE(timer, "fetch");
    items_.clear();
    auto collect = [&](std::vector<std::unique_ptr<VCFCache>>& readers, bool comp) {
      for (size_t t = 0; t < readers.size(); ++t) {
        lines_.clear();
        readers[t]->advance(begin, end);
        readers[t]->fetch(begin, end, lines_);
        // A record belongs to the window that holds its start.
        for (const VCFLine* line : lines_)
          if (line->pos >= begin && line->pos < end)
            items_.push_back(Item{line->pos, comp, EvalRecord(line, int(t)), EvalPair{}});
      }
    };
    collect(evalReaders_, false);
    collect(compReaders_, true);
    // Stable: at one position the eval records come first (by track, then
    // file order), then the comp records.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return a.pos < b.pos; });
  }
  {
    PROFILE_SCOPE(timer, "eval");
    for (size_t first = 0; first < items_.size();) {
      size_t last = first + 1;
      while (last < items_.size() && items_[last].pos == items_[first].pos) ++last;
      // The pairs set in here point at records inside items_, so items_ must not grow or be
      // reordered until counting is done.
      evaluatePosition(first, last);
      first = last;
    }
  }
  // Every base of the window counts, with or without records.
  processedLoci_ += end - begin;
  items_.clear();
}

// Each eval track is compared with each comp track in turn, so with two comp tracks an eval record
// is counted twice, once for each. Within one combination counting comes last, because a later
// eval record may still match a comp record that has no partner yet.
void VariantEvaluator::Engine::evaluatePosition(size_t first, size_t last) {
  const int evalTracks = int(ve_->evalNames.size()), compTracks = int(ve_->compNames.size());
  for (int i = 0; i < evalTracks; ++i) {
    for (int j = 0; j < compTracks; ++j) {
      for (size_t c = first; c < last; ++c) {
        Item& item = items_[c];
        if (!item.comp || item.record.track != j) continue;
        // Clears the match from the previous combination, which would otherwise keep an unmatched
        // comp record from being counted.
        item.pair = EvalPair{nullptr, &item.record, i, j};
      }
      for (size_t e = first; e < last; ++e) {
        Item& eval = items_[e];
        if (eval.comp || eval.record.track != i) continue;
        eval.pair = EvalPair{&eval.record, nullptr, i, j};
        // The highest score so far: scores 1, 2, 2 keep the second comp record, scores 1, 1 the
        // first.
        int best = 0;
        for (size_t c = first; c < last; ++c) {
          Item& comp = items_[c];
          if (!comp.comp || comp.record.track != j) continue;
          const int score = eval.record.match(comp.record);
          if (score <= 0) continue;
          // The first match is kept unless a later one matches exactly.
          if (!eval.pair.comp || (score == 2 && best < 2)) eval.pair.comp = &comp.record;
          // Marks the comp record as matched even if another one is preferred, so it is not
          // counted alone. Several eval records may share it; the last one stays, but below it
          // matters just that this half is filled.
          comp.pair.eval = &eval.record;
          best = std::max(best, score);
        }
      }
      // An eval record counts with or without a partner, a comp record just when nothing matched
      // it.
      for (size_t e = first; e < last; ++e)
        if (!items_[e].comp && items_[e].record.track == i) count(items_[e].pair);
      for (size_t c = first; c < last; ++c)
        if (items_[c].comp && items_[c].record.track == j && !items_[c].pair.eval) count(items_[c].pair);
    }
  }
}

// Through "all" plus "known" or "novel" a pair reaches two strata, and every evaluator sees it in
// both. The iterator works on a copy of masks_, so the buffers can be reused for the next pair.
void VariantEvaluator::Engine::count(const EvalPair& pair) {
  const auto& stratifiers = ve_->stratifiers_;
  for (size_t k = 0; k < stratifiers.size(); ++k) stratifiers[k]->stratify(pair, masks_[k]);
  const auto& evaluators = ve_->evaluators_;
  const size_t n = evaluators.size();
  for (StrataIterator it(masks_); it.index() >= 0; it.next())
    for (size_t e = 0; e < n; ++e) evaluators[e]->update(cells_[size_t(it.index()) * n + e], pair);
}

Algo::Result* VariantEvaluator::Engine::finish() {
  auto* result = new Result;
  result->processedLoci = processedLoci_;
  result->cells = std::move(cells_);
  cells_.clear();
  processedLoci_ = 0;
  return result;
}
