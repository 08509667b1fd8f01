// CRAM's entries in the format-neutral alignment layer (readdata/align): its
// input opener, its region cursor, the release of a reader's reference
// cache and the cache settings read at start-up.

#include <memory>
#include <stdexcept>

#include "base/logging.h"
#include "readdata/align/bam_handle.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_writer.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/align/read_writer.h"

namespace {

const Logger logger("CRAM");

// A header length that differs from the reference is only noted: the
// slices' reference digests decide whether the bases are the right ones.
void checkLengths(CRAMImpl& h, FASTAHandle* ref) {
  CramRef* provider = CramRef::instance(ref);
  const BamHeader* hdr = h.getHeader();
  for (int i = 0; i < hdr->targetCount; ++i) {
    int64_t len = provider->contigLength(hdr->targetNames[i]);
    if (len >= 0 && len != int64_t{hdr->targetLengths[i]})
      logger.log(LOG_WARN, "%s: header length %u of %s differs from the reference (%lld)", h.path.c_str(),
                 hdr->targetLengths[i], hdr->targetNames[i], static_cast<long long>(len));
  }
}

BAMHandle* openCramFile(const std::string& path, FASTAHandle* ref, bool loadIndex) {
  if (!ref) throw std::invalid_argument("cram input needs reference");
  auto h = std::make_unique<CRAMImpl>(path);
  h->open("r");
  h->setReference(ref);
  checkLengths(*h, ref);
  if (loadIndex) h->setIndex(new CramIndex(path, ref, "0", h->getHeader()->targetCount));
  return h.release();
}

void removeReference(FASTAHandle* ref) { CramRef::remove(ref); }

ReadWriter* newCramWriter(const std::string& path, FASTAHandle* ref, const WriterOptions& options) {
  return new CramWriter(path, ref, options);
}

ParallelReadWriter* newParallelCramWriter(const std::string& path, FASTAHandle* ref, const WriterOptions& options) {
  return new ParallelCramWriter(path, ref, options);
}

void checkCramWriteOptions(const WriterOptions& options) { parseCramWriteOptions(options); }

void checkCramHeader(FASTAHandle* reference, const BamHeader* header) {
  if (reference) cram_writer_header_text(reference, header);
}

const bool kCramRegistered = [] {
  CramRef::loadEnv();
  inputOpeners()["CRAM"] = &openCramFile;
  fetchStateFactories()["CRAM"] = &CRAMImpl::FetchState::create;
  cramReferenceReleaser() = &removeReference;
  fastaHandleDestroyObserver() = &removeReference;
  readWriterFactories()[OutputFormat::Cram] = {&newCramWriter, &newParallelCramWriter, &checkCramWriteOptions,
                                                   &checkCramHeader};
  return true;
}();

}  // namespace
