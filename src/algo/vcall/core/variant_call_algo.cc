/*
 * Holds the parts of a variant caller that surround the calling itself: its options, annotation
 * choice, VCF header, output and the joining of partial outputs. The constructor starts the header
 * from the reference and the samples, options then fill the members, and init() completes the
 * header and creates the annotators before it opens the output. Shard results pass through merge()
 * to the output object, and done() finishes it. A merge run takes another path: takeOperands()
 * runs mergeFiles() at once, and init() then sets up no output. Sample split groups are shared by
 * both paths through createWriter().
 */
#include "algo/vcall/core/variant_call_algo.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "algo/vcall/core/annotator_registry.h"
#include "algo/vcall/core/annotator.h"
#include "algo/vcall/core/vc_engine.h"
#include "algo/parts/merge_parts.h"
#include "algo/options.h"
#include "algo/parts/vcf_output.h"
#include "base/log_math.h"
#include "base/logging.h"
#include "base/one_line_text.h"
#include "base/parse.h"
#include "base/sysutil.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/assembly_name.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "algo/output/output_file.h"
#include "algo/output/run_declarations.h"
#include "readdata/vcf/vcf_split_writer.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

Logger logger("VariantCallAlgo");

constexpr const char* kVersion = "korvanta-genomics-201704.03";

const char* const kDefaultInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR",
    "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff",
    "ExcessHet"};

// The leading decimal integer of `p` into `v` (64 bits, so no overflow
// below the int checks); false when there is no digit.
bool readBandNumber(const char*& p, int64_t& v) {
  // Works on a copy, so after a failure the caller's pointer and value are as they were. The
  // caller relies on this for optional numbers.
  const char* s = p;
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (*s < '0' || *s > '9') return false;
  v = 0;
  while (*s >= '0' && *s <= '9') {
    // Digits after the value has passed 2^40 are dropped. What is left is still far above INT_MAX,
    // so the caller's range check refuses it.
    if (v <= int64_t(1) << 40) v = v * 10 + (*s - '0');
    ++s;
  }
  if (negative) v = -v;
  p = s;
  return true;
}

}  // namespace

// Fills bands with strictly rising upper bounds, closed by INT_MAX; the first band starts at 0.
// For "1-60,60-99/10,99" the items give 1 to 59, then 60, 70, 80, 90, then 99, and INT_MAX is
// added, 65 bounds in all. A null text means a single band. On failure the vector may hold the
// bounds of the items read so far.
bool parseGQBands(std::vector<int>& bands, const char* text) {
  bands.clear();
  if (!text) {
    bands.push_back(INT_MAX);
    return true;
  }
  const char* p = text;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    const std::string item(p, comma ? size_t(comma - p) : std::strlen(p));
    // The item reads as "a-b/s": the end and the step are optional.
    const char* q = item.c_str();
    int64_t a, b, s = 1;
    // The start must lie above the last bound stored, not above the end written in the text. After
    // "1-60" the last bound is 59, so the next item may start at 60. For the first item the limit
    // is 0, which makes 1 the lowest bound.
    const int64_t last = bands.empty() ? 0 : bands.back();
    if (!readBandNumber(q, a) || a <= last) return false;
    // The end is exclusive, so a lone number gives exactly one bound, itself. This value also
    // stays when no number follows the '-'.
    b = a + 1;
    if (*q == '-') {
      ++q;
      if (readBandNumber(q, b) && *q == '/') {
        ++q;
        if (!readBandNumber(q, s)) s = 1;
      }
    }
    // Nothing may follow the numbers: "1-60x" is no band list ending at 60.
    if (*q != '\0') return false;
    // The end may be one above INT_MAX because it is exclusive; the largest bound stored is then
    // INT_MAX itself, which still fits an int.
    if (a >= b || s <= 0 || a > INT_MAX || b > int64_t(INT_MAX) + 1) return false;
    // Each band costs a header line and a lookup per position: a list that
    // would make more bounds than any GQ can use is refused before it is
    // built.
    const int64_t count = (b - a + s - 1) / s;
    // The count rounds up: 60-99/10 gives (99 - 60 + 9) / 10 = 4 bounds. Comparing before the loop
    // keeps a huge range from filling memory first.
    if (int64_t(bands.size()) + count > int64_t(kMaxGQBands)) return false;
    for (int64_t v = a; v < b; v += s) bands.push_back(int(v));
    if (!comma) break;
    p = comma + 1;
  }
  // The closing bound gives every higher GQ a band. It can push a full list over the limit, so the
  // size is checked once more on return.
  if (bands.back() != INT_MAX) bands.push_back(INT_MAX);
  return bands.size() <= kMaxGQBands;
}

const char* guessAssembly(const char* path) { return guessAssemblyName(path, true, "unknown"); }

std::string escapeHeaderText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Line breaks are dealt with before the escaping, so the backslashes added here are not
  // themselves processed again. A quote becomes a backslash and a quote.
  for (char c : one_line_text(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

VariantCallAlgo::VariantCallAlgo(AlgoContext* ctx, const char* n) : Algo(ctx, n) {
  // Without a reference the header gets no contig lines from here.
  if (ctx->reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int> ids;
    ctx->reference->getContigs(contigs, ids);
    const std::string& path = ctx->reference->getPath();
    const char* assembly = guessAssembly(path.c_str());
    for (const Contig& c : contigs) {
      char length[32];
      std::snprintf(length, sizeof length, "%d", int(c.length));
      header.addEntry("contig", c.name, "length", length, "assembly", assembly, nullptr);
    }
    char line[1024];
    std::snprintf(line, sizeof line, "file://%s", one_line_text(path).c_str());
    header.addLine("reference", line);
  }
  if (ctx->cache)
    for (const char* sample : ctx->cache->header().sampleNames) header.addSample(sample);
  // Goes through the registry check and ignores its answer, so a default name that is not
  // registered is left out without an error.
  for (const char* a : kDefaultInfoAnnotations) addInfoAnnotation(a);
}

// An owner that never reached done() (an error in an earlier stage) still
// frees the writer; close() is the owner's job.
VariantCallAlgo::~VariantCallAlgo() = default;

std::string commandLineHeaderText(const std::string& recorded) { return "\"" + escapeHeaderText(recorded) + "\""; }

void VariantCallAlgo::setCommandLine(int argc, char** argv) {
  addCommandLineHeader(commandLineHeaderText(recordedCommandLine(context->command_line, argc, argv)));
}

void VariantCallAlgo::addCommandLineHeader(const std::string& commandLine) {
  char date[64];
  const time_t now = std::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  // The quotes are part of the format, as the version and the command line also carry their own
  // when they reach addEntry().
  std::strftime(date, sizeof date, "\"%FT%TZ\"", &utc);
  const std::string type = "KorvantaCommandLine." + name;
  const std::string version = std::string("\"") + kVersion + "\"";
  header.addEntry(type.c_str(), name.c_str(), "Version", version.c_str(), "Date", date,
                  "CommandLine", commandLine.c_str(), nullptr);
}

// False means that the registry does not know the name. Adding a name that is already chosen
// succeeds and changes nothing.
bool VariantCallAlgo::addInfoAnnotation(const char* n) {
  if (!infoAnnotatorRegistry.count(n)) return false;
  infoAnnotations.insert(n);
  return true;
}

bool VariantCallAlgo::addFormatAnnotation(const char* n) {
  if (!formatAnnotatorRegistry.count(n)) return false;
  formatAnnotations.insert(n);
  return true;
}

// True for any registered name, chosen or not. parseAnnotations() reads the result as "this is an
// INFO name", so reporting whether something was erased would turn a harmless "!name" into an
// unknown annotation.
bool VariantCallAlgo::removeInfoAnnotation(const char* n) {
  if (!infoAnnotatorRegistry.count(n)) return false;
  infoAnnotations.erase(n);
  return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const char* n) {
  if (!formatAnnotatorRegistry.count(n)) return false;
  formatAnnotations.erase(n);
  return true;
}

// Applies the words from left to right to the chosen sets and keeps the names switched off in the
// dropped sets, which initAnnotators() hands to the annotators. Unknown names are gathered and
// thrown together at the end, when the known words have already taken effect;
// refuseUnknownAnnotations() makes the same check without changing anything.
void VariantCallAlgo::parseAnnotations(const std::vector<std::string>& words) {
  std::string unknown;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    // Starts afresh, and forgets earlier "!" words too: a name removed before "none" no longer
    // counts as dropped.
    if (word == "none") {
      infoAnnotations.clear();
      formatAnnotations.clear();
      droppedInfoAnnotations.clear();
      droppedFormatAnnotations.clear();
      continue;
    }
    const bool drop = word[0] == '!';
    const std::string n = drop ? word.substr(1) : word;
    const bool info = drop ? removeInfoAnnotation(n.c_str()) : addInfoAnnotation(n.c_str());
    // The FORMAT registry is asked only when the name is no INFO annotation, so a name in both
    // registries is always taken as INFO.
    const bool format = !info && (drop ? removeFormatAnnotation(n.c_str()) : addFormatAnnotation(n.c_str()));
    if (!info && !format) unknown += (unknown.empty() ? "" : "\n") + name + ": unknown annotation " + n;
    // The last word on a name wins: "!MQ" followed by "MQ" takes it out of the dropped set again.
    // An unknown name lands in the erase branch, where it has no effect.
    std::set<std::string>& dropped = info ? droppedInfoAnnotations : droppedFormatAnnotations;
    if (drop && (info || format))
      dropped.insert(n);
    else
      dropped.erase(n);
  }
  if (!unknown.empty()) throw std::invalid_argument(unknown);
}

void VariantCallAlgo::refuseUnknownAnnotations(const std::vector<std::string>& words) const {
  std::string unknown;
  for (const std::string& word : words) {
    if (word.empty() || word == "none") continue;
    const std::string n = word[0] == '!' ? word.substr(1) : word;
    if (!infoAnnotatorRegistry.count(n) && !formatAnnotatorRegistry.count(n))
      unknown += (unknown.empty() ? "" : "\n") + name + ": unknown annotation " + n;
  }
  if (!unknown.empty()) throw std::invalid_argument(unknown);
}

// Reduces the words to their net effect, as a sorted list. With a base set the list is the
// difference from it: base AC, DP with the words "!DP", "MQ" gives "!DP", "MQ". Without one, the
// last word on each name is kept, and "none" if it was given. Names in dropped are left out either
// way.
std::vector<std::string> VariantCallAlgo::annotationRecord(const std::vector<std::string>& words,
                                                           const std::set<std::string>* base,
                                                           const std::set<std::string>& dropped) {
  bool cleared = false;
  std::map<std::string, bool> last;  // name -> its last word adds it
  for (const std::string& word : words) {
    if (word.empty()) continue;
    if (word == "none") {
      cleared = true;
      // Words before "none" have no effect on the outcome, so they must not reach the record.
      last.clear();
      continue;
    }
    const bool drop = word[0] == '!';
    last[drop ? word.substr(1) : word] = !drop;
  }
  std::vector<std::string> record;
  if (base) {
    // "none" empties the starting set, not the base it is compared with. With base AC, DP the
    // words "none", "AC" leave AC, and the record is "!DP".
    std::set<std::string> result = cleared ? std::set<std::string>{} : *base;
    for (const auto& [n, added] : last) {
      if (added) result.insert(n);
      else result.erase(n);
    }
    for (const std::string& n : result)
      if (!base->count(n) && !dropped.count(n)) record.push_back(n);
    for (const std::string& n : *base)
      if (!result.count(n) && !dropped.count(n)) record.push_back("!" + n);
  } else {
    if (cleared) record.push_back("none");
    // After "none" a name removed is one that was never there.
    for (const auto& [n, added] : last)
      if (!dropped.count(n) && (added || !cleared)) record.push_back(added ? n : "!" + n);
  }
  // The loops above yield additions and removals separately; sorting makes the record independent
  // of the order in which names were given.
  std::sort(record.begin(), record.end());
  return record;
}

// Reads tab-separated lines of a group name followed by its samples. An empty first field
// continues the group above: "g1.vcf", "s1" on one line and "", "s2" on the next put both samples
// in g1.vcf. The group name is also the path of that group's output. Whether the samples exist is
// checked later, in createWriter(), which has the header.
void VariantCallAlgo::loadSplitConfig(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f)
    throw std::invalid_argument(name + ": failed to open split config file " + path + ", " +
                                std::strerror(errno));
  // Closes the file on the throwing paths as well.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
  std::string current;
  bool haveGroup = false;
  int lineNumber = 0;
  // getline grows the buffer; it is freed once, whatever leaves the loop.
  struct LineBuffer {
    char* data = nullptr;
    size_t cap = 0;
    ~LineBuffer() { std::free(data); }
  } lb;
  for (ssize_t len; (len = getline(&lb.data, &lb.cap, f)) >= 0;) {
    const char* buf = lb.data;
    ++lineNumber;
    std::string line(buf, size_t(len));
    if (!line.empty() && line[0] == '#') continue;
    while (!line.empty() && (line.back() == '\t' || line.back() == '\n')) line.pop_back();
    // Trailing tabs are gone by now, so a line of nothing but tabs counts as blank and does not
    // continue a group.
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
      const size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (!fields[0].empty()) {
      current = fields[0];
      haveGroup = true;
    } else if (!haveGroup) {
      throw std::invalid_argument(name + ": Missing split group name at line " +
                                  std::to_string(lineNumber) + " in file " + path);
    }
    // Creates the group even when no sample follows, so that createWriter() can refuse it by name.
    // A group named again later in the file gains the new samples.
    std::vector<std::string>& members = splitGroups[current];
    for (size_t i = 1; i < fields.size(); ++i)
      if (!fields[i].empty()) members.push_back(fields[i]);
  }
  // getline returns -1 at the end of the file and on an error alike; without this test a failed
  // read would pass for a shorter file.
  if (std::ferror(f))
    throw std::invalid_argument(name + ": failed to read split config file " + path + ", " + std::strerror(errno));
  // Without a group nothing is split: the run would write as if the option
  // were not given.
  if (!haveGroup) throw std::invalid_argument(name + ": split config file " + path + " holds no group");
}

// Makes and opens the writer for one output. With split groups, the samples of the header must be
// divided among the groups so that each is in exactly one, and the group writers get column
// positions instead of names. The header must therefore hold its samples before the call, and it
// gains the RECID line here, ahead of being written.
std::unique_ptr<VCFWriter> VariantCallAlgo::createWriter(
    const std::string& algoName, const std::string& path,
    const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& header,
    const WriterConfig& config, const std::map<std::string, std::string>& groupWritePaths) {
  // A sharded run writes one file with the samples together, so its groups are not even checked
  // here.
  if (groups.empty() || config.sharded) {
    auto w = std::make_unique<GVCFWriter>(algoName);
    w->fileType = config.type;
    w->sharded = config.sharded;
    w->gvcf = config.gvcf;
    w->open(path.c_str());
    return w;
  }
  header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
  std::map<std::string, int> position;
  for (size_t i = 0; i < header.samples.size(); ++i)
    position.emplace(header.samples[i], int(i));
  std::map<std::string, std::string> placedIn;
  std::map<std::string, std::vector<int>> positions;
  // Every fault is named, one line each, in one error.
  std::string errors;
  // Collects faults so the loops can go on; nothing is opened until the list has proved empty.
  auto fault = [&errors](const std::string& line) { errors += (errors.empty() ? "" : "\n") + line; };
  for (const auto& [group, samples] : groups) {
    std::vector<int>& list = positions[group];
    if (samples.empty()) fault(algoName + ": empty split group '" + group + "'");
    for (const std::string& s : samples) {
      auto p = position.find(s);
      if (p == position.end()) {
        fault(algoName + ": unknown sample name '" + s + "' in split group '" + group + "'");
        continue;
      }
      auto placed = placedIn.find(s);
      // Also true for a sample listed twice in one group, in which case the message names that
      // group twice.
      if (placed != placedIn.end()) {
        fault(algoName + ": sample name '" + s + "' in both split group '" + group + "' and '" +
              placed->second + "'");
        continue;
      }
      placedIn.emplace(s, group);
      list.push_back(p->second);
    }
  }
  for (const std::string& s : header.samples)
    if (!placedIn.count(s)) fault(algoName + ": sample name '" + s + "' not in any split group");
  if (!errors.empty()) throw std::invalid_argument(errors);
  // From here the groups are keyed by the path to write to. A group without an entry in
  // groupWritePaths is written under its own name.
  std::map<std::string, std::vector<int>> opened;
  for (auto& [group, list] : positions) {
    auto mapped = groupWritePaths.find(group);
    opened[mapped == groupWritePaths.end() ? group : mapped->second] = std::move(list);
  }
  auto w = std::make_unique<VCFSplitWriter>(algoName);
  w->fileType = config.type;
  w->sharded = config.sharded;
  w->gvcf = config.gvcf;
  w->open(path.c_str(), opened);
  // Group outputs opened under temporary names keep their own names in
  // their index and in messages.
  for (const auto& [group, writePath] : groupWritePaths)
    for (size_t g = 0; g < w->groupPaths.size(); ++g)
      if (w->groupPaths[g] == writePath) {
        w->groupPaths[g] = group;
        w->groupWriters[g]->index->indexedName = group;
      }
  return w;
}

namespace {

// The caller's VCF output: the writer is made when the output opens, with
// the group outputs of sample split groups (each an OutputFile of its own);
// the group outputs move into place when the writer has closed them.
class CallerOutputSink : public VcfOutputSink {
 public:
  CallerOutputSink(VariantCallAlgo& algo, WriterConfig config)
      : VcfOutputSink(algo.header), algo_(algo), config_(config) {}

  void close() override {
    VcfOutputSink::close();
    for (auto& g : groups_) g->commit();
  }

 private:
  VCFWriter& openWriter(const OutputFile& file) override {
    // For each group the path is checked against the inputs before its file is created, so a
    // refused path is left untouched. The writer comes last because it needs the temporary paths.
    std::map<std::string, std::string> groupWritePaths;
    // A sharded run ignores split groups (createWriter).
    if (!config_.sharded)
      for (const auto& entry : algo_.splitGroups) {
        const std::string& group = entry.first;
        checkOutputAgainstInputs(algo_.name, group);
        groups_.push_back(std::make_unique<OutputFile>(group, vcfOutputIndexPaths(group)));
        groups_.back()->create();
        groupWritePaths[group] = groups_.back()->writePath();
      }
    // The algorithm owns the writer while the sink's base works through the returned reference, so
    // it must outlive the sink's use of it; done() releases it after output.finish().
    algo_.writer = VariantCallAlgo::createWriter(algo_.name, file.writePath(), algo_.splitGroups,
                                                 algo_.header, config_, groupWritePaths);
    const auto contigs = algo_.header.getContigs();
    if (!contigs.empty()) contigs_ = contigs.begin()->second;
    return *algo_.writer;
  }

  VariantCallAlgo& algo_;
  WriterConfig config_;
  std::vector<std::unique_ptr<OutputFile>> groups_;  // discarded unless committed
};

}  // namespace

// Turns the chosen names into annotator objects. Names that share a builder share one object,
// which learns from its name sets what to write. The header lines are added here, so this must run
// before the output is opened.
void VariantCallAlgo::initAnnotators() {
  std::map<AnnotatorBuilder*, Annotator*> made;
  // Keeps the annotators in order of first use. The map above is sorted by builder address, which
  // may differ between runs, and would make the order of header lines differ too.
  std::vector<std::unique_ptr<Annotator>> order;
  const int gvcf = emitMode == EMIT_GVCF;
  auto use = [&](const AnnotatorRegistry& registry, const std::string& n, bool info) {
    auto it = registry.find(n);
    // Names enter the sets through a registry check, so a miss is an error in the program, not in
    // the user's options.
    if (it == registry.end() || !it->second)
      throw std::logic_error("builder != nullptr");
    // A reference to the map's slot: null on the first use of this builder, and filled below for
    // the names that follow.
    Annotator*& a = made[it->second];
    if (!a) {
      order.emplace_back(it->second->create(gvcf));
      a = order.back().get();
    }
    (info ? a->infoNames : a->formatNames).insert(n);
    a->droppedInfo = droppedInfoAnnotations;
    a->droppedFormat = droppedFormatAnnotations;
  };
  for (const std::string& n : infoAnnotations) use(infoAnnotatorRegistry, n, true);
  for (const std::string& n : formatAnnotations) use(formatAnnotatorRegistry, n, false);
  for (std::unique_ptr<Annotator>& a : order) {
    a->addHeaderLines(header);
    annotators.push_back(std::move(a));
  }
  // A line an input's header brought for a name no annotator writes.
  for (const std::string& n : droppedInfoAnnotations) header.removeInfo(n.c_str());
}

void VariantCallAlgo::init() {
  modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);
  Algo::init();
  // These modes write no output from here; a merge has already done its work in takeOperands().
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;

  // The allele-count kernels read these tables without bounds checks.
  log10_cache_extend(2 * int(header.samples.size()) + 1);

  // A record can be emitted yet not called when the call threshold is the higher one, for example
  // 30 against an emit threshold of 10. With the default of 30 for both the filter is not
  // declared, unless the mode emits everything.
  if (callConf > emitConf || emitMode == EMIT_ALL)
    header.addEntry("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);

  if (!dbsnpPath.empty()) {
    dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str());
    if (context->reference) {
      std::vector<Contig> contigs;
      std::map<std::string, int> ids;
      context->reference->getContigs(contigs, ids);
      std::string faults;
      // The contigs can be compared only when there is a reference. The details gathered in faults
      // lead the error message.
      if (!dbsnp->checkContigs(contigs, ids, false, faults))
        throw std::invalid_argument(faults + name + ": contigs in vcf " + dbsnpPath +
                                    " are not compatible with the reference");
    }
    header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
  }

  for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);

  if (emitMode == EMIT_GVCF) {
    if (header.samples.size() != 1)
      throw std::invalid_argument(name + ": Only a single sample is allowed in GVCF emit mode");
    header.addEntry("ALT", "NON_REF", "Description",
                    "\"Represents any possible alternative allele at this location\"", nullptr);
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    // An empty list means that the option was not given; a parsed list holds at least INT_MAX.
    if (gqBands.empty()) parseGQBands(gqBands, kDefaultGQBands);
    // Each bound closes one band and opens the next, so bounds 1 and 2 give GVCFBlock0-1 and
    // GVCFBlock1-2. The lower end belongs to the band and the upper does not, the same rule by
    // which positions are put into blocks.
    int low = 0;
    for (int high : gqBands) {
      char key[64], value[256];
      std::snprintf(key, sizeof key, "GVCFBlock%d-%d", low, high);
      std::snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", low, high);
      header.addLine(key, value);
      low = high;
    }
  }

  // The order matters: the annotators still add and remove header lines, and opening the output
  // hands the header to the sink.
  initAnnotators();
  openOutput();
}

void VariantCallAlgo::openOutput() {
  WriterConfig config;
  config.sharded = context->mode == kModeShardedTraversal;
  config.gvcf = emitMode == EMIT_GVCF;
  // takeOperands() normally declares the output earlier, and it must not be declared twice.
  if (!output.declared()) declareOutput();
  output.open(std::make_unique<CallerOutputSink>(*this, config),
              partStampFor(*this, config.gvcf ? "GVCF" : "VCF", header.samples));
}

void VariantCallAlgo::merge(const Shard&, Algo::Result* result) { output.merge(result); }

void VariantCallAlgo::done() {
  output.finish();
  // Released after finish(), because the sink refers to this writer until it has closed.
  writer.reset();
  if (const uint64_t n = unsequencedReads)
    logger.log(LOG_WARN, "%s: %llu reads without a stored sequence (SEQ *) were skipped; they carry no evidence",
               name.c_str(), static_cast<unsigned long long>(n));
  const uint64_t skipped = givenNotCalled;
  // Past the limit, the single warnings have named just the first few records, and the message
  // says so.
  if (skipped > Engine::kGivenWarningsShown)
    logger.log(LOG_WARN, "%s: %llu given records of %s are not called (the first %llu are named above)",
               name.c_str(), static_cast<unsigned long long>(skipped), givenPath.c_str(),
               static_cast<unsigned long long>(Engine::kGivenWarningsShown));
  else if (skipped > 0)
    logger.log(LOG_WARN, "%s: %llu given records of %s are not called", name.c_str(),
               static_cast<unsigned long long>(skipped), givenPath.c_str());
}

void VariantCallAlgo::summary(RunSummary& summary) {
  // Taking the reference creates the entry, so it is present but empty when no parts were merged.
  std::vector<std::string>& inputs = summary["input file size"];
  for (const std::string& p : mergeInputs) inputs.push_back(std::to_string(file_size(p.c_str())));
  summary["output file size"].push_back(std::to_string(file_size(outputPath.c_str())));
}

namespace {

// Reads every part through (readVcfPart), several at once: the reads are
// independent and take most of a merge's time. A refusal names the first
// part in the order given that fails, as reading one after another would.
std::map<std::string, VcfPartScan> readVcfParts(const std::string& name, const std::vector<MergePart>& parts,
                                                std::map<std::string, std::unique_ptr<IOHandle>>& opened,
                                                const IndexOptions& options) {
  // One slot per part, sized before the threads start. A thread writes just the slots whose index
  // it drew, so results need no lock.
  std::vector<VcfPartScan> read(parts.size());
  std::vector<std::exception_ptr> failed(parts.size());
  std::vector<std::unique_ptr<IOHandle>*> handles;
  // The lookups are done up front on one thread. The pointers stay valid because the map is not
  // changed while the threads run.
  for (const MergePart& p : parts) handles.push_back(&opened.at(p.path));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < parts.size();) {
      try {
        read[i] = readVcfPart(name, parts[i], std::move(*handles[i]), options);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept for the
        // calling thread to rethrow.
        failed[i] = std::current_exception();
      }
    }
  };
  // Only as many at once as there are processors to run them: parts read
  // side by side on one processor contend for its caches.
  const size_t threads = std::min<size_t>(parts.size(), size_t(usable_cores()));
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread does a share of the work itself; with one core no
  // helper is started.
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  // The helpers use this function's locals, so they are all joined before a failure may leave it.
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
  std::map<std::string, VcfPartScan> scans;
  for (size_t i = 0; i < parts.size(); ++i) scans.emplace(parts[i].path, std::move(read[i]));
  return scans;
}

}  // namespace

// Joins partial outputs into the final one. The checks that can refuse the parts, including the
// full read, come before any output file is created. The parts are then copied in genome order to
// temporary paths, which become the final files at the end.
void VariantCallAlgo::mergeFiles(int count, const char* const* given) {
  for (int i = 0; i < count; ++i)
    if (samePartFile(outputPath, given[i]))
      throw std::invalid_argument(name + ": output file " + outputPath +
                                  " is also a partial file to merge");
  // The parts and the indexes beside them are the merge's inputs: neither
  // the output nor an index written or removed beside it may be one.
  for (int i = 0; i < count; ++i) declareRunVcfInput(given[i]);
  checkOutputAgainstInputs(name, outputPath, vcfOutputIndexPaths(outputPath));
  for (const auto& entry : splitGroups)
    checkOutputAgainstInputs(name, entry.first, vcfOutputIndexPaths(entry.first));
  // Each part is opened once, block-gzip or plain as its bytes say: its
  // stamp is read first, so that parts of other runs are refused before
  // any is read through; then the whole part once, each record held to the
  // stamp's regions, giving the byte ranges of its records, which the copy
  // below takes from the same open file. An index file beside a part is
  // not read: what is copied is what was checked. Parts are appended, so
  // they go in genome order whatever order they were named in; parts that
  // record no shard are checked for order.
  WriterConfig config;
  // Copies the writer's settings so that the part indexes built during the check are of the kind
  // the joined output uses.
  IndexOptions indexOptions;
  indexOptions.format = config.type;
  indexOptions.sharded = config.sharded;
  indexOptions.gvcf = config.gvcf;
  std::vector<MergePart> parts;
  std::map<std::string, std::unique_ptr<IOHandle>> opened;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<IOHandle> in;
    parts.push_back(readTextPartStamp(name, given[i], &in));
    // A part given twice is refused below; one open of it is enough.
    opened.emplace(given[i], std::move(in));
  }
  const std::vector<std::string> ordered = orderMergeParts(name, {outputPath}, parts, PartJoin::appended);
  if (!parts.empty() && !parts[0].stamped) checkPartsInOrder(name, ordered);
  // Takes the open handles out of the map; from here they belong to the scans.
  std::map<std::string, VcfPartScan> scans = readVcfParts(name, parts, opened, indexOptions);
  // The joined output, like a traversal's, appears only once complete.
  auto create = [this](OutputFile& output) {
    try {
      output.create();
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
  };
  OutputFile file(outputPath, vcfOutputIndexPaths(outputPath));
  create(file);
  std::vector<std::unique_ptr<OutputFile>> groups;
  std::map<std::string, std::string> groupWritePaths;
  // Each group is created under a temporary path, which createWriter() uses for writing and
  // replaces with the group's own name afterwards.
  for (const auto& entry : splitGroups) {
    groups.push_back(std::make_unique<OutputFile>(entry.first, vcfOutputIndexPaths(entry.first)));
    create(*groups.back());
    groupWritePaths[entry.first] = groups.back()->writePath();
  }
  // A split output needs the sample names before the writer exists, so the header comes from the
  // first part.
  if (!splitGroups.empty() && !ordered.empty()) {
    IOHandle* in = scans.at(ordered[0]).in.get();
    header.read(in);
    // The handle is rewound because mergeOpened() is later given the same one.
    if (in->error() || in->seek(0, 0) != 0)
      throw std::runtime_error(name + ": " + ordered[0] + ": " + in->error_string());
    // The stamp describes one part, and would be wrong in the header of the joined output.
    dropPartStamp(header);
  }
  std::unique_ptr<VCFWriter> w(
      createWriter(name, file.writePath(), splitGroups, header, config, groupWritePaths));
  // The writer was opened on a temporary path; messages should show the path the user gave.
  w->shownPath = outputPath;
  if (!splitGroups.empty()) w->writeHeader(header);
  for (const std::string& part : ordered) {
    VcfPartScan& scan = scans.at(part);
    w->mergeOpened(part.c_str(), scan.in.get(), scan.index.get());
    // Freed as soon as the part is copied, so handles and indexes do not pile up until the last
    // part.
    scan.in.reset();
    scan.index.reset();
    mergeInputs.push_back(part);
  }
  // A merge may replace the writer's index with a copy of a part's.
  w->index->indexedName = outputPath;
  w->close();
  // Reached only when the copy and close() have succeeded; an exception before this leaves every
  // output uncommitted. The main output goes last.
  for (auto& g : groups) g->commit();
  file.commit();
}

void VariantCallAlgo::declareOutput() {
  output.declare(this, outputPath, vcfOutputIndexPaths(outputPath));
  // Each group output is an output object of its own.
  for (const auto& entry : splitGroups) {
    // The address of the group's sample list serves as the identity of the output. Entries of a
    // std::map do not move, so it stays the same while the group exists. The index paths are
    // declared under the same identity.
    declareRunOutput(&entry.second, name, entry.first);
    for (const std::string& p : vcfOutputIndexPaths(entry.first)) declareRunOutput(&entry.second, name, p);
  }
}

void VariantCallAlgo::setUpOptions(AlgoOptions& options, bool readsInput) {
  // The handlers hold this object, so the options must not be used after it is gone.
  options.stopAtFirstFault().badValue(
      [this](const char* option, const char* text) { refuseOptionValue(option, text); });
  if (readsInput) options.usage("-i input.bam -r reference.fasta", "[algo_options] output.vcf[.gz]");
}

AlgoOptions::Row& VariantCallAlgo::addSharedOption(AlgoOptions& options, SharedCallerOption row) {
  switch (row) {
    case SharedCallerOption::annotation: {
      // The caller's annotations before the words: its defaults, when it
      // knows them now.
      auto base = std::make_shared<std::set<std::string>>(infoAnnotations);
      // A snapshot from when the row is added: defaults that a caller changes later are not part
      // of it. The record shown for the option is measured against this set.
      base->insert(formatAnnotations.begin(), formatAnnotations.end());
      return options
          .custom("annotation", 1,
                  [this](const char* value) {
                    const char* p = value;
                    for (;;) {
                      const char* comma = std::strchr(p, ',');
                      // The words are just collected here, across repeated options too;
                      // parseAnnotations() applies them. An empty word, as in "MQ,,DP", is skipped
                      // there.
                      annotationWords.emplace_back(p, comma ? size_t(comma - p) : std::strlen(p));
                      if (!comma) break;
                      p = comma + 1;
                    }
                  })
          .showsValues([this, base] {
            return annotationRecord(annotationWords, annotationBaseKnown ? base.get() : nullptr, annotationsDropped());
          })
          .anyOrder()
          .repeats()
          .help("Annotations to include, or exclude using '!' prefix");
    }
    case SharedCallerOption::dbsnp:
      // The path is read when the check runs, since the option has not filled it yet at this
      // point.
      options.settle([this] { refuse_vcfs_without_index({dbsnpPath}); });
      return options.text("dbsnp", &dbsnpPath).inputFile(InputRead::seeks).letter('d').help("dbSNP file");
    // A threshold of "3O" read as 3 would silently change every call; a
    // confidence is a Phred-scaled quality, never below 0.
    case SharedCallerOption::callConf:
      // The default is set along with the row, so a caller that does not offer the option keeps
      // its own value.
      callConf = 30.0;
      return options.atLeast("call_conf", &callConf, 0).help("Call confidence level (default: 30)");
    case SharedCallerOption::emitConf:
      emitConf = 30.0;
      return options.atLeast("emit_conf", &emitConf, 0).help("Emit confidence level (default: 30)");
    case SharedCallerOption::emitMode:
    case SharedCallerOption::emitModeGvcf: {
      const bool gvcf = row == SharedCallerOption::emitModeGvcf;
      return options
          .custom("emit_mode", 1,
                  [this, gvcf](const char* value) {
                    static const char* const kWords[] = {"variant", "confident", "all", "gvcf"};
                    int mode = -1;
                    // The index is cast to EmitMode, so the words must stay in the order of its
                    // values. The row without gvcf stops after three words, which makes "gvcf" an
                    // unknown mode there. Case does not matter.
                    for (int i = 0; i < (gvcf ? 4 : 3); ++i)
                      if (strcasecmp(value, kWords[i]) == 0) mode = i;
                    if (mode < 0) throw std::invalid_argument(name + ": unknown emit mode " + value);
                    emitMode = EmitMode(mode);
                  })
          .shows([this] {
            static const char* const kWords[] = {"variant", "confident", "all", "gvcf"};
            return std::string(emitMode >= 0 && emitMode < 4 ? kWords[emitMode] : "?");
          })
          .help(gvcf ? "Emit mode: variant, confident, all or gvcf\n(default: variant)"
                     : "Emit mode: variant, confident or all (default: variant)");
    }
    case SharedCallerOption::gqBands:
      return options
          .custom("gq_bands", 1,
                  [this](const char* value) {
                    if (!parseGQBands(gqBands, value))
                      throw std::invalid_argument(name + ": invalid GQ bands " + value);
                  })
          // Each band's first GQ, a list that reads back as the same bands.
          .shows([this] {
            // Works on a copy, so showing the defaults does not set them. The closing INT_MAX is
            // removed because parsing adds it again: 10, 20, INT_MAX is shown as 10 and 20.
            std::vector<int> bands = gqBands;
            if (bands.empty()) parseGQBands(bands, kDefaultGQBands);
            if (!bands.empty() && bands.back() == INT_MAX) bands.pop_back();
            return commaList(bands);
          })
          .help("GQ band thresholds (default: 1-60,60-99/10,99)");
    case SharedCallerOption::given:
      return options.text("given", &givenPath).inputFile(InputRead::seeks).help("Call only the variants given in a vcf file");
    case SharedCallerOption::splitBySample:
      // Loads the file when the value is taken; the groups must be known before declareOutput()
      // goes through them.
      return options.custom("split_by_sample", 1, [this](const char* value) { loadSplitConfig(value); })
          .inputFile(InputRead::streams)
          .hidden();
    case SharedCallerOption::merge:
      return options.flag("merge", &mergeMode).hidden();
  }
  throw std::logic_error("unknown shared caller option");
}

void VariantCallAlgo::refuseOptionValue(const std::string& option, const char* value) const {
  throw std::invalid_argument(name + ": invalid " + option + " " + value);
}

void VariantCallAlgo::openGiven(const char* path) {
  // Lets go of an earlier file first, so a failure to open the new one does not leave the old one
  // in use.
  given.reset();
  given = std::make_unique<VCFCache>(path);
  if (context->reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int> ids;
    context->reference->getContigs(contigs, ids);
    std::string faults;
    if (!given->checkContigs(contigs, ids, false, faults))
      throw std::invalid_argument(faults + name + ": contigs in vcf " + path +
                                  " are not compatible with the reference");
    // Records on a contig nobody declared would be left out unseen.
    const std::vector<std::string> unknown = given->unknownRecordContigs(ids);
    // Names the first such contig; one is enough to refuse the file.
    if (!unknown.empty())
      throw std::invalid_argument(name + ": Contig " + unknown.front() + " from file " + path +
                                  " is not present in reference");
  }
}

// Returns true when the run is already complete, as after a merge, and false when a traversal is
// still to follow.
bool VariantCallAlgo::takeOperands(const AlgoOptions& options) {
  outputPath = options.output(mergeMode);
  if (!mergeMode) {
    // The driver refuses the run before init when the output (or an index
    // written beside it) is one of the run's inputs, the caller's own VCF
    // inputs (declared by their option rows) included.
    declareOutput();
    return false;
  }
  // A merge works on finished VCF text alone, so a mode that goes with reads or a reference is
  // refused.
  if (context->mode != kModeNonTraversal)
    throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
  const std::vector<const char*>& operands = options.operands();
  // The first operand is the output path, so at least two are needed and the parts start at the
  // second.
  if (operands.size() < 2) throw std::invalid_argument(name + ": no partial files for merge");
  runNamedMerge(name, [&] { mergeFiles(static_cast<int>(operands.size() - 1), operands.data() + 1); });
  return true;
}
