#pragma once
// Per-shard output of the variant callers, on the VCF writers' own
// protocol: each engine writes one temporary file per shard through a clone
// of the master writer; the master appends the files in shard order
// (joining reference blocks at the seams) and removes them. All of the
// callers' use of that protocol is here, so that it can move to another
// per-shard output scheme in one place.

#include <string>

#include "readdata/vcf/gvcf_writer.h"

class VCFWriter;

struct CallerShardOutput {
  // A writer for one engine, owned by the caller; null without a master.
  static VCFWriter* engineWriter(VCFWriter* master);
  // Opens the shard's temp file and starts its contig.
  static void open(VCFWriter* clone, const std::string& tempPath, const char* contig);
  // Hands the shard's contig index to `result` and closes the temp file.
  static void close(VCFWriter* clone, GVCFWriter::Result* result);
  // Master side, in shard order: appends the temp file and removes it.
  static void append(VCFWriter* master, GVCFWriter::Result* result, const std::string& tempPath);
};
