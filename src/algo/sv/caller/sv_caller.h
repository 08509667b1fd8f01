#pragma once
// callStructuralVariants: the structural-variant caller run after the
// evidence traversal. It loads the evidence data file window by window,
// settles its thresholds, runs its phases in a fixed order, writing every
// call into a scratch file, and sorts that file into the block-gzip,
// indexed output, written under a temporary name and moved into place at
// the end (outputs that are not regular files are written in place). A
// failed call removes the scratch files it made and nothing else.
//
// Phases, in order (each starts after the previous one and all of its pool
// tasks have finished): evidence grouping (syn_mode only), inversions,
// deletions/duplications, breakends, insertions (syn_mode 0), the
// discordant-pair steps (pairend_mode, syn_mode 0: breakends near confirmed
// ones, deferred insertions, clusters), realignment (with a mapper
// command).

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/sv_param.h"
#include "algo/sv/caller/sv_records.h"
#include "algo/sv/caller/sv_types.h"
#include "readdata/reference/contig.h"

class FASTAHandle;
class thread_coop;

// The inputs of one call. Borrowed pointers must outlive the call.
struct SvCallRequest {
  std::string algoName;                // the calling algo's name (not used by the sort)
  thread_coop* pool = nullptr;         // null: every task runs inline on this thread
  std::string dataPath;                // evidence data file (indexed block-gzip VCF)
  std::string bamPath;                 // evidence BAM (indexed)
  std::string matePath;                // evidence mate file (indexed block-gzip VCF)
  std::string outputPath;              // block-gzip VCF; its index is written beside it
  const SVParam* params = nullptr;     // read only
  std::string normalSample;            // empty: no normal sample column
  std::string tumorSample;
  std::string mapCommand;              // external read mapper; empty: no realignment
  std::string referencePath;           // given to the mapper as its argument
  std::string mapScratch;              // mapper scratch prefix; the file it names is removed;
                                       // empty: a scratch file of the call
  std::vector<std::string> depthPrefixes;  // per-position depth files, one per sample
  std::vector<Contig> contigs;         // the reference contigs; empty without a reference
  bool debug = false;                  // progress and parameter lines on standard error
  FASTAHandle* reference = nullptr;    // null: REF bases come from the evidence
  std::string tempDir;                 // where the call's scratch goes; empty: beside the output
};

// A per-position depth file that `prefixes` need and no contig has: the
// file of the first contig under the first prefix without a file for any
// of `contigs`; "" when every prefix has one (or there are no contigs).
std::string missingDepthFile(const std::vector<std::string>& prefixes,
                             const std::vector<Contig>& contigs);

// The phases of the pipeline.
enum class SvPhase {
  EvidenceGroups,       // merge records of one event (syn_mode)
  Inversions,
  DeletionsDuplications,
  Breakends,            // split-read breakend pairs
  Insertions,           // split-read insertions
  NearConfirmedBreakends,
  DeferredInsertions,
  DiscordantClusters,
  Realignment,
};
const char* svPhaseName(SvPhase phase);

// The phases a call runs, in order, for its type selection and parameters.
std::vector<SvPhase> plannedSvPhases(SvTypeMask mask, const SVParam& params, bool haveMapper);

// Settings derived once per call from the parameters and the loaded
// evidence; every phase reads them.
struct SvRunSettings {
  SvTypeMask types = 0;
  float mapqThreshold = 0.0f;
  int32_t minReadSupport = 3;
  int32_t anchorLength = 20;      // k = min(minMatchLen, 20)
  int32_t halfAnchor = 10;        // k / 2
  int32_t clusterSupport = 10;    // least discordant cluster support
  int32_t clusterReadCount = 2;   // least evidence read count of cluster pairing
  SVScoreModel model = SVScoreModel::standard();
};

// What one call did, for its callers' logs and for tests.
struct SvCallSummary {
  int64_t linesRead = 0;         // data lines read (each once)
  int64_t recordsKept = 0;       // evidence records after the mapping-quality filter
  int64_t supportedRecords = 0;  // records with readCount > 3
  int64_t evidenceGroups = 0;    // groups made of records of one event (syn_mode)
  SvRunSettings settings;
  std::vector<SvPhase> phases;   // the phases run, in order
  int32_t svCount = 0;           // imprecise records written
  int32_t realignedRecords = 0;  // imprecise records and breakend pairs of the realignment phase
};

// Runs one call. Reader failures pass out as the readers throw them; the
// scratch file that cannot be opened, written or closed throws a
// ComponentError of kind output ("Failed to open file %s: %s", ...). Files
// already written stay where they are on failure.
SvCallSummary callStructuralVariants(const SvCallRequest& request);
