#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IOHandle;

// Marker that starts a temporary block line; such lines only live in the
// per-shard and partial outputs of the GVCF writer.
inline constexpr char kBlockLineMarker[] = "#FGQB";

// A run of reference-confidence positions whose GQ lies in one band
// [gqLow, gqHigh). The contig travels beside the block.
struct GQBlock {
  int gqLow = -1;   // -1 in an empty block
  int gqHigh = -1;
  uint32_t start = 0;  // 0-based first position
  uint32_t end = 0;    // 0-based exclusive end
  std::vector<int> minPL;  // per genotype of REF/<NON_REF>, minimum over the block
  std::vector<int> gq;     // one per position
  std::vector<int> dp;     // one per position
  std::vector<char> bases; // one per position
  // Per-position PLs, minPL.size() per position, or empty when not kept.
  // The engines keep them for the blocks they hand over, so that a block
  // cut at its front gets the minimum PLs of the positions it keeps.
  std::vector<int> pl;

  bool empty() const { return start >= end; }
  // Band limits -1, start moved to end, lists cleared.
  void clearAtEnd();
  // Empty block at position p.
  void clearAt(uint32_t p);

  // Writes the block's temporary line; true when the stream reports no error.
  bool write(IOHandle* out, const char* contig) const;
  // Appends the bytes write() emits.
  void appendLine(std::string& line, const char* contig) const;
  // Reads a block line at the handle's position, the contig name into
  // contigBuf (bufLen bytes). When the next line is not a block line (or
  // the input ended) the position is kept, the block emptied at its end,
  // contigBuf set to "" and the result is true. False: malformed line.
  bool read(IOHandle* in, char* contigBuf, int bufLen);
};

// Run-length list "v", "vxn" items joined by "+", closed by a tab.
void writeRunLengthInts(IOHandle* out, const std::vector<int>& values);
void appendRunLengthInts(std::string& line, const std::vector<int>& values);
// Fills values, already sized to the expected count; true when the list
// ended with its tab and filled exactly that many entries.
bool readRunLengthInts(IOHandle* in, std::vector<int>& values);
// Reads an optionally signed decimal. pending carries in a byte already read
// (0 for none) and carries out the first byte after the number (-1 at end).
int readIntToken(IOHandle* in, int& pending);
