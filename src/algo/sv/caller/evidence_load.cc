#include "algo/sv/caller/evidence_load.h"

#include <cstdlib>
#include <cstring>

#include "base/coop.h"
#include "readdata/vcf/vcf_cache.h"

float evidenceMapqThreshold(const SVParam& params) {
  if (params.min_mapQ_given) return static_cast<float>(params.min_mapQ);
  return params.syn_mode == 0 ? 6.0f : -1.0f;
}

namespace {

bool keyIs(const VCFLine::FieldIterator& f, const char* key) {
  size_t n = std::strlen(key);
  return f.keyLength == n && std::memcmp(f.key, key, n) == 0;
}

// The record of one data line: INFO "type", "ref", "alt", "rct", "tmapq",
// "rd"; other keys are ignored.
PointMu recordOf(const VCFLine& line) {
  PointMu r;
  r.pos = static_cast<int32_t>(line.pos + 1);
  r.end = static_cast<int32_t>(line.end + 1);
  for (VCFLine::FieldIterator f(line, -1); f.index >= 0; f.next()) {
    if (keyIs(f, "type")) {
      r.side = f.valueLength > 0 ? f.value[0] : 0;
    } else if (keyIs(f, "ref")) {
      r.ref.assign(f.value, f.valueLength);
    } else if (keyIs(f, "alt")) {
      r.alt.assign(f.value, f.valueLength);
    } else if (keyIs(f, "rct")) {
      r.readCount = static_cast<int32_t>(std::strtol(std::string(f.value, f.valueLength).c_str(), nullptr, 10));
    } else if (keyIs(f, "tmapq")) {
      r.totalMapq = static_cast<int32_t>(std::strtol(std::string(f.value, f.valueLength).c_str(), nullptr, 10));
    } else if (keyIs(f, "rd")) {
      r.depth = static_cast<int32_t>(std::strtoll(std::string(f.value, f.valueLength).c_str(), nullptr, 10));
    }
  }
  return r;
}

bool keepRecord(const PointMu& r, int32_t synMode, float threshold) {
  if (synMode != 0) return true;
  // Without supporting reads the mean has no value: no evidence.
  if (r.readCount == 0) return false;
  const float mean = static_cast<float>(static_cast<uint32_t>(r.totalMapq)) /
                     static_cast<float>(static_cast<uint32_t>(r.readCount));
  return mean > threshold;
}

// Records gather in runs of fixed capacity (nothing moves while the count
// is unknown) and move once into a vector of the exact size.
struct ContigLoad {
  static constexpr size_t kRun = 16384;
  std::vector<std::vector<PointMu>> runs;
  size_t count = 0;
  int64_t lines = 0;

  void add(PointMu&& r) {
    if (runs.empty() || runs.back().size() == kRun) {
      runs.emplace_back();
      runs.back().reserve(kRun);
    }
    runs.back().push_back(std::move(r));
    ++count;
  }
};

void loadContig(VCFCache& reader, const Contig& contig, int32_t synMode, float threshold, ContigLoad& out) {
  reader.setContig(contig.name);
  std::vector<const VCFLine*> lines;
  for (uint64_t w = contig.start; w < contig.length; w += kEvidenceWindow) {
    const uint32_t start = static_cast<uint32_t>(w);
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(w + kEvidenceWindow, 0xffffffffu));
    reader.advance(start, end);
    lines.clear();
    reader.fetch(start, end, lines);
    for (const VCFLine* line : lines) {
      if (line->pos < start) continue;
      ++out.lines;
      PointMu r = recordOf(*line);
      if (keepRecord(r, synMode, threshold)) out.add(std::move(r));
    }
  }
}

}  // namespace

EvidenceLoad loadEvidence(VCFCache& data, const std::vector<Contig>& contigs, int32_t synMode,
                          float mapqThreshold, thread_coop* pool) {
  std::vector<ContigLoad> parts(contigs.size());
  {
    coop_task_group group(pool);
    group.parallel_chunks(contigs.size(), 1, [&](size_t first, size_t end) {
      for (size_t i = first; i < end; ++i) {
        VCFCache reader(data);
        loadContig(reader, contigs[i], synMode, mapqThreshold, parts[i]);
      }
    });
  }
  EvidenceLoad load;
  for (size_t i = 0; i < contigs.size(); ++i) {
    load.linesRead += parts[i].lines;
    ContigLoad& part = parts[i];
    if (part.count == 0) continue;
    std::vector<PointMu>& into = load.evidence[contigs[i].name];
    into.reserve(into.size() + part.count);
    for (std::vector<PointMu>& run : part.runs) {
      for (PointMu& r : run) into.push_back(std::move(r));
      std::vector<PointMu>().swap(run);
    }
  }
  return load;
}

int64_t countEvidenceAbove(const EvidenceMap& evidence, int32_t above) {
  int64_t n = 0;
  for (const auto& [contig, records] : evidence)
    for (const PointMu& r : records) n += r.readCount > above;
  return n;
}

int32_t adaptiveMinReadSupport(int64_t n) {
  if (n > 1800000) return 12;
  if (n > 1500000) return 10;
  if (n > 1000000) return 7;
  if (n > 100000) return 5;
  return 3;
}

int32_t settleMinReadSupport(int32_t adaptive, int32_t callerMinReadSupport) {
  return callerMinReadSupport > -1000 ? callerMinReadSupport : adaptive;
}

void indexEvidenceContigs(const std::vector<Contig>& contigs, const EvidenceMap& evidence,
                          std::map<std::string, int32_t>& numbers, std::vector<Contig>& workList) {
  std::map<std::string, size_t> listed;
  for (size_t i = 0; i < contigs.size(); ++i) listed.emplace(contigs[i].name, i);
  for (const auto& [name, records] : evidence) {
    auto it = listed.find(name);
    if (it == listed.end()) continue;
    numbers[name] = static_cast<int32_t>(workList.size());
    workList.push_back(contigs[it->second]);
  }
}
