/*
 * Writes a main VCF without sample columns and one further file per sample group. open records
 * each sample's group in sampleGroup, writeHeader gives every file its sample names, and copy
 * splits each temp file record into a main line and one line per group. Lines made from one record
 * carry the same RECID, which ties the group files to the main one. recordId runs on from one copy
 * call to the next and restarts in open, so the numbers stay unique within an output. close ends
 * the main file first, then the groups.
 */
#include "readdata/vcf/vcf_split_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

constexpr long kReadSize = 65535;

// The END= value of an INFO text, counted only at the start of the text or
// after ';'. -1 when absent, malformed or -1 itself.
long infoEnd(const std::string& info) {
  for (size_t at = info.find("END="); at != std::string::npos; at = info.find("END=", at + 1)) {
    if (at != 0 && info[at - 1] != ';') continue;
    const char* p = info.c_str() + at + 4;
    char* stop;
    const long v = std::strtol(p, &stop, 10);
    // The number must run up to a semicolon or the end of the text, so "END=12x" counts as
    // malformed.
    if (stop == p || (*stop != '\0' && *stop != ';')) return -1;
    return v;
  }
  return -1;
}

}  // namespace

VCFSplitWriter::VCFSplitWriter(const std::string& n) : GVCFWriter(n) {}

VCFSplitWriter::~VCFSplitWriter() {
  for (VCFWriter* w : groupWriters) delete w;
}

// Group numbers follow the path order of the map. With a: 0, 2 and b: 1, sampleGroup becomes 0, 1,
// 0, with samples 1 and 2 also marked by kLastOfGroup.
void VCFSplitWriter::open(const char* p, const std::map<std::string, std::vector<int>>& groups) {
  if (gvcf && !groups.empty())
    throw std::invalid_argument(name +
                                ": sample split groups cannot be combined with GVCF output");
  VCFWriter::open(p);
  for (const auto& [groupPath, members] : groups) {
    const int32_t g = int32_t(groupWriters.size());
    auto* w = new VCFWriter(name);
    try {
      w->open(groupPath.c_str());
    } catch (...) {
      // w is not in groupWriters yet, so the destructor would not free it.
      delete w;
      throw;
    }
    groupWriters.push_back(w);
    int last = -1;
    for (int i : members) {
      if (size_t(i) >= sampleGroup.size()) sampleGroup.resize(size_t(i) + 1, -1);
      // This also refuses a sample listed twice within one group.
      if (sampleGroup[size_t(i)] != -1)
        throw std::invalid_argument(name + ": sample " + std::to_string(i) +
                                    " is in more than one split group");
      sampleGroup[size_t(i)] = g;
      last = std::max(last, i);
    }
    // The mark goes to the highest sample number, not to the last one listed; an empty group gets
    // none.
    if (last >= 0) sampleGroup[size_t(last)] |= kLastOfGroup;
    groupPaths.push_back(groupPath);
  }
  recordId = 0;
}

void VCFSplitWriter::writeHeader(const VCFHeader& header) {
  VCFHeader copy = header;
  copy.samples.clear();
  VCFWriter::writeHeader(copy);
  for (size_t g = 0; g < groupWriters.size(); ++g) {
    copy.samples.clear();
    // Names go in header order, the order in which copy appends the columns. -1 has to be tested
    // before the mark is masked off, since it has every bit set.
    for (size_t i = 0; i < header.samples.size() && i < sampleGroup.size(); ++i)
      if (sampleGroup[i] != -1 && (sampleGroup[i] & ~kLastOfGroup) == int32_t(g))
        copy.samples.push_back(header.samples[i]);
    groupWriters[g]->writeHeader(copy);
  }
}

// Reads the range from startOffset to endOffset of the temp file. The main contigIndex must
// already be open, as only the group writers are moved to the contig here.
void VCFSplitWriter::copy(IOHandle* temp, GenomeIndex::ContigIndex* tempIndex) {
  const std::string& contig = tempIndex->name;
  for (VCFWriter* w : groupWriters) {
    if (w->contigIndex && w->contigIndex->name == contig) continue;
    if (w->contigIndex) {
      // An index with entries is finished and handed to the file's index before the next contig
      // starts; one without entries is dropped.
      if (w->contigIndex->count > 0) {
        w->contigIndex->finish();
        GenomeIndex::ContigIndex* ci = w->contigIndex;
        w->contigIndex = nullptr;
        w->index->addContigIndex(ci);
      } else {
        delete w->contigIndex;
        w->contigIndex = nullptr;
      }
    }
    w->startContig(contig.c_str());
  }

  // Every fault is a line of the one error thrown at the end.
  std::string faults;
  auto fault = [&](const std::string& line) { faults += (faults.empty() ? "" : "\n") + name + ": " + line; };
  auto corrupt = [&](const char* what) {
    fault(std::string("corrupted temp file, ") + what + " at record " + std::to_string(recordId));
  };

  // A block-gzip reader that finishes a block stands at the next block's
  // start, which is the same place as the end of the finished block where
  // the index may have recorded the range's end.
  const bool blockGzip = dynamic_cast<BGZFHandle*>(temp) != nullptr;
  // With an end of 0x1fff0, position 0x20000 is the start of a later block and accepted, while
  // 0x20005 is past the end.
  auto pastEnd = [&](long at) {
    const long end = tempIndex->endOffset;
    if (at <= end) return false;
    return !(blockGzip && (at & 0xffff) == 0 && (at >> 16) > (end >> 16));
  };

  temp->seek(tempIndex->startOffset, 0);
  std::string line, mainLine;
  std::vector<std::string> groupLines(groupWriters.size());
  std::vector<std::string> cols;
  char buf[kReadSize];
  long cur = temp->seek(0, 1);
  while (cur < tempIndex->endOffset) {
    line.clear();
    // A line longer than buf is joined from several reads. A read that gives nothing leaves the
    // line unfinished, which the next test reports.
    while (line.empty() || line.back() != '\n') {
      const long room = std::min<long>(kReadSize, tempIndex->endOffset - cur);
      const long n = room > 0 ? temp->read_until(buf, size_t(room), '\n') : 0;
      if (n <= 0) break;
      line.append(buf, size_t(n));
      cur = temp->seek(0, 1);
    }
    if (line.empty() || line.back() != '\n' || pastEnd(cur)) {
      fault(std::string("failed to read from temp file, ") +
            (temp->error() ? temp->error_string() : "truncated"));
      break;
    }
    // Header lines inside the range go to the main file only, without a RECID or an index entry.
    if (line[0] == '#') {
      out->write(line.data(), line.size());
      continue;
    }
    line.pop_back();

    cols.clear();
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      cols.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (cols.size() < 2) {
      corrupt("no POS column");
      break;
    }
    const std::string& posText = cols[1];
    if (posText.empty() || cols.size() < 3 ||
        !std::all_of(posText.begin(), posText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      corrupt("invalid POS column");
      break;
    }
    if (cols[0] != contig) {
      corrupt(("contig " + cols[0] + " inside a temp file of " + contig).c_str());
      break;
    }
    while (cols.size() < 8) cols.emplace_back(".");

    // Short records have been padded to eight columns by now, so cols[3] and cols[7] can be read.
    const std::string recid = "RECID=" + std::to_string(recordId);
    const std::string& info = cols[7];
    // With RECID=7, an INFO of "DP=3" becomes "RECID=7;DP=3" and a lone "." becomes "RECID=7".
    mainLine.clear();
    for (int i = 0; i < 7; ++i) (mainLine += cols[size_t(i)]) += '\t';
    mainLine += recid;
    if (!info.empty() && info[0] == '.')
      mainLine.append(info, 1);
    else
      (mainLine += ';') += info;
    mainLine += '\n';

    // A group line keeps contig and POS, has dots in the five columns before INFO and only the
    // RECID in INFO; FORMAT follows when the record has one.
    for (std::string& g : groupLines) {
      g = cols[0] + '\t' + cols[1] + "\t.\t.\t.\t.\t.\t" + recid;
      if (cols.size() > 8) (g += '\t') += cols[8];
    }
    // Sample columns start at index 9. A sample in no group is left out of all outputs, as the
    // main line ends with INFO.
    for (size_t k = 9; k < cols.size(); ++k) {
      const size_t sample = k - 9;
      if (sample >= sampleGroup.size() || sampleGroup[sample] == -1) continue;
      (groupLines[size_t(sampleGroup[sample] & ~kLastOfGroup)] += '\t') += cols[k];
    }

    // The span counts from 0 and its end is exclusive: POS 100 with REF "ACG" gives 99 to 102, and
    // with END=120 it gives 99 to 120.
    const uint32_t begin = uint32_t(std::strtoul(posText.c_str(), nullptr, 10)) - 1;
    const long endValue = infoEnd(info);
    const uint32_t end = endValue >= 0 ? uint32_t(endValue) : begin + uint32_t(cols[3].size());

    out->write(mainLine.data(), mainLine.size());
    // The offset is taken after the write, so it is the place where the record ends.
    contigIndex->add(begin, end, out->seek(0, 1));
    for (size_t g = 0; g < groupWriters.size(); ++g) {
      VCFWriter* w = groupWriters[g];
      groupLines[g] += '\n';
      w->out->write(groupLines[g].data(), groupLines[g].size());
      w->contigIndex->add(begin, end, w->out->seek(0, 1));
    }
    ++recordId;
  }

  // Write errors are collected once after the loop, so a single exception can name several failed
  // files.
  for (size_t g = 0; g < groupWriters.size(); ++g) {
    IOHandle* o = groupWriters[g]->out;
    if (o->error()) fault("failed to write to file " + groupPaths[g] + ", " + o->error_string());
  }
  if (out->error()) fault("failed to write to file " + path + ", " + out->error_string());
  if (!faults.empty()) throw std::runtime_error(faults);
}

void VCFSplitWriter::close() {
  GVCFWriter::close();
  while (!groupWriters.empty()) {
    // The writer stays in the list until its close returns, so the destructor still frees one
    // whose close throws.
    VCFWriter* w = groupWriters.front();
    w->close();
    groupWriters.erase(groupWriters.begin());
    delete w;
  }
  groupPaths.clear();
  sampleGroup.clear();
}
