// Whole CRAM files on damaged bytes, read as an input is read: open (file
// definition, SAM header container, end-of-file check), every record
// decoded against a fixed reference, then the .crai built from the file,
// loaded again, and a region read through it. Odd-sized inputs skip the
// reference digest check so that damaged data reaches the record decoder;
// even-sized ones keep it, so a mismatch must end the reading cleanly.
// Every failure must be a thrown error; the records read must be sound.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "readdata/align/bam_record.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/cram/cram_index.h"
#include "readdata/reference/fasta_handle.h"

namespace {

FASTAHandle& reference() {
  static FASTAHandle* ref = new FASTAHandle(KORV_FUZZ_DATA_DIR "/caller_ref.fa");
  return *ref;
}

void check(const BamRecord& r) {
  if (r.seqLength < 0 || r.tid < -1 || r.mateTid < -1) __builtin_trap();
  fuzz::sink = fuzz::sink + static_cast<uint64_t>(r.pos) + r.dataLength;
}

std::unique_ptr<CRAMImpl> open(const std::string& path, bool ignoreMd5) {
  auto h = std::make_unique<CRAMImpl>(path);
  h->open("r");
  h->setOptions({{"ignore_md5", ignoreMd5 ? "1" : "0"}});
  h->setReference(&reference());
  h->readHeader();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeFile("in.cram", data, size);
  std::filesystem::remove(path + ".crai");
  std::filesystem::remove(path + ".bai");
  bool ignoreMd5 = size & 1;
  // The record the reader fills stays the caller's, also when it throws.
  BamRecord* r = nullptr;
  try {
    auto h = open(path, ignoreMd5);
    for (int n = 0; n < 200000 && h->readRecord(&r) > 0; ++n) check(*r);
  } catch (const std::exception&) {
  }
  bam_record_destroy(r);
  try {
    CramIndex built(path, &reference(), "2");
    auto h = open(path, ignoreMd5);
    h->setIndex(new CramIndex(path, nullptr, "0"));
    std::unique_ptr<BAMHandle::FetchState> f(CRAMImpl::FetchState::create(h.get()));
    int n = 0;
    for (int tid : {0, 1, -1}) {
      f->seek(tid, 100, 1200, 0);
      for (bool more = f->record != nullptr; more && n < 200000; more = f->nextInRegion(), ++n) check(*f->record);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
