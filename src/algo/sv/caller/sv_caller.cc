/*
 * Runs a structural-variant call from the evidence files to the sorted output. The evidence is
 * loaded into memory once, and the phases chosen by plannedSvPhases work on it in turn, appending
 * their calls unsorted to one scratch file that is sorted and committed at the end. Phases are
 * linked through local containers of callStructuralVariants: an early one leaves candidates,
 * breakend pairs, insertions or confirmed breakends there for a later one, so the steps cannot be
 * swapped freely. The output, the scratch directory and the BAM belong to local objects, so an
 * exception from a step unwinds them.
 */
#include "algo/sv/caller/sv_caller.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "algo/algo.h"
#include "algo/output/failure_scratch.h"
#include "algo/output/output_file.h"
#include "algo/parts/vcf_output.h"
#include "algo/sv/caller/breakend_search.h"
#include "algo/sv/caller/depth_files.h"
#include "algo/sv/caller/discordant_pairs.h"
#include "algo/sv/caller/evidence_groups.h"
#include "algo/sv/caller/evidence_load.h"
#include "algo/sv/caller/evidence_reads.h"
#include "algo/sv/caller/junction_candidates.h"
#include "algo/sv/caller/realignment.h"
#include "algo/sv/caller/sv_vcf.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/message.h"
#include "base/path_names.h"
#include "base/profile.h"
#include "base/sysutil.h"
#include "readdata/align/bam_handle.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_sorter.h"

// The switch has no default label, which lets a compiler with switch warnings point at a newly
// added phase. The "?" is reached only by a value outside the enumerators.
const char* svPhaseName(SvPhase phase) {
  switch (phase) {
    case SvPhase::EvidenceGroups: return "evidence groups";
    case SvPhase::Inversions: return "inversions";
    case SvPhase::DeletionsDuplications: return "deletions/duplications";
    case SvPhase::Breakends: return "breakends";
    case SvPhase::Insertions: return "insertions";
    case SvPhase::NearConfirmedBreakends: return "breakends near confirmed";
    case SvPhase::DeferredInsertions: return "deferred insertions";
    case SvPhase::DiscordantClusters: return "discordant clusters";
    case SvPhase::Realignment: return "realignment";
  }
  return "?";
}

// The list says which phases run; callStructuralVariants tests membership at fixed places, so a
// new phase needs an entry here and a step there, in matching order. For example, a mask of only
// kSvMaskDEL with syn_mode 0, pairend_mode 1 and no mapper gives DeletionsDuplications,
// Insertions, DeferredInsertions, DiscordantClusters: the insertion phases do not depend on the
// mask.
std::vector<SvPhase> plannedSvPhases(SvTypeMask mask, const SVParam& params, bool haveMapper) {
  std::vector<SvPhase> plan;
  const bool fus = mask & kSvMaskFUS;
  if (params.syn_mode != 0) plan.push_back(SvPhase::EvidenceGroups);
  if (mask & kSvMaskINV) plan.push_back(SvPhase::Inversions);
  if (mask & (kSvMaskDEL | kSvMaskDUP)) plan.push_back(SvPhase::DeletionsDuplications);
  if (fus) plan.push_back(SvPhase::Breakends);
  if (params.syn_mode == 0) plan.push_back(SvPhase::Insertions);
  if (params.pairend_mode != 0 && params.syn_mode == 0) {
    if (fus) plan.push_back(SvPhase::NearConfirmedBreakends);
    plan.push_back(SvPhase::DeferredInsertions);
    plan.push_back(SvPhase::DiscordantClusters);
  }
  if (haveMapper) plan.push_back(SvPhase::Realignment);
  return plan;
}

namespace {

// The size and support settings both dumps list, in their order.
void printSizeParams(const SVParam& p) {
  print_message("\tgaptolinit=%u\n", static_cast<uint32_t>(p.gaptolinit));
  print_message("\tMinSVSize=%u\n", static_cast<uint32_t>(p.MinSVSize));
  print_message("\tMaxSVSize=%u\n", static_cast<uint32_t>(p.MaxSVSize));
  print_message("\tMinMutLen=%u\n", static_cast<uint32_t>(p.MinMutLen));
  print_message("\tMinReadSupport=%u\n", static_cast<uint32_t>(p.MinReadSupport));
  print_message("\tInitMinMutLen=%u\n", static_cast<uint32_t>(p.InitMinMutLen));
  print_message("\tInitMinReadSupport=%u\n", static_cast<uint32_t>(p.InitMinReadSupport));
  print_message("\tminMatchLen=%u\n", static_cast<uint32_t>(p.minMatchLen));
  print_message("\tMaxGap=%d\n", p.MaxGap);
  print_message("\tMinGap=%d\n", p.MinGap);
  print_message("\tisize_margin=%u\n", static_cast<uint32_t>(p.isize_margin));
  print_message("\tminReadPairSupport=%u\n", static_cast<uint32_t>(p.minReadPairSupport));
}

// Prints the values as requested, before any threshold is derived. printFinalParams shows the
// settled mapping-quality threshold and read support instead.
void printInputParams(const SVParam& p, const SvCallRequest& r) {
  print_message("Input params: \n");
  print_message("\tsyn_mode=%d\n", p.syn_mode);
  print_message("\tpairend_mode=%d\n", p.pairend_mode);
  print_message("\tsv_type=%s\n", p.sv_type.c_str());
  print_message("\tmin_mapQ=%d\n", p.min_mapQ);
  print_message("\tNormal sample=%s\n", r.normalSample.c_str());
  print_message("\tTumor_sample=%s\n", r.tumorSample.c_str());
  printSizeParams(p);
  print_message("\tmin_read_support=%d\n", p.caller_min_read_support);
}

void printFinalParams(const SVParam& p, const SvRunSettings& s) {
  print_message("Final params: \n");
  print_message("\tsyn_mode=%d\n", p.syn_mode);
  print_message("\tpairend_mode=%d\n", p.pairend_mode);
  print_message("\tmin_mapQ=%g\n", static_cast<double>(s.mapqThreshold));
  printSizeParams(p);
  print_message("\tmin_read_support=%d\n", s.minReadSupport);
  print_message("\r");
}

// A path that is already gone is accepted, so cleanup does not depend on whether an earlier step
// removed the file.
void removeFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    throw ComponentError(ErrorKind::output, "SV caller",
                         KORV_ERROR_MESSAGE("Failed to remove file %s: %s", path.c_str(),
                                            errno_text(errno).c_str()));
}

// Evidence written against another reference: its records on contigs the
// reference lacks (or has at another length) would never be read.
void checkEvidenceContigs(VCFCache& file, const std::vector<Contig>& contigs) {
  // Without a reference there is no contig list to compare with, so the check passes.
  if (contigs.empty()) return;
  std::map<std::string, int> ids;
  for (size_t i = 0; i < contigs.size(); ++i) ids.emplace(contigs[i].name, static_cast<int>(i));
  std::string faults;
  file.checkContigs(contigs, ids, true, faults);
  // Contigs that only the records mention are looked up too. Faults pile up in one text before the
  // throw, so the user sees all of those found for the file at once.
  for (const std::string& name : file.unknownRecordContigs(ids))
    faults += KORV_ERROR_MESSAGE("Contig %s of the evidence file %s is not in the reference\n", name.c_str(),
                                 file.path().c_str());
  if (!faults.empty()) throw ComponentError(ErrorKind::input, "SV caller", faults);
}

// The BAM's contigs as the driver checks its inputs' (each problem printed).
void checkEvidenceBamContigs(const InputHeader& header, const std::string& path, const std::vector<Contig>& contigs) {
  if (contigs.empty()) return;
  // The check is given a copy, which keeps the header's own contig list as it was read.
  std::vector<Contig> merged = header.contigs;
  if (InputHeader::checkContigs(merged, contigs) < 0)
    throw ComponentError(ErrorKind::input, "SV caller",
                         KORV_ERROR_MESSAGE("Evidence BAM %s does not fit the reference", path.c_str()));
}

// The evidence BAM and its reader, closed in order on every road.
struct EvidenceBam {
  BAMHandle* handle = nullptr;
  std::unique_ptr<ReadCache> cache;
  // The cache was built on the handle's pointer, so it has to go first. Members are destroyed only
  // after this body has run; without the explicit reset the cache would still be alive when the
  // handle is deleted. If opening the BAM throws, both are null and nothing happens.
  ~EvidenceBam() {
    cache.reset();
    delete handle;
  }
};

// The files one call makes for itself, in a directory of their own: in the
// request's temp dir, else beside the output's temporary name (an output
// written in place, such as a device, has no directory of ours). A failed
// call removes it, also when the process ends through quick_exit.
class CallScratch {
 public:
  // `base_` is declared before `dir_` and is set before the body uses it to name the directory.
  CallScratch(const SvCallRequest& request, const OutputFile& output) : base_(baseNameOf(output.path())) {
    dir_.create("SV caller", scratchParentFor(request.tempDir, output.writePath()), base_);
  }
  // A new file, named after the output with `suffix`.
  std::string create(const std::string& suffix) { return Algo::tempfile(dir_.path(), base_ + suffix, 0); }
  const std::string& path() const { return dir_.path(); }

 private:
  std::string base_;
  ScratchDir dir_;
};

}  // namespace

// `request.params` must not be null, as it is dereferenced at once. Local objects are destroyed in
// reverse order of declaration, so the readers and the scratch file opened further down are gone
// before the scratch directory, and the directory before the output.
SvCallSummary callStructuralVariants(const SvCallRequest& request) {
  const SVParam& params = *request.params;
  const bool debug = request.debug;
  // Written under a temporary name and moved into place at the end: a
  // failed call leaves what was at the path (a file, a link, a device) as
  // it was.
  OutputFile output(request.outputPath, vcfOutputIndexPaths(request.outputPath));
  // Must come before the scratch directory, whose parent may be derived from the output's write
  // path.
  output.create();
  CallScratch scratchFiles(request, output);
  SvCallSummary summary;
  SvRunSettings& settings = summary.settings;

  // Steps 1-2: parameters, type selection, mapping-quality threshold. (The
  // per-position depth tables belong to the candidate builders.)
  if (debug) printInputParams(params, request);
  settings.types = selectSvTypes(params.sv_type, params.syn_mode);
  print_message("%s", svSelectionLine(settings.types).c_str());
  settings.mapqThreshold = evidenceMapqThreshold(params);
  // The anchor is capped at 20 and its half rounds down: a minMatchLen of 15 gives 15 and 7, one
  // of 30 gives 20 and 10.
  settings.anchorLength = std::min(params.minMatchLen, 20);
  settings.halfAnchor = settings.anchorLength / 2;

  // Steps 3-4: load the evidence.
  VCFCache data(request.dataPath.c_str());
  checkEvidenceContigs(data, request.contigs);
  std::vector<Contig> contigs = debug ? data.getContigs() : request.contigs;
  // The index's contig names live in the reader; keep copies for the sort.
  std::vector<std::string> contigNames;
  // All names are copied before any pointer is taken in the second loop. Taking c_str() while the
  // vector could still grow might leave pointers to moved strings. `contigNames` must stay
  // unchanged until sortVcfFiles has run, since `contigs` points into it.
  contigNames.reserve(contigs.size());
  for (const Contig& c : contigs) contigNames.emplace_back(c.name);
  for (size_t i = 0; i < contigs.size(); ++i) contigs[i].name = contigNames[i].c_str();
  EvidenceLoad load = loadEvidence(data, contigs, params.syn_mode, settings.mapqThreshold, request.pool);
  EvidenceMap& evidence = load.evidence;
  summary.linesRead = load.linesRead;
  for (const auto& [name, records] : evidence) summary.recordsKept += static_cast<int64_t>(records.size());

  // Step 5: the discordant-pair work list and the other readers.
  std::map<std::string, int32_t> workNumbers;
  std::vector<Contig> workList;
  indexEvidenceContigs(contigs, evidence, workNumbers, workList);
  if (debug) print_message("Read %lld records\n", static_cast<long long>(load.linesRead));
  EvidenceBam bam;
  // The handle goes straight into its owner, so a throw from reading the header or building the
  // cache still closes it.
  bam.handle = openBamInput(request.bamPath, nullptr, true);
  bam.handle->readHeader();
  bam.cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.handle});
  checkEvidenceBamContigs(bam.cache->header(), request.bamPath, request.contigs);
  VCFCache mates(request.matePath.c_str());
  checkEvidenceContigs(mates, request.contigs);

  // Step 6: adaptive read support and the discordant-pair settings.
  summary.supportedRecords = countEvidenceAbove(evidence, 3);
  const int32_t adaptive = adaptiveMinReadSupport(summary.supportedRecords);
  // The comparison is strict: 1000000 supported records keep the cluster settings 10 and 2, while
  // 1000001 switch to 20 and 5, asking more support of denser evidence.
  const bool manyRecords = summary.supportedRecords > 1000000;
  settings.clusterSupport = manyRecords ? 20 : 10;
  settings.clusterReadCount = manyRecords ? 5 : 2;
  if (debug) {
    print_message("With default min_read_support (3), there are %lld breaking points\n",
                  static_cast<long long>(summary.supportedRecords));
    print_message("With min_read_support %d, there are %lld breaking points\n", adaptive,
                  static_cast<long long>(countEvidenceAbove(evidence, adaptive)));
    print_message("With MapQ threshold %g, there are %lld breaking points\n",
                  static_cast<double>(settings.mapqThreshold), static_cast<long long>(summary.recordsKept));
    print_message("\rLoad %lld.                     \n", static_cast<long long>(summary.recordsKept));
  }

  const std::vector<SvPhase> plan = plannedSvPhases(settings.types, params, !request.mapCommand.empty());
  // Besides answering, this records the phase as run, so it must be asked exactly once per phase
  // and right before the phase's work. That is what keeps `summary.phases` in execution order.
  auto planned = [&](SvPhase p) {
    if (std::find(plan.begin(), plan.end(), p) == plan.end()) return false;
    summary.phases.push_back(p);
    return true;
  };

  // The containers that carry results between steps. The four candidate vectors are filled in
  // steps 9-10 and realigned in step 16; `breakendPairs` and `insertions` are filled in steps 12
  // and 14 and used again in step 15. A phase that was not planned leaves its container empty,
  // which later steps then receive.
  PMUGroups groups;
  std::vector<JunctionCandidate> invSingle, invDouble, delDupSingle, delDupDouble;
  std::vector<JunctionSeq> resolvedJunctions;
  BreakendPairMap breakendPairs;
  InsertionMap insertions;
  UsedReadMap usedReads;
  SvCounters counters;

  // Step 7: records of one event share a group (syn_mode).
  if (planned(SvPhase::EvidenceGroups)) {
    groupAllOverlappingEvidence(evidence, groups, debug);
    summary.evidenceGroups = static_cast<int64_t>(groups.size());
  }

  // Step 8: the scratch file and its header.
  if (debug) print_message("\rDetecting                                 ");
  SvVcfFile scratch(scratchFiles.create(".unsorted"));
  scratch.reference = request.reference;
  // The header has to be written before the first phase that emits calls, since every later write
  // goes to this same file.
  writeSvHeader(scratch, params.syn_mode, request.tumorSample, request.normalSample);

  // Steps 9-10: inversion and deletion/duplication candidates between
  // neighbouring records, weighed by the depth files when there are two.
  DepthFileSet depths(request.depthPrefixes.size());
  // Ties both candidate finders to the same scratch file, groups and counters. `resolvedJunctions`
  // is also what step 16 compares leftover evidence with, so it must outlive this step.
  CandidateOutput candidates{scratch, resolvedJunctions, groups, counters, params.MinSVSize, params.MaxSVSize};
  if (planned(SvPhase::Inversions))
    findInversionCandidates(evidence, candidates, depths, request.depthPrefixes, params.gaptolinit, invSingle,
                            invDouble);
  if (planned(SvPhase::DeletionsDuplications))
    findDelDupCandidates(evidence, candidates, delDupSingle, delDupDouble);

  // Step 11: confirmed breakends, the score model, the read support.
  ConfirmedBreakends confirmed;
  // Has to be settled before step 12: the breakend and insertion searches both take this value,
  // whereas the inversion and deletion/duplication finders above are not given it.
  settings.minReadSupport = settleMinReadSupport(adaptive, params.caller_min_read_support);
  if (debug) print_message("\rmin_read_support = %d                \n", settings.minReadSupport);

  // One state serves the resolving steps for breakends, insertions, deferred insertions and
  // discordant pairs. The read-fetching callbacks below name the same `usedReads` map directly.
  SvResolveState state{groups, confirmed, usedReads, scratch, counters, settings.model, request.reference};
  const bool readPairs = params.pairend_mode != 0;

  // Step 12: split-read breakend pairs.
  if (planned(SvPhase::Breakends)) {
    // Runs before the search because both work on the same evidence, and with the same anchor
    // length: `search.k` must equal the value passed here.
    prepareBreakends(evidence, settings.minReadSupport, params.minMatchLen, settings.anchorLength);
    BreakendSearch search;
    search.minReadSupport = settings.minReadSupport;
    search.minMatchLen = params.minMatchLen;
    search.k = settings.anchorLength;
    search.minSvSize = params.MinSVSize;
    {
      // Being static, the counter is looked up on the first pass only and shared by later calls.
      // The enclosing block ends the timer before BRNResolve starts, so searching and resolving
      // are timed apart.
      static profile_counter* const timer = profile_get("BRNTrav");
      profile_timer t(timer);
      searchBreakends(evidence, groups, search, request.pool, breakendPairs, [&](const std::string& contig, size_t n) {
        if (debug) print_message("\r%s    %zu                            ", contig.c_str(), n);
      });
    }
    static profile_counter* const timer = profile_get("BRNResolve");
    profile_timer t(timer);
    BreakendResolveMode mode;
    // The callback below is handed over in either case; this flag carries the pairend_mode choice.
    mode.fetchReads = readPairs;
    resolveBreakends(
        breakendPairs, params, mode,
        [&](const BreakendPair& pair, int32_t kind, EvidenceReads& out) {
          fetchEvidenceReads(mates, *bam.cache, kind, pair.first.evidence->side, pair.second.evidence->side,
                             pair.first.contig, pair.second.contig, pair.first.pos, pair.second.pos, out, usedReads);
        },
        state);
  }

  // Step 13.
  if (debug) printFinalParams(params, settings);

  // Step 14: split-read insertions.
  counters.insertion = 0;
  if (planned(SvPhase::Insertions)) {
    {
      static profile_counter* const timer = profile_get("INSTrav");
      profile_timer t(timer);
      findInsertions(evidence, groups, settings.minReadSupport, insertions);
    }
    static profile_counter* const timer = profile_get("INSResolve");
    profile_timer t(timer);
    InsertionReadsFetch fetch;
    // With pairend_mode 0 `fetch` keeps its default state, and resolveInsertions is called without
    // a way to fetch reads.
    if (readPairs)
      fetch = [&](const BNDIndex& p, const PointMu& record, EvidenceReads& out) {
        // An insertion has a single breakpoint, so the same side, contig and position are given
        // for both ends.
        fetchEvidenceReads(mates, *bam.cache, 2, record.side, record.side, p.contig, p.contig, p.pos, p.pos, out,
                           usedReads);
      };
    resolveInsertions(insertions, params.minReadPairSupport, fetch, state);
  }

  // Step 15: discordant pairs.
  if (planned(SvPhase::NearConfirmedBreakends)) {
    static profile_counter* const timer = profile_get("DCBNDTrav");
    profile_timer t(timer);
    // Goes over the pairs of step 12 once more, against the breakends confirmed by then, and so
    // cannot run before them.
    emitBreakendPairsNearConfirmed(breakendPairs, confirmed, scratch, 300, groups, settings.model, 30.0,
                                   false, request.reference, counters);
  }
  if (planned(SvPhase::DeferredInsertions)) {
    static profile_counter* const timer = profile_get("DCINSTrav");
    profile_timer t(timer);
    callDeferredInsertions(insertions, 300, params.minReadPairSupport, state);
  }
  if (params.pairend_mode != 0 && params.syn_mode == 0 && debug) print_message("Cluster pairs\n");
  if (planned(SvPhase::DiscordantClusters)) {
    static profile_counter* const timer = profile_get("DCResolve");
    profile_timer t(timer);
    // The thresholds come from the evidence count of step 6, and fusion clustering follows the
    // type selection, not the plan.
    DiscordantSettings dc;
    dc.clusters.chunkSize = clusterChunkSize();
    dc.clusters.leastSupport = settings.clusterSupport;
    dc.clusters.fusions = (settings.types & kSvMaskFUS) != 0;
    dc.leastReadCount = settings.clusterReadCount;
    resolveDiscordantPairs(request.pool, mates, *bam.cache, dc, workList, workNumbers, evidence, params, state,
                           debug);
  }

  // Step 16: realignment of the candidate sequences by the external mapper.
  if (planned(SvPhase::Realignment)) {
    RealignDepths realignDepths;
    // Exactly two depth prefixes are needed for normal-to-tumour ratios; with none or one the
    // reader works without them.
    realignDepths.twoSamples = request.depthPrefixes.size() == 2;
    realignDepths.means = [&](uint32_t a, uint32_t b, const std::string& contig) {
      return meanDepths(depths, request.depthPrefixes, a, b, contig, contig);
    };
    RealignmentInputs in;
    in.evidence = &evidence;
    in.groups = &groups;
    in.resolved = &resolvedJunctions;
    in.invSingle = &invSingle;
    in.invDouble = &invDouble;
    in.delDupSingle = &delDupSingle;
    in.delDupDouble = &delDupDouble;
    in.depths = &realignDepths;
    in.params = &params;
    in.fusionSelected = (settings.types & kSvMaskFUS) != 0;
    in.inversionSelected = (settings.types & kSvMaskINV) != 0;
    in.command = request.mapCommand;
    in.referencePath = request.referencePath;
    in.contigs = &request.contigs;
    // realignCandidates uses this path as a prefix for its own files. Under the call's scratch
    // directory they vanish with it when the call fails; under a prefix given by the request they
    // stay for inspection.
    in.scratchPrefix = request.mapScratch.empty() ? scratchFiles.create("_map_tmp") : request.mapScratch;
    in.debug = debug;
    summary.realignedRecords = realignCandidates(in, scratch, counters);
  }

  // Step 17: close, sort into the output, clean up.
  scratch.close();
  // The scratch file must be closed by now so that buffered calls are on disk. `contigs` supplies
  // the contig order, with its names still held by `contigNames`.
  sortVcfFiles(contigs, {scratch.path()}, output.writePath(), scratchFiles.path(), nullptr, request.pool);
  // Comes only after the sort has succeeded, so an exception up to here leaves the requested path
  // without a partial result.
  output.commit();
  removeFile(scratch.path());
  summary.svCount = counters.sv;
  if (debug) print_message("\rIdentified %d SVs             \n", counters.sv);
  // Removes the file bearing the prefix itself; the suffixed mapper files were already removed by
  // realignCandidates. Nothing is done for a scratch name the call made, as its directory covers
  // it.
  if (!request.mapScratch.empty()) removeFile(request.mapScratch);
  return summary;
}

// One file per prefix is enough, since a contig may have no depth data. With contigs chr1 and
// chr2, a prefix that has only the chr2 file passes; one with neither returns its chr1 path, as an
// example for the message. An empty file counts as present, because only a negative size means
// missing.
std::string missingDepthFile(const std::vector<std::string>& prefixes,
                             const std::vector<Contig>& contigs) {
  if (contigs.empty()) return "";
  for (const std::string& prefix : prefixes) {
    bool found = false;
    for (const Contig& contig : contigs)
      found = found || file_size(depthFilePath(prefix, contig.name).c_str()) >= 0;
    if (!found) return depthFilePath(prefix, contigs.front().name);
  }
  return "";
}
