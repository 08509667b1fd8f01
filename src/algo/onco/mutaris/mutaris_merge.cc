#include "algo/onco/mutaris/mutaris_merge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "algo/output/output_file.h"
#include "algo/parts/sharded_output.h"
#include "algo/parts/vcf_output.h"
#include "base/error_format.h"
#include "base/message.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_sorted_merger.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

constexpr int kInfo = 5, kFilter = 4;

// Closes a reader on every road out.
struct Reader {
  IOHandle* handle = nullptr;
  ~Reader() { delete handle; }
};

IOHandle* openInput(const std::string& path) {
  IOHandle* h = openIOHandle(path.c_str(), "r");
  if (!h) throw std::runtime_error("Failed to open file " + path + ", " + std::strerror(errno));
  return h;
}

// Reads the header of one call set; a fault of the file is named with it,
// and a file without any header line is no call set.
void readCallSetHeader(const std::string& name, const std::string& path, IOHandle* in, VCFHeader& header) {
  try {
    header.read(in);
  } catch (const std::exception& e) {
    throw std::runtime_error(name + ": " + path + ": " + e.what());
  }
  if (in->error()) throw std::runtime_error(name + ": " + path + ": " + in->error_string());
  if (header.entries.empty() && header.lines.empty())
    throw std::runtime_error(name + ": " + path + ": no VCF header");
}

// Splits `text` (a whole line) into `out`: contig index, begin and end.
// `scratch` keeps the split copy that `parsed` points into.
void placeLine(const std::string& name, const std::string& path, const std::string& text,
               const std::map<std::string, int32_t>& contigIds, std::string& scratch, VCFLine& parsed,
               MergeLine& out) {
  scratch.assign(text, 0, text.size() - (text.empty() || text.back() != '\n' ? 0 : 1));
  if (!scratch.empty() && scratch.back() == '\r') scratch.pop_back();
  const int rc = parsed.parse(scratch.data());
  if (rc == -1) throw std::runtime_error(name + ": " + path + ": malformed data line " + scratch.substr(0, 200));
  if (rc == -2)
    throw std::runtime_error(name + ": " + path + ": position " + parsed.positionText() + " on contig " +
                             parsed.text + " is out of range");
  auto it = contigIds.find(parsed.text);
  // Without a contig index the line has no place in the output order and
  // no index entry: refused rather than dropped or misplaced.
  if (it == contigIds.end())
    throw std::runtime_error(name + ": " + path + ": contig " + parsed.text + " is not a reference contig");
  out.contig = it->second;
  out.begin = parsed.pos;
  out.end = parsed.end;
}

// The merged masks of one contig: disjoint ranges sorted by begin.
using MaskList = std::vector<std::pair<int64_t, int64_t>>;

bool masked(const std::vector<MaskList>& masks, const MergeLine& line) {
  if (line.contig < 0 || size_t(line.contig) >= masks.size()) return false;
  const MaskList& m = masks[size_t(line.contig)];
  // The last range starting before the line's end is the only one that can
  // overlap it: the ranges are disjoint and sorted.
  auto it = std::lower_bound(m.begin(), m.end(), std::make_pair(int64_t(line.end), INT64_MIN));
  if (it == m.begin()) return false;
  --it;
  return it->first < int64_t(line.end) && int64_t(line.begin) < it->second;
}

}  // namespace

void svMaskRange(const VCFLine& line, int32_t extension, int32_t& maskBegin, int32_t& maskEnd) {
  int64_t b = line.pos, e = line.end;
  const char* info = line.column(kInfo);
  for (const char* f = info; *f;) {
    const char* semi = std::strchr(f, ';');
    if (std::strncmp(f, "END=", 4) == 0) {
      e = std::strtoll(f + 4, nullptr, 10);
      break;
    }
    if (!semi) break;
    f = semi + 1;
  }
  if (std::strstr(info, "IMPRECISE")) {
    if (const char* p = std::strstr(info, "CIPOS=")) {
      b += std::strtol(p + 6, nullptr, 10);
      if (b < 0) b = 0;
    }
    if (const char* p = std::strstr(info, "CIEND=")) {
      if (const char* comma = std::strchr(p, ',')) {
        e += std::strtol(comma + 1, nullptr, 10);
        if (e < 0) e = 0;
      }
    }
  }
  b = b > extension ? b - extension : 0;
  e += extension;
  maskBegin = int32_t(std::min<int64_t>(b, INT32_MAX));
  maskEnd = int32_t(std::min<int64_t>(e, INT32_MAX));
}

void mergeCallSets(const CallSetMergeInputs& in, ShardedOutput& output) {
  const std::string& name = in.name;
  Reader small, sv;
  small.handle = openInput(in.smallPath);
  sv.handle = openInput(in.svPath);

  VCFHeader header, svHeader;
  readCallSetHeader(name, in.smallPath, small.handle, header);
  readCallSetHeader(name, in.svPath, sv.handle, svHeader);
  svHeader.samples.clear();
  std::vector<int> sampleMap;
  header.merge(svHeader, sampleMap);

  std::map<std::string, int32_t> contigIds;
  for (size_t i = 0; i < in.contigs.size(); ++i) contigIds[in.contigs[i].name] = int32_t(i);

  auto readError = [&](IOHandle* h, const std::string& path) {
    throw std::runtime_error(name + ": " + path + ": " + h->error_string());
  };

  // The passing structural-variant lines, sorted in a total order so that
  // ties come out the same on every run.
  std::deque<MergeLine> svLines;
  std::string text, scratch;
  VCFLine parsed;
  while (readWholeLine(sv.handle, text)) {
    if (text[0] == '#' || text == "\n") continue;
    MergeLine m;
    placeLine(name, in.svPath, text, contigIds, scratch, parsed, m);
    const char* filter = parsed.column(kFilter);
    if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
    svMaskRange(parsed, in.maskExtension, m.maskBegin, m.maskEnd);
    m.text = text;
    svLines.push_back(std::move(m));
  }
  if (sv.handle->error()) readError(sv.handle, in.svPath);
  std::sort(svLines.begin(), svLines.end(), [](const MergeLine& a, const MergeLine& b) {
    return std::tie(a.contig, a.begin, a.end, a.text) < std::tie(b.contig, b.begin, b.end, b.text);
  });

  // Every mask, merged per contig: a small variant inside a long call is
  // masked whatever shorter calls lie between them in the order.
  std::vector<MaskList> masks(in.contigs.size());
  if (in.maskExtension != 0) {
    for (const MergeLine& m : svLines) masks[size_t(m.contig)].emplace_back(m.maskBegin, m.maskEnd);
    for (MaskList& list : masks) {
      std::sort(list.begin(), list.end());
      MaskList joined;
      for (const auto& r : list) {
        if (!joined.empty() && r.first <= joined.back().second)
          joined.back().second = std::max(joined.back().second, r.second);
        else
          joined.push_back(r);
      }
      list.swap(joined);
    }
  }

  VCFWriter writer(name);
  output.open(std::make_unique<VcfOutputSink>(writer, header, in.contigs));
  int32_t lastContig = -1;
  auto write = [&](const MergeLine& m) {
    if (m.contig != lastContig) {
      if (lastContig >= 0) {
        VCFWriter::Result r;
        writer.endContig(&r);
        writer.index->addContigIndex(r.contigIndex);
        r.contigIndex = nullptr;
      }
      writer.startContig(in.contigs[size_t(m.contig)].name);
      lastContig = m.contig;
    }
    VCFWriter::IndexUpdater update(&writer, m.begin, std::max(m.end, m.begin + 1));
    if (writer.out->write(m.text.data(), m.text.size()) != int64_t(m.text.size()))
      throw std::runtime_error(name + ": failed to write to file " + output.path() + ", " +
                               writer.out->error_string());
  };

  MergeLine current;
  bool haveSmall = false;
  auto nextSmall = [&] {
    haveSmall = false;
    while (readWholeLine(small.handle, text)) {
      if (text[0] == '#' || text == "\n") continue;
      placeLine(name, in.smallPath, text, contigIds, scratch, parsed, current);
      current.text = text;
      haveSmall = true;
      return;
    }
  };
  auto writeSmall = [&] {
    if (in.maskExtension == 0 || !masked(masks, current)) write(current);
  };
  nextSmall();
  while (haveSmall && !svLines.empty()) {
    const MergeLine& first = svLines.front();
    if (current.contig < first.contig || (current.contig == first.contig && current.begin < first.begin)) {
      writeSmall();
      nextSmall();
    } else {
      write(first);
      svLines.pop_front();
    }
  }
  for (; haveSmall; nextSmall()) writeSmall();
  for (const MergeLine& m : svLines) write(m);
  if (small.handle->error()) readError(small.handle, in.smallPath);
  if (lastContig >= 0) {
    VCFWriter::Result r;
    writer.endContig(&r);
    writer.index->addContigIndex(r.contigIndex);
    r.contigIndex = nullptr;
  }
  output.finish();
}

int removeFileAndIndex(const std::string& path) {
  static const char* const kRows[][2] = {{".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"},
                                         {".vcf", ".idx"}, {".gvcf", ".idx"}, {".gz", ".tbi"}};
  std::vector<std::string> files{path};
  for (const auto& row : kRows) {
    const size_t n = std::strlen(row[0]);
    if (path.size() >= n && path.compare(path.size() - n, n, row[0]) == 0) files.push_back(path + row[1]);
  }
  for (const std::string& f : files)
    if (::unlink(f.c_str()) != 0) return -1;
  return 0;
}

void mergeEvidenceParts(const std::string& name, const std::vector<std::string>& parts, const std::string& output,
                        const PartStamp* made) {
  const std::string& first = parts.at(0);
  VCFHeader header;
  {
    Reader r;
    r.handle = openIOHandleByContent(first.c_str());
    if (!r.handle)
      throw std::runtime_error(KORV_ERROR_MESSAGE("Failed to open file %s: %s", first.c_str(), std::strerror(errno)));
    header.read(r.handle);
    if (r.handle->error())
      throw std::runtime_error(KORV_ERROR_MESSAGE("Failed to read file %s: %s", first.c_str(), r.handle->error_string()));
  }
  const auto groups = header.getContigs();
  print_message("hdr contig set size %d\n", int(groups.size()));
  // Without contig lines the merge has no order to put records in, and
  // every record would be left out as off the list.
  if (groups.empty())
    throw std::runtime_error(name + ": first partial file " + first +
                             " has no contig lines; it gives the merge no contig order");
  // The names point into `header`, which outlives the merge.
  const std::vector<Contig>& contigs = groups.begin()->second;
  dropPartStamp(header);
  if (made) {
    std::string line = runSettingsLine(*made);
    line.pop_back();
    const size_t eq = line.find('=');
    header.addLine(line.substr(2, eq - 2).c_str(), line.substr(eq + 1).c_str());
  }
  // Like every merge's, the output appears only once complete.
  OutputFile file(output, vcfOutputIndexPaths(output));
  file.create();
  VcfFileMerger(name, contigs, parts, file.writePath().c_str(), &header, output.c_str());
  file.commit();
}
