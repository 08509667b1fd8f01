#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/featidx/genome_index.h"

// Layout constants of the .tbi index, shared by reader and writer.
namespace tbi_format {
constexpr int32_t kMagic = 0x01494254;  // bytes "TBI\1"
constexpr int kMinShift = 14;           // finest bins and linear windows: 16 kb
constexpr int kLevels = 5;              // levels below the root
constexpr uint32_t kMaxPos = 1u << 29;  // binnable positions are below this
constexpr uint32_t kLastBin = 37448;    // last bin of the finest level
constexpr uint32_t kMetaBin = 37450;    // pseudo-bin other writers add
constexpr int32_t kBedFlag = 0x10000;   // 0-based, end-exclusive columns
}  // namespace tbi_format

// The bin of the finest level whose window holds all of [start, end).
// Positions must lie below tbi_format::kMaxPos.
uint32_t tabixBin(uint32_t start, uint32_t end);

// The .tbi index of a block-gzip file: "<data path>.tbi", itself BGZF.
// Offsets are BGZF virtual offsets.
class Tabix : public GenomeIndex {
 public:
  // Per contig: chunks per bin and a linear index of 16 kb windows.
  class Index : public GenomeIndex::ContigIndex {
   public:
    explicit Index(std::string contig) : ContigIndex(std::move(contig)) {}

    // Ranges reaching past 2^29 are clipped to it; open ends are fine.
    bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const override;
    // Throws std::runtime_error for a record at or beyond 2^29, which no
    // .tbi bin can hold.
    void add(uint32_t start, uint32_t end, off_t offset) override;
    void add(const ContigIndex& other, const BlockMap& map) override;
    void adjust(int n, off_t newStart) override;
    // Folds bins whose chunks span less than `minSpan` (bytes of compressed
    // file with blockUnits, else raw offset difference) into their parents.
    void compressBins(int64_t minSpan, bool blockUnits);

    int32_t firstWindow = 0;
    std::vector<int64_t> linear;
    std::map<uint32_t, std::vector<Chunk>> bins;
    int64_t lastBin = -1;  // bin of the last chunk added; -1 none

   private:
    // The chunk list of lastBin, so that a record in the same bin as the
    // last one needs no search; a copy starts without it, and folding bins
    // drops it.
    struct ListCache {
      std::vector<Chunk>* list = nullptr;
      ListCache() = default;
      ListCache(const ListCache&) {}
      ListCache& operator=(const ListCache&) {
        list = nullptr;
        return *this;
      }
    } lastList_;
  };

  explicit Tabix(const IndexOptions& options);

  // Keeps the format text, so a shard writer's clone saves the same preset
  // whatever the output's extension says.
  GenomeIndex* clone() const override;
  ContigIndex* newContigIndex(const char* contig) const override;
  bool load(const char* path) override;
  bool save(const char* path) override;

  // The file's header, in file order.
  struct Header {
    int32_t magic = 0, n_ref = 0, format = 0, col_seq = 0, col_beg = 0, col_end = 0, meta = 0,
            skip = 0, l_nm = 0;
  } header;
  uint64_t noCoor = 0;
  int64_t mergeSpan;

  // The decoded file without its BGZF layer; exposed so that damaged
  // contents can be tested without a file. `ioError` is the reason given
  // when the bytes ran out because reading failed.
  bool decode(const std::string& bytes, const std::string& indexPath, const char* dataPath,
              const char* ioError);
  // The file in three sections: header, names and indices, trailer.
  void encode(const char* dataPath, std::string& head, std::string& body, std::string& trailer);
};
