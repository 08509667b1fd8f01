// The debug lines of TNsnv that several steps share: read lines, pileup
// listings and likelihood traces. The callers decide by the position's
// debug level what is printed.

#include <algorithm>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/tnsnv_engine.h"
#include "base/message.h"
#include "base/error.h"
#include "readdata/reads/read.h"

// Builds the whole line in one string and prints it with a single call. A negative index leaves
// out the leading number column. Positions are held 0-based and printed 1-based, so pos 99 shows
// as 100, and qualities become characters by adding 33, so quality 30 prints as '?'.
void TNsnv::Engine::printReadLine(const Read& read, int index) const {
  std::string cigar;
  read.getCigarString(cigar);
  const char* contig = context->shard.contig;
  std::string line = index >= 0 ? format_text("%d\t", index) : std::string();
  line += format_text("%s\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t%d\t", read.name ? read.name : "*", read.flag & 0xff, contig,
                      read.pos + 1, int(read.mapq), cigar.empty() ? "*" : cigar.c_str(), contig, read.matePos + 1,
                      read.insertSize);
  const std::span<const char> bases = read.allBases();
  const std::span<const uint8_t> quals = read.allQuals();
  if (bases.empty())
    line += '*';
  else
    line.append(bases.begin(), bases.end());
  line += '\t';
  // Qualities stored as "*" are absent.
  if (quals.empty() || quals[0] == Read::kNoQuality)
    line += '*';
  else
    for (uint8_t q : quals) line += char(q + 33);
  line += '\n';
  print_message("%s", line.c_str());
}

// Elements that fail the mask are left out of both the rows and the total. The strand column shows
// 'N' for a reverse read and 'P' otherwise.
void TNsnv::Engine::listPileup(const std::vector<PileupElement>& pile, uint32_t mask) {
  std::vector<std::string> rows;
  for (const PileupElement& e : pile) {
    if (!e.has(mask)) continue;
    // A deletion element has no base; it is listed as '*'.
    const char base = (e.flags & kPeBase) ? "ACGT"[e.code & 3] : '*';
    rows.push_back(format_text("%s %c %d %c\n", e.read->name ? e.read->name : "*", base, int(e.qual),
                               (e.flags & kPeReverse) ? 'N' : 'P'));
  }
  // Sorting the finished text makes the listing independent of the order in which reads were piled
  // up, and brings rows with the same read name together.
  std::sort(rows.begin(), rows.end());
  std::string text;
  for (const std::string& r : rows) text += r;
  text += format_text("Total cnt = %d\n", int(rows.size()));
  print_message("%s", text.c_str());
}

// Reads ten values from `a`, so the caller must pass an array of at least that length.
void TNsnv::Engine::traceLikelihood(int code, int qual, int mapq, int64_t count, const double* a) {
  print_message("likelihood after update with base %c qual %d mapqual %d cnt %d\n"
                "%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f \n",
                "ACGT"[code & 3], qual, mapq, int(count), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}
