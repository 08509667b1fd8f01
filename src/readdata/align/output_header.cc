/*
 * Flattens the merged contigs, their @SQ tags and the kept header lines into one C-style
 * BamHeader. One loop fills the name and length arrays and writes the @SQ lines, so contig k holds
 * the same position in both. All storage comes from calloc or strdup, to match the release by
 * free().
 */
#include "readdata/align/output_header.h"

#include <cstdlib>
#include <cstring>
#include <new>

std::string formatHeaderLine(const char* type,
                             const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string line = std::string("@") + type;
  for (const auto& [key, value] : pairs) line += "\t" + key + ":" + value;
  return line;
}

BamHeader* buildBamHeader(
    const char* firstLine, const std::vector<Contig>& contigs,
    const std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>>&
        sqEntries,
    const std::vector<std::string>& rgLines, const std::vector<std::string>& pgLines,
    const std::vector<std::string>& coLines, const std::vector<std::string>& otherLines) {
  auto* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  if (!h) throw std::bad_alloc();
  h->targetCount = static_cast<int32_t>(contigs.size());
  // With no contigs both arrays stay null from the zeroed struct, and the loop below never runs.
  if (!contigs.empty()) {
    h->targetNames = static_cast<char**>(std::calloc(contigs.size(), sizeof(char*)));
    h->targetLengths = static_cast<uint32_t*>(std::calloc(contigs.size(), sizeof(uint32_t)));
    if (!h->targetNames || !h->targetLengths) throw std::bad_alloc();
  }
  std::string text = firstLine ? firstLine : "@HD\tVN:1.5\tSO:coordinate";
  text += '\n';
  for (size_t k = 0; k < contigs.size(); ++k) {
    h->targetNames[k] = strdup(contigs[k].name);
    h->targetLengths[k] = contigs[k].length;
    text += std::string("@SQ\tSN:") + contigs[k].name + "\tLN:" + std::to_string(contigs[k].length);
    auto entry = sqEntries.find(contigs[k].name);
    // SN and LN were just written from the contig, so stored copies are skipped: tags AH, LN, M5,
    // SN add only AH and M5.
    if (entry != sqEntries.end())
      for (const auto& [key, value] : entry->second.second)
        if (key != "SN" && key != "LN") text += "\t" + key + ":" + value;
    text += '\n';
  }
  for (const auto* lines : {&rgLines, &pgLines, &coLines, &otherLines})
    for (const std::string& line : *lines) text += line + '\n';
  // The length is measured on the copy and excludes its terminating NUL.
  h->text = strdup(text.c_str());
  h->textLength = static_cast<uint32_t>(std::strlen(h->text));
  return h;
}
