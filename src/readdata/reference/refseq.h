#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct RefSeqGene;

// One coding transcript of a RefSeq table (a kept table line). Coordinates
// are 0-based, ends exclusive.
struct RefSeqTranscript {
  int32_t bin = 0;
  int32_t txStart = 0, txEnd = 0;
  int32_t cdsStart = 0, cdsEnd = 0;
  int32_t exonCount = 0;
  std::vector<int32_t> exonStarts, exonEnds, exonFrames;  // exonCount long each
  int32_t score = 0;
  int32_t cdsStartStat = 0, cdsEndStat = 0;  // 0 none, 1 unk, 2 incmpl, 3 cmpl
  std::string name;
  const char* contig = nullptr;  // key string of the table's byContig entry
  RefSeqGene* gene = nullptr;
};

// The transcripts sharing one gene name.
struct RefSeqGene {
  int32_t id = -1;  // number in RefSeqTable::genesById, -1 until first kept
  std::string name;
  std::vector<RefSeqTranscript*> transcripts;  // file order
};

// A RefSeq transcript table (tab-separated, at least 16 columns per line),
// holding only the coding transcripts whose cds start and end status are
// "incmpl" or "cmpl". The table owns its transcripts; genes and transcripts
// keep their addresses for the table's life.
class RefSeqTable {
 public:
  RefSeqTable() = default;
  RefSeqTable(const RefSeqTable&) = delete;
  RefSeqTable& operator=(const RefSeqTable&) = delete;
  ~RefSeqTable();

  // Reads `path` into an empty table. Returns false after one message on
  // stderr when the file cannot be opened or a line is malformed; what was
  // kept before the bad line stays in the table.
  bool load(const char* path);

  // Fills `result` with the genes that have an exon overlapping [begin, end)
  // on `contig`, each once in the order of its first overlapping transcript,
  // or once per overlapping transcript when `every` is true. Returns true
  // when the result is not empty. Scans every transcript of the contig.
  bool findGenes(const char* contig, int32_t begin, int32_t end, std::vector<RefSeqGene*>& result,
                 bool every) const;

  std::map<std::string, std::vector<RefSeqTranscript*>> byContig;  // file order per contig
  std::map<std::string, RefSeqGene> genes;                          // by gene name
  std::vector<RefSeqGene*> genesById;
  int32_t transcriptCount = 0;
  int32_t totalExons = 0;
};
