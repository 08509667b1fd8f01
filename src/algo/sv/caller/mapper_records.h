#pragma once
// FASTQ records handed to the external read mapper. Each record's name
// encodes the candidate class (the read-name prefixes of sv_types.h), the
// contig or the side, and the candidate's index in its vector, so that an
// alignment read back can be traced to the candidate it came from. The
// quality line is a copy of the bases (every base letter is a valid quality
// character), so it always has the length of the bases.
//
// File order, as the caller writes it: all "IS" records, all "ID" pairs, all
// "DS" records, all "DD" pairs, then the "RS" records contig by contig.

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/caller/sv_records.h"
#include "algo/sv/caller/text_sink.h"

// Where the records go.
class FastqSink {
 public:
  virtual ~FastqSink() = default;
  virtual void put(const std::string& text) = 0;
};

using FastqText = TextBufferSink<FastqSink>;  // records kept in memory (tests)
using FastqFile = TextFileSink<FastqSink>;    // the mapper's input file

// "<a>_<b>_<index>", cut to 1023 characters.
std::string mapperReadName(const std::string& a, const std::string& b, int32_t index);

// One record: "@name", the bases, "+", the bases again.
void writeFastqRecord(FastqSink& sink, const std::string& name, const std::string& seq);

// One record per candidate, in vector order, named prefix_contig_i, with
// `seq`. The caller passes "IS" and "DS".
void writeFastqSingles(const std::vector<JunctionCandidate>& candidates, FastqSink& sink,
                       const char* prefix);

// Two records per candidate, in vector order: prefix_L_i with `seq`, then
// prefix_R_i with `seq2` (written even when empty). The caller passes "ID"
// and "DD".
void writeFastqPairs(const std::vector<JunctionCandidate>& candidates, FastqSink& sink,
                     const char* prefix);
