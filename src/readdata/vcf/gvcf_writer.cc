#include "readdata/vcf/gvcf_writer.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <stdexcept>
#include <utility>

#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Block positions no record can reach: a marker block there joins nothing.
constexpr uint32_t kNowhere = 0xFFFFFFFFu;

void check(bool ok, const char* invariant) {
  if (!ok) throw std::logic_error(std::string("GVCF block invariant violated: ") + invariant);
}

template <typename T>
void eraseFront(std::vector<T>& v, size_t n) {
  v.erase(v.begin(), v.begin() + long(std::min(n, v.size())));
}

const std::vector<std::string>& blockSamples() {
  static const std::vector<std::string> samples = {"samples"};
  return samples;
}

// Cuts the positions before x off a block that holds some; one that ends
// at or before x becomes empty at its end. With per-position PLs the
// minimum PLs are those of the positions kept, else they stay.
void cutFront(GQBlock& b, uint32_t x) {
  if (b.start >= x || b.start >= b.end) return;
  if (b.end <= x) {
    b.clearAtEnd();
    return;
  }
  const size_t n = x - b.start;
  const size_t k = b.minPL.size();
  if (k > 0 && b.pl.size() == size_t(b.end - b.start) * k) {
    eraseFront(b.pl, n * k);
    std::fill(b.minPL.begin(), b.minPL.end(), INT_MAX);
    for (size_t i = 0; i < b.pl.size(); ++i) b.minPL[i % k] = std::min(b.minPL[i % k], b.pl[i]);
  }
  eraseFront(b.gq, n);
  eraseFront(b.dp, n);
  eraseFront(b.bases, n);
  b.start = x;
}

bool isSpan(const GQBlock& b) { return b.start > b.end; }

}  // namespace

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
  check(b1.start <= b2.end, "b1.start <= b2.end");
  if (b2.start > b1.end) {
    check(b2.end >= b1.end, "b2.end >= b1.end");
    return;
  }
  const uint32_t oldStart = b1.start;
  if (b2.end <= b1.end) {
    const size_t n = b2.end - b1.start;
    b1.gq.resize(n);
    b1.dp.resize(n);
    b1.bases.resize(n);
    b1.end = b2.end;
    std::swap(b1, b2);
    b1.clearAt(oldStart);
    return;
  }
  if (b1.gqLow == b2.gqLow) {
    const size_t from = b1.end - b2.start;
    b1.gq.insert(b1.gq.end(), b2.gq.begin() + long(std::min(from, b2.gq.size())), b2.gq.end());
    b1.dp.insert(b1.dp.end(), b2.dp.begin() + long(std::min(from, b2.dp.size())), b2.dp.end());
    b1.bases.insert(b1.bases.end(), b2.bases.begin() + long(std::min(from, b2.bases.size())),
                    b2.bases.end());
    check(b1.minPL.size() == b2.minPL.size(), "b1.minPL.size() == b2.minPL.size()");
    for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
    b1.end = b2.end;
    std::swap(b1, b2);
    b1.clearAt(oldStart);
    return;
  }
  if (b2.start == b1.end) return;
  const size_t cut = b1.end - b2.start;
  eraseFront(b2.gq, cut);
  eraseFront(b2.dp, cut);
  eraseFront(b2.bases, cut);
  b2.start = b1.end;
}

GVCFWriter::GVCFWriter(const std::string& n) : VCFWriter(n) {}

VCFWriter* GVCFWriter::clone() {
  auto* c = new GVCFWriter(name);
  initClone(c);
  return c;
}

void GVCFWriter::writeBlockLine(GQBlock& block, const std::string& contig) {
  if (!block.write(out, contig.c_str()))
    fail(": failed to write to file " + messagePath() + ", " + out->error_string());
}

void GVCFWriter::writeBlock(GQBlock& block, int mode) {
  const std::string contig = contigIndex ? contigIndex->name : std::string();
  if (mode == 0) {
    if (!block.empty()) {
      VCFRecord rec(block, contig.c_str(), "samples");
      {
        IndexUpdater update(this, uint32_t(rec.pos), uint32_t(rec.end));
        rec.write(out, blockSamples());
      }
      if (out->error()) fail(": failed to write to file " + messagePath() + ", " + out->error_string());
    }
  } else {
    writeBlockLine(block, contig);
    if (mode < 0 && contigIndex) contigIndex->setStartOffset(out->seek(0, 1));
  }
  block.clearAtEnd();
}

bool GVCFWriter::readTempLine(IOHandle* temp, std::string& line) {
  line.clear();
  char buf[1024];
  for (;;) {
    const long n = temp->read_until(buf, 1023, '\n');
    if (n < 0) fail(std::string(": failed to read from temp file, ") + temp->error_string());
    if (n == 0) break;
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') break;
  }
  if (line.empty()) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

namespace {

// The first eight tab-separated fields of a record line (fewer when the
// line has fewer).
std::vector<std::string_view> lineFields(const std::string& line) {
  std::vector<std::string_view> f;
  size_t from = 0;
  while (f.size() < 8) {
    const size_t tab = line.find('\t', from);
    if (tab == std::string::npos) {
      f.emplace_back(line.data() + from, line.size() - from);
      break;
    }
    f.emplace_back(line.data() + from, tab - from);
    from = tab + 1;
  }
  return f;
}

// The END of a line's INFO, or 0 when it has none.
uint32_t infoEnd(const std::vector<std::string_view>& f) {
  if (f.size() < 8) return 0;
  const std::string_view info = f[7];
  for (size_t at = 0; at < info.size();) {
    const size_t semi = std::min(info.find(';', at), info.size());
    if (info.compare(at, 4, "END=") == 0)
      return uint32_t(std::strtoul(std::string(info.substr(at + 4, semi - at - 4)).c_str(), nullptr, 10));
    at = semi + 1;
  }
  return 0;
}

// 0-based exclusive end of a reference block's record line (its END), or
// 0 when the line is not one.
uint32_t blockLineEnd(const std::vector<std::string_view>& f) {
  return f.size() >= 8 && f[4] == "<NON_REF>" ? infoEnd(f) : 0;
}

}  // namespace

void GVCFWriter::skipRecordsBeforePending(Result& r, IOHandle* temp) {
  GenomeIndex::ContigIndex* tempIndex = r.contigIndex;
  temp->seek(tempIndex->startOffset, 0);
  long lineStart = tempIndex->startOffset;
  int skipped = 0;
  std::string line;
  while (temp->seek(0, 1) < tempIndex->endOffset && readTempLine(temp, line)) {
    // CHROM, POS and REF are all the scan needs.
    const size_t t1 = line.find('\t');
    const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    const size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
    if (t3 == std::string::npos) {
      lineStart = temp->seek(0, 1);
      continue;
    }
    if (line.compare(0, t1, tempIndex->name) != 0 || t1 != tempIndex->name.size()) break;
    const uint32_t begin = uint32_t(std::strtoul(line.c_str() + t1 + 1, nullptr, 10)) - 1;
    r.firstBlock.end = begin;
    if (begin >= pending.start) {
      if (begin < pending.end) {
        const size_t n = begin - pending.start;
        pending.end = begin;
        pending.gq.resize(n);
        pending.dp.resize(n);
        pending.bases.resize(n);
      }
      break;
    }
    ++skipped;
    lineStart = temp->seek(0, 1);
  }
  temp->seek(lineStart, 0);
  tempIndex->adjust(skipped, lineStart);
  r.firstBlock.clearAtEnd();
}

void GVCFWriter::skipLinesInSpan(Result& r, IOHandle* temp, uint32_t lastRecord, uint32_t spanEnd) {
  GenomeIndex::ContigIndex* tempIndex = r.contigIndex;
  temp->seek(tempIndex->startOffset, 0);
  long lineStart = tempIndex->startOffset;
  int skipped = 0;
  size_t lead = 0;  // next lead block copy that may match a line
  uint32_t stoppedAt = kNowhere;  // begin of the line the scan stopped at
  std::string line;
  while (temp->seek(0, 1) < tempIndex->endOffset && readTempLine(temp, line)) {
    const std::vector<std::string_view> f = lineFields(line);
    if (f.size() < 4) {
      lineStart = temp->seek(0, 1);
      continue;
    }
    if (f[0] != tempIndex->name) break;
    const uint32_t begin = uint32_t(std::strtoul(std::string(f[1]).c_str(), nullptr, 10)) - 1;
    stoppedAt = begin;
    if (begin >= spanEnd) break;
    const uint32_t blockEnd = blockLineEnd(f);
    if (blockEnd == 0) {
      // Records from the previous record's start on are kept, also inside
      // its span.
      if (begin >= lastRecord) {
        const uint32_t end = std::max(begin + uint32_t(f[3].size()), infoEnd(f));
        spanLines.push_back(SpanLine{line + "\n", begin, end, GQBlock()});
      }
    } else if (blockEnd > spanEnd) {
      // A block reaching past the span keeps only what lies after it.
      while (lead < r.leadBlocks.size() && r.leadBlocks[lead].start < begin) ++lead;
      if (lead == r.leadBlocks.size() || r.leadBlocks[lead].start != begin ||
          r.leadBlocks[lead].end != blockEnd)
        break;
      SpanLine cut{std::string(), spanEnd, blockEnd, std::move(r.leadBlocks[lead++])};
      cutFront(cut.block, spanEnd);
      spanLines.push_back(std::move(cut));
    }
    // Whatever was not kept above lies inside what the record covers.
    ++skipped;
    lineStart = temp->seek(0, 1);
    stoppedAt = kNowhere;
  }
  // The (empty) first block stands where the shard's kept lines begin.
  if (!spanLines.empty())
    r.firstBlock.clearAt(std::max(r.firstBlock.end, spanLines.front().begin));
  else if (stoppedAt != kNowhere)
    r.firstBlock.clearAt(std::max(r.firstBlock.end, stoppedAt));
  temp->seek(lineStart, 0);
  tempIndex->adjust(skipped, lineStart);
}

void GVCFWriter::writeSpanLines() {
  for (SpanLine& l : spanLines) {
    if (l.text.empty()) {
      writeBlock(l.block, 0);
      continue;
    }
    {
      IndexUpdater update(this, l.begin, l.end);
      out->write(l.text.data(), l.text.size());
    }
    if (out->error()) fail(": failed to write to file " + messagePath() + ", " + out->error_string());
  }
  spanLines.clear();
}

void GVCFWriter::placeAfterSpan(Result& r, IOHandle* temp) {
  const uint32_t spanEnd = pending.start;
  const uint32_t lastRecord = pending.end;
  cutFront(r.firstBlock, spanEnd);
  if (r.contigIndex->count > 0 && r.firstBlock.empty() && r.firstBlock.end < spanEnd)
    skipLinesInSpan(r, temp, lastRecord, spanEnd);
  GQBlock& last = r.lastBlock;
  if (isSpan(last)) {
    last.start = std::max(last.start, spanEnd);
  } else if (last.empty() ? last.end < spanEnd : last.start < spanEnd) {
    if (last.end <= spanEnd) {
      // The shard ends inside the span: the span goes on.
      last.clearAt(spanEnd);
      last.end = lastRecord;
    } else {
      cutFront(last, spanEnd);
    }
  }
  pending.clearAt(r.firstBlock.start);
}

void GVCFWriter::merge(VCFWriter::Result* result, IOHandle* temp) {
  auto* r = dynamic_cast<Result*>(result);
  GenomeIndex::ContigIndex* tempIndex = r ? r->contigIndex : nullptr;
  uint32_t a;
  if (tempIndex && contigIndex && contigIndex->name == tempIndex->name) {
    a = pending.start;
  } else {
    const bool endOfShardedRun = !tempIndex && sharded;
    if (!endOfShardedRun) {
      // A contig whose only written block is this one still owes its head
      // line: the block may continue the previous partial output's tail.
      const bool head = headLinePending && !pending.empty();
      writeBlock(pending, head ? -1 : 0);
      if (head) headLinePending = false;
    }
    const bool hadContig = contigIndex != nullptr;
    const std::string contig = hadContig ? contigIndex->name : std::string();
    finishContig();
    // The tail line of a partial output lies outside every indexed range.
    if (endOfShardedRun && hadContig) {
      writeBlockLine(pending, contig);
      pending.clearAtEnd();
    }
    if (!tempIndex) {
      pending.clearAt(0);
      return;
    }
    openContig(tempIndex->name);
    pending.clearAt(0);
    headLinePending = sharded;
    a = 0;
  }

  spanLines.clear();
  // Where an empty first block leaves the pending block whole: an empty
  // block at the pending block's start would cut it to nothing.
  const uint32_t keep = pending.empty() ? a : pending.end;
  if (isSpan(pending)) {
    // The previous shard ended with a record that reaches to
    // pending.start: this shard's records are placed against it, not
    // against a block.
    placeAfterSpan(*r, temp);
  } else if (r->lastBlock.start <= a) {
    // The whole shard lies before the pending block's start.
    tempIndex->count = 0;
    if (r->lastBlock.end < keep) r->lastBlock.clearAt(keep);
    r->firstBlock.clearAt(keep);
  } else if (r->firstBlock.end <= a) {
    if (tempIndex->count > 0) skipRecordsBeforePending(*r, temp);
    // No record at or after the pending block's start, or no record at all
    // (a part holding only blocks): an empty first block must not cut the
    // pending block, also not when both stand at the contig's start.
    if (r->firstBlock.end < a || tempIndex->count == 0) r->firstBlock.clearAt(keep);
  }

  // Past the placement no block is cut any more.
  r->firstBlock.pl.clear();
  r->lastBlock.pl.clear();
  r->leadBlocks.clear();
  try {
    check(pending.start <= r->firstBlock.end, "gqblk.start <= tgqblk0.end");
    mergeGQBlock(pending, r->firstBlock);
  } catch (const std::logic_error& e) {
    throw BlockOrderError(e.what(), false);
  }
  try {
    // A span left by the shard's last record holds nothing to join.
    if (!isSpan(r->lastBlock)) mergeGQBlock(r->firstBlock, r->lastBlock);
  } catch (const std::logic_error& e) {
    throw BlockOrderError(e.what(), true);
  }
  if (!pending.empty()) {
    writeBlock(pending, headLinePending ? -1 : 0);
    headLinePending = false;
  }
  std::swap(pending, r->firstBlock);
  if (!pending.empty()) {
    writeBlock(pending, headLinePending ? -1 : 0);
    headLinePending = false;
  }
  if (!spanLines.empty() || tempIndex->count > 0) {
    if (headLinePending) {
      writeBlock(pending, -1);
      headLinePending = false;
    }
    writeSpanLines();
    if (tempIndex->count > 0) copy(temp, tempIndex);
  }
  std::swap(pending, r->lastBlock);
}

void GVCFWriter::failInput(const char* file) const {
  throw std::runtime_error(name + ": not a partial output of a sharded run: " + file);
}

long GVCFWriter::lineNumberAt(const char* file, long offset) const {
  std::unique_ptr<IOHandle> in(out->open(file, "r"));
  if (!in) return 0;
  long line = 1;
  char buf[1024];
  bool atLineStart = true;
  while (in->seek(0, 1) < offset) {
    const long n = in->read_until(buf, 1023, '\n');
    if (n <= 0) return 0;
    if (atLineStart) ++line;
    atLineStart = buf[n - 1] == '\n';
  }
  return line;
}

void GVCFWriter::merge(const char* file) {
  checkSameKind(file);
  std::unique_ptr<GenomeIndex> fileIndex(createGenomeIndex(file, indexOptions()));
  if (!fileIndex->load(file)) fail(std::string(": failed to load index for file ") + file);
  std::unique_ptr<IOHandle> in(out->open(file, "r"));
  if (!in) fail(std::string(": failed to open file ") + file + ", " + std::strerror(errno));
  mergeOpened(file, in.get(), fileIndex.get());
}

void GVCFWriter::mergeOpened(const char* file, IOHandle* in, GenomeIndex* fileIndex) {
  if ((dynamic_cast<BGZFHandle*>(in) != nullptr) != (dynamic_cast<BGZFHandle*>(out) != nullptr))
    failIncompatible(file, dynamic_cast<BGZFHandle*>(in) != nullptr);
  const bool outWasEmpty = out->seek(0, 1) == 0;
  // A file without records may still hold blocks (a part whose contigs are
  // single reference blocks), so it is never skipped.
  if (holdsNoContig()) {
    delete index;
    index = fileIndex->clone();
  }

  Result r;
  auto cleanup = [&] {
    r.contigIndex = nullptr;  // the file's index keeps its contig indexes
  };
  try {
    const long pos = copyHeaderLines(in, outWasEmpty ? out : nullptr, true);
    GQBlock held;
    char heldName[1024];
    char nextName[1024];
    // Offsets of the block lines behind `held`, r.firstBlock and
    // r.lastBlock (-1: not read from a line), to name a line that breaks
    // the order of blocks; and the offset after the held line.
    long heldLine = pos, firstLine = -1, lastLine = -1;
    if (!held.read(in, heldName, sizeof heldName))
      fail(std::string(": invalid FGQB line format in file ") + file);
    long heldEnd = in->seek(0, 1);
    r.firstBlock.clearAt(0);
    r.lastBlock.clearAt(0);

    // Each contig part of a partial output: its head line, its indexed
    // records (maybe none), then its tail line or the next part's head line.
    for (const Contig& c : fileIndex->getContigs()) {
      auto it = fileIndex->indices.find(c.name);
      if (it == fileIndex->indices.end() || !it->second) continue;
      GenomeIndex::ContigIndex* ci = it->second;
      if (!heldName[0] || std::strcmp(heldName, c.name) != 0) {
        // Records of a partial output always follow their contig's head
        // line; a contig without one wrote nothing here.
        if (ci->count != 0) failInput(file);
        continue;
      }
      r.contigIndex = ci;
      std::swap(held, r.firstBlock);
      heldName[0] = '\0';
      firstLine = heldLine;
      lastLine = -1;

      // A contig without records has no byte range to go by (a .tbi keeps
      // none); its next line follows the head line.
      const long next = ci->count == 0 ? heldEnd : long(ci->endOffset);
      if (next < heldEnd) failInput(file);
      in->seek(next, 0);
      if (!r.lastBlock.read(in, nextName, sizeof nextName))
        fail(std::string(": invalid FGQB line format in file ") + file);
      if (!nextName[0]) {
        // Without a tail or next head line the blocks of this contig
        // could not be joined with the next file's: refuse the file. A
        // contig without records may end the file with its only line, the
        // tail line; its block stays pending.
        if (ci->count != 0) failInput(file);
        std::swap(r.firstBlock, r.lastBlock);
        r.firstBlock.clearAt(0);
        std::swap(firstLine, lastLine);
      } else if (std::strcmp(nextName, c.name) != 0) {
        std::swap(held, r.lastBlock);
        std::memcpy(heldName, nextName, sizeof heldName);
        heldLine = next;
        heldEnd = in->seek(0, 1);
        r.lastBlock.clearAt(kNowhere);
      } else {
        lastLine = next;
      }
      try {
        merge(static_cast<VCFWriter::Result*>(&r), in);
      } catch (const BlockOrderError& err) {
        // Blocks out of order here come from a damaged block line: the
        // head line, or with the shard's last block, head or tail line.
        std::string lines;
        for (long at : {firstLine, err.lastBlock ? lastLine : -1L}) {
          const long n = at < 0 ? 0 : lineNumberAt(file, at);
          if (n > 0) lines += (lines.empty() ? " at line " : " or line ") + std::to_string(n);
        }
        fail(": block line out of order in file " + std::string(file) + lines + ": " + err.what());
      }
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}
