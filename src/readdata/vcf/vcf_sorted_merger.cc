/*
 * Merges sorted VCF files into one sorted, indexed output. Each input has a VcfHandle, which maps
 * contig names to their places in the caller's list, and a FetchState, which loads lines in
 * batches and exposes one current record. VcfFileMerger keeps the states in a priority queue,
 * takes the next record, writes and indexes it, then advances that input and queues it again.
 * Records point into their state's batch buffer, so they must be used up before the state
 * advances.
 */
#include "readdata/vcf/vcf_sorted_merger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <stdexcept>

#include "base/error.h"
#include "base/error_format.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

constexpr size_t kBatchBytes = 524288;
constexpr size_t kReadStep = 65536;

}  // namespace

bool parseInfoEnd(const char* info, uint64_t& end) {
  const char* p = info;
  while (*p && *p != '\t') {
    // Tested only at the start of a key, so "CIEND=" is not taken for END. In "DP=5;END=120" the
    // second round yields 120, a 1-based inclusive end that equals the 0-based exclusive one.
    if (p[0] == 'E' && p[1] == 'N' && p[2] == 'D' && p[3] == '=') {
      end = vcfPositionAt(p + 4);
      return true;
    }
    while (*p && *p != '\t' && *p != ';') ++p;
    if (*p == ';') ++p;
  }
  return false;
}

bool parseInfoEnd(const char* info, size_t length, uint64_t& end) {
  // A missing column, as in most records of an all-sites part, holds no key.
  if (length > 0 && info[0] == '.' && (length == 1 || info[1] == '\t' || info[1] == '\0')) return false;
  const char* const stop = info + length;
  for (const char* p = info; p + 4 <= stop;) {
    // Leaving out the last 3 bytes keeps e[1] to e[3] inside the column; the loop condition makes
    // the searched length at least 1.
    const char* e = static_cast<const char*>(std::memchr(p, 'E', size_t(stop - p) - 3));
    if (!e) return false;
    // A key starts the column or follows ';'.
    if ((e == info || e[-1] == ';') && e[1] == 'N' && e[2] == 'D' && e[3] == '=') {
      // The column ends at its first tab or NUL, as for the form above; a
      // caller that gives the column alone pays for these looks only here.
      const size_t before = size_t(e - info);
      // A tab or NUL ahead of the match means that the key belongs to text after the INFO column.
      if (std::memchr(info, '\t', before) || std::memchr(info, '\0', before)) return false;
      end = vcfPositionAt(e + 4);
      return true;
    }
    p = e + 1;
  }
  return false;
}

VcfHandle::VcfHandle(const std::vector<Contig>& list, const char* p) : path(p), contigs(list) {
  handle = openIOHandleByContent(p);
  if (!handle) {
    throw std::runtime_error("VcfHandle: Cannot open file " + path + ", " + std::strerror(errno));
  }
  // If a contig name is listed twice, its last position wins.
  for (size_t i = 0; i < contigs.size(); ++i) contigIds[contigs[i].name] = static_cast<int>(i);
}

VcfHandle::~VcfHandle() { delete handle; }

// Quotes CHROM and POS as text, because a number that is out of range cannot be kept in a
// SortRecord. It does not return.
void VcfHandle::failPosition(const char* line) const {
  const size_t chrom = std::strcspn(line, "\t\n");
  const char* pos = line + chrom + (line[chrom] == '\t');
  throw std::runtime_error("VcfHandle: Cannot merge record at " + std::string(line, chrom) + ":" +
                           std::string(pos, std::strcspn(pos, "\t\n")) + " of file " + path +
                           ": positions must lie below 4294967296");
}

// Reads one line into line_, joining the pieces of a line longer than the fragment buffer. On
// true, line_ ends with a newline; false means the input ended with nothing left.
bool VcfHandle::FetchState::readLine() {
  line_.clear();
  char fragment[kReadStep];
  for (;;) {
    const int64_t n = handle_->handle->read_until(fragment, sizeof fragment, '\n');
    if (n < 0) throw std::runtime_error(std::string("VcfHandle: ") + handle_->handle->error_string());
    if (n == 0) break;
    line_.append(fragment, static_cast<size_t>(n));
    if (fragment[n - 1] == '\n') return true;
  }
  if (line_.empty()) return false;
  // A last line without its newline still ends there.
  line_.push_back('\n');
  return true;
}

// Replaces the whole batch, which invalidates the earlier records and their text. It must run once
// before current() is used; afterwards advance() calls it when the batch is used up.
void VcfHandle::FetchState::refill() {
  records_.clear();
  used_ = 0;
  next_ = 0;
  current_ = nullptr;
  if (text_.empty()) text_.resize(kBatchBytes);
  for (;;) {
    if (!pending_ && !readLine()) break;
    pending_ = false;
    if (line_[0] == '#') continue;
    const size_t need = line_.size() + 1;
    if (used_ + need > text_.size()) {
      // Records point into the buffer, so it only grows while it is empty.
      if (!records_.empty()) {
        // The line is already read from the stream, so it stays in line_ and opens the next batch.
        pending_ = true;
        break;
      }
      // With no records yet, used_ is 0, so the line's own size plus its NUL is enough.
      text_.resize(need);
    }
    char* at = text_.data() + used_;
    std::memcpy(at, line_.data(), line_.size());
    at[line_.size()] = '\0';
    const char* tab = std::strchr(at, '\t');
    // Columns CHROM, POS, ID and REF are required.
    const char* col[4] = {at, nullptr, nullptr, nullptr};
    int found = 1;
    for (const char* p = tab; p && found < 4; p = std::strchr(p + 1, '\t')) col[found++] = p + 1;
    if (!tab || found < 4) {
      throw std::runtime_error("VcfHandle: " + handle_->path + " is in incorrect format or corrupted");
    }
    auto it = handle_->contigIds.find(std::string(at, static_cast<size_t>(tab - at)));
    // Lines on contigs outside the list are dropped; used_ has not moved, so the next line
    // overwrites this one.
    if (it == handle_->contigIds.end()) continue;
    const char* refEnd = col[3] + std::strcspn(col[3], "\t\n");
    SortRecord r;
    r.contig = it->second;
    const uint64_t pos = vcfPositionAt(col[1]);
    // Checked while still 64 bits wide, before the cast could wrap the value.
    if (pos >= kVcfPositionLimit) handle_->failPosition(at);
    r.pos = static_cast<uint32_t>(pos);
    r.length = static_cast<int32_t>(line_.size());
    r.refLength = static_cast<int32_t>(refEnd - col[3]);
    r.text = at;
    records_.push_back(r);
    used_ += need;
  }
  if (!records_.empty()) {
    current_ = &records_[0];
    next_ = 1;
  } else {
    // An empty batch means the input has ended. The null handle_ turns advance() into a no-op, and
    // the swaps release memory that clear() would keep.
    handle_ = nullptr;
    std::vector<char>().swap(text_);
    std::string().swap(line_);
  }
}

void VcfHandle::FetchState::advance() {
  if (!handle_) return;
  if (next_ < records_.size()) {
    current_ = &records_[next_++];
    return;
  }
  refill();
}

VcfFileMerger::VcfFileMerger(const std::string& name, const std::vector<Contig>& contigs,
                             const std::vector<std::string>& inputs, const char* output,
                             const VCFHeader* header, const char* shownName) {
  std::vector<std::unique_ptr<VcfHandle>> handles;
  // Opening the inputs first means that one that cannot be opened throws before the output is
  // opened. The handles are also declared before the queue, so they outlive the states pointing at
  // them.
  for (const std::string& in : inputs) handles.push_back(std::make_unique<VcfHandle>(contigs, in.c_str()));
  VCFWriter writer(name);
  writer.open(output);
  // Written under a temporary name: messages and the index name the final one.
  if (shownName) {
    writer.shownPath = shownName;
    writer.index->indexedName = shownName;
  }
  writer.index->setContigs(contigs);
  if (header) {
    writer.writeHeader(*header);
  } else {
    VCFHeader first;
    if (!inputs.empty()) loadVcfHeader(inputs[0].c_str(), first);
    dropPartStamp(first);
    writer.writeHeader(first);
  }
  std::priority_queue<VcfHandle::iterator> queue;
  for (auto& h : handles) {
    VcfHandle::iterator it{std::make_shared<VcfHandle::FetchState>(h.get())};
    it.state->refill();
    // Inputs without a usable record never enter the queue, so whatever is in it has a current
    // record.
    if (it.state->current()) queue.push(it);
  }
  int current = -1;
  auto endContig = [&] {
    VCFWriter::Result result;
    writer.endContig(&result);
    writer.index->addContigIndex(result.contigIndex);
    result.contigIndex = nullptr;
  };
  while (!queue.empty()) {
    // The state is taken out before it advances, since changing a record while it is queued would
    // break the heap's order.
    VcfHandle::iterator top = queue.top();
    queue.pop();
    const SortRecord& r = *top.state->current();
    const uint32_t begin = static_cast<uint32_t>(r.pos - 1);
    // The queue yields ordered output only from ordered inputs; an index
    // over anything else would be wrong.
    if (r.contig < current || (r.contig == current && begin < writer.contigIndex->pos && writer.contigIndex->count > 0)) {
      throw std::runtime_error("VcfHandle: " + top.state->source()->path + " is not sorted");
    }
    // A contig is started only when its first record arrives, so contigs without records get no
    // index entry here.
    if (r.contig != current) {
      if (current >= 0) endContig();
      current = r.contig;
      writer.startContig(contigs[current].name);
    }
    // For POS 100 and REF "ACG" the range is 99 to 102; END=150 in INFO would make it 99 to 150.
    // An END at or before the start is ignored.
    uint32_t end = begin + static_cast<uint32_t>(r.refLength);
    // INFO is the eighth column.
    const char* info = r.text;
    for (int i = 0; i < 7 && info; ++i) {
      info = std::strchr(info, '\t');
      if (info) ++info;
    }
    uint64_t infoEnd;
    if (info && parseInfoEnd(info, infoEnd)) {
      if (infoEnd >= kVcfPositionLimit) top.state->source()->failPosition(r.text);
      if (infoEnd > begin) end = static_cast<uint32_t>(infoEnd);
    }
    if (writer.out->write(r.text, r.length) != r.length) {
      throw ComponentError(ErrorKind::output, "VcfFileMerger",
                           std::string("VcfFileMerger: failed to write to file ") + (shownName ? shownName : output) + ", " +
                               writer.out->error_string());
    }
    // Runs after the write, so the position passed on is the one behind this record.
    writer.contigIndex->add(begin, end, writer.out->seek(0, 1));
    // May refill the batch, so r must not be used from here on.
    top.state->advance();
    if (top.state->current()) queue.push(top);
  }
  // No later record closes the last contig, so it is done here; without any records, current is
  // still -1.
  if (current >= 0) endContig();
  writer.close();
}

void loadVcfHeader(const char* path, VCFHeader& header) {
  IOHandle* in = openIOHandle(path, "r");
  if (!in)
    throw ComponentError(ErrorKind::input, "VCF",
                         KORV_ERROR_MESSAGE("Failed to open file %s: %s", path, std::strerror(errno)));
  header.read(in);
  if (in->error()) {
    // The message is built before the delete because its error text comes from the handle.
    std::string msg = KORV_ERROR_MESSAGE("Failed to read file %s: %s", path, in->error_string());
    delete in;
    throw ComponentError(ErrorKind::input, "VCF", msg);
  }
  delete in;
}
