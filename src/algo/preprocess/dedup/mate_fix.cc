/*
 * Computes corrected mate flags and insert sizes and records them in the caller's map, leaving the
 * reads untouched. One path has both reads at hand, the other takes the mate's end and flag from
 * its score line; both record only owned reads whose values change.
 */
#include "algo/preprocess/dedup/mate_fix.h"

#include "readdata/align/bam_record.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

bool GroupBounds::owns(const Read& read) const {
  return ownFrom <= read.pos && read.pos < end && read.end > begin;
}

void fixMatePair(const InputHeader& header, MateFixMap& fixes, const Read& rA, const Read& rB,
                 const GroupBounds& bounds) {
  // Puts the first-of-pair read in a, which fixes the sign of the insert size: if a gets 350, b
  // gets -350. When neither read has the bit, rA takes that place.
  const Read& a = (rB.flag & 0x40) ? rB : rA;
  const Read& b = &a == &rA ? rB : rA;
  uint32_t fa = a.flag, fb = b.flag;
  bam_sync_mate_flags(&fa, &fb);
  const int32_t isize = bam_insert_size(readContigIndex(a, a.tid), a.flag, a.pos, a.end,
                                        readContigIndex(b, b.tid), b.flag, b.pos, b.end);
  if ((fa != a.flag || isize != a.insertSize) && bounds.owns(a))
    fixes[&a] = MateFix{static_cast<int32_t>(fa), isize};
  // A zero sum means b already holds the negated size.
  if (fb == b.flag && isize + b.insertSize == 0) return;
  if (bounds.owns(b)) fixes[&b] = MateFix{static_cast<int32_t>(fb), -isize};
}

void fixFromMateInfo(const InputHeader& header, MateFixMap& fixes, const Read& read,
                     const MateInfo& mate, int32_t mateFlag, const GroupBounds& bounds) {
  if (!bounds.owns(read)) return;
  uint32_t fr = read.flag, fm = static_cast<uint32_t>(mateFlag) & 0xffff;
  // The mate's synced flag is dropped, as only the read itself gets a fix here.
  bam_sync_mate_flags(&fr, &fm);
  const int32_t isize =
      bam_insert_size(readContigIndex(read, read.tid), read.flag, read.pos, read.end,
                      readContigIndex(read, read.mateTid),
                      static_cast<uint32_t>(mateFlag), read.matePos, mate.end);
  if (fr != read.flag || isize != read.insertSize)
    fixes[&read] = MateFix{static_cast<int32_t>(fr), isize};
}
