#include "readdata/cram/cram_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "base/env_tunables.h"
#include "base/error.h"
#include "base/fresh_name.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/shell_quote.h"
#include "base/stale_index.h"
#include "readdata/align/bam_record.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_impl.h"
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

// The largest container offset among e's lines, nested ones included; -1
// without lines.
int64_t lastOffset(const cram_index_entry& e) {
  int64_t last = -1;
  for (const cram_index_entry& n : e.nested) last = std::max({last, n.offset, lastOffset(n)});
  return last;
}

// Whether the file holds a container with records before its end (or
// before a container that cannot be read, which its reader reports).
bool holdsRecords(const std::string& path) {
  std::string why;
  std::unique_ptr<cram_fd, void (*)(cram_fd*)> fd(cram_open_read(path, &why), cram_fd_close);
  if (!fd) throw ComponentError(ErrorKind::input, "CRAM", path + ": " + why);
  while (std::unique_ptr<cram_container_rec> c = cram_container_read(fd.get())) {
    if (c->num_records > 0) return true;
    if (cram_seek_file(fd.get(), c->length, 1) != 0) break;
  }
  return false;
}

// Why an index whose last container starts at `last` (-1: it knows no
// records) does not fit the CRAM at `path`: no container with records
// starts there, or a later container holds records the index does not
// know (with `unplacedFollow`, containers of unplaced reads may follow, as
// they do a .bai's last container; one of several references may hold
// placed reads, which only decoding would tell, so it does not fit; with
// `laterFollow`, any container may follow: region reads scan on past the
// last one listed); empty when it fits.
std::string cramMisfit(const std::string& path, int64_t last, bool unplacedFollow, bool laterFollow) {
  const char* misfit = "its records do not end where the file's records end";
  std::string why;
  std::unique_ptr<cram_fd, void (*)(cram_fd*)> fd(cram_open_read(path, &why), cram_fd_close);
  if (!fd) throw ComponentError(ErrorKind::input, "CRAM", path + ": " + why);
  std::unique_ptr<cram_container_rec> c;
  if (last >= 0) {
    if (last < fd->first_container || cram_seek_file(fd.get(), last, 0) != 0) return misfit;
    c = cram_container_read(fd.get());
    if (!c || c->num_records == 0 || cram_seek_file(fd.get(), c->length, 1) != 0) return misfit;
    if (laterFollow) return "";
  } else if (cram_seek_file(fd.get(), fd->first_container, 0) != 0) {
    return misfit;
  }
  while ((c = cram_container_read(fd.get()))) {
    if (c->num_records > 0 && !(unplacedFollow && c->ref_seq_id == -1)) return misfit;
    if (cram_seek_file(fd.get(), c->length, 1) != 0) return misfit;
  }
  return fd->eof == 1 ? "" : misfit;
}

// Why the records of the CRAM at `path`, decoded with `reference`, are not
// in coordinate order ("its records are not in coordinate order: c1:100
// follows c2:10", an unplaced read followed by a placed one included),
// among the first records looked at (recordsOutOfOrder); empty when they are.
std::string cramRecordsUnsorted(const std::string& path, FASTAHandle* reference) {
  CRAMImpl probe(path);
  if (probe.open("r") != 0) return "";
  probe.setReference(reference);
  const BamHeader* header = probe.getHeader();
  return recordsOutOfOrder(probe, header);
}

// Why the CRAM at `path` is not sorted by coordinate: its header says so
// ("its header says SO:queryname"), or a container of one reference
// starts before the one before it, or after unplaced reads ("its
// containers are not in coordinate order: ..."). Containers of several
// references tell that only decoded (with `reference`; without one they
// are passed over). Empty when it is sorted as far as that shows.
std::string cramUnsorted(const std::string& path, FASTAHandle* reference) {
  std::string why;
  std::unique_ptr<cram_fd, void (*)(cram_fd*)> fd(cram_open_read(path, &why), cram_fd_close);
  if (!fd || !fd->header) return std::string();
  std::string said = sam_text_unsorted(sam_header_text(fd->header), sam_header_length(fd->header));
  if (!said.empty()) return said;
  const int refs = sam_header_nref(fd->header);
  auto at = [&](int32_t tid, int32_t start) {
    return tid < 0 || tid >= refs ? std::string("unplaced reads")
                                  : std::string(sam_header_refs(fd->header)[tid].name) + ":" + std::to_string(start);
  };
  int32_t tid = 0, start = 0;
  bool severalReferences = false;
  if (cram_seek_file(fd.get(), fd->first_container, 0) != 0) return "";
  while (std::unique_ptr<cram_container_rec> c = cram_container_read(fd.get())) {
    const int32_t id = c->ref_seq_id;
    severalReferences = severalReferences || (c->num_records > 0 && id == -2);
    if (c->num_records > 0 && id != -2) {
      if ((id >= 0 && tid < 0) || (id >= 0 && (id < tid || (id == tid && c->ref_seq_start < start))))
        return "its containers are not in coordinate order: " + at(id, c->ref_seq_start) + " follows " +
               at(tid, start);
      tid = id;
      start = c->ref_seq_start;
    }
    if (cram_seek_file(fd.get(), c->length, 1) != 0) break;
  }
  return severalReferences && reference ? cramRecordsUnsorted(path, reference) : "";
}

// The fix for a CRAM not sorted by coordinate: sort it into a new file (a
// name free with its index names) and index that.
IndexCommand cramSortFix(const std::string& path) {
  const bool cram = path.size() > 5 && path.compare(path.size() - 5, 5, ".cram") == 0;
  const std::string sorted =
      fresh_file_name(cram ? path.substr(0, path.size() - 5) + ".sorted.cram" : path + ".sorted");
  const std::string command = "samtools sort -O cram -o " + shell_quote(sorted) + " " + shell_quote(path) +
                              " && samtools index " + shell_quote(sorted);
  return {undone_on_failure(command, {sorted, sorted + ".crai"}), fix_obstacles(command, sorted)};
}

}  // namespace

CramIndex::CramIndex(const std::string& path, FASTAHandle* reference, const std::string& modeText, int references)
    : BamIndexBase(path, modeText) {
  if (mode >= 2) buildIndexes(path, reference);
  const std::string crai = path + ".crai";
  auto loadCrai = [&] {
    checkInputFile("CRAI", "CRAM index", crai, InputRead::seeks);
    std::string why;
    if (cram_index_read_crai(path, entries_, &why, references) != 0)
      throw ComponentError(ErrorKind::input, "CRAI", "failed to load index file " + crai + ": " + why);
    lastOffsetBefore_.assign(1, -1);
    for (size_t i = 1; i < entries_.size(); ++i)
      lastOffsetBefore_.push_back(std::max(lastOffsetBefore_.back(), lastOffset(entries_[i])));
    // Every region read of a file whose index lists nothing would find
    // nothing: a .crai without lines fits only a file without records.
    if (std::max(lastOffsetBefore_.back(), lastOffset(entries_[0])) < 0 && holdsRecords(path))
      throw ComponentError(ErrorKind::input, "CRAI",
                           "failed to load index file " + crai + ": corrupted index: it has no lines, but " + path +
                               " holds records");
  };
  auto judge = [&](const std::string& index, const std::function<int64_t()>& lastContainer, bool unplacedFollow) {
    // samtools makes a .crai; a .bai read before it must go for the new
    // index to be read.
    const bool baiFirst = index != crai && !craiFirst();
    IndexJudgement j{"cram", (baiFirst ? "rm -- " + shell_quote(index) + " && " : "") + "samtools index " + shell_quote(path),
                     [&] {
                       // A .crai no older than its file may lack its last
                       // lines: region reads scan on from the last
                       // container it lists, so records after it are met.
                       // That container must still be one of this file's
                       // (another file's .crai leads elsewhere).
                       const bool laterFollow = !unplacedFollow && !index_older_than(index, path);
                       return cramMisfit(path, lastContainer(), unplacedFollow, laterFollow);
                     },
                     [&] { return cramUnsorted(path, reference); }, [&] { return cramSortFix(path); }, crai};
    const std::string refusal = judge_index(index, path, j);
    if (!refusal.empty()) throw ComponentError(ErrorKind::input, "CRAI", refusal);
  };
  auto judgeCrai = [&] {
    judge(crai, [&] { return std::max(lastOffsetBefore_.back(), lastOffset(entries_[0])); }, false);
  };
  auto loadBai = [&] {
    bai_ = std::make_unique<BamIndex>(path, "0");
    bai_->load(path);
    bai_->print(message_stream());
    // A .bai of a CRAM holds container offsets in its upper bits; its
    // chunks cover the placed records only.
    judge(bai_->indexFile(), [&] { return bai_->lastOffset() ? int64_t(bai_->lastOffset() >> 16) : int64_t{-1}; },
          true);
  };
  if (craiFirst() && exists(crai)) {
    loadCrai();
    judgeCrai();
  } else if (exists(path + ".bai")) {
    loadBai();
  } else if (exists(crai)) {
    loadCrai();
    judgeCrai();
  } else {
    const std::string looked = "(looked for " + crai + " or " + path + ".bai";
    // No index can be made for a file not sorted by coordinate.
    const std::string unsorted = cramUnsorted(path, reference);
    if (!unsorted.empty()) {
      const IndexCommand sort = cramSortFix(path);
      throw ComponentError(ErrorKind::input, "CRAI",
                           "Input file " + path + " is not sorted by coordinate (" + unsorted +
                               "), so no index can be made for it " + looked + "); " + sort.note +
                               "sort it by coordinate into a new file and index that: " + sort.command);
    }
    const IndexCommand make = index_command(crai, "samtools index " + shell_quote(path));
    throw ComponentError(ErrorKind::input, "CRAI",
                         "failed to find index file, either .crai or .bai\n" + looked + "; " + make.note +
                             "make it with: " + make.command + ")");
  }
}

int CramIndex::query(int tid, int begin, int end, BamIndexBase::IndexQueryResult* result) {
  auto* r = dynamic_cast<IndexQueryResult*>(result);
  if (!r) return 1;
  r->entry = nullptr;
  r->chunks.clear();
  r->scan = false;
  r->scanFrom = 0;
  if (!bai_) {
    const int count = static_cast<int>(entries_.size());
    const int64_t pos = int64_t{begin} + 1;
    r->entry = cram_index_query(entries_.data(), count, tid, pos);
    // The index may lack lines a sound file has data for (the unplaced
    // reads' lines left out, a reference's first lines lost): reading on
    // from the last container listed before them still meets every record.
    if (!r->entry || (tid >= 0 && r->entry == &entries_[static_cast<size_t>(tid) + 1].nested[0] && r->entry->start > pos)) {
      r->entry = nullptr;
      r->scan = true;
      const size_t below = tid < 0 || tid + 1 > count - 1 ? lastOffsetBefore_.size() - 1 : static_cast<size_t>(tid);
      r->scanFrom = std::max<int64_t>(lastOffsetBefore_[below], 0);
    }
    return 0;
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
