#include "readdata/featidx/genome_index.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "readdata/featidx/linear_index.h"
#include "readdata/featidx/tabix.h"

void mergeChunks(std::vector<Chunk>& chunks, int shift) {
  if (chunks.empty()) return;
  std::sort(chunks.begin(), chunks.end());
  size_t cur = 0;
  for (size_t i = 1; i < chunks.size(); ++i) {
    if ((chunks[cur].second >> shift) < (chunks[i].first >> shift)) {
      chunks[++cur] = chunks[i];
    } else {
      chunks[cur].second = std::max(chunks[cur].second, chunks[i].second);
    }
  }
  chunks.resize(cur + 1);
}

GenomeIndex::GenomeIndex(const IndexOptions& options)
    : format(options.format), sharded(options.sharded), gvcf(options.gvcf) {}

GenomeIndex::~GenomeIndex() {
  for (auto& entry : indices) delete entry.second;
}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
  contigs.clear();
  lastRegistered = SIZE_MAX;
  contigs.reserve(list.size());
  for (const Contig& c : list) {
    auto it = indices.emplace(c.name, nullptr).first;
    // Point at our own copy of the name: the caller's storage may go away.
    contigs.push_back(Contig{it->first.c_str(), c.start, c.length});
  }
}

void GenomeIndex::appendContig(const std::string& name, uint32_t length) {
  auto it = indices.emplace(name, nullptr).first;
  contigs.push_back(Contig{it->first.c_str(), 0, length});
}

void GenomeIndex::addContigIndex(ContigIndex* ci) {
  auto it = indices.find(ci->name);
  size_t at;
  if (it == indices.end()) {
    it = indices.emplace(ci->name, ci).first;
    contigs.push_back(Contig{it->first.c_str(), 0, 0});
    at = contigs.size() - 1;
  } else if (it->second == nullptr) {
    it->second = ci;
    at = 0;
    while (at < contigs.size() && contigs[at].name != it->first.c_str()) ++at;
  } else {
    delete ci;
    throw std::logic_error("GenomeIndex: second index registered for contig " + it->first);
  }
  // Contigs are registered in the order of the data file. One that the list
  // (a header's or a reference's dictionary) names before the contig
  // registered last moves right behind it, so the list follows the body.
  if (lastRegistered < contigs.size() && at < lastRegistered) {
    std::rotate(contigs.begin() + long(at), contigs.begin() + long(at) + 1,
                contigs.begin() + long(lastRegistered) + 1);
    at = lastRegistered;
  }
  lastRegistered = at;
  recordCount += static_cast<uint32_t>(ci->count);
}

bool GenomeIndex::registerLoaded(ContigIndex* ci) {
  auto it = indices.find(ci->name);
  if (it == indices.end()) {
    it = indices.emplace(ci->name, ci).first;
    contigs.push_back(Contig{it->first.c_str(), 0, 0});
    return true;
  }
  if (it->second != nullptr) return false;
  it->second = ci;
  return true;
}

const GenomeIndex::ContigIndex* GenomeIndex::find(const std::string& contig) const {
  auto it = indices.find(contig);
  return it == indices.end() ? nullptr : it->second;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

static bool nameSaysBgzf(const std::string& path) {
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "gz") == 0;
}

std::vector<std::string> genomeIndexPaths(const std::string& path) {
  return {path + ".idx", path + ".tbi"};
}

std::string existingIndexPath(const char* path) {
  for (const std::string& index : genomeIndexPaths(path))
    if (access(index.c_str(), F_OK) == 0) return index;
  return "";
}

GenomeIndex* createGenomeIndex(const char* path, const IndexOptions& options) {
  std::string p(path);
  // A writer replaces whatever index lies beside its output, so an old index
  // file must not decide the kind; only readers look for existing files.
  if (options.format.empty()) {
    const std::string existing = existingIndexPath(path);
    if (existing.ends_with(".idx")) return new LinearIndex(options);
    if (existing.ends_with(".tbi")) return new Tabix(options);
  }
  if (nameSaysBgzf(p)) return new Tabix(options);
  return new LinearIndex(options);
}

OffsetMover::OffsetMover(const BlockMap& map, int64_t shift) : map_(map), shift_(shift) {}

// Offsets come from files; damaged ones must wrap, not overflow.
static int64_t plus(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t OffsetMover::operator()(int64_t offset) {
  if (map_.empty()) return plus(offset, shift_);
  if (offset >= lo_ && offset < hi_) return plus(offset, delta_);
  auto it = map_.upper_bound(offset);
  hi_ = it == map_.end() ? INT64_MAX : it->first;
  // The copy enters a key at or below the first offset it moves; an offset
  // below every key can only come from a damaged shard index.
  if (it != map_.begin()) --it;
  lo_ = it == map_.begin() ? INT64_MIN : it->first;
  delta_ = static_cast<int64_t>(static_cast<uint64_t>(it->second) - static_cast<uint64_t>(it->first));
  return plus(offset, delta_);
}
