#pragma once
// The structural-variant type vocabulary: the six type names written into
// records, the type mask chosen by the `sv_type` text, and the read-name
// prefixes that tag the sequences handed to the external read mapper.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The SVTYPE values and symbolic ALT alleles of the output records, the
// tokens of the type text and the words of the selection message. BND and
// INS are never selected by the mask.
inline constexpr const char* kSvTypeBND = "BND";
inline constexpr const char* kSvTypeINS = "INS";
inline constexpr const char* kSvTypeFUS = "FUS";
inline constexpr const char* kSvTypeDUP = "DUP";
inline constexpr const char* kSvTypeDEL = "DEL";
inline constexpr const char* kSvTypeINV = "INV";

// Bit 0 DEL, bit 1 INV, bit 2 DUP, bit 3 FUS; "ALL" is -1 (every bit). Only
// the four low bits are ever tested.
using SvTypeMask = int32_t;
inline constexpr SvTypeMask kSvMaskDEL = 1;
inline constexpr SvTypeMask kSvMaskINV = 2;
inline constexpr SvTypeMask kSvMaskDUP = 4;
inline constexpr SvTypeMask kSvMaskFUS = 8;
inline constexpr SvTypeMask kSvMaskALL = -1;

// The mask of one token: its first `length` characters upper-cased and
// compared with the type names ("ALL" gives -1). Any other token prints
// "Error: unrecognized SV Type: " and the upper-cased token on standard
// error and gives 0.
SvTypeMask parseSvType(const char* token, size_t length);

// The mask of a whole comma-separated type text. Tokens are additions, or
// removals when they begin with "-"; removals count only together with an
// "ALL" (anywhere in the list, with or without "-"): then the result is
// every bit minus the removals, else the additions alone.
SvTypeMask parseSvTypes(const std::string& text);

// The mask the caller works with: parseSvTypes of a non-empty `svType`;
// for an empty one FUS alone at syn_mode 0, else DEL, INV and DUP.
SvTypeMask selectSvTypes(const std::string& svType, int32_t synMode);

// "SV detections with " and each selected name followed by a blank, in the
// order DEL, INV, DUP, FUS, then a newline.
std::string svSelectionLine(SvTypeMask mask);

// Read-name prefixes of the mapper's input, and the class of candidate each
// stands for (second letter: one sequence "S", or a left and a right "D").
inline constexpr const char* kSvPrefixRS = "RS";  // clipped bases of one evidence record
inline constexpr const char* kSvPrefixDS = "DS";  // deletion or duplication
inline constexpr const char* kSvPrefixIS = "IS";  // inversion
inline constexpr const char* kSvPrefixDD = "DD";  // deletion or duplication, two sides
inline constexpr const char* kSvPrefixID = "ID";  // inversion, two sides
inline constexpr const char* kSvPrefixFS = "FS";  // fusion; never written
inline constexpr const char* kSvPrefixFD = "FD";  // fusion, two sides; never written
// Prefix to class number (RS 0 ... FD 6).
const std::map<std::string, int>& svReadPrefixClasses();
