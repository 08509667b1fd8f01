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
// With --map_cmd it prints how many records the realignment phase wrote.
// Exit status: 0 done; 1 for a wrong command line; 255 when the run fails
// (the error's line is printed on standard error).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/sv/caller/discordant_pairs.h"
#include "algo/sv/caller/sv_caller.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/reference/fasta_handle.h"

namespace {

const char kUsage[] =
    "Usage: sv_call [-r ref.fa] --data DATA.vcf.gz --mate MATE.vcf.gz --bam EVIDENCE.bam\n"
    "               --tumor TUMOR [--normal NORMAL] [--sv_type TYPES] [--syn_mode N]\n"
    "               [--param KEY=VALUE ...] [--map_cmd CMD] [--debug] [-t THREADS]\n"
    "               [--temp_dir DIR] [--depth_prefix NORMAL --depth_prefix TUMOR]\n"
    "               [--cluster_chunk BASES] [--profile] out.vcf.gz\n";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "sv_call: %s\n%s", why.c_str(), kUsage);
  std::exit(1);
}

int32_t parseInt(const std::string& name, const std::string& text) {
  int32_t v = 0;
  if (parse_whole_int(text.c_str(), &v) != 0) usage("invalid value for " + name + ": " + text);
  return v;
}

void setParam(SVParam& p, const std::string& kv) {
  static const std::map<std::string, int32_t SVParam::*> fields = {
      {"max_locus_gap", &SVParam::max_locus_gap},
      {"min_read_support", &SVParam::min_read_support},
      {"max_seq_padding", &SVParam::max_seq_padding},
      {"min_mut_len", &SVParam::min_mut_len},
      {"init_min_read_support", &SVParam::init_min_read_support},
      {"gaptolinit", &SVParam::gaptolinit},
      {"MinSVSize", &SVParam::MinSVSize},
      {"MaxSVSize", &SVParam::MaxSVSize},
      {"MinMutLen", &SVParam::MinMutLen},
      {"MinReadSupport", &SVParam::MinReadSupport},
      {"InitMinMutLen", &SVParam::InitMinMutLen},
      {"InitMinReadSupport", &SVParam::InitMinReadSupport},
      {"minMatchLen", &SVParam::minMatchLen},
      {"minReadPairSupport", &SVParam::minReadPairSupport},
      {"isize_margin", &SVParam::isize_margin},
      {"min_mapQ", &SVParam::min_mapQ},
      {"syn_mode", &SVParam::syn_mode},
      {"MinGap", &SVParam::MinGap},
      {"MaxGap", &SVParam::MaxGap},
      {"pairend_mode", &SVParam::pairend_mode},
      {"caller_min_read_support", &SVParam::caller_min_read_support},
  };
  size_t eq = kv.find('=');
  if (eq == std::string::npos) usage("--param needs KEY=VALUE: " + kv);
  std::string key = kv.substr(0, eq);
  std::string value = kv.substr(eq + 1);
  if (key == "sv_type") {
    p.sv_type = value;
  } else if (key == "min_mapQ_given") {
    p.min_mapQ_given = static_cast<uint8_t>(parseInt(key, value) != 0);
  } else {
    auto it = fields.find(key);
    if (it == fields.end()) usage("unknown parameter " + key);
    p.*(it->second) = parseInt(key, value);
  }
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

}  // namespace

int main(int argc, char** argv) {
  SVParam params;
  SvCallRequest request;
  request.algoName = "sv_call";
  std::string referencePath;
  int32_t threads = 0;
  bool profile = false;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value after " + a);
      return argv[++i];
    };
    if (a == "-r") referencePath = value();
    else if (a == "--data") request.dataPath = value();
    else if (a == "--mate") request.matePath = value();
    else if (a == "--bam") request.bamPath = value();
    else if (a == "--tumor") request.tumorSample = value();
    else if (a == "--normal") request.normalSample = value();
    else if (a == "--sv_type") params.sv_type = value();
    else if (a == "--syn_mode") params.syn_mode = parseInt(a, value());
    else if (a == "--param") setParam(params, value());
    else if (a == "--map_cmd") request.mapCommand = value();
    else if (a == "--depth_prefix") request.depthPrefixes.push_back(value());
    else if (a == "--debug") request.debug = true;
    else if (a == "-t") threads = parseInt(a, value());
    else if (a == "--temp_dir") request.tempDir = value();
    else if (a == "--cluster_chunk") setClusterChunkSize(static_cast<uint32_t>(parseInt(a, value())));
    else if (a == "--profile") profile = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') usage("unknown option " + a);
    else if (output.empty()) output = a;
    else usage("extra argument " + a);
  }
  if (output.empty()) usage("missing output file");
  if (request.dataPath.empty() || request.matePath.empty() || request.bamPath.empty())
    usage("--data, --mate and --bam are required");
  if (request.tumorSample.empty()) usage("--tumor is required");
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
    Pool pool(threads);
    request.pool = pool.pool.get();
    SvCallSummary summary = callStructuralVariants(request);
    if (!request.mapCommand.empty())
      std::fprintf(stderr, "sv_call: %d records written after realignment\n", summary.realignedRecords);
    if (profile) profile_report_stderr(false, nullptr);
  } catch (const std::exception& e) {
    report_error(e, stderr);
    return 255;
  }
  return 0;
}
