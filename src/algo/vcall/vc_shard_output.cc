/*
 * Maps the life of a shard's temp file onto VCFWriter calls. A clone must go through open and
 * close before append, which reads the file by its path into the master and then deletes it.
 */
#include "algo/vcall/vc_shard_output.h"

#include <unistd.h>

#include "readdata/vcf/vcf_writer.h"

VCFWriter* CallerShardOutput::engineWriter(VCFWriter* master) {
  return master ? master->clone() : nullptr;
}

void CallerShardOutput::open(VCFWriter* clone, const std::string& tempPath, const char* contig) {
  clone->open(tempPath.c_str());
  clone->startContig(contig);
}

void CallerShardOutput::close(VCFWriter* clone, GVCFWriter::Result* result) {
  clone->endContig(result);
  clone->close();
}

void CallerShardOutput::append(VCFWriter* master, GVCFWriter::Result* result,
                               const std::string& tempPath) {
  master->mergeTempFile(result, tempPath.c_str());
  unlink(tempPath.c_str());
}
