/*
 * Checks how reads are cut to a reference window and how mates are found and linked, using small
 * synthetic alignments. Table rows pass through makeRead, which builds a record and wraps a read
 * around it, and the resulting clip is compared as text with the expected one. Later tests feed
 * raw Read pointers to the batch functions, so the owning TestRead objects must outlive every list
 * and clip made from them. Read and reference ranges are half-open throughout: a 10M read at 100
 * covers bases 0..10 and positions 100..110.
 */
#include "readdata/reads/read_clip.h"
#include "readdata/reads/read_pairs.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/input_header.h"
#include "readdata/align/record_fixture.h"

using testfx::Rec;

// Cases name only the read fields they change; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A read that owns its record.
struct TestRead {
  // Declared before read so that it is destroyed after it: the read is built on this record.
  std::unique_ptr<Rec> rec;
  std::unique_ptr<BAMRead> read;
  Read* operator->() { return read.get(); }
  Read* get() { return read.get(); }
};

// Most cases describe a 10-base forward read at 100 whose bases all have quality 30, so a row
// shows just what differs. An empty seq or quals asks for the default.
struct ReadFields {
  const char* name = "r";
  int pos = 100;
  const char* cigar = "10M";
  int flag = 0;
  int matePos = -1;
  int insertSize = 0;
  std::string seq;             // default: ACGT repeated to the query length
  std::vector<uint8_t> quals;  // default: 30 everywhere
  int mapq = 60;
};

// Sizes the bases and qualities from the CIGAR, builds the record, then builds the read on it.
// Returning by value moves the two pointers but leaves the objects where they are, so addresses
// from get() stay valid.
TestRead makeRead(const ReadFields& s) {
  // Only query-consuming operations count: 3S10M2S gives 15, while 5M5D5M gives 10 because the
  // deletion has no bases.
  int qlen = 0;
  for (uint32_t w : testfx::parseCigar(s.cigar))
    if (bam_cigar_consumes_query(bam_cigar_op(w))) qlen += static_cast<int>(bam_cigar_oplen(w));
  std::string seq = s.seq;
  // Starts after the bases already given, so a short seq is filled up instead of replaced.
  for (int i = static_cast<int>(seq.size()); i < qlen; ++i) seq += "ACGT"[i % 4];
  // Given qualities are used as they are, without padding, so their count has to match the query
  // length.
  std::vector<uint8_t> quals = s.quals.empty() ? std::vector<uint8_t>(qlen, 30) : s.quals;
  TestRead t;
  t.rec = std::make_unique<Rec>(s.name, 0, s.pos, s.cigar, seq, s.flag, s.mapq, "",
                                s.matePos >= 0 ? 0 : -1, s.matePos, &quals);
  t.read = std::make_unique<BAMRead>(t.rec->r, nullptr, false, 0);
  // Set on the read itself, since the record is built without an insert size. The adapter cases
  // depend on it.
  t.read->insertSize = s.insertSize;
  return t;
}

// low must not exceed n, as the loop writes without a bound check. With n 10 and low 2 the result
// is 5, 5 and then eight times 30.
std::vector<uint8_t> qualsWithLowHead(int n, int low) {
  std::vector<uint8_t> q(n, 30);
  for (int i = 0; i < low; ++i) q[i] = 5;
  return q;
}

// Bases from `from` on are poor.
std::vector<uint8_t> qualsWithLowTail(int n, int from) {
  // With n 10 and from 6, bases 0 to 5 keep 30 and bases 6 to 9 get 5.
  std::vector<uint8_t> q(n, 30);
  for (int i = from; i < n; ++i) q[i] = 5;
  return q;
}

// When no clip is expected, {false} is enough: the other members become zero and show() ignores
// them.
struct ClipWant {
  bool ok;
  int readStart, readEnd;
  uint32_t refStart, refEnd;
};

// Turns a result into one string, so a single comparison covers all four bounds and a failure
// prints both ranges. A clip that was not made becomes "none" whatever its members hold.
std::string show(bool ok, const ReadClip& c) {
  if (!ok) return "none";
  return std::to_string(c.readStart) + ".." + std::to_string(c.readEnd) + " @" +
         std::to_string(c.refStart) + ".." + std::to_string(c.refEnd);
}
std::string show(const ClipWant& w) {
  // Goes through a ReadClip so that wanted and actual values share one format.
  ReadClip c;
  c.readStart = w.readStart, c.readEnd = w.readEnd, c.refStart = w.refStart, c.refEnd = w.refEnd;
  return show(w.ok, c);
}

constexpr int kFR = 0x1 | 0x20;   // paired, forward, mate reverse
constexpr int kRF = 0x1 | 0x10;   // paired, reverse, mate forward

}  // namespace

// Covers makeClip, where a base at the minimum quality survives: with minimum 20, ten bases of 19
// give no clip and ten of 20 give the whole read. In 5M5D5M at 100, bases 0..5 lie on 100..105 and
// bases 5..10 on 110..115. A clip ending at base 5 therefore ends at 105, before the deletion,
// while one ending at base 6 ends at 111.
TEST(ReadMakeClip, WindowQualityAndAdapterCases) {
  struct Case {
    const char* what;
    ReadFields read;
    uint32_t a, b;
    int minQual;
    // Matters once an adapter cut applies. For 5S200M at 1000 with insert size 150, false counts
    // the 150 bases from the soft clip, giving 0..150 at 995..1145. True starts at the first
    // aligned base, giving 5..155 at 1000..1150.
    bool keepSoftClipsOut;
    ClipWant want;
  } cases[] = {
      {"whole read", {}, 0, 1000, 20, false, {true, 0, 10, 100, 110}},
      {"window inside", {}, 103, 107, 20, false, {true, 3, 7, 103, 107}},
      {"no base reaches the minimum", {.quals = std::vector<uint8_t>(10, 19)}, 0, 1000, 20, false,
       {false}},
      {"minimum quality itself is kept", {.quals = std::vector<uint8_t>(10, 20)}, 0, 1000, 20,
       false, {true, 0, 10, 100, 110}},
      {"poor head trimmed", {.quals = qualsWithLowHead(10, 2)}, 0, 1000, 20, false,
       {true, 2, 10, 102, 110}},
      {"start inside a deletion moves past it", {.cigar = "5M5D5M"}, 107, 115, 20, false,
       {true, 5, 10, 110, 115}},
      {"end inside a deletion stops at its start", {.cigar = "5M5D5M"}, 100, 107, 20, false,
       {true, 0, 5, 100, 105}},
      {"end just after a deletion stops at its start", {.cigar = "5M5D5M"}, 100, 110, 20, false,
       {true, 0, 5, 100, 105}},
      {"insertion at the window start belongs", {.cigar = "5M3I5M"}, 105, 110, 20, false,
       {true, 5, 13, 105, 110}},
      // The poor tail ends the clip: exactly at a deletion the reference end
      // stays before it; one base past it, after it.
      {"poor tail from a deletion stops before it",
       {.cigar = "5M5D5M", .quals = qualsWithLowTail(10, 5)}, 0, 1000, 20, false,
       {true, 0, 5, 100, 105}},
      {"poor tail after a deletion keeps it",
       {.cigar = "5M5D5M", .quals = qualsWithLowTail(10, 6)}, 0, 1000, 20, false,
       {true, 0, 6, 100, 111}},
      {"poor head up to a deletion starts after it",
       {.cigar = "5M5D5M", .quals = qualsWithLowHead(10, 5)}, 0, 1000, 20, false,
       {true, 5, 10, 110, 115}},
      {"soft clips stay out of an unpaired read", {.cigar = "3S10M2S"}, 0, 1000, 20, false,
       {true, 3, 13, 100, 110}},
      {"forward FR read cut at the insert size",
       {.pos = 1000, .cigar = "200M", .flag = kFR, .matePos = 1100, .insertSize = 150}, 0, 5000,
       20, false, {true, 0, 150, 1000, 1150}},
      {"reverse FR read cut before its mate position",
       {.pos = 950, .cigar = "200M", .flag = kRF, .matePos = 1000, .insertSize = -200}, 0, 5000,
       20, false, {true, 50, 200, 1000, 1150}},
      {"same-strand pair is not cut",
       {.pos = 1000, .cigar = "200M", .flag = 0x1, .matePos = 1100, .insertSize = 150}, 0, 5000,
       20, false, {true, 0, 200, 1000, 1200}},
      {"adapter cut takes the soft clip in",
       {.pos = 1000, .cigar = "5S200M", .flag = kFR, .matePos = 1100, .insertSize = 150}, 0,
       5000, 20, false, {true, 0, 150, 995, 1145}},
      {"adapter cut keeping soft clips out",
       {.pos = 1000, .cigar = "5S200M", .flag = kFR, .matePos = 1100, .insertSize = 150}, 0,
       5000, 20, true, {true, 5, 155, 1000, 1150}},
      {"window beyond the read", {}, 200, 300, 20, false, {false}},
  };
  for (const Case& c : cases) {
    TestRead r = makeRead(c.read);
    ReadClip clip;
    bool ok = r->makeClip(c.a, c.b, c.minQual, clip, c.keepSoftClipsOut);
    EXPECT_EQ(show(ok, clip), show(c.want)) << c.what;
    if (ok) {
      // A fresh clip points back at its read and has no mate; linking is a separate, later step.
      EXPECT_EQ(clip.read, r.get());
      EXPECT_EQ(clip.mate, nullptr);
      // The align bounds describe the whole read, not the cut: for the window 103..107 they are
      // still 100 and 110.
      EXPECT_EQ(clip.alignStart, static_cast<uint32_t>(r->pos)) << c.what;
      EXPECT_EQ(clip.alignEnd, static_cast<uint32_t>(r->end)) << c.what;
    }
  }
}

// Covers getClippedRange, which differs from makeClip in its quality limit: here bases at exactly
// 20 are trimmed when the minimum is 20. Its reference range may also be wider than the aligned
// bases, because insertions and the event length extend it. For 2I8M at 100 the start becomes 98,
// and for 8M2I the end becomes 110 instead of 108.
TEST(ReadClippedRange, WindowQualityEventAndInsertionCases) {
  struct Case {
    const char* what;
    ReadFields read;
    // Usually 500, far from reads at 100, so soft clips are dropped. With the event at 99, next to
    // the start of 3S10M at 100, the clip is kept and the range starts at 97.
    uint32_t a, b, eventPos;
    // Widens the reference range on both sides even when the event is far away: length 2 turns
    // 100..110 into 98..112. The lower side stops at 0, so a read at 1 with length 3 gives 0..14
    // and does not wrap around.
    int32_t eventLen;
    int minQual;
    ClipWant want;
  } cases[] = {
      {"whole read", {}, 0, 1000, 500, 0, 20, {true, 0, 10, 100, 110}},
      {"window inside", {}, 103, 107, 500, 0, 20, {true, 3, 7, 103, 107}},
      {"minimum quality itself is trimmed", {.quals = std::vector<uint8_t>(10, 20)}, 0, 1000,
       500, 0, 20, {false}},
      {"poor head trimmed", {.quals = qualsWithLowHead(10, 2)}, 0, 1000, 500, 0, 20,
       {true, 2, 10, 102, 110}},
      {"soft clip next to the event is kept", {.cigar = "3S10M"}, 0, 1000, 99, 0, 20,
       {true, 0, 13, 97, 110}},
      {"soft clip away from the event is dropped", {.cigar = "3S10M"}, 0, 1000, 500, 0, 20,
       {true, 3, 13, 100, 110}},
      {"event length pads the reference range", {}, 0, 1000, 500, 2, 20,
       {true, 0, 10, 98, 112}},
      {"padding stops at 0", {.pos = 1}, 0, 1000, 500, 3, 20, {true, 0, 10, 0, 14}},
      {"leading insertion widens the start", {.cigar = "2I8M"}, 0, 1000, 500, 0, 20,
       {true, 0, 10, 98, 108}},
      {"trailing insertion widens the end", {.cigar = "8M2I"}, 0, 1000, 500, 0, 20,
       {true, 0, 10, 100, 110}},
      {"poor tail from a deletion stops before it",
       {.cigar = "5M5D5M", .quals = qualsWithLowTail(10, 5)}, 0, 1000, 500, 0, 20,
       {true, 0, 5, 100, 105}},
      {"poor tail after a deletion keeps it",
       {.cigar = "5M5D5M", .quals = qualsWithLowTail(10, 6)}, 0, 1000, 500, 0, 20,
       {true, 0, 6, 100, 111}},
      {"poor head up to a deletion starts after it",
       {.cigar = "5M5D5M", .quals = qualsWithLowHead(10, 5)}, 0, 1000, 500, 0, 20,
       {true, 5, 10, 110, 115}},
      {"forward FR read cut at the insert size",
       {.pos = 1000, .cigar = "200M", .flag = kFR, .matePos = 1100, .insertSize = 150}, 0,
       100000, 50000, 0, 20, {true, 0, 150, 1000, 1150}},
  };
  for (const Case& c : cases) {
    TestRead r = makeRead(c.read);
    ReadClip clip;
    bool ok = r->getClippedRange(c.a, c.b, c.eventPos, c.eventLen, c.minQual, clip);
    EXPECT_EQ(show(ok, clip), show(c.want)) << c.what;
  }
}

// Covers the batch form, which cuts many reads to one window, sorts the clips and reports mates as
// indexes into the sorted result.
TEST(RegionReadClips, PlainClipsAndMateIndexes) {
  struct Case {
    const char* name;
    const char* cigar;
    int flag;
    ClipWant want;
  };
  const uint32_t a = 102, b = 108;
  Case cases[] = {
      {"m", "10M", 0, {true, 2, 8, 102, 108}},
      {"d", "1M4D5M", 0, {true, 1, 4, 105, 108}},        // start inside the deletion
      {"s", "3S10M2S", 0x10, {true, 5, 11, 102, 108}},
      {"i", "2M3I10M", 0, {true, 2, 11, 102, 108}},      // insertion at the start belongs
  };
  std::vector<TestRead> reads;
  std::vector<Read*> ptrs;
  for (const Case& c : cases) {
    reads.push_back(makeRead({.name = c.name, .cigar = c.cigar, .flag = c.flag}));
    // Points at the heap object, not at the vector element, so later growth of reads does not
    // invalidate it.
    ptrs.push_back(reads.back().get());
  }
  // A second read of "m" further right, a read ending inside the window
  // in a deletion, and reads the window misses.
  reads.push_back(makeRead({.name = "m", .pos = 105, .cigar = "10M"}));
  // Bases 0..8 lie on 96..104 and the deletion runs to 108, where the window ends. Only bases 6..8
  // remain, and the reference end is 104, not 108.
  reads.push_back(makeRead({.name = "e", .pos = 96, .cigar = "8M4D4M"}));
  reads.push_back(makeRead({.name = "far", .pos = 300}));
  // Spans the window without a base in it: its deletion covers 100..120. It must yield no clip,
  // just like the read at 300.
  reads.push_back(makeRead({.name = "gap", .pos = 95, .cigar = "5M20D5M"}));
  for (size_t i = std::size(cases); i < reads.size(); ++i) ptrs.push_back(reads[i].get());

  std::vector<ReadClip> clips;
  std::vector<int32_t> mates;
  makeRegionReadClips(a, b, ptrs, clips, mates);
  std::vector<std::string> got;
  for (const ReadClip& c : clips) got.push_back(std::string(c.read->name) + " " + show(true, c));
  // Sorted by clipped start, then forward before reverse, then name. That is why "s", the reverse
  // read, follows "e", "i" and "m" at 102, and "d" comes after them at 105.
  EXPECT_EQ(got, (std::vector<std::string>{"e 6..8 @102..104", "i 2..11 @102..108",
                                           "m 2..8 @102..108", "s 5..11 @102..108",
                                           "d 1..4 @105..108", "m 0..3 @105..108"}));
  // Entries run parallel to clips, and -1 means no mate. The two "m" clips sit at 2 and 5 and name
  // each other.
  EXPECT_EQ(mates, (std::vector<int32_t>{-1, -1, 5, -1, -1, 2}));
  for (const ReadClip& c : clips) {
    // Unlike in makeClip, the align bounds here equal the clipped range.
    EXPECT_EQ(c.alignStart, c.refStart);
    EXPECT_EQ(c.alignEnd, c.refEnd);
  }
}

// Where two mates overlap, each base counts once at most at quality 20,
// and not at all where the mates disagree.
TEST(ReadClipMates, LinkedOverlapCapsQualities) {
  TestRead fwd = makeRead({.name = "p", .pos = 100, .flag = 0x1 | 0x20, .matePos = 105,
                           .seq = "ACGTACGTAC"});
  // Positions 105..109 of the forward read read CGTAC; the mate disagrees at 108.
  TestRead rev = makeRead({.name = "p", .pos = 105, .flag = 0x1 | 0x10, .matePos = 100,
                           .seq = "CGTTCAAAAA"});
  TestRead lone = makeRead({.name = "lone", .pos = 103, .matePos = -1});
  // Shares its name with the read at 150, but 100..110 and 150..160 have no position in common, so
  // neither may be linked.
  TestRead apart1 = makeRead({.name = "far", .pos = 100, .flag = 0x1, .matePos = 105});
  TestRead apart2 = makeRead({.name = "far", .pos = 150, .flag = 0x1, .matePos = 100});
  std::vector<ReadClip> clips;
  makeReadClips(0, 1000, 0, {rev.get(), lone.get(), apart2.get(), fwd.get(), apart1.get()},
                clips, false);
  ASSERT_EQ(clips.size(), 5u);
  // Mates are linked by pointers to elements of this vector, so it must not grow or be reordered
  // afterwards.
  linkMateClips(clips);
  ReadClip* f = nullptr;
  ReadClip* r = nullptr;
  // The clips come back sorted, not in input order, so they are found by their read.
  for (ReadClip& c : clips) {
    if (c.read == fwd.get()) f = &c;
    if (c.read == rev.get()) r = &c;
    if (c.read != fwd.get() && c.read != rev.get()) {
      EXPECT_EQ(c.mate, nullptr) << c.read->name;
    }
  }
  ASSERT_TRUE(f && r);
  EXPECT_EQ(f->mate, r);
  EXPECT_EQ(r->mate, f);
  // The offset is where the overlap starts within each clip: position 105 is base 5 of the forward
  // clip and base 0 of the reverse one.
  EXPECT_EQ(f->mateOffset, 5);
  EXPECT_EQ(r->mateOffset, 0);
  EXPECT_EQ(f->overlapLength, 5);
  EXPECT_EQ(r->overlapLength, 5);

  uint8_t buf[10];
  const uint8_t* q = f->getQuals(buf);
  // Bases 5 to 9 overlap. Where the mates agree, 30 is capped at 20; base 8, at position 108, is T
  // in one read and A or another base in its mate only if they differ, and here that disagreement
  // gives 0.
  EXPECT_EQ(std::vector<uint8_t>(q, q + 10),
            (std::vector<uint8_t>{30, 30, 30, 30, 30, 20, 20, 20, 0, 20}));
  // Reuses buf, so the forward result has to be compared before this call.
  q = r->getQuals(buf);
  EXPECT_EQ(std::vector<uint8_t>(q, q + 10),
            (std::vector<uint8_t>{20, 20, 20, 0, 20, 30, 30, 30, 30, 30}));
  EXPECT_EQ(fwd->getQuals()[5], 30);  // the read itself is untouched
  for (ReadClip& c : clips)
    if (c.read == lone.get()) {
      // Without a mate nothing needs capping, and the pointer returned is the read's own quality
      // array, not buf.
      EXPECT_EQ(c.getQuals(buf), lone->getQuals());
    }

  // Clips that do not overlap are not linked.
  ReadClip x = clips[0], y = clips[0];
  // Starts exactly where x ends. Since ranges are half-open, touching clips share no position.
  y.refStart = x.refEnd;
  y.refEnd = x.refEnd + 5;
  EXPECT_FALSE(x.setMateOverlap(y));
  EXPECT_EQ(x.mate, nullptr);
}

// All clips cover whole reads, as the window is wide and the minimum quality is 0, so only the
// sort order is tested. The reads are passed out of order on purpose.
TEST(ReadClipOrder, ByStartThenForwardThenName) {
  TestRead ra = makeRead({.name = "a", .pos = 100, .flag = 0x10});
  TestRead rb = makeRead({.name = "b", .pos = 100});
  TestRead rc = makeRead({.name = "a", .pos = 100});
  TestRead rd = makeRead({.name = "0", .pos = 101});
  // Differs from rc only in mapping quality. It is expected first, with 10 ahead of 60, although
  // it is passed in after rc.
  TestRead re = makeRead({.name = "a", .pos = 100, .mapq = 10});
  std::vector<ReadClip> clips;
  makeReadClips(0, 1000, 0, {rd.get(), ra.get(), rb.get(), rc.get(), re.get()}, clips, false);
  std::vector<Read*> order;
  for (const ReadClip& c : clips) order.push_back(c.read);
  EXPECT_EQ(order, (std::vector<Read*>{re.get(), rc.get(), rb.get(), ra.get(), rd.get()}));
}

// Runs three pairing rules over the same seven reads. Pairs move to target as adjacent reads, and
// what is left in source keeps its order.
TEST(ReadPairExtraction, MovesBothReadsOfAFragment) {
  // Three reads share the name "x", so at most two can form the pair. The overlapping and
  // mate-pair rules take 100 with 200 and leave 205. The paired rule drops 100 when 200 arrives,
  // since 100..110 does not reach it, and then takes 200 with 205.
  TestRead x1 = makeRead({.name = "x", .pos = 100, .flag = 0x1, .matePos = 105});
  TestRead x2 = makeRead({.name = "x", .pos = 200, .flag = 0x1, .matePos = 100});
  TestRead x3 = makeRead({.name = "x", .pos = 205, .flag = 0x1, .matePos = 200});
  TestRead y1 = makeRead({.name = "y", .pos = 120, .flag = 0x1, .matePos = 125});
  // Mapping quality 0 sets this read apart: the mask READ_FLAG_ZERO_MAPQ keeps it out of a mate
  // pair, which leaves y120 single as well.
  TestRead y2 = makeRead({.name = "y", .pos = 125, .flag = 0x1, .matePos = 120, .mapq = 0});
  TestRead z = makeRead({.name = "z", .pos = 130, .flag = 0x1, .matePos = 500});
  TestRead u = makeRead({.name = "u", .pos = 140, .matePos = -1});
  // Adds the position to the name because names alone do not tell the "x" reads apart.
  auto names = [](const std::list<Read*>& l) {
    std::string s;
    for (Read* r : l) s += std::string(r->name) + std::to_string(r->pos) + " ";
    return s;
  };
  struct Case {
    const char* what;
    int which;  // 0 overlapping, 1 paired, 2 mate pairs with mapq-0 mask
    const char* target;
    const char* source;
  } cases[] = {
      {"overlapping", 0, "x100 x200 y120 y125 ", "z130 x205 u140 "},
      {"paired: a later read replaces one it does not overlap", 1,
       "x200 x205 y120 y125 ", "x100 z130 u140 "},
      {"mate pairs without masked bits", 2, "x100 x200 ", "y120 z130 x205 y125 u140 "},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since extraction removes reads from it.
    std::list<Read*> source = {x1.get(), y1.get(), x2.get(), z.get(), x3.get(), y2.get(), u.get()};
    std::list<Read*> target;
    if (c.which == 0) extractOverlappingPairs(source, target);
    if (c.which == 1) extractPairedReads(source, target);
    if (c.which == 2) extractMatePairs(source, target, READ_FLAG_ZERO_MAPQ);
    EXPECT_EQ(names(target), c.target) << c.what;
    EXPECT_EQ(names(source), c.source) << c.what;
    if (c.which != 0) continue;
    // The vector form gives the same split, also with its table reused
    // from a larger call.
    MatePairTable table;
    std::vector<Read*> all = {x1.get(), y1.get(), x2.get(), z.get(), x3.get(), y2.get(), u.get()};
    std::vector<Read*> singles, pairs;
    std::vector<Read*> bigger(all);
    bigger.insert(bigger.end(), all.begin(), all.end());
    splitOverlappingPairs(bigger, singles, pairs, table);
    // The table, singles and pairs still hold the result of the 14-read call. The checks below
    // pass only if nothing of it shows in this one.
    splitOverlappingPairs(all, singles, pairs, table);
    EXPECT_EQ(names({pairs.begin(), pairs.end()}), c.target) << c.what;
    EXPECT_EQ(names({singles.begin(), singles.end()}), c.source) << c.what;
  }
}

// A tumour and a normal read that share a name are different fragments:
// mates come from one read-group sample of one input file.
TEST(ReadPairExtraction, ReadsOfOneNameFromTwoSamplesAreNoPair) {
  // Declared outside the loop so that they outlive the reads that point to them.
  ReadGroup tumor, normal;
  tumor.sampleIndex = 0;
  normal.sampleIndex = 1;
  // The samples are told apart either by read group within one file or by input index across two
  // files.
  for (const bool oneFile : {false, true}) {
    TestRead t1 = makeRead({.name = "n", .pos = 100, .flag = 0x1, .matePos = 105});
    // Placed between the two tumour reads, at the very position t1 names for its mate, so matching
    // by name and position alone would pick it.
    TestRead n1 = makeRead({.name = "n", .pos = 105, .flag = 0x1, .matePos = 100});
    TestRead t2 = makeRead({.name = "n", .pos = 108, .flag = 0x1, .matePos = 100});
    if (oneFile) {
      t1->readGroup = t2->readGroup = &tumor;
      n1->readGroup = &normal;
    } else {
      n1->inputIndex = 1;
    }
    for (int which = 0; which < 3; ++which) {
      std::list<Read*> source = {t1.get(), n1.get(), t2.get()};
      std::list<Read*> target;
      if (which == 0) extractOverlappingPairs(source, target);
      if (which == 1) extractPairedReads(source, target);
      // Mask 0 excludes no read by its flags, so only the sample can keep n1 out.
      if (which == 2) extractMatePairs(source, target, 0);
      EXPECT_EQ(target, (std::list<Read*>{t1.get(), t2.get()})) << which << " one file " << oneFile;
      EXPECT_EQ(source, (std::list<Read*>{n1.get()})) << which << " one file " << oneFile;
    }
    MatePairTable table;
    std::vector<Read*> singles, pairs;
    splitOverlappingPairs({t1.get(), n1.get(), t2.get()}, singles, pairs, table);
    EXPECT_EQ(pairs, (std::vector<Read*>{t1.get(), t2.get()})) << "one file " << oneFile;
    EXPECT_EQ(singles, (std::vector<Read*>{n1.get()})) << "one file " << oneFile;
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, {t1.get(), n1.get()}, clips, false);
    linkMateClips(clips);
    for (const ReadClip& c : clips) EXPECT_EQ(c.mate, nullptr) << "one file " << oneFile;
    std::vector<int32_t> mates;
    // Reuses clips from the two-read call above; the size check expects the old content to be
    // replaced, not added to.
    makeRegionReadClips(0, 1000, {t1.get(), n1.get(), t2.get()}, clips, mates);
    ASSERT_EQ(clips.size(), 3u);
    for (size_t i = 0; i < clips.size(); ++i) {
      const bool normalRead = clips[i].read == n1.get();
      // Only the normal read may lack a mate; both tumour reads need one, and it must not be the
      // normal read.
      EXPECT_EQ(mates[i] < 0, normalRead) << i << " one file " << oneFile;
      if (!normalRead) EXPECT_NE(clips[size_t(mates[i])].read, n1.get()) << i;
    }
  }
}
