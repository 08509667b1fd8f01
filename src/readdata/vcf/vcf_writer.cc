#include "readdata/vcf/vcf_writer.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/output_format.h"
#include "readdata/reference/part_end.h"
#include "readdata/reference/part_stamp.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/vcf/gvcf_block.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"

VCFWriter::VCFWriter(const std::string& n) : name(n) {}

VCFWriter::~VCFWriter() {
  delete out;
  delete contigIndex;
  if (!isClone) delete index;
}

VCFWriter::IndexUpdater::~IndexUpdater() noexcept(false) {
  // While another exception unwinds the line was not written; a second
  // throw would end the process.
  if (std::uncaught_exceptions() > pending) return;
  if (writer->contigIndex) writer->contigIndex->add(begin, end, writer->out->seek(0, 1));
}

void VCFWriter::fail(const std::string& what) const { throw std::runtime_error(name + what); }

IndexOptions VCFWriter::indexOptions() const {
  IndexOptions o;
  o.format = fileType;
  o.sharded = sharded;
  o.gvcf = gvcf;
  return o;
}

void VCFWriter::open(const char* p) {
  IOHandle* h;
  if (isClone && masterOut)
    h = masterOut->open(p, "w");
  else
    h = openIOHandle(p, "w");
  if (!h) fail(std::string(": failed to open output file ") + p + ", " + std::strerror(errno));
  path = p;
  out = h;
  if (!isClone) index = createGenomeIndex(p, indexOptions());
}

void VCFWriter::writeHeader(const VCFHeader& header) {
  // Writing sorts the INFO and FORMAT entries; the caller's header stays
  // as it is, since engines may be reading it.
  VCFHeader sorted = header;
  sorted.write(out);
  if (out->error())
    fail(": failed to write vcf header to file " + messagePath() + ", " + out->error_string());
}

void VCFWriter::startContig(const char* contig) {
  contigIndex = index->newContigIndex(contig);
  contigIndex->setStartOffset(out->seek(0, 1));
}

void VCFWriter::endContig(Result* result) {
  contigIndex->finish();
  result->contigIndex = contigIndex;
  contigIndex = nullptr;
}

void VCFWriter::initClone(VCFWriter* c) {
  c->fileType = fileType;
  c->sharded = sharded;
  c->gvcf = gvcf;
  c->isClone = true;
  c->masterOut = out;
  c->index = index;
}

VCFWriter* VCFWriter::clone() {
  auto* c = new VCFWriter(name);
  initClone(c);
  return c;
}

void VCFWriter::finishContig() {
  if (!contigIndex) return;
  // A sharded run keeps every started contig, also an empty one, so the
  // partial outputs can be joined later.
  if (contigIndex->count > 0 || sharded) {
    contigIndex->finish();
    GenomeIndex::ContigIndex* ci = contigIndex;
    contigIndex = nullptr;
    index->addContigIndex(ci);
  } else {
    delete contigIndex;
    contigIndex = nullptr;
  }
}

void VCFWriter::openContig(const std::string& contig) {
  contigIndex = index->newContigIndex(contig.c_str());
  contigIndex->setStartOffset(out->seek(0, 1));
}

void VCFWriter::merge(Result* result, IOHandle* temp) {
  GenomeIndex::ContigIndex* tempIndex = result ? result->contigIndex : nullptr;
  if (!tempIndex) {
    finishContig();
    return;
  }
  if (!contigIndex || contigIndex->name != tempIndex->name) {
    finishContig();
    openContig(tempIndex->name);
  }
  if (tempIndex->count > 0) copy(temp, tempIndex);
}

void VCFWriter::copy(IOHandle* temp, GenomeIndex::ContigIndex* tempIndex) {
  BlockMap map;
  const int rc = out->copy(temp, tempIndex->startOffset, tempIndex->endOffset, &map);
  if (rc == -1) fail(": Incompatible temp file format");
  if (rc == -2) fail(std::string(": failed to read from temp file, ") + temp->error_string());
  if (rc < 0) fail(": failed to write to file " + messagePath() + ", " + out->error_string());
  contigIndex->add(*tempIndex, map);
}

void VCFWriter::mergeTempFile(Result* result, const char* tempPath) {
  IOHandle* temp = out->open(tempPath, "r");
  if (!temp)
    fail(std::string(": failed to open temp file ") + tempPath + ", " + std::strerror(errno));
  try {
    merge(result, temp);
  } catch (...) {
    delete temp;
    throw;
  }
  delete temp;
}

long VCFWriter::copyHeaderLines(IOHandle* in, IOHandle* to, bool stopAtBlockLines) {
  long pos = in->seek(0, 1);
  char buf[1024];
  bool lineStart = true, inHeader = false, skipping = false;
  for (;;) {
    const long n = in->read_until(buf, 1023, '\n');
    if (n <= 0) break;
    if (lineStart) {
      inHeader = buf[0] == '#' &&
                 !(stopAtBlockLines && n >= 6 && std::memcmp(buf, "#FGQB\t", 6) == 0);
      if (!inHeader) break;
      // A part's stamp says where the part lies; the joined output is no part.
      skipping = isPartStampLine(buf, size_t(n)) || isPartEndLine(buf, size_t(n));
    }
    if (to && !skipping) to->write(buf, size_t(n));
    lineStart = buf[n - 1] == '\n';
    if (lineStart) pos = in->seek(0, 1);
  }
  in->seek(pos, 0);
  return pos;
}

bool VCFWriter::holdsNoContig() const {
  if (contigIndex) return false;
  for (const auto& entry : index->indices)
    if (entry.second) return false;
  return true;
}

void VCFWriter::failIncompatible(const char* file, bool gz) const {
  fail(std::string(": Incompatible file format ") + file + ": a " + (gz ? "block-gzip" : "plain") +
       " part cannot be joined into " + messagePath() + ", which is " + (gz ? "plain VCF" : "block-gzip") +
       " by its name (only a name ending in .gz is written block-gzip)");
}

void VCFWriter::checkSameKind(const char* file) const {
  const bool gz = decideOutputFormat(file) == OutputFormat::VcfGz;
  if (gz != (dynamic_cast<BGZFHandle*>(out) != nullptr)) failIncompatible(file, gz);
}

void VCFWriter::merge(const char* file) {
  checkSameKind(file);
  std::unique_ptr<GenomeIndex> fileIndex(createGenomeIndex(file, indexOptions()));
  if (!fileIndex->load(file)) fail(std::string(": failed to load index for file ") + file);
  // A file without records adds nothing, not even its header to an output
  // that has one.
  if (fileIndex->recordCount == 0 && out->seek(0, 1) != 0) return;
  std::unique_ptr<IOHandle> in(out->open(file, "r"));
  if (!in) fail(std::string(": failed to open file ") + file);
  mergeOpened(file, in.get(), fileIndex.get());
}

void VCFWriter::mergeOpened(const char* file, IOHandle* in, GenomeIndex* fileIndex) {
  if ((dynamic_cast<BGZFHandle*>(in) != nullptr) != (dynamic_cast<BGZFHandle*>(out) != nullptr))
    failIncompatible(file, dynamic_cast<BGZFHandle*>(in) != nullptr);
  const bool outEmpty = out->seek(0, 1) == 0;
  // A file without records adds no records, but the first file still gives
  // the output its header.
  if (fileIndex->recordCount == 0 && !outEmpty) return;
  if (fileIndex->recordCount > 0 && holdsNoContig()) {
    delete index;
    index = fileIndex->clone();
  }
  if (outEmpty) copyHeaderLines(in, out, false);
  for (const Contig& c : fileIndex->getContigs()) {
    auto it = fileIndex->indices.find(c.name);
    if (it == fileIndex->indices.end() || !it->second || it->second->count == 0) continue;
    Result local;
    local.contigIndex = it->second;
    try {
      merge(&local, in);
    } catch (...) {
      local.contigIndex = nullptr;
      throw;
    }
    local.contigIndex = nullptr;  // the file's index keeps it
  }
}

void VCFWriter::close() {
  if (out) {
    if (!isClone) merge(nullptr, masterOut);
    if (!isClone && !endLine.empty() && out->write(endLine.data(), endLine.size()) != int64_t(endLine.size()))
      fail(": failed to write to file " + messagePath() + ", " + out->error_string());
    // Buffered bytes and a block-gzip end marker go out only here, and a
    // full disk may only show when the file itself is closed. A write that
    // failed earlier, with nothing of it left to flush, still leaves the
    // output broken.
    const bool failedBefore = out->error() != 0;
    if (out->close() < 0 || failedBefore)
      fail(": failed to close output file " + messagePath() + ", " + out->error_string());
    delete out;
    out = nullptr;
  }
  if (isClone) return;
  if (index) {
    // One line: the index as the output's messages name it, and why.
    if (!index->save(path.c_str())) {
      std::string why = index->saveFailure();
      if (const size_t at = why.find(path); at != std::string::npos && messagePath() != path)
        why.replace(at, path.size(), messagePath());
      fail(": " + why);
    }
    delete index;
    index = nullptr;
  }
}
