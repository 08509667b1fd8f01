#include "algo/align/cigar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string printedCigar(int count, const void* ops) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  printCigar(f, count, ops);
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

// The owning form, a record's words and the printer give one text.
TEST(CigarText, OwnedAndRecordWordsPrintAlike) {
  struct Case {
    std::vector<std::pair<int32_t, uint32_t>> ops;
    const char* text;
    const char* printed;
  } cases[] = {
      {{}, "", "*"},
      {{{3, BAM_CSOFT_CLIP}, {7, BAM_CMATCH}}, "3S7M", "3S7M"},
      {{{2, BAM_CHARD_CLIP}, {1, BAM_CEQUAL}, {1, BAM_CDIFF}, {100, BAM_CREF_SKIP},
        {1, BAM_CPAD}, {2, BAM_CINS}, {4, BAM_CDEL}, {1, BAM_CBACK}},
       "2H1=1X100N1P2I4D1B", "2H1=1X100N1P2I4D1B"},
      // The largest length the 28-bit field holds, and a code above 9.
      {{{(1 << 28) - 1, BAM_CMATCH}, {5, 12}}, "268435455M5?", "268435455M5?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cigar cigar;
    for (auto [length, code] : c.ops) cigar.push_back(makeCigarElement(length, code));
    EXPECT_EQ(cigar.toString(), c.text);
    EXPECT_EQ(printedCigar(static_cast<int>(cigar.size()), cigar.data()), c.printed);
    // Record data keeps its words at any byte offset.
    std::vector<uint8_t> bytes(1 + 4 * cigar.size());
    if (!cigar.empty()) std::memcpy(bytes.data() + 1, cigar.data(), 4 * cigar.size());
    EXPECT_EQ(printedCigar(static_cast<int>(cigar.size()), bytes.data() + 1), c.printed);
  }
}

}  // namespace
