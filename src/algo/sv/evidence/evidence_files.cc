/*
 * Formats one soft-clip breakpoint or one abnormal read pair as a tab-separated line and appends
 * it to the caller's string, so one buffer can gather many lines before a write.
 */
#include "algo/sv/evidence/evidence_files.h"

#include "base/error.h"

void appendDataLine(std::string& out, const char* contig, const ClipBreakpoint& bp) {
  out += format_text("%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=%s;%s=%s;%s=%u;%s=%u\n", contig,
                     bp.pos + 1, "end", bp.end + 1, "rct", bp.rct, "type", bp.type, "ref",
                     bp.ref.c_str(), "alt", bp.alt.c_str(), "tmapq", bp.tmapq, "rd", bp.rd);
}

void appendMateLine(std::string& out, const char* mateContig, int32_t matePos, const char* name,
                    uint16_t flag, int32_t kind, int32_t tumor, int32_t forward,
                    const char* contig, int32_t pos, int32_t mapq, int32_t end) {
  // A mate position of -1 casts to 4294967295 and the added 1 wraps it, so POS reads 0; aprpos
  // stays 0-based.
  out += format_text("%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n",
                     mateContig ? mateContig : "*", static_cast<uint32_t>(matePos) + 1, name,
                     int32_t{flag}, "AR", kind, "TN", tumor, "OR", forward, "aprrname",
                     contig ? contig : "*", "aprpos", static_cast<uint32_t>(pos), "aprmapq", mapq, "aprend",
                     end);
}
