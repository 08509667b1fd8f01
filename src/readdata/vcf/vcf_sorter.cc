/*
 * Sorts VCF text lines without holding the whole input in memory. addStream spreads the lines over
 * chunk files by contig group. sortAll then runs sortGroup for each group: it sorts the chunks
 * with sortChunk, merges them into one group file and appends that to the shared writer once
 * nextGroup_ reaches its number. Groups hold consecutive contigs, so appending them in number
 * order puts the output in contig order. While group tasks run, mutex_ guards nextGroup_, failed_
 * and the writer. An empty groups_ marks the sorter as used up, which finish and addStream both
 * test.
 */
#include "readdata/vcf/vcf_sorter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include "base/coop.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/output_format.h"
#include "base/own_files.h"
#include "base/path_names.h"
#include "base/profile.h"
#include "readdata/featidx/genome_index.h"
#include "readdata/reference/part_end.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_indexed_copy.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_sort_record.h"
#include "readdata/vcf/vcf_sorted_merger.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

const Logger logger("VcfSorter");

// Usual size of the blocks sortChunk keeps its lines in; a line that needs more gets a block of
// its own size.
constexpr size_t kTextBuffer = 1048576;

// What the sorter's writers add to a group file's name: ".gz" and ".tbi"
// for a block-gzip copy and its index (".idx" for a plain one is shorter).
constexpr size_t kGroupFileRoom = 7;

// A new, unique file in `dir` named after the output `output` with `tag`
// ("_tmp_<group>_<chunk>_") and six unique characters after it, shortened
// to fit (makeOwn). Never an existing name: a predictable one could be
// another program's file.
OwnMade tempFile(const std::string& dir, const std::string& output, const std::string& tag) {
  // Its callers give the folder: where scratch goes is decided above the
  // sorter, for the whole run.
  if (dir.empty()) throw std::logic_error("VcfSorter: no folder for its temporary files");
  const OwnName own{"", baseNameOf(output), tag, "", kGroupFileRoom};
  OwnMade made = makeOwn(OwnKind::file, dir, own);
  if (made.path.empty())
    throw std::runtime_error("VcfSorter: Cannot open file " + ownNamePattern(dir, own) + ", " + std::strerror(errno));
  return made;
}

// lstat looks at the link itself, so a link with a missing target still counts as existing and is
// kept after a failed sort.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads errno, so it has to be called before any cleanup that could change it.
std::string cannotOpen(const std::string& path) {
  return "VcfSorter: Cannot open file " + path + ", " + std::strerror(errno);
}

// Reads one line of any length with its newline; a last line without one
// gets one, so a later line cannot join it. -1 at the end.
ssize_t readLine(FILE* in, char*& buf, size_t& cap) {
  ssize_t n = ::getline(&buf, &cap, in);
  // The end of the input and a read error both give -1, so callers test ferror after their loop.
  if (n <= 0) return -1;
  if (buf[n - 1] != '\n') {
    // Room is needed for the newline and the zero byte: an unfinished line "abc" has n = 3, needs
    // 5 bytes and is returned with length 4.
    if (cap < static_cast<size_t>(n) + 2) {
      cap = n + 2;
      buf = static_cast<char*>(std::realloc(buf, cap));
      if (!buf) throw std::bad_alloc();
    }
    buf[n++] = '\n';
    buf[n] = '\0';
  }
  return n;
}

}  // namespace

VcfSorter::VcfSorter(const std::vector<Contig>& contigs, const std::string& output, int32_t chunkRecords,
                     int32_t groups)
    : contigs_(contigs), output_(output), groups_(groups), chunkRecords_(chunkRecords) {
  const int32_t n = static_cast<int32_t>(contigs.size());
  // A name listed twice keeps its later position.
  for (int32_t i = 0; i < n; ++i) contigIds_[contigs[i].name] = i;
  if (groups <= 0) throw std::invalid_argument("VcfSorter: the number of groups must be positive");
  contigGroup_.resize(n);
  // Groups 0..r-1 take q+1 consecutive contigs, the rest q.
  const int32_t q = n / groups, r = n % groups;
  // With 25 contigs and 4 groups, q is 6 and r is 1: group 0 takes contigs 0 to 6 and group 1
  // takes 7 to 12. With 3 contigs and 256 groups, groups 0 to 2 take one each and the others stay
  // empty.
  int32_t c = 0;
  for (int32_t g = 0; g < groups && c < n; ++g) {
    const int32_t take = q + (g < r ? 1 : 0);
    for (int32_t k = 0; k < take; ++k) contigGroup_[c++] = g;
  }
}

VcfSorter::~VcfSorter() {
  try {
    finish();
  } catch (const std::exception& e) {
    logger.log(LOG_ERROR, "%s", error_line(e).c_str());
  }
  for (auto& group : groups_) {
    for (Chunk& c : group) {
      if (c.file) std::fclose(c.file);
    }
  }
  delete header_;
}

// Keeps its own copy, so the caller's header may go away; a second call replaces the first copy.
void VcfSorter::setHeader(const VCFHeader& header) {
  delete header_;
  header_ = new VCFHeader(header);
}

void VcfSorter::addStream(FILE* stream) {
  // The groups are gone once the output is written; there is nowhere left
  // to put a line.
  if (groups_.empty()) throw std::logic_error("VcfSorter: lines added after the output was written");
  char* buf = nullptr;
  size_t cap = 0;
  try {
    for (ssize_t n; (n = readLine(stream, buf, cap)) > 0;) {
      if (buf[0] == '#') continue;
      // A line without a tab has no contig column to look up; it is handled like an unknown contig
      // and counted as dropped.
      const char* tab = std::strchr(buf, '\t');
      auto it = tab ? contigIds_.find(std::string(buf, static_cast<size_t>(tab - buf))) : contigIds_.end();
      if (it == contigIds_.end()) {
        ++dropped_;
        continue;
      }
      std::vector<Chunk>& chunks = groups_[contigGroup_[it->second]];
      // A chunk is full at chunkRecords_ lines. With a limit of 1000000, 2500000 lines of one
      // group make chunks of 1000000, 1000000 and 500000.
      if (chunks.empty() || chunks.back().count >= chunkRecords_) {
        // Closing the full chunk keeps at most one chunk file open per group, however long the
        // input is.
        if (!chunks.empty() && chunks.back().file) {
          const int rc = std::fclose(chunks.back().file);
          // Cleared before rc is tested, so that no later cleanup closes the file a second time.
          chunks.back().file = nullptr;
          if (rc != 0) {
            throw std::runtime_error(name + ": failed to write to file " + chunks.back().path + ", " +
                                     std::strerror(errno));
          }
        }
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, "_tmp_%d_%d_", contigGroup_[it->second], static_cast<int>(chunks.size()));
        Chunk c;
        c.made = tempFile(tempDir, output_, suffix);
        c.path = c.made.path;
        c.file = std::fopen(c.path.c_str(), "w");
        if (!c.file) {
          // The message is built before removeOwn can change errno. The chunk is not in the list
          // yet, so its file has to be removed here.
          const std::string message = cannotOpen(c.path);
          removeOwn(c.made);
          throw std::runtime_error(message);
        }
        chunks.push_back(std::move(c));
      }
      Chunk& c = chunks.back();
      if (std::fwrite(buf, 1, n, c.file) != static_cast<size_t>(n)) {
        throw std::runtime_error(name + ": failed to write to file " + c.path + ", " + std::strerror(errno));
      }
      ++c.count;
    }
  } catch (...) {
    std::free(buf);
    throw;
  }
  std::free(buf);
  // readLine reports a read error like the end of the input; without this test a partly read input
  // would pass as complete.
  if (std::ferror(stream)) throw std::runtime_error(name + ": failed to read input, " + std::strerror(errno));
}

void VcfSorter::addFile(const char* path) {
  FILE* in = std::fopen(path, "r");
  if (!in) throw std::runtime_error(cannotOpen(path));
  try {
    addStream(in);
  } catch (...) {
    std::fclose(in);
    throw;
  }
  std::fclose(in);
}

void VcfSorter::removeChunks() {
  for (auto& group : groups_) {
    for (Chunk& c : group) {
      // The result is ignored because the data is being thrown away.
      if (c.file) std::fclose(c.file);
      c.file = nullptr;
      removeOwn(c.made);
    }
  }
}

// Opens the writer, writes the header, runs the groups on the pool or on the calling thread, then
// closes the writer or undoes the run. groups_ ends up empty on success and on failure, so a later
// finish does not sort again.
void VcfSorter::sortAll() {
  PROFILE_SCOPE(timer, "vcfmerge");
  std::exception_ptr error;
  // A failed sort removes only what it created: the output may be a file
  // the caller made for it, a device or a link, none of them ours to remove.
  const std::string indexPath =
      output_ + (decideOutputFormat(output_) == OutputFormat::VcfGz ? ".tbi" : ".idx");
  // Asked before the writer opens the output, since afterwards the file would exist in either
  // case.
  const bool outputExisted = pathExists(output_);
  const bool indexExisted = pathExists(indexPath);
  {
    // The inner block destroys the writer before the cleanup below removes the output and its
    // index.
    VCFWriter writer(name);
    try {
      writer.open(output_.c_str());
      writer.index->setContigs(contigs_);
      if (partEnd) writer.endLine = kPartEndLine;
      // Without a stamp the set header can be written as it is. Otherwise the stamp goes into a
      // copy, or, with no header set, into one built from the contig list.
      if (header_ && partStamp.empty()) {
        writer.writeHeader(*header_);
      } else {
        VCFHeader h;
        if (header_) h = *header_;
        else
          for (const Contig& c : contigs_) {
            const std::string length = std::to_string(c.length);
            h.addEntry("contig", c.name, "length", length.c_str(), "assembly", "unknown", nullptr);
          }
        addPartStamp(h, partStamp);
        writer.writeHeader(h);
      }
      // sortChunk opens the chunks again by path, so buffered lines must have reached the files
      // before the first task starts.
      for (auto& group : groups_) {
        for (Chunk& c : group) {
          if (!c.file) continue;
          const int rc = std::fclose(c.file);
          c.file = nullptr;
          if (rc != 0) throw std::runtime_error(name + ": failed to write to file " + c.path + ", " + std::strerror(errno));
        }
      }
      nextGroup_ = 0;
      failed_ = false;
      const int32_t groupCount = static_cast<int32_t>(groups_.size());
      if (pool) {
        std::vector<std::future<void>> futures;
        for (int32_t g = 0; g < groupCount; ++g) {
          // sortGroup takes ownership of d.
          auto* d = new Data;
          d->group = g;
          d->writer = &writer;
          futures.push_back(pool->submit([this, d] { sortGroup(d); }));
        }
        // Every future is waited for, also after a failure: the tasks use
        // the writer and this sorter.
        for (auto& f : futures) {
          // While the future is not ready, this thread runs queued tasks itself; once the queue
          // yields none, get blocks until the task is done.
          thread_coop::task_type task;
          while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready && pool->dequeue(task, 0)) {
            thread_coop::run_nested(task);
          }
          try {
            f.get();
          } catch (...) {
            if (!error) error = std::current_exception();
          }
        }
      } else {
        // The loop goes on after a failure: the remaining calls find failed_ set and just remove
        // their files.
        for (int32_t g = 0; g < groupCount; ++g) {
          auto* d = new Data;
          d->group = g;
          d->writer = &writer;
          try {
            sortGroup(d);
          } catch (...) {
            if (!error) error = std::current_exception();
          }
        }
      }
      if (!error) writer.close();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    // Nothing of a failed run may pass for a finished output.
    removeChunks();
    groups_.clear();
    if (!outputExisted) std::remove(output_.c_str());
    if (!indexExisted) std::remove(indexPath.c_str());
    std::rethrow_exception(error);
  }
  groups_.clear();
  if (dropped_ > 0) {
    logger.log(LOG_WARN,
               "%s: %ld input lines were left out of %s (lines without a tab or of contigs outside "
               "the contig list)",
               name.c_str(), static_cast<long>(dropped_), output_.c_str());
  }
}

// Sorting and merging run without the lock, so several groups can do them at once; the append runs
// under the lock and in turn. Group 2 may be merged first, but it waits until groups 0 and 1 have
// raised nextGroup_ to 2.
void VcfSorter::sortGroup(Data* data) {
  std::unique_ptr<Data> own(data);
  const int32_t g = data->group;
  std::vector<Chunk>& chunks = groups_[g];
  OwnMade group;
  std::string groupFile, gzFile;
  // The writers' files beside the group file go by their names (unlink
  // takes no folder put there).
  auto removeFiles = [&] {
    for (Chunk& c : chunks) removeOwn(c.made);
    if (!groupFile.empty()) {
      removeOwn(group);
      ::unlink((groupFile + ".idx").c_str());
    }
    if (!gzFile.empty()) {
      ::unlink(gzFile.c_str());
      ::unlink((gzFile + ".tbi").c_str());
    }
  };
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  try {
    // Looks for a failure elsewhere before the costly work, as nothing of this group would be used
    // then.
    lock.lock();
    const bool giveUp = failed_;
    lock.unlock();
    if (giveUp) {
      removeFiles();
      return;
    }
    std::vector<std::string> paths;
    int64_t lines = 0;
    for (Chunk& c : chunks) {
      // sortChunk puts a new file at the chunk's path, so made is replaced to let the later
      // removal match the file now there.
      c.made = sortChunk(c.path, contigIds_, name);
      paths.push_back(c.path);
      lines += c.count;
    }
    // A group without lines makes no file but still takes its turn below; otherwise the groups
    // after it would wait forever.
    if (lines > 0) {
      group = tempFile(tempDir, output_, "_tmp_" + std::to_string(g) + "_");
      groupFile = group.path;
      // Chunks are filled in order of arrival, so their positions can overlap even though each is
      // sorted; joining them end to end would not do.
      VcfFileMerger(name, contigs_, paths, groupFile.c_str(), nullptr);
    }
    // The merged file holds all the lines now, so the chunks' disk space is freed before the wait.
    for (Chunk& c : chunks) removeOwn(c.made);
    lock.lock();
    // failed_ is part of the condition because a failed group does not raise nextGroup_.
    turn_.wait(lock, [&] { return nextGroup_ >= g || failed_; });
    if (failed_) {
      lock.unlock();
      removeFiles();
      return;
    }
    if (lines > 0) {
      if (decideOutputFormat(output_) == OutputFormat::VcfGz) {
        gzFile = groupFile + ".gz";
        copyAndIndexVcf(groupFile.c_str(), gzFile.c_str(), nullptr);
        data->writer->merge(gzFile.c_str());
      } else {
        data->writer->merge(groupFile.c_str());
      }
    }
    removeFiles();
    // Raised only after the append, so the next group cannot reach the writer too early.
    ++nextGroup_;
    turn_.notify_all();
  } catch (...) {
    // The failure may come from the unlocked sorting or the locked append; locking a lock already
    // held would throw.
    if (!lock.owns_lock()) lock.lock();
    failed_ = true;
    turn_.notify_all();
    lock.unlock();
    removeFiles();
    throw;
  }
}

// A second call finds no groups and no header and changes nothing. When sortAll throws, the header
// copy stays until the destructor.
void VcfSorter::finish() {
  if (!groups_.empty()) sortAll();
  delete header_;
  header_ = nullptr;
}

// Reads the whole chunk, sorts small records that point into the stored text and writes the text
// out in that order. Memory grows with the chunk, whose size is bounded in lines, not in bytes.
OwnMade sortChunk(const std::string& path, const std::map<std::string, int>& contigIds, const std::string& name) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) throw ComponentError(ErrorKind::input, name, cannotOpen(path));
  std::vector<std::unique_ptr<char[]>> buffers;
  // used starts above size, so the first line allocates a block.
  size_t used = kTextBuffer, size = 0;
  std::vector<SortRecord> records;
  char* line = nullptr;
  size_t cap = 0;
  try {
    for (ssize_t n; (n = readLine(in, line, cap)) > 0;) {
      if (line[0] == '#') continue;
      const char* tab = std::strchr(line, '\t');
      if (!tab) throw std::runtime_error(name + ": " + path + " is in incorrect format or corrupted");
      auto it = contigIds.find(std::string(line, static_cast<size_t>(tab - line)));
      if (it == contigIds.end()) continue;
      const size_t need = static_cast<size_t>(n) + 1;
      // A block is never grown, because records point into it. With 1048500 bytes used in a
      // full-size block, a line needing 101 goes to the start of a new one.
      if (used + need > size) {
        size = std::max(kTextBuffer, need);
        buffers.emplace_back(new char[size]);
        used = 0;
      }
      char* at = buffers.back().get() + used;
      std::memcpy(at, line, need);
      used += need;
      SortRecord r;
      r.contig = it->second;
      // Points into the stored copy, as line is overwritten by the next read.
      const char* posText = at + (tab - line) + 1;
      const uint64_t pos = vcfPositionAt(posText);
      // r.pos has 32 bits: 4294967295 still fits, while 4294967296 would wrap to 0 and sort first
      // in its contig.
      if (pos >= kVcfPositionLimit) {
        throw std::runtime_error(name + ": Cannot sort record at " + it->first + ":" +
                                 std::string(posText, std::strcspn(posText, "\t\n")) + " of file " + path +
                                 ": positions must lie below 4294967296");
      }
      r.pos = static_cast<uint32_t>(pos);
      r.length = static_cast<int32_t>(n);
      r.refLength = 0;
      r.text = at;
      records.push_back(r);
    }
    if (std::ferror(in)) throw std::runtime_error(name + ": " + path + " is in incorrect format or corrupted");
  } catch (...) {
    std::free(line);
    std::fclose(in);
    throw;
  }
  std::free(line);
  std::fclose(in);
  std::sort(records.begin(), records.end());
  // The sorted lines go to a new file beside the chunk, which then takes
  // the chunk's name.
  const OwnName own{"", baseNameOf(path), ".sorted_", ""};
  // Made in the chunk's own folder, so the rename below stays within one directory. The file comes
  // back open, with its descriptor in tmp.fd.
  const OwnMade tmp = makeOwn(OwnKind::file, directoryOf(path), own, true);
  if (tmp.path.empty())
    throw ComponentError(ErrorKind::output, name, cannotOpen(ownNamePattern(directoryOf(path), own)));
  // out takes over the descriptor and closes it in fclose; only after a failed fdopen is it closed
  // by hand.
  FILE* out = ::fdopen(tmp.fd, "w");
  if (!out) {
    const std::string msg = cannotOpen(tmp.path);
    ::close(tmp.fd);
    removeOwn(tmp);
    throw ComponentError(ErrorKind::output, name, msg);
  }
  for (const SortRecord& r : records) {
    if (std::fwrite(r.text, 1, r.length, out) != static_cast<size_t>(r.length)) {
      const std::string msg = name + ": failed to write to file " + tmp.path + ", " + std::strerror(errno);
      std::fclose(out);
      removeOwn(tmp);
      throw ComponentError(ErrorKind::output, name, msg);
    }
  }
  // Errors of buffered writes can surface as late as this, so the chunk is replaced only after a
  // good close.
  if (std::fclose(out) != 0) {
    const std::string msg = name + ": failed to write to file " + tmp.path + ", " + std::strerror(errno);
    removeOwn(tmp);
    throw ComponentError(ErrorKind::output, name, msg);
  }
  if (std::rename(tmp.path.c_str(), path.c_str()) != 0) {
    const std::string msg = name + ": failed to write to file " + path + ", " + std::strerror(errno);
    removeOwn(tmp);
    throw ComponentError(ErrorKind::output, name, msg);
  }
  // This is still the file made as tmp, so only its path changes; the descriptor was closed
  // together with out.
  OwnMade sorted = tmp;
  sorted.path = path;
  sorted.fd = -1;
  return sorted;
}

void sortVcfFiles(const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const std::string& output, const std::string& tempDir, const VCFHeader* header,
                  thread_coop* pool) {
  VcfSorter sorter(contigs, output, 1000000, 256);
  if (header) {
    sorter.setHeader(*header);
  } else if (!inputs.empty()) {
    VCFHeader first;
    // Only the first input supplies the header; addStream passes over header lines in all inputs.
    loadVcfHeader(inputs[0].c_str(), first);
    sorter.setHeader(first);
  }
  // Set before the first addFile, because chunk files are made while lines arrive.
  sorter.tempDir = tempDir;
  sorter.pool = pool;
  for (const std::string& in : inputs) sorter.addFile(in.c_str());
  sorter.finish();
}
