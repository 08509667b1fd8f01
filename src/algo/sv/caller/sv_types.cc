/*
 * Turns the type text into a bit mask and the mask back into a message line. selectSvTypes falls
 * back to defaults chosen by synMode when the text is empty; otherwise parseSvTypes cuts the text
 * at commas and has parseSvType judge each token. Nothing here keeps state except the constant
 * prefix table.
 */
#include "algo/sv/caller/sv_types.h"

#include <cctype>

#include "base/message.h"

SvTypeMask parseSvType(const char* token, size_t length) {
  std::string name(token, length);
  // toupper is undefined for negative char values, hence the cast through unsigned char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == kSvTypeINV) return kSvMaskINV;
  if (name == kSvTypeDEL) return kSvMaskDEL;
  if (name == kSvTypeDUP) return kSvMaskDUP;
  if (name == kSvTypeFUS) return kSvMaskFUS;
  if (name == "ALL") return kSvMaskALL;
  print_message("Error: unrecognized SV Type: %s\n", name.c_str());
  return 0;
}

SvTypeMask parseSvTypes(const std::string& text) {
  SvTypeMask added = 0;
  // Starts with every bit set and loses one per removal. "ALL,-DEL" gives -1 & ~1 = -2, which
  // leaves INV, DUP and FUS; "-DEL,ALL" gives the same.
  SvTypeMask kept = kSvMaskALL;
  bool allSeen = false;
  size_t at = 0;
  while (true) {
    size_t comma = text.find(',', at);
    size_t end = comma == std::string::npos ? text.size() : comma;
    const char* token = text.data() + at;
    size_t length = end - at;
    bool removal = length > 0 && token[0] == '-';
    if (removal) {
      ++token;
      --length;
    }
    SvTypeMask value = parseSvType(token, length);
    // Tested before the removal branch, because kept &= ~(-1) would clear the whole mask for
    // "-ALL".
    if (value == kSvMaskALL) {
      allSeen = true;
    } else if (removal) {
      kept &= ~value;
    } else {
      added |= value;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return allSeen ? kept : added;
}

SvTypeMask selectSvTypes(const std::string& svType, int32_t synMode) {
  if (!svType.empty()) return parseSvTypes(svType);
  return synMode == 0 ? kSvMaskFUS : (kSvMaskDEL | kSvMaskINV | kSvMaskDUP);
}

std::string svSelectionLine(SvTypeMask mask) {
  std::string line = "SV detections with ";
  const std::pair<SvTypeMask, const char*> order[] = {
      {kSvMaskDEL, kSvTypeDEL}, {kSvMaskINV, kSvTypeINV}, {kSvMaskDUP, kSvTypeDUP}, {kSvMaskFUS, kSvTypeFUS}};
  for (const auto& [bit, name] : order) {
    if (mask & bit) {
      line += name;
      line += ' ';
    }
  }
  line += '\n';
  return line;
}

const std::map<std::string, int>& svReadPrefixClasses() {
  static const std::map<std::string, int> classes = {
      {kSvPrefixRS, 0}, {kSvPrefixDS, 1}, {kSvPrefixIS, 2}, {kSvPrefixDD, 3},
      {kSvPrefixID, 4}, {kSvPrefixFS, 5}, {kSvPrefixFD, 6}};
  return classes;
}
