#include "readdata/cram/cram_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "base/env_tunables.h"
#include "base/error.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/sam_header.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool craiFirst() {
  return startup_env_tunables().cram_index_crai_first;
}

void buildIndexes(const std::string& path, FASTAHandle* reference) {
  std::string why;
  cram_fd* fd = cram_open_read(path, &why);
  if (!fd) throw std::runtime_error(path + ": " + why);
  if (reference) fd->refs.provider = CramRef::instance(reference);
  int refs = sam_header_nref(fd->header);
  int r = cram_index_build(fd, path);
  why = fd->failure;
  cram_fd_close(fd);
  if (r != 0) throw std::runtime_error(path + ": failed to build its index: " + why);
  CramIndex::writeBaiFromCrai(path, path + ".bai", refs);
}

}  // namespace

CramIndex::CramIndex(const std::string& path, FASTAHandle* reference, const std::string& modeText, int references)
    : BamIndexBase(path, modeText) {
  if (mode >= 2) buildIndexes(path, reference);
  const std::string crai = path + ".crai";
  auto loadCrai = [&] {
    std::string why;
    if (cram_index_read_crai(path, entries_, &why, references) != 0)
      throw ComponentError(ErrorKind::input, "CRAI", "failed to load index file " + crai + ": " + why);
  };
  if (craiFirst() && exists(crai)) {
    loadCrai();
  } else if (exists(path + ".bai")) {
    bai_ = std::make_unique<BamIndex>(path, "0");
    bai_->load(path);
    bai_->print(stderr);
  } else if (exists(crai)) {
    loadCrai();
  } else {
    throw ComponentError(ErrorKind::input, "CRAI", "failed to find index file, either .crai or .bai");
  }
}

int CramIndex::query(int tid, int begin, int end, BamIndexBase::IndexQueryResult* result) {
  auto* r = dynamic_cast<IndexQueryResult*>(result);
  if (!r) return 1;
  r->entry = nullptr;
  r->chunks.clear();
  if (!bai_) {
    r->entry = cram_index_query(entries_.data(), static_cast<int>(entries_.size()), tid, int64_t{begin} + 1);
    return r->entry ? 0 : 1;
  }
  if (tid >= 0) {
    bai_->query(tid, begin, end, r->chunks);
    return r->chunks.empty() ? 1 : 0;
  }
  auto [offset, exact] = bai_->getNoCoorOffset(1);
  if (offset < 0) return 1;
  r->chunks.push_back({static_cast<uint64_t>(offset), static_cast<uint64_t>(offset)});
  return 0;
}

void CramIndex::attachEntries(cram_fd* fd) const {
  fd->index = bai_ ? nullptr : const_cast<cram_index_entry*>(entries_.data());
  fd->index_sz = bai_ ? 0 : static_cast<int>(entries_.size());
}

void CramIndex::writeBaiFromCrai(const std::string& cramPath, const std::string& baiPath, int references) {
  std::vector<cram_index_entry> entries;
  std::string why;
  if (cram_index_read_crai(cramPath, entries, &why, references) != 0) throw std::runtime_error(why);
  // Lines in file order: every reference's lines, then the unplaced ones.
  std::vector<const cram_index_entry*> lines;
  std::function<void(const cram_index_entry&)> walk = [&](const cram_index_entry& e) {
    for (const cram_index_entry& n : e.nested) {
      lines.push_back(&n);
      walk(n);
    }
  };
  for (const cram_index_entry& top : entries) walk(top);
  std::stable_sort(lines.begin(), lines.end(), [](const cram_index_entry* a, const cram_index_entry* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->slice < b->slice;
  });
  std::vector<Slice> slices;
  slices.reserve(lines.size());
  for (const cram_index_entry* e : lines)
    slices.push_back({e->refid, e->start - 1, e->end, e->offset, static_cast<int32_t>(e->slice)});
  writeBai(slices, baiPath, references);
}

void CramIndex::writeBai(const std::vector<Slice>& slices, const std::string& baiPath, int references) {
  BamIndex index(baiPath, "0");
  index.resize(references);
  BamIndexHelper builder(index, 0);
  int64_t lastContainer = -1, lastSlice = -1;
  int ordinal = 0;
  uint64_t last = 0;
  bool outOfRange = false;
  for (const Slice& e : slices) {
    if (e.containerOffset != lastContainer) ordinal = 0;
    else if (e.sliceOffset != lastSlice) ++ordinal;
    lastContainer = e.containerOffset;
    lastSlice = e.sliceOffset;
    last = cram_virtual_offset(e.containerOffset, ordinal);
    int r = builder.bi_add(e.refId, e.begin, e.end, 0, static_cast<int64_t>(last), nullptr);
    if (r == -2) {
      outOfRange = true;
      break;
    }
    if (e.refId < 0) break;
  }
  builder.finish(static_cast<int64_t>(last + 1), 0);
  if (outOfRange) {
    index.status = -2;
    return;
  }
  index.save(baiPath);
}
