/*
 * Formats candidates as four-line FASTQ records and passes each to the sink in a single put. The
 * single and pair writers take the index in the name from the vector position, so a vector must
 * keep its order until its alignments have been read back.
 */
#include "algo/sv/caller/mapper_records.h"

#include <cerrno>

#include "base/error.h"
#include "base/error_format.h"

std::string mapperReadName(const std::string& a, const std::string& b, int32_t index) {
  std::string name = a + "_" + b + "_" + std::to_string(index);
  if (name.size() > 1023) name.resize(1023);
  return name;
}

void writeFastqRecord(FastqSink& sink, const std::string& name, const std::string& seq) {
  std::string rec;
  // The 6 covers '@', the newline after the name, the three characters around '+' and the final
  // newline.
  rec.reserve(name.size() + 2 * seq.size() + 6);
  rec += '@';
  rec += name;
  rec += '\n';
  rec += seq;
  rec += "\n+\n";
  rec += seq;
  rec += '\n';
  sink.put(rec);
}

void writeFastqSingles(const std::vector<JunctionCandidate>& candidates, FastqSink& sink,
                       const char* prefix) {
  for (size_t i = 0; i < candidates.size(); ++i)
    writeFastqRecord(sink, mapperReadName(prefix, candidates[i].contig, static_cast<int32_t>(i)),
                     candidates[i].seq);
}

void writeFastqPairs(const std::vector<JunctionCandidate>& candidates, FastqSink& sink,
                     const char* prefix) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Both names carry the same index; the side stands where singles have the contig.
    writeFastqRecord(sink, mapperReadName(prefix, "L", static_cast<int32_t>(i)), candidates[i].seq);
    writeFastqRecord(sink, mapperReadName(prefix, "R", static_cast<int32_t>(i)), candidates[i].seq2);
  }
}
