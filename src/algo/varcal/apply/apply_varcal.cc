/*
 * Copies a VCF file while giving its SNP or indel records the INFO values of a matching recal
 * record and a FILTER name chosen from the VQSLOD score. The constructor reads the options, the
 * tranches and the recal header, so bad input is refused before any traversal; init() then opens
 * the caches and the output. Engines take copies of the caches and a clone of the writer, handle
 * their shard span by span and leave a part file, which merge() hands to the output. Shared
 * counters of scorable and unpaired records decide in done() whether the output is finished or
 * refused.
 */
#include "algo/varcal/apply/apply_varcal.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "algo/parts/vcf_output.h"
#include "algo/varcal/recal/allele_types.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/sysutil.h"
#include "base/text_split.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/range_refusal.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

const Logger logger("ApplyVarCal");

// Column numbers count from ID, since a parsed line holds CHROM and POS apart. QUAL is 3 and
// FORMAT is 6, written as bare numbers in EditableRecord::text().
constexpr int kId = 0, kRef = 1, kAlt = 2, kFilter = 4, kInfo = 5, kSamples = 7;

// A model number outside the name table gives an empty name instead of a read past its end.
const char* modelName(int32_t model) { return model >= 0 && model <= 4 ? modelNames[model] : ""; }

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The header lines of a VCF file, each whole with its newline, up to and
// including "#CHROM" (or to the end of the file). Lines of any length.
std::vector<std::string> readHeaderLines(const std::string& algo, const std::string& path) {
  std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
  if (!in) throw std::runtime_error(algo + ": Failed to open file " + path + ", " + std::strerror(errno));
  std::vector<std::string> lines;
  std::string line;
  char buffer[4096];
  for (;;) {
    // A read brings at most 4095 bytes, so a header line of 5000 bytes takes more than one turn
    // and is complete only once its newline has arrived.
    const int64_t n = in->read_until(buffer, sizeof buffer - 1, '\n');
    if (n < 0)
      throw std::runtime_error(algo + ": Failed to read from file " + path + ", " + in->error_string());
    if (n == 0) break;
    line.append(buffer, static_cast<size_t>(n));
    if (line.back() != '\n') continue;  // a piece of a longer line
    const bool columns = startsWith(line, "#CHROM");
    lines.push_back(std::move(line));
    // A moved-from string has no specified content, so it must be cleared before the next line is
    // appended to it.
    line.clear();
    if (columns) break;
  }
  // A last line without a newline is kept as it stands; buildHeader() adds the newline if that
  // line is the column line.
  if (!line.empty()) lines.push_back(std::move(line));
  // The loop also ends on a read of zero bytes, so the stream is asked for an error before the
  // lines count as the whole header.
  if (in->error()) throw std::runtime_error(algo + ": " + in->error_string());
  return lines;
}

// A record's FILTER list passes when it is empty, or only ".", "PASS" (any
// case) or names of the ignore set: those are the records VarCal scored.
bool filtersPass(const std::vector<std::string>& filters, const std::set<std::string>& ignored) {
  // One name outside the ignore set is enough to fail the record: "PASS;q10" passes only when q10
  // is ignored.
  for (const std::string& f : filters)
    if (!f.empty() && f != "." && strcasecmp(f.c_str(), "PASS") != 0 && ignored.count(f) == 0) return false;
  return true;
}

}  // namespace

// ---- filter choice ------------------------------------------------------

std::string FilterChoice::choose(double x) const {
  // Relies on the tranches being ordered with the highest sensitivity target first, which puts the
  // strictest score limit last. With limits -4, 0 and 3, a score of 3.5 gives PASS, 1 gives the
  // second tranche's name, -2 the first's, and -6 the first's name with "+".
  if (!tranches.empty()) {
    if (x >= tranches.back().minVQSLod) return "PASS";
    // The decrement happens in the test, so the walk starts at the last tranche but one; the last
    // was settled above. With a single tranche the body never runs.
    for (size_t i = tranches.size() - 1; i-- > 0;)
      if (tranches[i].minVQSLod <= x) return tranches[i].filterName;
    return tranches.front().filterName + "+";
  }
  // A score equal to the cutoff passes.
  return x < cutoff ? "LOW_VQSLOD" : "PASS";
}

// Declares the names choose() can return, so the two must change together. The last tranche gets
// no line of its own because its records are PASS: three tranches give two range lines, one "+"
// line and the PASS line.
std::string FilterChoice::headerLines() const {
  std::string text;
  if (!tranches.empty()) {
    for (size_t i = 0; i + 1 < tranches.size(); ++i)
      text += format_text(
          "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= x < %f\">\n",
          tranches[i].filterName.c_str(), modelName(tranches[i].model), tranches[i].minVQSLod,
          tranches[i + 1].minVQSLod);
    const Tranche& first = tranches.front();
    text += format_text("##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < %f\">\n",
                      first.filterName.c_str(), modelName(first.model), first.minVQSLod);
  } else {
    text += format_text("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", cutoff);
  }
  text += "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n";
  return text;
}

// ---- records ------------------------------------------------------------

void EditableRecord::parse(const VCFLine& from) {
  // Only the pointer is kept, and text() reads the unchanged columns through it, so the parsed
  // line must outlive the record.
  line = &from;
  types = alleleTypes(from.column(kRef), from.column(kAlt));
  filters.clear();
  split(from.column(kFilter), ";", filters);
  info.clear();
  // A lone "." means no INFO and leaves the map empty; parsed as a key it would be written back
  // beside the values merged in later. text() restores the dot if the map is still empty.
  if (std::strcmp(from.column(kInfo), ".") != 0) parse_key_values(from.column(kInfo), ";", "=", info);
}

// A list that starts with nothing, "." or PASS holds no real filter and is replaced as a whole;
// otherwise the name is added once at the end. So "PASS" plus LOW_VQSLOD becomes "LOW_VQSLOD",
// while "q10" becomes "q10;LOW_VQSLOD".
void EditableRecord::addFilter(const std::string& name) {
  if (filters.empty() || filters.front().empty() || filters.front() == "." ||
      strcasecmp(filters.front().c_str(), "PASS") == 0) {
    filters.assign(1, name);
    return;
  }
  for (const std::string& f : filters)
    if (f == name) return;
  filters.push_back(name);
}

// FILTER and INFO are rebuilt from the edited lists and the other columns are taken from the
// parsed line.
std::string EditableRecord::text() const {
  std::string columns[8];
  for (int i : {kId, kRef, kAlt, 3, 6, kSamples}) columns[i] = line->column(i);
  for (const std::string& f : filters) {
    if (!columns[kFilter].empty()) columns[kFilter] += ';';
    columns[kFilter] += f;
  }
  if (columns[kFilter].empty()) columns[kFilter] = "PASS";
  for (const auto& [key, value] : info) {
    if (!columns[kInfo].empty()) columns[kInfo] += ';';
    columns[kInfo] += key;
    // A key with an empty value is written bare, the form of a VCF flag.
    if (!value.empty()) columns[kInfo] += "=" + value;
  }
  if (columns[kInfo].empty()) columns[kInfo] = ".";
  // Trailing empty columns are dropped so that a record without FORMAT and samples does not end in
  // stray tabs. INFO is never empty here, so the eight fixed columns are always written.
  int last = 7;
  while (last > 0 && columns[last].empty()) --last;
  std::string out = line->text;  // CHROM
  out += '\t';
  // The parsed position is 0-based, VCF text is 1-based.
  out += std::to_string(line->pos + 1);
  for (int i = 0; i <= last; ++i) {
    out += '\t';
    out += columns[i];
  }
  out += '\n';
  return out;
}

// Returns the ID of a structured header line, or an empty string when it has none. For
// "##INFO=<ID=DP,Number=1>" the first field ends at the comma at offset 5, and the two characters
// after "ID=" give "DP".
std::string headerLineId(const std::string& line) {
  size_t open = line.find("=<");
  if (open == std::string::npos) return "";
  std::string rest = line.substr(open + 2);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  if (!rest.empty() && rest.back() == '>') rest.pop_back();
  bool quoted = false;
  size_t begin = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    // Commas inside a quoted value do not split fields, and a quote after a backslash does not
    // close the value. Without this a Description holding ",ID=x" could be taken for the ID.
    if (i < rest.size() && rest[i] == '"' && (i == 0 || rest[i - 1] != '\\')) quoted = !quoted;
    // The loop runs one step past the last character, so the final field is tested too although no
    // comma follows it.
    if (i < rest.size() && (rest[i] != ',' || quoted)) continue;
    if (rest.compare(begin, 3, "ID=") == 0) return rest.substr(begin + 3, i - begin - 3);
    begin = i + 1;
  }
  return "";
}

// ---- algo ---------------------------------------------------------------

ApplyVarCal::ApplyVarCal(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
  modes = 1u << kModeTraversal;
  parseOptions(argc, argv);
  // Help mode stops here because no input files need to be named, and the two steps below read
  // them.
  if (context->mode == kModeHelp) return;
  loadTranches();
  checkRecalHeader();
}

ApplyVarCal::~ApplyVarCal() = default;

void ApplyVarCal::parseOptions(int32_t argc, char** argv) {
  AlgoOptions options(*this);
  options.usage("-r reference.fasta",
                "--vcf input.vcf --var_type SNP \\\n"
                "         --recal recal.vcf --sensitivity 99 \\\n"
                "         --tranches_file tranches_file [algo_options] output.recal.vcf");
  options
      .custom("vcf", 1,
              [this](const char* v) {
                std::string faults;
                if (!checkVcfContigs(this->context->reference, v, true, faults))
                  throw std::invalid_argument(faults + name + ": Contigs in vcf " + v +
                                              " are not compatible with reference");
                vcf_ = v;
              })
      .inputFile(InputRead::seeks)
      .letter('v')
      .help("VCF file");
  options
      .custom("var_type", 1,
              [this](const char* v) {
                // The value is a bit mask, 1 for SNP and 2 for indel, so BOTH is 3 and the engine
                // can test a record's class with a bitwise and.
                if (strcasecmp(v, "SNP") == 0) varType_ = 1;
                else if (strcasecmp(v, "INDEL") == 0) varType_ = 2;
                else if (strcasecmp(v, "BOTH") == 0) varType_ = 3;
                else throwInvalidOptionValue(name, "var_type", v, "SNP, INDEL or BOTH");
              })
      .shows([this] { return std::string(varType_ == 3 ? "BOTH" : varType_ == 2 ? "INDEL" : "SNP"); })
      .help("Variant type: SNP, INDEL, or BOTH (default: SNP)");
  options.text("recal", &recal_).inputFile(InputRead::seeks).help("Recalibration file, output from algo VarCal ");
  options.custom("ignore_input_filters", 1, [this](const char* v) {
    std::vector<std::string> pieces;
    split(v, ",", pieces);
    // Empty pieces and "." are dropped, as filtersPass() accepts those anyway: "q10,,." adds just
    // q10. Repeated options add to the same set.
    for (const std::string& piece : pieces)
      if (!piece.empty() && piece != ".") ignoreFilters_.insert(piece);
  }).showsValues([this] { return std::vector<std::string>(ignoreFilters_.begin(), ignoreFilters_.end()); })
      .repeats()
      .hidden();
  options.text("tranches_file", &tranchesFile_).inputFile(InputRead::streams).help("Tranches file, output from algo VarCal");
  // Kept as written too: the tranche refusal quotes it.
  options
      .custom("sensitivity", 1,
              [this](const char* v) {
                // EINVAL means the text is not a number; any other failure is reported as a value
                // outside 0 to 100.
                int rc = parse_whole_double(v, &sensitivity_, 0, 100);
                if (rc == EINVAL) throwInvalidOptionValue(name, "sensitivity", v);
                if (rc != 0)
                  throw std::invalid_argument(
                      outOfRangeText(name, "sensitivity", v, "0.000000", "100.000000"));
                sensitivityText_ = v;
              })
      .shows([this] { return recordedNumber(sensitivity_); })
      .help("Truth sensitivity level (default: 0)");
  options.custom("vqslod_cutoff", 1, [this](const char* v) {
    if (parse_whole_double(v, &choice_.cutoff) != 0) throwInvalidOptionValue(name, "vqslod_cutoff", v);
    cutoffGiven_ = true;
  }).shows([this] { return cutoffGiven_ ? recordedNumber(choice_.cutoff) : std::string(); }).hidden();
  if (!options.parse(argc, argv)) return;
  const char* outputWord = options.output();
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  if (vcf_.empty()) throw std::invalid_argument(name + ": missing input vcf file");
  if (recal_.empty()) throw std::invalid_argument(name + ": missing option --recal");
  if (tranchesFile_.empty()) throw std::invalid_argument(name + ": missing option --tranches_file");
  // Only a level above 0 counts as asked for, so an explicit sensitivity of 0 may stand beside a
  // cutoff.
  if (sensitivity_ > 0 && cutoffGiven_)
    throw std::invalid_argument(name + ": cannot set both --sensitivity and --vqslod_cutoff");

  const std::string output = outputWord;
  context->reference->getContigs(contigs_, contigIds_);
  output_.declare(this, output, vcfOutputIndexPaths(output));
}

void ApplyVarCal::loadTranches() {
  std::vector<Tranche> tranches = loadTrancheFile(tranchesFile_);
  // Returning with choice_.tranches empty is what makes choose() and headerLines() use the cutoff.
  if (sensitivity_ <= 0) {
    // The cutoff decides; the tranches are not used.
    if (tranches.empty()) logger.log(LOG_WARN, "no tranche in the tranches file %s", tranchesFile_.c_str());
    return;
  }
  // Highest target first; keep those at or above the asked level.
  while (!tranches.empty() && tranches.back().targetTruthSensitivity < sensitivity_) tranches.pop_back();
  // Without a tranche the asked filter would silently pass everything.
  if (tranches.empty())
    throw std::invalid_argument(name + ": no tranche at or above sensitivity " + sensitivityText_ +
                                " in tranches file " + tranchesFile_);
  // The last tranche left is the lowest target that still meets the asked level, and its limit
  // becomes the PASS limit. Targets 99.9, 99 and 90 with a sensitivity of 99 lose the 90, so
  // scores in the 99 tranche pass.
  choice_.tranches = std::move(tranches);
}

// Looks for the INFO definition of VQSLOD in the header alone; no record is read.
void ApplyVarCal::checkRecalHeader() const {
  for (const std::string& line : readHeaderLines(name, recal_)) {
    if (startsWith(line, "#CHROM")) break;
    if (startsWith(line, "##INFO") && headerLineId(line) == "VQSLOD") return;
  }
  throw ComponentError(ErrorKind::input, name,
                       name + ": the recal file " + recal_ + " has no VQSLOD: it is not a VarCal recal file for " +
                           vcf_);
}

std::string ApplyVarCal::buildHeader() const {
  // The first line stored under an ID wins: the recal lines and ours are
  // stored before the input's.
  std::map<std::string, std::string> infoLines, filterLines;
  for (const std::string& line : readHeaderLines(name, recal_)) {
    if (startsWith(line, "#CHROM")) break;
    if (startsWith(line, "##INFO")) infoLines.emplace(headerLineId(line), line);
  }
  std::string generated = choice_.headerLines();
  for (size_t begin = 0; begin < generated.size();) {
    // Every generated line ends in a newline, so the search always succeeds and the step moves
    // forward.
    const size_t end = generated.find('\n', begin) + 1;
    const std::string line = generated.substr(begin, end - begin);
    filterLines.emplace(headerLineId(line), line);
    begin = end;
  }
  std::string header;
  // INFO and FILTER lines are held back until the column line, then written sorted by ID with the
  // filters first. Other header lines pass straight through in their input order.
  for (const std::string& line : readHeaderLines(name, vcf_)) {
    if (startsWith(line, "#CHROM")) {
      for (const auto& entry : filterLines) header += entry.second;
      for (const auto& entry : infoLines) header += entry.second;
      header += line;
      if (header.back() != '\n') header += '\n';  // the file ended with it
      return header;
    }
    if (startsWith(line, "##INFO")) infoLines.emplace(headerLineId(line), line);
    else if (startsWith(line, "##FILTER")) filterLines.emplace(headerLineId(line), line);
    else header += line;
  }
  // Without its column line the output would not be a VCF.
  throw std::runtime_error(name + ": the header of " + vcf_ + " has no #CHROM line");
}

void ApplyVarCal::init() {
  if (context->mode == kModeHelp) return;
  input_ = std::make_unique<VCFCache>(vcf_.c_str());
  recalCache_ = std::make_unique<VCFCache>(recal_.c_str());
  writer_ = std::make_unique<VCFWriter>(name);
  // Set before the engines clone the writer and before the output is opened with it.
  writer_->sharded = context->mode == kModeShardedTraversal;
  output_.open(std::make_unique<VcfOutputSink>(*writer_, buildHeader(), contigs_));
}

Algo::Engine* ApplyVarCal::newEngine(EngineContext* context, int32_t) { return new Engine(context, this); }

void ApplyVarCal::merge(const Shard&, Algo::Result* result) { output_.merge(result); }

void ApplyVarCal::done() {
  // The engines worked on their own copies of the caches, so these can go before the outcome is
  // known.
  input_.reset();
  recalCache_.reset();
  if (const uint64_t unpaired = unpaired_.load(); unpaired > 0) {
    // The writer stays: the unfinished output, discarded with the algo,
    // still uses it.
    const char* cls = varType_ == 1 ? "SNP" : varType_ == 2 ? "INDEL" : "SNP or INDEL";
    // Refused like an input fault, but after the traversal: the run ends
    // through exitStatus().
    report_error(ComponentError(ErrorKind::input, name,
                                format_text("%s: %llu of %llu %s records of %s that passed their filters find no "
                                            "record at their position and END in the recal file %s: it was not "
                                            "made from these calls",
                                            name.c_str(), static_cast<unsigned long long>(unpaired),
                                            static_cast<unsigned long long>(scorable_.load()), cls, vcf_.c_str(),
                                            recal_.c_str())),
                 message_stream());
    // A non-zero status also keeps summary() from reporting the size of an output that was not
    // finished.
    status_ = 1;
    return;
  }
  // The sink holds a reference to the writer, so the output must be finished before the writer is
  // released.
  output_.finish();
  writer_.reset();
}

void ApplyVarCal::summary(RunSummary& summary) {
  if (!output_.declared() || status_ != 0) return;
  summary["output file size"].push_back(std::to_string(file_size(output_.path().c_str())));
}

// ---- engine -------------------------------------------------------------

ApplyVarCal::Engine::Engine(EngineContext* context, ApplyVarCal* algo) : Algo::Engine(context, algo), apply_(algo) {
  // The three members are null when init() returned early in help mode. Each engine has its own
  // writer and caches because it moves them to its own contig and span.
  if (algo->writer_) writer_.reset(algo->writer_->clone());
  if (algo->input_) input_ = std::make_unique<VCFCache>(*algo->input_);
  if (algo->recalCache_) recal_ = std::make_unique<VCFCache>(*algo->recalCache_);
}

ApplyVarCal::Engine::~Engine() = default;

void ApplyVarCal::Engine::begin() {
  Algo::Engine::begin();
  tempPath_ = openVcfPart(*writer_, apply_->output_, *this);
  // Both caches must stand on the shard's contig before process() fetches by position, since the
  // spans carry no contig.
  input_->setContig(context->shard.contig);
  recal_->setContig(context->shard.contig);
}

// The result runs parallel to the records, with null where nothing pairs. Position and end
// together form the key, and file order settles several records that share one.
std::vector<const VCFLine*> ApplyVarCal::Engine::pairRecalLines(uint32_t b, uint32_t e,
                                                                const std::vector<EditableRecord>& records) {
  recalLines_.clear();
  recal_->advance(b, e);
  recal_->fetch(b, e, recalLines_);
  // Usable recal lines by (position, end), in file order.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<const VCFLine*>> recalAt;
  for (const VCFLine* line : recalLines_) {
    // A line belongs to the span that holds its start, the same rule process() uses for the input,
    // so both sides of a pair fall into the same call.
    if (line->pos < b || line->pos >= e) continue;
    std::map<std::string, std::string> info;
    parse_key_values(line->column(kInfo), ";", "=", info);
    auto end = info.find("END");
    if (end == info.end() || info.count("VQSLOD") == 0) continue;
    char* stop = nullptr;
    const unsigned long long value = std::strtoull(end->second.c_str(), &stop, 10);
    if (stop == end->second.c_str()) continue;
    // A 1-based inclusive END is the same number as a 0-based exclusive end, so it is used
    // unchanged: POS 101 with three reference bases is position 100 and END 103.
    recalAt[{line->pos, static_cast<uint32_t>(value)}].push_back(line);
  }
  // The records of the class at each (position, end), in file order.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<size_t>> inputAt;
  for (size_t i = 0; i < records.size(); ++i) {
    const EditableRecord& r = records[i];
    if (r.types == 0) continue;
    // A record with both kinds of allele has both bits set and counts as an indel, so a SNP run
    // leaves it alone. process() repeats this test, and the two must agree.
    const int cls = (r.types & 2) ? 2 : 1;
    if ((cls & apply_->varType_) == 0) continue;
    inputAt[{r.line->pos, r.line->end}].push_back(i);
  }
  std::vector<const VCFLine*> paired(records.size(), nullptr);
  for (auto& [key, inputs] : inputAt) {
    auto found = recalAt.find(key);
    if (found == recalAt.end()) continue;
    const std::vector<const VCFLine*>& scored = found->second;
    // The k-th record pairs with the k-th recal line. When the recal file
    // has fewer, the recalibration skipped the filtered ones.
    std::vector<size_t> candidates;
    // With three records and two recal lines, where the second record carries an unignored filter,
    // the first and third records are the candidates and take lines one and two.
    if (inputs.size() > scored.size()) {
      for (size_t i : inputs)
        if (filtersPass(records[i].filters, apply_->ignoreFilters_)) candidates.push_back(i);
    } else {
      candidates = inputs;
    }
    // Stops at the shorter list; records beyond it stay null.
    for (size_t k = 0; k < candidates.size() && k < scored.size(); ++k) paired[candidates[k]] = scored[k];
  }
  return paired;
}

void ApplyVarCal::Engine::process(uint32_t b, uint32_t e) {
  span_begin = e;  // no reads needed
  if (!input_) return;
  PROFILE_SCOPE(timer, "fetch_db");
  inputLines_.clear();
  input_->advance(b, e);
  input_->fetch(b, e, inputLines_);
  std::vector<EditableRecord> records;
  for (const VCFLine* line : inputLines_) {
    // A record reaching in from an earlier span is skipped, as the span holding its start writes
    // it; otherwise it could appear twice.
    if (line->pos < b || line->pos >= e) continue;
    records.emplace_back();
    records.back().parse(*line);
  }
  if (records.empty()) return;
  const std::vector<const VCFLine*> paired = pairRecalLines(b, e, records);
  uint64_t scorable = 0, unpaired = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    EditableRecord& r = records[i];
    // The records VarCal scored: every one of them has its recal record.
    if (r.types != 0 && (((r.types & 2) ? 2 : 1) & apply_->varType_) != 0 &&
        filtersPass(r.filters, apply_->ignoreFilters_)) {
      ++scorable;
      // Adds one when no recal line was paired. The record is still written, and done() refuses
      // the run once the totals are in.
      unpaired += paired[i] == nullptr;
    }
    if (paired[i]) {
      std::map<std::string, std::string> info;
      parse_key_values(paired[i]->column(kInfo), ";", "=", info);
      r.info.insert(info.begin(), info.end());  // the record's own values win
      r.info.erase("END");
    }
    const int cls = (r.types & 2) ? 2 : 1;
    // Records of the other class are written without a new filter, so SNPs and indels can be
    // handled in two successive runs.
    if (r.types != 0 && (cls & apply_->varType_) != 0) {
      auto vqslod = r.info.find("VQSLOD");
      if (vqslod != r.info.end()) r.addFilter(apply_->choice_.choose(std::strtod(vqslod->second.c_str(), nullptr)));
    }
    const std::string text = r.text();
    // The updater lives until the end of the loop body and so spans the write; keep it declared
    // ahead of it.
    VCFWriter::IndexUpdater update(writer_.get(), r.line->pos, r.line->end);
    writer_->out->write(text.data(), text.size());
  }
  // The counts are gathered locally and added once per span, which keeps engines from contending
  // for the shared counters on every record.
  apply_->scorable_ += scorable;
  apply_->unpaired_ += unpaired;
}

Algo::Result* ApplyVarCal::Engine::finish() {
  auto result = std::make_unique<VcfShardResult>();
  closeVcfPart(*writer_, tempPath_, *result);
  // Ownership leaves with the raw pointer, which the framework passes on to merge().
  return result.release();
}

namespace {
TemplateAlgoBuilder<ApplyVarCal> applyVarCalBuilder("ApplyVarCal", "VarCal");
}  // namespace
