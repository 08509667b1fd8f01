#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/gvcf_writer.h"

// Splits a multi-sample output into one main file with the site columns and
// one file per sample group with that group's genotype columns. Every line
// carries INFO RECID=<n>, the running record number that links a group line
// to the main line of the same site. Engines write ordinary temp files (a
// clone is a GVCFWriter); the split happens when the master appends a shard.
class VCFSplitWriter : public GVCFWriter {
 public:
  // Entry bit marking the last sample of its group in sampleGroup.
  static constexpr int32_t kLastOfGroup = 0x40000000;

  explicit VCFSplitWriter(const std::string& name);
  // Frees group writers left behind by a failed close.
  ~VCFSplitWriter() override;

  // Opens the main output and one output per group. A group's key is its
  // output path; its value lists its 0-based sample columns. Groups are
  // refused with GVCF output: reference blocks carry a sample column that
  // the main output does not have.
  void open(const char* path, const std::map<std::string, std::vector<int>>& groups);
  using GVCFWriter::open;

  void copy(IOHandle* temp, GenomeIndex::ContigIndex* tempIndex) override;
  void close() override;
  // The main output gets no sample columns; each group output gets its own.
  void writeHeader(const VCFHeader& header) override;

  std::vector<std::string> groupPaths;
  std::vector<int32_t> sampleGroup;  // per sample column: group or -1, plus kLastOfGroup
  std::vector<VCFWriter*> groupWriters;  // owned
  int32_t recordId = 0;
};
