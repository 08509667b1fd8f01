#pragma once
// The base of every small-variant caller: what a caller shares across
// shards. It builds the output header from the reference and the inputs'
// samples, turns the annotation and GQ-band options into state, opens the
// output writer, appends each shard's temporary output in shard order, and
// offers a merge mode that joins partial outputs of earlier sharded runs.
//
// A derived caller constructs this base, calls setCommandLine, parses its
// own option rows (set up with setUpOptions; the rows every caller shares
// come from addSharedOption, the operands go to takeOperands) and supplies
// newEngine; its engines derive from VariantCallAlgo::Engine
// (vc_engine.h).
//
// The output, and the group outputs of sample split groups, go the shared
// output road (sharded_output.h, vcf_output.h): written under temporary
// names and moved into place with their index only once complete, so a
// failed run leaves none of them and keeps an earlier one.
//
// After init() the header, the annotators, the thresholds and the GQ bands
// are read by all engine threads without locks and never change.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/options.h"
#include "algo/parts/sharded_output.h"
#include "readdata/vcf/vcf_header.h"

class Annotator;
class VCFCache;
class VCFWriter;

enum EmitMode : int32_t {
  EMIT_VARIANT = 0,
  EMIT_CONFIDENT = 1,
  EMIT_ALL = 2,
  EMIT_GVCF = 3,
};

// What createWriter builds the writer for.
struct WriterConfig {
  std::string type = "vcf";
  bool sharded = false;  // the run is a sharded traversal
  bool gvcf = false;     // the emit mode is GVCF
};

// The option rows the callers share, written once: a caller adds the ones
// it offers with VariantCallAlgo::addSharedOption, in the order its usage
// shows them.
enum class SharedCallerOption {
  annotation,
  dbsnp,
  callConf,
  emitConf,
  emitMode,      // variant, confident or all
  emitModeGvcf,  // gvcf too, for the callers that write GVCF
  gqBands,
  given,
  splitBySample,
  merge,
};

class VariantCallAlgo : public Algo {
 public:
  class Engine;
  class Result;

  // Adds the reference's contig lines and reference line and the inputs'
  // samples to the header, and requests the default INFO annotations.
  VariantCallAlgo(AlgoContext* context, const char* name);
  ~VariantCallAlgo() override;

  // Completes the header, creates the annotators and the writer and writes
  // the header. Throws std::invalid_argument for a dbSNP file whose contigs
  // do not fit the reference and for GVCF output without exactly one sample.
  void init() override;
  // Appends the shard's temporary output and removes it; frees the result.
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override = 0;
  // Finishes the output and moves it (and the group outputs) into place;
  // warns, once each, of the reads left out for storing no bases and of
  // the number of given records that were not called.
  void done() override;
  void summary(RunSummary& summary) override;

  // Records the run's command line and the caller's own words (argv[0] the
  // algo name) in the header.
  void setCommandLine(int argc, char** argv);
  // `commandLine` arrives enclosed in double quotes.
  void addCommandLineHeader(const std::string& commandLine);

  // True when the registry knows the name (and it is now in the set).
  bool addInfoAnnotation(const char* name);
  bool addFormatAnnotation(const char* name);
  bool removeInfoAnnotation(const char* name);
  bool removeFormatAnnotation(const char* name);
  // Applies the words of the annotation option in order ("none" empties
  // both sets, "!name" removes). Unknown names end it with one
  // std::invalid_argument naming each, a line "<name>: unknown annotation X" apiece.
  void parseAnnotations(const std::vector<std::string>& words);
  // Refuses, as parseAnnotations does, a word that names no annotation,
  // without applying any: for a caller whose annotations are settled only
  // once its inputs are read, so that a misspelt name ends the run before
  // it starts, as the other option errors do.
  void refuseUnknownAnnotations(const std::vector<std::string>& words) const;
  // The annotation words as a --shard part records them: by what they do,
  // whatever their order and repeats. Each name's last word counts, and a
  // "none" drops what came before it. Given the caller's annotations before
  // the words (`base`), the names the words add to it and those they take
  // from it ("!name"); without (a caller that learns them later), "none"
  // when a word empties the set, then the names added and, without "none",
  // removed after it. Names in `dropped`, which the caller takes out
  // whatever the words say, are left out. Sorted.
  static std::vector<std::string> annotationRecord(const std::vector<std::string>& words,
                                                   const std::set<std::string>* base,
                                                   const std::set<std::string>& dropped);
  // The annotations the caller takes out after the words, whatever they
  // say (none here).
  virtual std::set<std::string> annotationsDropped() const { return {}; }
  // Reads a tab-separated split-group file; throws std::invalid_argument.
  void loadSplitConfig(const char* path);
  // Merge mode: joins the partial files into outputPath, in genome order
  // by the shard each records (merge_parts.h; parts without one in the
  // order given, refused when their records go back).
  void mergeFiles(int count, const char* const* paths);
  // Returns a writer opened on `path` (owned by the caller); throws
  // std::invalid_argument for split groups that do not fit the header. A
  // group output whose path `groupWritePaths` maps is opened on the mapped
  // path; its index and messages keep the group's own path.
  static std::unique_ptr<VCFWriter> createWriter(const std::string& algoName, const std::string& path,
                                 const std::map<std::string, std::vector<std::string>>& groups,
                                 VCFHeader& header, const WriterConfig& config,
                                 const std::map<std::string, std::string>& groupWritePaths = {});
  // Declares the output, its index files and the split groups' outputs as
  // outputs of the run (run_declarations.h). takeOperands does it; a caller that
  // sets outputPath itself calls it.
  void declareOutput();
  void initAnnotators();
  // Opens the output writer on the output road and writes the header: the
  // last step of init(), for a caller whose init builds its own header.
  void openOutput();

  // Sets up a caller's option parsing: values are applied as they are
  // read and the first unknown option ends it ("<name>: unknown option");
  // a numeric value that fails goes to refuseOptionValue. With
  // `readsInput`, the usage is the read callers' command line.
  void setUpOptions(AlgoOptions& options, bool readsInput);
  // Adds a shared row. --given only records givenPath: the caller opens it
  // with openGiven once its own options are known. Rows throw
  // std::invalid_argument for a bad value.
  AlgoOptions::Row& addSharedOption(AlgoOptions& options, SharedCallerOption row);
  // Throws std::invalid_argument for a value `option` cannot take:
  // "<name>: invalid <option> <value>" unless a caller words it otherwise.
  [[noreturn]] virtual void refuseOptionValue(const std::string& option, const char* value) const;
  // After the options: checks the operands, sets the output path, and in
  // merge mode joins the partial files. Returns true when merge mode has
  // done the run's work (nothing else is built then). The caller applies
  // `annotationWords` with parseAnnotations afterwards.
  bool takeOperands(const AlgoOptions& options);
  // Opens the given-alleles file and checks its contigs: refused when
  // they do not fit the reference or when it holds records on a contig
  // that neither the reference nor its header names.
  void openGiven(const char* path);

  VCFHeader header;
  std::vector<std::unique_ptr<Annotator>> annotators;
  std::set<std::string> infoAnnotations;
  std::set<std::string> formatAnnotations;
  // The names the annotation words take out ("!name" as the name's last
  // word), as INFO or as FORMAT names. Taken out again after an
  // annotator's GVCF name moves ("!MQ" also when the set held RAW_MQ, as a
  // joint caller's taken from its inputs does), and the INFO names from
  // every record, which also drops what a joint caller merged from its
  // inputs.
  std::set<std::string> droppedInfoAnnotations;
  std::set<std::string> droppedFormatAnnotations;
  double callConf = 30.0;
  double emitConf = 30.0;
  EmitMode emitMode = EMIT_VARIANT;
  std::unique_ptr<VCFWriter> writer;  // dropped by done()
  std::vector<int> gqBands;     // ascending, last INT_MAX
  std::vector<std::string> mergeInputs;
  std::string outputPath;
  std::string dbsnpPath;
  std::string givenPath;  // --given, declared as a run input
  std::map<std::string, std::vector<std::string>> splitGroups;
  std::unique_ptr<VCFCache> dbsnp;
  std::unique_ptr<VCFCache> given;
  // Given records the engines could not call (Engine::warnGivenNotCalled).
  std::atomic<uint64_t> givenNotCalled{0};
  // Reads the engines left out because they store no bases
  // (Engine::fetchEvidenceReads).
  std::atomic<uint64_t> unsequencedReads{0};

  // Option state collected by the shared rows for takeOperands.
  std::vector<std::string> annotationWords;
  // False for a caller whose annotations before the words are known only
  // after its options (DEREdudid's come from its inputs' headers): set
  // before the annotation row is added.
  bool annotationBaseKnown = true;
  bool mergeMode = false;

  // The output road of `outputPath`; its sink opens `writer` in init.
  ShardedOutput output;
};

// Fills `bands` from a band list "a-b/s,..."; null gives the single bound
// INT_MAX. False on a malformed list, on a bound that does not fit in an
// int, or when the list would hold more than kMaxGQBands bounds (INT_MAX
// included).
bool parseGQBands(std::vector<int>& bands, const char* text);
inline constexpr size_t kMaxGQBands = 1000;
inline constexpr const char* kDefaultGQBands = "1-60,60-99/10,99";

// "hg18", "hg19", "b36", "b37", "hg38" or "unknown", from the path's text.
const char* guessAssembly(const char* referencePath);

// A text for a double-quoted header value: backslashes and double quotes
// are escaped with a backslash, and control characters become blanks, so
// that any word keeps the header line one valid line.
std::string escapeHeaderText(const std::string& text);
// The CommandLine value of a caller's header line: the command line as the
// algo records it (recordedCommandLine), escaped, in double quotes.
std::string commandLineHeaderText(const std::string& recorded);
