// sv_call: runs the structural-variant caller on a finished set of evidence
// files (data, mate, evidence BAM), outside any traversal. A test-only
// program: it fills a whole parameter block, including the fields that only
// the somatic caller sets (syn_mode, MinGap/MaxGap, sv_type), so that the
// caller can be scored on its own.
//
//   sv_call [-r ref.fa] --data ev.data.vcf.gz --mate ev.mat.vcf.gz --bam ev.bam
//           --tumor TUMOR [--normal NORMAL] [--sv_type TYPES] [--syn_mode N]
//           [--param KEY=VALUE ...] [--map_cmd CMD] [--debug] [-t THREADS]
//           [--temp_dir DIR] [--depth_prefix NORMAL --depth_prefix TUMOR]
//           [--cluster_chunk BASES] [--profile] out.vcf.gz
//
// --cluster_chunk sets the chunk size of the read-pair clustering (a test
// hook; default 1000000); --profile prints the phase timers on standard
// error at the end.
//
// Every number is read whole and checked against its range (-t 0..1024,
// 0 running without a pool; --syn_mode 0 or 1; --cluster_chunk at least 1;
// each --param key its own, see kParams), and a value outside it is
// refused naming the option, as the driver's algos refuse theirs. --map_cmd
// needs -r. The output is declared against every input and its indexes:
// an output that is one of them is refused before anything is written.
//
// With --map_cmd it prints how many records the realignment phase wrote.
// Exit status: 0 done; 1 for a wrong command line; 255 when the run fails
// or is refused (the error's line is printed on standard error). A stop
// signal ends it as it ends the driver (base/interrupt.h): the mapper's
// process group is killed, what the call created is removed, and it dies
// of the signal.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo_context.h"
#include "algo/options.h"
#include "algo/output/failure_scratch.h"
#include "algo/output/output_messages.h"
#include "algo/output/run_declarations.h"
#include "algo/parts/vcf_output.h"
#include "algo/sv/caller/depth_files.h"
#include "algo/sv/caller/discordant_pairs.h"
#include "algo/sv/caller/sv_caller.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/profile.h"
#include "readdata/reference/fasta_handle.h"

namespace {

const char kUsage[] =
    "Usage: sv_call [-r ref.fa] --data DATA.vcf.gz --mate MATE.vcf.gz --bam EVIDENCE.bam\n"
    "               --tumor TUMOR [--normal NORMAL] [--sv_type TYPES] [--syn_mode N]\n"
    "               [--param KEY=VALUE ...] [--map_cmd CMD] [--debug] [-t THREADS]\n"
    "               [--temp_dir DIR] [--depth_prefix NORMAL --depth_prefix TUMOR]\n"
    "               [--cluster_chunk BASES] [--profile] out.vcf.gz\n";

const char kName[] = "sv_call";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), kUsage);
  std::exit(1);
}

constexpr int32_t kMax = INT32_MAX;

// One settable field of the parameter block and the values it may take:
// a value outside them would make the caller count, cluster or compare
// against a bound that means nothing.
struct ParamRow {
  const char* key;
  int32_t SVParam::*field;
  int32_t low, high;
};

const ParamRow kParams[] = {
    {"max_locus_gap", &SVParam::max_locus_gap, 0, kMax},
    {"min_read_support", &SVParam::min_read_support, 0, kMax},
    {"max_seq_padding", &SVParam::max_seq_padding, 0, kMax},
    {"min_mut_len", &SVParam::min_mut_len, 0, kMax},
    {"init_min_read_support", &SVParam::init_min_read_support, 0, kMax},
    {"gaptolinit", &SVParam::gaptolinit, 0, kMax},
    {"MinSVSize", &SVParam::MinSVSize, 0, kMax},
    {"MaxSVSize", &SVParam::MaxSVSize, 0, kMax},
    {"MinMutLen", &SVParam::MinMutLen, 0, kMax},
    {"MinReadSupport", &SVParam::MinReadSupport, 0, kMax},
    {"InitMinMutLen", &SVParam::InitMinMutLen, 0, kMax},
    {"InitMinReadSupport", &SVParam::InitMinReadSupport, 0, kMax},
    // The junction anchors are min(minMatchLen, 20) bases: at least one.
    {"minMatchLen", &SVParam::minMatchLen, 1, kMax},
    {"minReadPairSupport", &SVParam::minReadPairSupport, 0, kMax},
    {"isize_margin", &SVParam::isize_margin, 0, kMax},
    {"min_mapQ", &SVParam::min_mapQ, 0, 255},
    {"syn_mode", &SVParam::syn_mode, 0, 1},
    // Signed mate distances: at or below MinGap, at or above MaxGap.
    {"MinGap", &SVParam::MinGap, INT32_MIN, 0},
    {"MaxGap", &SVParam::MaxGap, 0, kMax},
    {"pairend_mode", &SVParam::pairend_mode, 0, 1},
    // -1000 leaves the choice to the breakpoint count.
    {"caller_min_read_support", &SVParam::caller_min_read_support, -1000, kMax},
};

void setParam(const AlgoOptions& options, SVParam& p, const std::string& kv) {
  const size_t eq = kv.find('=');
  if (eq == std::string::npos) usage(std::string(kName) + ": --param needs KEY=VALUE: " + kv);
  const std::string key = kv.substr(0, eq);
  const std::string value = kv.substr(eq + 1);
  if (key == "sv_type") {
    p.sv_type = value;
    return;
  }
  if (key == "min_mapQ_given") {
    p.min_mapQ_given = static_cast<uint8_t>(options.readInteger(key.c_str(), value.c_str(), 0, 1));
    return;
  }
  for (const ParamRow& row : kParams)
    if (key == row.key) {
      p.*(row.field) = options.readInteger(row.key, value.c_str(), row.low, row.high);
      return;
    }
  usage(std::string(kName) + ": unknown parameter " + key);
}

// The pool and its threads, stopped and joined on every road.
struct Pool {
  std::unique_ptr<thread_coop> pool;
  explicit Pool(int32_t threads) {
    if (threads <= 0) return;
    pool = std::make_unique<thread_coop>();
    coop_run_flag = 1;
    for (int32_t i = 0; i < threads; ++i) pool->add_thread([p = pool.get()] { serve_while_running(*p); });
  }
  ~Pool() {
    if (!pool) return;
    coop_run_flag = 0;
    pool->join();
  }
};

// Every file the call reads and the one it writes, so that an output that
// would land on an input (or an input's index) is refused before anything
// is written.
void declareFiles(const SvCallRequest& request) {
  if (!request.referencePath.empty()) {
    declareRunInput(request.referencePath);
    declareRunInput(request.referencePath + ".fai");
  }
  declareRunVcfInput(request.dataPath);
  declareRunVcfInput(request.matePath);
  for (const char* index : {"", ".bai", ".csi"}) declareRunInput(request.bamPath + index);
  for (const std::string& prefix : request.depthPrefixes)
    for (const Contig& contig : request.contigs) declareRunInput(depthFilePath(prefix, contig.name));
  static const int outputOwner = 0;
  declareRunOutput(&outputOwner, kName, request.outputPath);
  for (const std::string& index : vcfOutputIndexPaths(request.outputPath))
    declareRunOutput(&outputOwner, kName, index);
  checkRunFiles();
}

}  // namespace

int main(int argc, char** argv) {
  // Before the pool starts a thread.
  install_interrupt_handling(removeFailureScratch);
  // Failures name the output as given, as the driver's do.
  set_report_filter(withOutputsAsGiven);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  SVParam params;
  SvCallRequest request;
  request.algoName = kName;
  std::string referencePath;
  int32_t threads = 0;
  int32_t chunk = static_cast<int32_t>(clusterChunkSize());
  bool profile = false;
  std::string output;
  AlgoContext context;
  AlgoOptions options(&context, kName);
  try {
    options.unknownText(": unknown option");
    options.text("reference", &referencePath).letter('r');
    options.text("data", &request.dataPath);
    options.text("mate", &request.matePath);
    options.text("bam", &request.bamPath);
    options.text("tumor", &request.tumorSample);
    options.text("normal", &request.normalSample);
    options.text("sv_type", &params.sv_type);
    options.integer("syn_mode", &params.syn_mode, params.syn_mode, 0, 1);
    options.custom("param", 1, [&](const char* kv) { setParam(options, params, kv); });
    options.text("map_cmd", &request.mapCommand);
    options.texts("depth_prefix", &request.depthPrefixes);
    options.flag("debug", &request.debug);
    // 0 runs every task inline, without a pool.
    options.integer("threads", &threads, threads, 0, 1024).letter('t');
    options.text("temp_dir", &request.tempDir);
    options.integer("cluster_chunk", &chunk, chunk, 1, kMax);
    options.flag("profile", &profile);
    options.parse(argc, argv);
    const std::vector<const char*>& operands = options.operands();
    if (operands.empty()) usage(std::string(kName) + ": missing output file");
    if (operands.size() > 1) usage(std::string(kName) + ": extra argument " + operands[1]);
    output = operands[0];
  } catch (const std::invalid_argument& e) {
    usage(e.what());
  }
  if (request.dataPath.empty() || request.matePath.empty() || request.bamPath.empty())
    usage(std::string(kName) + ": --data, --mate and --bam are required");
  if (request.tumorSample.empty()) usage(std::string(kName) + ": --tumor is required");
  // The mapper aligns against the reference, and its output is checked
  // against the reference's contigs.
  if (!request.mapCommand.empty() && referencePath.empty()) usage(std::string(kName) + ": --map_cmd needs -r");
  setClusterChunkSize(static_cast<uint32_t>(chunk));
  request.outputPath = output;
  request.params = &params;
  try {
    std::unique_ptr<FASTAHandle> reference;
    if (!referencePath.empty()) {
      reference = std::make_unique<FASTAHandle>(referencePath.c_str());
      std::map<std::string, int> ids;
      reference->getContigs(request.contigs, ids);
      request.reference = reference.get();
      request.referencePath = referencePath;
    }
    declareFiles(request);
    Pool pool(threads);
    request.pool = pool.pool.get();
    SvCallSummary summary = callStructuralVariants(request);
    if (!request.mapCommand.empty())
      std::fprintf(stderr, "sv_call: %d records written after realignment\n", summary.realignedRecords);
    if (profile) profile_report_stderr(false, nullptr);
  } catch (const std::exception& e) {
    // After a stop signal the failure is its consequence (a killed mapper).
    await_interrupt_end();
    report_error(e, stderr);
    return 255;
  }
  release_stop_signals();
  await_interrupt_end();
  return 0;
}
