#include "algo/parts/merge_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "algo/algo.h"
#include "algo/output/output_names.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/file_fingerprint.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/one_line_text.h"
#include "base/text_split.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/part_end.h"
#include "readdata/stream/compression_form.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Closes a reader on every road out.
struct Reader {
  IOHandle* handle = nullptr;
  ~Reader() { delete handle; }
};

std::string regionText(const PartRegion& r, uint64_t begin, uint64_t end) {
  if (r.contig == kNoCoorContig) return r.contig;
  return shown_excerpt(r.contig) + ":" + std::to_string(begin + 1) + "-" + std::to_string(end);
}

// The contig lines of a header, in file order.
std::vector<std::string> headerContigNames(const VCFHeader& header) {
  std::vector<std::string> names;
  for (const auto& [assembly, contigs] : header.getContigs())
    for (const Contig& c : contigs) names.emplace_back(c.name);
  return names;
}


// The ID of a "##contig=<ID=...>" line, or empty.
std::string_view contigLineId(std::string_view line) {
  constexpr std::string_view kPrefix = "##contig=<ID=";
  if (line.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  line.remove_prefix(kPrefix.size());
  return line.substr(0, line.find_first_of(",>\n"));
}

// Adds the contig of a "##contig=<ID=...,length=N...>" line to `table`;
// other lines add nothing. A contig line without a length adds a length
// of 0, which no reference digest of contigs with bases matches.
void addContigLine(const std::string& line, std::vector<std::pair<std::string, uint64_t>>& table) {
  const std::string_view id = contigLineId(line);
  if (id.empty()) return;
  uint64_t length = 0;
  const size_t at = line.find(",length=");
  if (at != std::string::npos) length = std::strtoull(line.c_str() + at + 8, nullptr, 10);
  table.emplace_back(std::string(id), length);
}

// Whether the contig table `p` carries is the whole contig list of the
// reference its stamp names (by the list's digest).
bool carriesReferenceTable(const MergePart& p) {
  if (p.contigs.empty()) return false;
  std::vector<Contig> contigs;
  for (const auto& [name, length] : p.contigs) {
    if (length > UINT32_MAX) return false;
    contigs.push_back(Contig{name.c_str(), 0, uint32_t(length)});
  }
  return referenceDigest(contigs) == p.stamp.reference;
}

// Refuses a part line whose regions place a contig elsewhere than the
// parts' reference does: the merge orders parts, and checks overlaps, by
// those places. Each part is held to the reference's contig table, its own
// or that of another part of the same reference; without one, the parts
// are held to each other. Parts of one reference are expected.
void refuseMisplacedContigs(const std::string& name, const std::vector<MergePart>& parts) {
  const MergePart* anyTable = nullptr;
  for (const MergePart& p : parts)
    if (carriesReferenceTable(p)) {
      anyTable = &p;
      break;
    }
  const std::string changed = "; the part line was changed after its run wrote it: run that shard again";
  for (const MergePart& p : parts) {
    const MergePart* t = carriesReferenceTable(p) ? &p : anyTable;
    if (!t) break;
    const std::string source = t == &p ? "its contig lines" : "the contig lines of " + t->path;
    for (const PartRegion& r : p.stamp.regions) {
      const std::string at = name + ": partial file " + p.path + " places " +
                             (r.contig == kNoCoorContig ? std::string("the unplaced reads")
                                                        : "contig " + shown_excerpt(r.contig)) +
                             " at index " + std::to_string(r.contigIndex) + " in its part line, but ";
      if (r.contig == kNoCoorContig) {
        if (size_t(r.contigIndex) != t->contigs.size())
          throw std::invalid_argument(at + "they come after the reference's " + std::to_string(t->contigs.size()) +
                                      " contigs (index " + std::to_string(t->contigs.size()) + ", by " + source +
                                      ")" + changed);
        continue;
      }
      size_t place = 0;
      while (place < t->contigs.size() && t->contigs[place].first != r.contig) ++place;
      if (place == t->contigs.size())
        throw std::invalid_argument(at + "the reference has no such contig (by " + source + ")" + changed);
      if (size_t(r.contigIndex) != place)
        throw std::invalid_argument(at + "it is contig " + std::to_string(place) + " of the reference (by " + source +
                                    ")" + changed);
      if (r.end > t->contigs[place].second)
        throw std::invalid_argument(at + "its region " + regionText(r, r.begin, r.end) + " ends past the contig's " +
                                    std::to_string(t->contigs[place].second) + " bases (by " + source + ")" +
                                    changed);
    }
  }
  if (anyTable) return;
  std::map<std::string, std::pair<int32_t, const MergePart*>> byName;
  std::map<int32_t, std::pair<std::string, const MergePart*>> byIndex;
  for (const MergePart& p : parts)
    for (const PartRegion& r : p.stamp.regions) {
      const auto [n, newName] = byName.emplace(r.contig, std::make_pair(r.contigIndex, &p));
      if (!newName && n->second.first != r.contigIndex)
        throw std::invalid_argument(name + ": partial files " + n->second.second->path + " and " + p.path +
                                    " place contig " + shown_excerpt(r.contig) +
                                    " at different indexes in their part lines (" +
                                    std::to_string(n->second.first) + " in " + n->second.second->path + ", " +
                                    std::to_string(r.contigIndex) + " in " + p.path +
                                    "); one of the lines was changed after its run wrote it");
      const auto [i, newIndex] = byIndex.emplace(r.contigIndex, std::make_pair(r.contig, &p));
      if (!newIndex && i->second.first != r.contig)
        throw std::invalid_argument(name + ": partial files " + i->second.second->path + " and " + p.path +
                                    " place different contigs at index " + std::to_string(r.contigIndex) +
                                    " in their part lines (" + shown_excerpt(i->second.first) + " in " +
                                    i->second.second->path + ", " + shown_excerpt(r.contig) + " in " + p.path +
                                    "); one of the lines was changed after its run wrote it");
    }
}

// A part without a stamp among parts with one: what its bytes show of why,
// read only on the way to refusing it. Refuses (std::invalid_argument) a
// block-gzip part cut short (PartEndCheck), an empty one, one that ends
// inside its leading header lines (where a VCF part's stamp stands: not a
// whole header, which ends with its #CHROM line), and one whose stamp
// stands among its records; returns for a part that shows none of these.
void refuseWhatAnUnstampedPartShows(const std::string& name, const std::string& path) {
  Reader r;
  r.handle = openIOHandleByContent(path.c_str());
  if (!r.handle) return;
  const std::string part = name + ": partial file " + path;
  try {
    (void)PartEndCheck(name, path, r.handle);  // a block-gzip part's end-of-file block
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(e.what());
  }
  std::string line;
  long lineNo = 0;
  bool inHeader = true, columns = false;
  while (readPartLine(r.handle, line)) {
    ++lineNo;
    const bool head = line[0] == '#' || line.compare(0, 6, "track ") == 0;
    if (!head) inHeader = false;
    if (inHeader) columns = line.compare(0, 6, "#CHROM") == 0;
    if (!inHeader && isPartStampLine(line))
      throw std::invalid_argument(part + " holds a header line among its records at line " + std::to_string(lineNo));
  }
  if (r.handle->error()) return;
  if (lineNo == 0) throw std::invalid_argument(part + " is empty");
  if (inHeader && !columns)
    throw std::invalid_argument(part + " is cut short inside its header: it ends before its part line");
}

// Items read from a part's stamp, as a refusal shows them.
std::string joinedList(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& s : items) text += (text.empty() ? "" : ",") + shown_excerpt(s);
  return text.empty() ? std::string("none") : text;
}

const char* formName(PartStampForm form) {
  switch (form) {
    case PartStampForm::first: return "older";
    case PartStampForm::previous: return "previous";
    case PartStampForm::current: break;
  }
  return "current";
}

bool readFromStream(const PartSetting& s) {
  return s.file && std::any_of(s.values.begin(), s.values.end(),
                               [](const std::string& v) { return fileValueFingerprint(v) == kStreamFile; });
}

// Whether two values of one file option, either with members read from a
// stream, may name the same files. A streamed member goes unchecked: it
// may stand for any file of the other's that the first lacks, with the
// same settings of that file, but only where the other names no
// fingerprinted file of its own that the first lacks (then each part read
// a file the other did not, whatever the streams held).
bool streamedFilesMayAgree(const PartSetting& x, const PartSetting& y) {
  auto split = [](const PartSetting& s, std::vector<std::string>& files, std::vector<std::string>& streams) {
    for (const std::string& v : s.values) {
      const std::string fingerprint = fileValueFingerprint(v);
      if (fingerprint == kStreamFile)
        streams.push_back(v.substr(fingerprint.size()));  // what the run sets of it, with its ','
      else
        files.push_back(v);
    }
    std::sort(files.begin(), files.end());
  };
  std::vector<std::string> xFiles, xStreams, yFiles, yStreams;
  split(x, xFiles, xStreams);
  split(y, yFiles, yStreams);
  std::vector<std::string> onlyX, onlyY;
  std::set_difference(xFiles.begin(), xFiles.end(), yFiles.begin(), yFiles.end(), std::back_inserter(onlyX));
  std::set_difference(yFiles.begin(), yFiles.end(), xFiles.begin(), xFiles.end(), std::back_inserter(onlyY));
  if (!onlyX.empty() && !onlyY.empty()) return false;
  const std::vector<std::string>& lone = onlyX.empty() ? onlyY : onlyX;
  const std::vector<std::string>& streams = onlyX.empty() ? xStreams : yStreams;
  for (const std::string& v : lone) {
    const std::string sets = v.substr(fileValueFingerprint(v).size());
    if (std::find(streams.begin(), streams.end(), sets) == streams.end()) return false;
  }
  return true;
}

// The -i inputs of a stamp in any order: the reads of all inputs are
// traversed together.
std::vector<std::string> inputSet(const PartStamp& stamp) {
  std::vector<std::string> inputs = stamp.inputs;
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// Every option whose values differ between the stamps: "--call_conf is 30
// in a.vcf.gz, 20 in b.vcf.gz", joined by "; ". An option only one part
// records (a version that has it) shows as "not set" in the other.
std::string settingDifferences(const MergePart& a, const MergePart& b) {
  std::vector<const PartSetting*> left, right;
  std::vector<std::string> names;
  auto find = [](const std::vector<PartSetting>& list, const std::string& name) -> const PartSetting* {
    for (const PartSetting& s : list)
      if (s.name == name) return &s;
    return nullptr;
  };
  for (const PartSetting& s : a.stamp.settings) names.push_back(s.name);
  for (const PartSetting& s : b.stamp.settings)
    if (!find(a.stamp.settings, s.name)) names.push_back(s.name);
  std::string text;
  for (const std::string& n : names) {
    const PartSetting* x = find(a.stamp.settings, n);
    const PartSetting* y = find(b.stamp.settings, n);
    if (x && y && *x == *y) continue;
    // A file read from a stream has no fingerprint to compare: the merge
    // warns about it instead of refusing, and compares the files of the
    // option that have one.
    if (x && y && (readFromStream(*x) || readFromStream(*y)) && streamedFilesMayAgree(*x, *y)) continue;
    const PartSetting none{n, (x ? x : y)->file, {}};
    // An environment variable is recorded only where it changes records.
    const bool environment = !n.empty() && n[0] != '-';
    auto shown = [&](const PartSetting* s) {
      return s ? settingText(*s) : environment ? std::string("unset or without effect") : settingText(none);
    };
    text += (text.empty() ? "" : "; ") + (environment ? "environment variable " : std::string()) +
            shown_excerpt(n) + " is " + shown(x) + " in " + a.path + ", " + shown(y) + " in " + b.path;
  }
  return text;
}

// Parts stamped by two versions whose settings differ: the earlier version
// may record a setting otherwise (a value before the rules that settle it,
// a list in the order typed), so the difference is its version's, not the
// user's, as far as the merge can tell.
std::string versionDifference(const MergePart& a, const MergePart& b) {
  const bool aOlder = a.stamp.version < b.stamp.version;
  const MergePart& older = aOlder ? a : b;
  const MergePart& newer = aOlder ? b : a;
  return "partial file " + older.path + " was written by an earlier version of the stamp (version " +
         std::to_string(older.stamp.version) + ", " + newer.path + " version " + std::to_string(newer.stamp.version) +
         "), which records settings otherwise; run its shard again with this build";
}

// Whether two stamps hold the same run fields, so that they compare alike
// with every other stamp.
bool sameRunFields(const MergePart& a, const MergePart& b) {
  const PartStamp& x = a.stamp;
  const PartStamp& y = b.stamp;
  // The current form's options digest also covers the -i inputs, which
  // parts of one run may differ in.
  return x.form == y.form && x.kind == y.kind && x.samples == y.samples &&
         (x.form == PartStampForm::current || x.options == y.options) && x.settings == y.settings &&
         x.intervals == y.intervals && x.intervalSpan == y.intervalSpan && x.version == y.version;
}

// What tells part `b` from `a` as pieces of one run, or "".
std::string runDifference(const MergePart& a, const MergePart& b) {
  const PartStamp& x = a.stamp;
  const PartStamp& y = b.stamp;
  if (x.form != y.form)
    return std::string("stamp forms differ (") + formName(x.form) + " vs " + formName(y.form) + ")";
  if (x.kind != y.kind)
    return "output kinds differ (" + shown_excerpt(x.kind) + " vs " + shown_excerpt(y.kind) + ")";
  if (x.samples != y.samples) return "samples differ (" + joinedList(x.samples) + " vs " + joinedList(y.samples) + ")";
  if (x.form == PartStampForm::current) {
    const std::string options = settingDifferences(a, b);
    if (!options.empty()) return x.version == y.version ? options : versionDifference(a, b);
  } else if (x.options != y.options) {
    return "options that change records differ (digest " + x.options + " vs " + y.options + ")";
  }
  if (x.intervals != y.intervals) {
    // What each list covers, where both parts say it (a part without a
    // list says "all"); the digests otherwise.
    const bool told = (x.intervalSpan.known || x.intervals == "all") && (y.intervalSpan.known || y.intervals == "all");
    if (!told) return "--interval lists differ (digest " + x.intervals + " vs " + y.intervals + ")";
    const std::string left = intervalSpanText(x.intervalSpan), right = intervalSpanText(y.intervalSpan);
    if (left == right)  // as many regions and bases, elsewhere
      return "--interval lists differ: " + left + " in each, at other places (digest " + x.intervals + " vs " +
             y.intervals + ")";
    return "--interval lists differ: " + left + " in " + a.path + ", " + right + " in " + b.path;
  }
  return {};
}
}  // namespace

void checkPartsInOrder(const std::string& name, const std::vector<std::string>& parts) {
  std::map<std::string, int64_t> order;
  bool haveOrder = false;
  int64_t lastContig = -1, lastPos = -1;
  std::string text, lastWhere;
  for (const std::string& path : parts) {
    Reader r;
    r.handle = openIOHandleByContent(path.c_str());
    // A part that cannot be opened is reported by the merge itself.
    if (!r.handle) return;
    VCFHeader header;
    header.read(r.handle);
    if (!haveOrder) {
      // Contigs the first header does not list come after it, in the order
      // they are met.
      for (const std::string& c : headerContigNames(header)) order.emplace(c, int64_t(order.size()));
      haveOrder = true;
    }
    while (readWholeLine(r.handle, text)) {
      if (text[0] == '#' || text == "\n") continue;
      const size_t tab = text.find('\t');
      const std::string chrom = text.substr(0, tab);
      const int64_t pos = tab == std::string::npos ? 0 : std::strtoll(text.c_str() + tab + 1, nullptr, 10);
      auto [it, added] = order.emplace(chrom, int64_t(order.size()));
      const int64_t contig = it->second;
      if (contig < lastContig || (contig == lastContig && pos < lastPos))
        throw std::runtime_error(name + ": partial file " + path + " is out of order: " + shown_excerpt(chrom) + ":" +
                                 std::to_string(pos) + " comes after " + shown_excerpt(lastWhere) +
                                 "; give the partial files in genome order");
      lastContig = contig;
      lastPos = pos;
      lastWhere = chrom + ":" + std::to_string(pos);
    }
    if (r.handle->error()) throw std::runtime_error(name + ": " + path + ": " + r.handle->error_string());
  }
}


std::string partStampFor(const Algo& algo, const std::string& kind, const std::vector<std::string>& samples) {
  const AlgoContext& c = *algo.context;
  if (c.mode != kModeShardedTraversal) return {};
  PartStamp stamp;
  stamp.algo = algo.name;
  stamp.reference = c.reference_digest;
  stamp.bases = c.reference_bases;
  stamp.regions = c.shard_regions;
  stamp.form = PartStampForm::current;
  stamp.kind = kind;
  stamp.samples = samples;
  stamp.inputs = c.part_inputs;
  // An algo that reads no alignments has no use for the driver's read
  // settings: parts that differ in them alone are one run's.
  if (algo.readsAlignments) stamp.settings = c.part_driver_settings;
  stamp.settings.insert(stamp.settings.end(), algo.recordSettings.begin(), algo.recordSettings.end());
  std::string digested;
  for (const std::string& input : stamp.inputs) digested += "-i " + input + "\n";
  for (const PartSetting& s : stamp.settings) {
    digested += s.name + (s.file ? "@" : ":");
    for (const std::string& v : s.values) digested += v + '\0';
    digested += '\n';
  }
  stamp.options = textDigest(digested);
  stamp.intervals = c.part_intervals.empty() ? "all" : c.part_intervals;
  stamp.intervalSpan = c.part_interval_span;
  stamp.version = kPartStampVersion;
  return partStampLine(stamp);
}

std::string partStampFor(const Algo& algo, const std::string& kind) {
  std::vector<std::string> samples;
  if (algo.context->cache)
    for (const char* s : algo.context->cache->header().sampleNames) samples.emplace_back(s);
  return partStampFor(algo, kind, samples);
}

void checkRegularPart(const std::string& name, const std::string& path) {
  const std::string fault = inputFileFault(name + ": partial file", path, InputRead::seeks);
  if (!fault.empty()) throw std::invalid_argument(fault);
}

PartRecordCheck::PartRecordCheck(const std::string& name, const MergePart& part) : name_(name), part_(&part) {}

int32_t PartRecordCheck::at(std::string_view contig, int64_t pos) {
  if (!part_->stamped) return -1;
  if (!sameText(contig, lastContig_) || regions_.empty()) {
    lastContig_ = contig;
    regions_.clear();
    for (const PartRegion& r : part_->stamp.regions)
      if (r.contig == contig) regions_.push_back(&r);
    lastRegion_ = nullptr;
  }
  // Records come in order, so most lie in the region of the one before.
  if (lastRegion_ && pos >= 1 && uint64_t(pos - 1) >= lastRegion_->begin && uint64_t(pos - 1) < lastRegion_->end)
    return lastRegion_->contigIndex;
  for (const PartRegion* r : regions_)
    if (pos >= 1 && uint64_t(pos - 1) >= r->begin && uint64_t(pos - 1) < r->end) {
      lastRegion_ = r;
      return r->contigIndex;
    }
  std::string where;
  for (size_t i = 0; i < part_->stamp.regions.size(); ++i) {
    if (i == 3) {
      where += ",...";
      break;
    }
    const PartRegion& r = part_->stamp.regions[i];
    where += (i ? "," : "") + regionText(r, r.begin, r.end);
  }
  if (where.empty()) where = "(none)";
  throw std::runtime_error(name_ + ": partial file " + part_->path + " holds a record at " + shown_excerpt(contig) +
                           ":" + std::to_string(pos) + ", outside its regions " + where +
                           "; the part was changed after its run wrote it");
}

void PartRecordCheck::vcfRecords(const Place& place) {
  Reader r;
  r.handle = openIOHandleByContent(part_->path.c_str());
  if (!r.handle)
    throw std::runtime_error(
        KORV_ERROR_MESSAGE("Failed to open file %s: %s", part_->path.c_str(), std::strerror(errno)));
  PartEndCheck end(name_, part_->path, r.handle);
  PartRecordOrder order(name_, part_->path);
  // The merge puts contigs in the order of the contig lines.
  std::map<std::string, int32_t, std::less<>> ranks;
  bool columns = false;  // the #CHROM line was read
  std::string rankedContig;
  int32_t rank = -1;  // of rankedContig
  std::string line, contig;
  long lineNo = 0;
  auto cutHeader = [&] {
    throw std::runtime_error(name_ + ": partial file " + part_->path +
                             " is cut short inside its header: it lacks the #CHROM line");
  };
  while (readPartLine(r.handle, line)) {
    ++lineNo;
    if (end.line(line)) continue;
    if (line.back() != '\n') break;  // cut: refused below
    if (line[0] == '\n') continue;
    if (line[0] == '#') {
      order.headerLine(lineNo);
      if (line.compare(0, 6, "#CHROM") == 0) columns = true;
      const std::string_view id = contigLineId(line);
      if (!id.empty()) ranks.emplace(id, int32_t(ranks.size()));
      continue;
    }
    if (!columns) cutHeader();
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;  // the merge itself refuses a broken line
    const std::string_view chrom(line.data(), tab);
    const long long pos = std::strtoll(line.c_str() + tab + 1, nullptr, 10);
    // Looked up when the contig changes.
    if (!sameText(chrom, rankedContig)) {
      const auto found = ranks.find(chrom);
      rankedContig.assign(chrom);
      rank = found == ranks.end() ? -1 : found->second;
    }
    order.record(chrom, rank, pos, lineNo);
    if (!part_->stamped) continue;
    if (place) {
      int64_t anchor = 0;
      place(line, part_->path, contig, anchor);
      at(contig, anchor);
      continue;
    }
    at(chrom, pos);
  }
  if (r.handle->error()) throw std::runtime_error(name_ + ": " + part_->path + ": " + r.handle->error_string());
  end.finish();
  if (!columns) cutHeader();
}

PartRecordOrder::PartRecordOrder(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

void PartRecordOrder::next(std::string_view contig, int32_t rank, int64_t pos, long lineNo) {
  // Names read from the part are shown cut and printable.
  auto outOfOrder = [&] {
    refuse("holds " + shown_excerpt(contig) + ":" + std::to_string(pos) + " after " + shown_excerpt(lastContig_) +
           ":" + std::to_string(lastPos_) + " (line " + std::to_string(lineNo) + "); its records are out of order");
  };
  if (any_ && (rank >= 0 ? rank == lastRank_ : sameText(contig, lastContig_)))
    outOfOrder();  // a position before the last one's
  if (any_) {
    if (seen_.find(contig) != seen_.end() || (rank >= 0 && rank < topRank_)) outOfOrder();
    seen_.emplace(lastContig_);
  }
  any_ = true;
  lastContig_ = contig;
  lastRank_ = rank;
  lastPos_ = pos;
  topRank_ = std::max(topRank_, rank);
}

void PartRecordOrder::headerLine(long lineNo) const {
  if (any_) refuse("holds a header line among its records at line " + std::to_string(lineNo));
}

void PartRecordOrder::refuse(const std::string& what) const {
  throw std::runtime_error(name_ + ": partial file " + path_ + " " + what);
}

void checkPartCompression(const std::string& name, const std::string& path, bool binary) {
  const CompressionForm form = fileCompressionForm(path);
  const bool blockGzip = form == CompressionForm::blockGzip;
  const std::string part = name + ": partial file " + path;
  if ((form == CompressionForm::gzip || blockGzip) && (binary || !blockGzip))
    throw std::invalid_argument(part + (blockGzip ? " is block-gzip compressed" : " is gzip-compressed") +
                                (binary ? "; this merge reads its parts uncompressed, as their runs wrote them: "
                                          "decompress it"
                                        : " but not block-gzip (BGZF); decompress it, or compress it with bgzip"));
  if (form != CompressionForm::none && form != CompressionForm::gzip && !blockGzip)
    throw std::invalid_argument(part + " is " + compressionFormName(form) + "-compressed; decompress it" +
                                (binary ? "" : ", or compress it with bgzip"));
}

VcfPartScan readVcfPart(const std::string& name, const MergePart& part, std::unique_ptr<IOHandle> in,
                        const IndexOptions& options) {
  PartRecordCheck check(name, part);
  // The read holds each contig's records in order and together; the
  // stamp's regions tell the contigs' order.
  PartRecordOrder order(name, part.path);
  VcfPartLines lines;
  lines.header = [](const std::string&) {};
  lines.record = [&](std::string_view contig, int64_t pos, long lineNo) {
    order.record(contig, check.at(contig, pos), pos, lineNo);
  };
  return scanVcfPart(name, part.path, std::move(in), options, lines);
}

bool samePartFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

MergePart readTextPartStamp(const std::string& name, const std::string& path, std::unique_ptr<IOHandle>* keep) {
  MergePart part;
  part.path = path;
  checkRegularPart(name, path);
  checkPartCompression(name, path);
  Reader r;
  r.handle = openIOHandleByContent(path.c_str());
  if (!r.handle)
    throw std::runtime_error(KORV_ERROR_MESSAGE("Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
  std::string line;
  while (readPartLine(r.handle, line)) {
    if (line[0] != '#' && line.compare(0, 6, "track ") != 0) break;
    if (line.back() != '\n' && isPartStampLine(line))
      throw std::runtime_error(name + ": partial file " + path + " is cut short inside its part line");
    addContigLine(line, part.contigs);
    try {
      if (parsePartStampLine(line, part.stamp)) {
        part.stamped = true;
        break;
      }
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(name + ": " + path + ": " + e.what());
    }
  }
  // Contig lines after the part line, to the end of the meta lines.
  while (part.stamped && readPartLine(r.handle, line) && line.compare(0, 2, "##") == 0) addContigLine(line, part.contigs);
  if (r.handle->error()) throw std::runtime_error(name + ": " + path + ": " + r.handle->error_string());
  if (keep) {
    if (r.handle->seek(0, 0) != 0)
      throw std::runtime_error(name + ": " + path + ": " + r.handle->error_string());
    keep->reset(r.handle);
    r.handle = nullptr;
  }
  return part;
}

bool readRunSettings(const std::string& name, const std::string& path, PartStamp& out) {
  // A stream's bytes belong to the step's own reader, which also reports a
  // file it cannot open.
  if (isNonRegularFile(path)) return false;
  Reader r;
  r.handle = openIOHandleByContent(path.c_str());
  if (!r.handle) return false;
  std::string line;
  bool found = false;
  while (!found && readWholeLine(r.handle, line)) {
    if (line[0] != '#') break;
    try {
      found = parseRunSettingsLine(line, out);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(name + ": " + path + ": " + e.what());
    }
  }
  if (r.handle->error()) throw std::runtime_error(name + ": " + path + ": " + r.handle->error_string());
  return found;
}

void checkRunSettings(const std::string& name, const std::string& path, const PartStamp& made,
                      const std::vector<PartSetting>& own) {
  if (made.version > kPartStampVersion)
    throw std::invalid_argument(name + ": " + path + " was made by parts of a later build (stamp version " +
                                std::to_string(made.version) + ", this build reads up to version " +
                                std::to_string(kPartStampVersion) + "); run this step with that build");
  std::string text;
  for (const PartSetting& mine : own) {
    const auto it = std::find_if(made.settings.begin(), made.settings.end(),
                                 [&mine](const PartSetting& s) { return s.name == mine.name; });
    if (it == made.settings.end() || *it == mine) continue;
    // A file read from a stream has no fingerprint to compare; the other
    // files of the option have.
    if ((readFromStream(*it) || readFromStream(mine)) && streamedFilesMayAgree(*it, mine)) continue;
    text += (text.empty() ? "" : "; ") + mine.name + " is " + settingText(*it) + " in " + path + ", " +
            settingText(mine) + " in this run";
  }
  if (text.empty()) return;
  if (made.version != kPartStampVersion)
    throw std::invalid_argument(name + ": " + path + " was made by parts of an earlier version of the stamp (version " +
                                std::to_string(made.version) + ", this run " + std::to_string(kPartStampVersion) +
                                "), which records settings otherwise; run its shards again with this build");
  throw std::invalid_argument(name + ": " + path + " was made with other settings than this run: " + text +
                              "; run this step with the options of the runs that made it");
}

namespace {

// The stamp of an existing output that is a regular file, read as the
// merge reads its parts'; unstamped when it is none, cannot be read or is
// no part. A stream or device is never opened: its bytes are no file's.
MergePart existingOutputStamp(const std::string& name, const MergeOutput& output) {
  MergePart none;
  const ResolvedOutput out = resolveOutput(output.path);
  struct stat st;
  if (out.fault != 0 || out.form != ResolvedOutput::Form::regular || ::stat(out.path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || ::access(out.path.c_str(), R_OK) != 0)
    return none;
  try {
    return output.readStamp ? output.readStamp(name, out.path) : readTextPartStamp(name, out.path);
  } catch (const std::exception&) {
    return none;
  }
}

}  // namespace

std::vector<std::string> orderMergeParts(const std::string& name, const MergeOutput& output,
                                         const std::vector<MergePart>& parts, PartJoin join,
                                         const std::vector<std::string>& writers) {
  const std::vector<std::string> accepted = writers.empty() ? std::vector<std::string>{name} : writers;
  const MergePart made = existingOutputStamp(name, output);
  if (made.stamped && std::find(accepted.begin(), accepted.end(), made.stamp.algo) != accepted.end()) {
    // Of the parts' kind: a part of the other kind of one algo's outputs
    // is a file of its own.
    bool sameKind = true;
    for (const MergePart& p : parts)
      if (p.stamped && !p.stamp.kind.empty() && !made.stamp.kind.empty()) {
        sameKind = p.stamp.kind == made.stamp.kind;
        break;
      }
    if (sameKind)
      throw std::invalid_argument(name + ": output " + output.path + " is itself a partial file of " +
                                  made.stamp.algo +
                                  " (a --shard part); the output name may have been left out: name the merged "
                                  "output first, then the parts");
  }
  for (size_t i = 0; i < parts.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (samePartFile(parts[j].path, parts[i].path))
        throw std::invalid_argument(name + ": partial file " + parts[i].path + " is given twice" +
                                    (parts[i].path == parts[j].path ? "" : " (also as " + parts[j].path + ")"));
  std::vector<std::string> paths;
  const MergePart* stamped = nullptr;
  const MergePart* plain = nullptr;
  for (const MergePart& p : parts) {
    paths.push_back(p.path);
    if (p.stamped && !stamped) stamped = &p;
    if (!p.stamped && !plain) plain = &p;
  }
  if (!stamped) return paths;
  if (plain) {
    refuseWhatAnUnstampedPartShows(name, plain->path);
    throw std::invalid_argument(name + ": partial file " + plain->path + " records no shard regions, unlike " +
                                stamped->path + "; merge only parts of --shard runs");
  }
  // A later build may promise what this one cannot check, or record a
  // setting otherwise: its parts are refused, whatever they record.
  for (const MergePart& p : parts)
    if (p.stamp.version > kPartStampVersion)
      throw std::invalid_argument(name + ": partial file " + p.path + " was written by a later build (stamp version " +
                                  std::to_string(p.stamp.version) + ", this build reads up to version " +
                                  std::to_string(kPartStampVersion) + "); merge it with that build");
  // A part of a shard that covered nothing holds nothing, which its run
  // should have refused: whatever the shard was meant to hold is missing.
  for (const MergePart& p : parts)
    if (p.stamp.regions.empty())
      throw std::invalid_argument(name + ": partial file " + p.path +
                                  " covers no region (its part line holds regions= empty): its --shard covered "
                                  "nothing; run that shard again with the regions it was meant to hold");
  std::string acceptedText;
  for (size_t i = 0; i < accepted.size(); ++i) acceptedText += (i ? " or " : "") + accepted[i];
  for (const MergePart& p : parts) {
    if (std::find(accepted.begin(), accepted.end(), p.stamp.algo) == accepted.end())
      throw std::invalid_argument(name + ": partial file " + p.path + " was written by " +
                                  shown_excerpt(p.stamp.algo) + ", not " + acceptedText);
    // Algos that write the same files still make different runs.
    if (p.stamp.algo != parts[0].stamp.algo)
      throw std::invalid_argument(name + ": partial files " + parts[0].path + " and " + p.path +
                                  " are parts of different runs: they were written by " +
                                  shown_excerpt(parts[0].stamp.algo) + " and " + shown_excerpt(p.stamp.algo));
    if (p.stamp.reference != parts[0].stamp.reference)
      throw std::invalid_argument(name + ": partial files " + parts[0].path + " and " + p.path +
                                  " come from different references");
  }
  refuseMisplacedContigs(name, parts);
  // A part that records no bases (no reference, an earlier version) has
  // nothing to compare, but the parts that record them are compared with
  // each other: equal digests are one, so each is held to the first.
  const MergePart* withBases = nullptr;
  for (const MergePart& p : parts) {
    if (p.stamp.bases.empty()) continue;
    if (!withBases) {
      withBases = &p;
      continue;
    }
    if (p.stamp.bases != withBases->stamp.bases)
      throw std::invalid_argument(name + ": partial files " + withBases->path + " and " + p.path +
                                  " come from different references: their bases differ, or the contigs beyond "
                                  "those of the reads (digests " + withBases->stamp.bases + " and " +
                                  p.stamp.bases + "); run every part with one reference");
  }
  // Parts of one run share their kind, samples, inputs, options and
  // intervals. A setting read from a stream is compared with nothing, so
  // sameness does not carry over from one pair to the next (a part of a
  // streamed table beside parts of two tables): every pair is compared,
  // each stamp that reads alike once, and the verdict does not depend on
  // the order of the parts.
  std::vector<const MergePart*> distinct;
  for (const MergePart& p : parts)
    if (std::none_of(distinct.begin(), distinct.end(), [&p](const MergePart* d) { return sameRunFields(*d, p); }))
      distinct.push_back(&p);
  for (size_t i = 0; i < distinct.size(); ++i)
    for (size_t j = i + 1; j < distinct.size(); ++j) {
      const std::string what = runDifference(*distinct[i], *distinct[j]);
      if (!what.empty())
        throw std::invalid_argument(name + ": partial files " + distinct[i]->path + " and " + distinct[j]->path +
                                    " are parts of different runs: " + what);
    }
  // Parts made from other -i files: right when each shard was given its own
  // reads (the shuffler's workers are), wrong when one file is another
  // version of the same reads (before and after duplicate marking). The
  // stamps cannot tell the two apart, so the merge says it, naming both.
  // Files read from a stream were not fingerprinted: nothing tells
  // whether every part read the same, so the merge says it, once per option.
  std::vector<std::string> streamed;
  for (const MergePart& p : parts)
    for (const PartSetting& s : p.stamp.settings)
      if (readFromStream(s) && std::find(streamed.begin(), streamed.end(), s.name) == streamed.end()) {
        streamed.push_back(s.name);
        print_message("Warning: %s: partial file %s was made with %s read from a stream (a pipe, FIFO or device), "
                      "whose content was not fingerprinted: the merge cannot check that every part read the same\n",
                      name.c_str(), p.path.c_str(), s.name.c_str());
      }
  for (const MergePart& p : parts)
    if (p.stamp.form == PartStampForm::current && inputSet(p.stamp) != inputSet(parts[0].stamp)) {
      print_message("Warning: %s: partial files %s and %s were made from different -i inputs (fingerprints %s, %s): "
                    "right only if each shard was given its own reads, not another version of the same reads\n",
                    name.c_str(), parts[0].path.c_str(), p.path.c_str(), joinedList(parts[0].stamp.inputs).c_str(),
                    joinedList(p.stamp.inputs).c_str());
      break;
    }

  // Parts in genome order of their first region.
  auto firstKey = [](const MergePart& p) {
    return std::make_tuple(p.stamp.regions[0].contigIndex, p.stamp.regions[0].begin);
  };
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return firstKey(parts[a]) < firstKey(parts[b]); });
  std::vector<size_t> rank(parts.size());
  for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;

  struct Owned {
    const PartRegion* region;
    size_t part;
  };
  std::vector<Owned> all;
  for (size_t i = 0; i < parts.size(); ++i)
    for (const PartRegion& r : parts[i].stamp.regions) all.push_back({&r, i});
  std::stable_sort(all.begin(), all.end(), [](const Owned& a, const Owned& b) {
    return std::tie(a.region->contigIndex, a.region->begin) < std::tie(b.region->contigIndex, b.region->begin);
  });
  for (size_t k = 1; k < all.size(); ++k) {
    const Owned& a = all[k - 1];
    const Owned& b = all[k];
    const bool sameContig = a.region->contigIndex == b.region->contigIndex;
    // The unplaced reads are one region: two parts holding them overlap.
    const bool overlap = sameContig && (a.region->contig == kNoCoorContig || a.region->end > b.region->begin);
    if (overlap && a.part != b.part)
      throw std::invalid_argument(
          name + ": partial files " + parts[a.part].path + " and " + parts[b.part].path + " overlap on " +
          regionText(*b.region, b.region->begin, std::min(a.region->end, b.region->end)) +
          "; each region must come from one part");
    if (join == PartJoin::appended && rank[b.part] < rank[a.part])
      throw std::invalid_argument(name + ": regions of partial files " + parts[b.part].path + " and " +
                                  parts[a.part].path +
                                  " interleave; appended parts must each hold one stretch of the genome");
  }
  for (size_t i = 0; i < order.size(); ++i) paths[i] = parts[order[i]].path;
  return paths;
}

bool settingsKeptBy(const std::vector<MergePart>& parts, PartStamp& kept) {
  std::vector<const MergePart*> current;
  for (const MergePart& p : parts)
    if (p.stamped && p.stamp.form == PartStampForm::current) current.push_back(&p);
  if (current.empty()) return false;
  kept = current[0]->stamp;
  for (PartSetting& setting : kept.settings) {
    if (!readFromStream(setting)) continue;
    for (const MergePart* p : current)
      for (const PartSetting& s : p->stamp.settings)
        if (s.name == setting.name && !readFromStream(s)) setting = s;
  }
  return true;
}

void runNamedMerge(const std::string& name, const std::function<void()>& merge) {
  const std::string prefix = name + ": ";
  auto named = [&prefix](const std::string& text) { return text.starts_with(prefix) ? text : prefix + text; };
  try {
    merge();
  } catch (const ComponentError& e) {
    if (e.detail().starts_with(prefix)) throw;
    const std::string summary = e.what();
    throw ComponentError(e.kind(), e.component(), named(e.detail()), summary == e.detail() ? "" : summary);
  } catch (const std::invalid_argument& e) {
    if (std::string_view(e.what()).starts_with(prefix)) throw;
    throw std::invalid_argument(named(e.what()));
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()).starts_with(prefix)) throw;
    throw std::runtime_error(named(e.what()));
  }
}
