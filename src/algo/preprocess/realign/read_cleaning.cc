// Read cleaning at one target: the reads of the target are scored against
// consensus sequences from known indels and from reads with one indel, and
// realigned to the best one when it lowers their summed mismatch
// qualities enough; then every read of the target goes to the fixer.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "algo/preprocess/realign/consensus.h"
#include "algo/preprocess/realign/consensus_search.h"
#include "algo/preprocess/realign/realigner.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/align/cigar_cursor.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Passed to confirmChange as the limit on a read's move; a read that confirmChange rejects keeps
// its own record.
constexpr int32_t kMaxMove = 200;
// Counts cleaned and passed-through reads together, so a target made up mostly of skipped reads
// reaches it too.
constexpr size_t kMaxTargetReads = 20000;
// Applies in both directions and is inclusive: insert sizes 3000 and -3000 may still be cleaned,
// 3001 and -3001 are passed through.
constexpr int32_t kMaxMateDistance = 3000;

BamRecordPtr copyOf(Read* read) { return copyReadRecord(*read); }

// Positions are held 0-based with an inclusive stop and printed 1-based: start 99 and stop 104
// give "100-105", while start and stop both 99 give just "100".
void printTarget(FILE* out, const TargetEvent& t) {
  std::fprintf(out, "%s:%d", t.contig, t.eventStart + 1);
  if (t.eventStop > t.eventStart) std::fprintf(out, "-%d", t.eventStop + 1);
  std::fputc('\n', out);
}

// cleanReads takes a result of 2 to mean a single gap between two aligned runs: 50M2D48M gives 2,
// 100M gives 1.
int matchOps(const Read& read) {
  int n = 0;
  for (CigarCursor c(read.cigar, read.cigarCount, read.pos); !c.done(); c.next()) n += c.kind() == kCigarMatch;
  return n;
}

}  // namespace

// Takes the target's reads from window_, splits them into reads to clean and reads to pass
// through, lets cleanReads fill `realigned`, and hands both groups to outputCleanedReads. Each
// read taken must reach the fixer on every path, since next_ has already moved past it. A target
// that is not reportable takes no reads, so they stay in window_.
void Realigner::Engine::cleanTarget(const TargetEvent& t) {
  static profile_counter* const separateCounter = profile_get("separateReadsToClean");
  static profile_counter* const cleanCounter = profile_get("cleanRead");
  static profile_counter* const memCounter = profile_get("cleanAlignedReadMem");
  if (!t.isReportable()) return;
  const int debug = realignDebugLevel();
  if ((debug & 0x04) && t.eventStart >= static_cast<int32_t>(context->shard.begin) &&
      t.eventStart < static_cast<int32_t>(context->shard.end))
    printTarget(message_stream(), t);
  std::vector<Read*> toClean, notToClean;
  Realigned realigned;
  {
    profile_timer timer(separateCounter);
    // The loop stops at the first read starting after the event, which relies on window_ being in
    // position order. eventStop is inclusive, so a read starting exactly there is still taken.
    while (next_ < window_.size() && window_[next_]->pos <= t.eventStop) {
      Read* r = window_[next_++];
      lastEmitted_ = r;
      const uint32_t w = r->flagWord();
      // A read's end is exclusive: with eventStart 100, a read covering 50 to 99 has end 100 and
      // does not touch the event. specialPlatform comes last so that it is called only for reads
      // that passed every other test.
      const bool skip = r->end <= t.eventStart || ra_->allReadsSpecial ||
                        (w & (kBamFlagUnmapped | kBamFlagSecondary | kBamFlagQcFail | READ_FLAG_ZERO_MAPQ)) ||
                        r->pos == -1 || (w & READ_FLAG_BAD_MATE) ||
                        r->insertSize < -kMaxMateDistance || r->insertSize > kMaxMateDistance ||
                        (ra_->someReadsSpecial && specialPlatform(r));
      (skip ? notToClean : toClean).push_back(r);
      if (toClean.size() + notToClean.size() >= kMaxTargetReads) {
        // Too deep to realign: written as they are.
        outputCleanedReads(toClean, notToClean, realigned);
        // `realigned` is still empty here, so each read goes out with its own record. Reads of
        // this target not yet taken remain in window_ from next_ on.
        return;
      }
    }
  }
  if (!toClean.empty()) {
    profile_timer timer(cleanCounter);
    cleanReads(t, toClean, realigned);
    timer.stop();
    outputCleanedReads(toClean, notToClean, realigned);
  } else if (!notToClean.empty()) {
    // Even with nothing to clean, the passed-through reads must go to the fixer.
    outputCleanedReads(toClean, notToClean, realigned);
  }
  profile_timer timer(memCounter);
  // Must follow outputCleanedReads, which builds the new records from these objects.
  realigned.clear();
}

// Puts an entry into `realigned` only for reads whose alignment really changes; every early return
// leaves the map empty, and the reads then go out as they came. `reads` must not be empty and must
// start with the leftmost read, because the first check looks at the front read alone. With a last
// flush at 5000 and maxInsertSize 3000, a target whose first read starts at 8000 or before is left
// alone.
void Realigner::Engine::cleanReads(const TargetEvent& t, const std::vector<Read*>& reads,
                                   Realigned& realigned) {
  static profile_counter* const checkCounter = profile_get("cleanReads_check");
  static profile_counter* const rangeCounter = profile_get("cleanReads_getRange");
  static profile_counter* const coverCounter = profile_get("cleanReads_getCoveredByRead");
  static profile_counter* const refCounter = profile_get("cleanReads_fetchRef");
  static profile_counter* const knownCounter = profile_get("cleanReads_generateAltConByKnown");
  static profile_counter* const readCounter = profile_get("cleanReads_generateAltConByRead");
  static profile_counter* const bestCounter = profile_get("cleanReads_findBestCon");
  static profile_counter* const coopCounter = profile_get("cleanReads_findBestConCoop");
  static profile_counter* const realignCounter = profile_get("cleanReads_realignReads");
  const int debug = realignDebugLevel();
  {
    profile_timer timer(checkCounter);
    // Reads whose mates may already be written must not move.
    if (fixer_.lastFlushPosition != -1 &&
        int64_t{reads.front()->pos} <= int64_t{fixer_.lastFlushPosition} + fixer_.maxInsertSize)
      return;
    if (debug & 0x02) {
      print_message("clean reads for ");
      printTarget(message_stream(), t);
      for (Read* r : reads) {
        BamRecordPtr rec = copyOf(r);
        printReadLine(message_stream(), *rec, true);
        print_message("\n");
      }
      print_message("-----\n");
    }
  }

  int32_t left, right;
  {
    profile_timer timer(rangeCounter);
    // The left edge comes from the first read alone, the right edge from the furthest end of all
    // reads, both widened by the clipped bases. The starting value of `low` is always replaced, as
    // there is at least one read.
    int64_t low = INT64_MAX, high = t.eventStart;
    for (size_t i = 0; i < reads.size(); ++i) {
      int lead = 0, trail = 0;
      reads[i]->countClippedQuals(lead, trail, 0);
      const int64_t clippedStart = std::max<int64_t>(0, int64_t{reads[i]->pos} - lead);
      if (i == 0) low = clippedStart;
      high = std::max<int64_t>(high, int64_t{reads[i]->end} + trail);
    }
    // An event that stops before the first read's clipped start pulls the left edge back to
    // itself.
    left = static_cast<int32_t>(std::min<int64_t>(t.eventStop, low));
    right = static_cast<int32_t>(high);
  }
  // Adds 30 reference bases on both sides without going below zero: left 1000 and right 1200 give
  // 970 to 1230, left 12 gives a start of 0. From here on, w0 is the offset between contig
  // positions and indexes into the window and coverage.
  const int32_t w0 = left < 30 ? 0 : left - 30;
  const int32_t w1 = right + 30;
  // One byte per window position, set where at least one read spans it, deletions included; known
  // indels outside these stretches are not tried.
  std::vector<uint8_t> coverage(static_cast<size_t>(w1 - w0), 0);
  {
    profile_timer timer(coverCounter);
    for (Read* r : reads)
      for (int64_t i = std::max(r->pos, w0); i < std::min(r->end, w1); ++i) coverage[i - w0] = 1;
  }
  std::string window(static_cast<size_t>(w1 - w0), '\0');
  {
    profile_timer timer(refCounter);
    const int n = context->reference->fetch(t.contig, static_cast<uint32_t>(w0),
                                            static_cast<uint32_t>(w1), window.data());
    if (n < 0)
      throw std::runtime_error(std::string("Realigner: cannot read the reference at ") + t.contig +
                               ":" + std::to_string(w0 + 1) + "-" + std::to_string(w1));
    if (n == 0) return;
    // The fetch may return fewer bases than asked for. Later bounds therefore use windowEnd, while
    // coverage keeps the full w1 - w0 length.
    window.resize(static_cast<size_t>(n));
    if (debug & 0x02) print_message("leftMostIndex=%d ref=%s\n", w0 + 1, window.c_str());
  }
  const int32_t windowEnd = w0 + static_cast<int32_t>(window.size());

  std::vector<Consensus> consensuses;
  std::unordered_set<std::string> seen;
  {
    profile_timer timer(knownCounter);
    std::vector<const VCFLine*> lines;
    for (auto& reader : known_) reader->fetch(static_cast<uint32_t>(left), static_cast<uint32_t>(right), lines);
    // Collects each line once, in the order in which the reads first meet it, so the consensus
    // order follows the reads. The test on the line's end is inclusive, so a variant ending right
    // where a read begins also counts.
    std::vector<bool> taken(lines.size(), false);
    std::vector<const VCFLine*> used;
    for (Read* r : reads)
      for (size_t i = 0; i < lines.size(); ++i)
        if (!taken[i] && int64_t{lines[i]->end} >= r->pos && int64_t{lines[i]->pos} < r->end) {
          taken[i] = true;
          used.push_back(lines[i]);
        }
    for (const VCFLine* line : used) {
      const int64_t pos = line->pos, end = line->end;
      if (end < left || pos >= right) continue;
      // What passes the next tests is a simple indel with one alternate: A to ACG inserts CG, ACG
      // to A deletes CG. Single-base changes, lists of alternates, symbolic alleles and changes
      // where both alleles are longer than one base are dropped.
      const std::string_view ref = line->column(1), alt = line->column(2);
      if ((ref.size() == 1 && alt.size() == 1) || alt.find(',') != std::string_view::npos) continue;
      if (knownAlleleType(ref.size(), alt) != 3) continue;
      if (!((ref.size() == 1 && alt.size() > 1) || (alt.size() == 1 && ref.size() > 1))) continue;
      // Reading ref[0] and alt[0] relies on the test above, which leaves neither allele empty. The
      // shared first base is the anchor, and the reference allele has to end before the last base
      // of the window.
      if (ref[0] != alt[0] || pos < w0 || pos + static_cast<int64_t>(ref.size()) >= windowEnd) continue;
      bool covered = false;
      // pos is at least w0 by now, so the index cannot be negative; the upper bound keeps a long
      // allele inside coverage.
      for (int64_t i = pos - w0; i < std::min<int64_t>(end - w0, w1 - w0) && !covered; ++i)
        covered = coverage[i];
      if (!covered) continue;
      Consensus c = createConsensus(window, w0, static_cast<int32_t>(pos),
                                    static_cast<int32_t>(ref.size()), alt);
      // Consensuses are compared by sequence, so two variants that spell the same bases are scored
      // once. Known indels are entered first, and a read that yields the same sequence later adds
      // nothing.
      if (seen.insert(c.str).second) consensuses.push_back(std::move(c));
    }
    if (debug & 0x02) {
      print_message("altConsenses from knownIndels:\n");
      printConsensusList(message_stream(), consensuses);
    }
  }

  std::vector<std::unique_ptr<AlignedRead>> alt;
  std::vector<Read*> refReads;
  int64_t totalRawMismatchSum = 0;
  {
    profile_timer timer(readCounter);
    for (Read* r : reads) {
      // Reads without a CIGAR and reads without mismatch quality against the reference neither
      // enter the scoring nor get realigned; refReads only serves the debug output.
      if (r->cigarCount == 0) {
        refReads.push_back(r);
        continue;
      }
      int lead = 0, trail = 0;
      r->countClippedQuals(lead, trail, 0);
      const int v = mismatchQualitySum(*r, window, w0, static_cast<uint32_t>(lead),
                                       static_cast<uint32_t>(trail), 0, INT_MAX);
      if (v <= 0) {
        refReads.push_back(r);
        continue;
      }
      auto a = std::make_unique<AlignedRead>(r, static_cast<uint32_t>(lead), static_cast<uint32_t>(trail));
      // Only a read with a single gap can offer a consensus of its own; the other mismatching
      // reads are still scored against the consensuses found.
      const bool oneIndel = matchOps(*r) == 2;
      if (oneIndel) {
        a->setUnclippedCigar();
        const std::span<const char> kept = r->basesAt(lead, int64_t{r->length} - trail);
        const std::string_view unclipped(kept.data(), kept.size());
        Cigar c = leftAlignSingleIndel(a->newCigar, window, unclipped, r->pos - w0, 0);
        // Left alignment can push a deletion to the very front, where no read base precedes it, so
        // that operation is dropped.
        if (!c.empty() && bam_cigar_op(c.front()) == BAM_CDEL) c.erase(c.begin());
        a->newCigar = std::move(c);
      }
      // Duplicates are scored and may be realigned, but do not add to the sum that a consensus has
      // to beat.
      if (!(r->flag & kBamFlagDuplicate)) totalRawMismatchSum += v;
      a->mismatchScore = v;
      a->alignedScore = alignedMismatchQualitySum(*r, window, w0);
      if (oneIndel) {
        Consensus c;
        if (createConsensusFromRead(window, w0, *a, c)) {
          if (debug & 0x02) {
            print_message("generate consensus by read:\n");
            printAlignedRead(message_stream(), *a);
            printConsensus(message_stream(), c);
            print_message("\n");
          }
          if (seen.insert(c.str).second) consensuses.push_back(std::move(c));
        }
      }
      alt.push_back(std::move(a));
    }
    if (debug & 0x02) {
      print_message("From reads totalRawMismatchSum=%d\n", static_cast<int>(totalRawMismatchSum));
      print_message("altConsenses:\n");
      printConsensusList(message_stream(), consensuses);
      print_message("refReads:\n");
      for (Read* r : refReads) {
        BamRecordPtr rec = copyOf(r);
        printReadLine(message_stream(), *rec, false);
        print_message("\n");
      }
      print_message("altReads:\n");
      for (auto& a : alt) printAlignedRead(message_stream(), *a);
    }
  }

  std::vector<AlignedRead*> altReads;
  // Has the same indexes as `alt`, so the read numbers in choice.reads are valid for both.
  for (auto& a : alt) altReads.push_back(a.get());
  ConsensusChoice choice;
  const int64_t pairs = static_cast<int64_t>(consensuses.size()) * static_cast<int64_t>(altReads.size());
  // The work is shared over the pool only when there is more than one chunk of it and at least two
  // consensuses: with chunkSize 100, 3 consensuses and 40 reads make 120 pairs and qualify, 2 and
  // 40 make 80 and do not.
  if (ra_->chunkSize > 0 && context->pool && ra_->chunkSize < pairs && consensuses.size() >= 2) {
    profile_timer timer(coopCounter);
    choice = findBestConsensusCoop(w0, altReads, consensuses, context->pool, ra_->chunkSize);
  } else if (!consensuses.empty()) {
    profile_timer timer(bestCounter);
    choice = findBestConsensus(w0, altReads, consensuses);
  }
  if ((debug & 0x02) && choice.index >= 0) {
    print_message("bestConsensus:");
    printConsensus(message_stream(), consensuses[choice.index]);
    print_message("\nreadIdx");
    for (auto [j, p] : choice.reads) print_message(":%d-%d", j, p);
    print_message("\n");
  }
  // Feeds only the debug line below; the decision is made by improvesEnough on the two sums. Sums
  // of 300 and 100 give 20 here, printed as 20000*0.001.
  const double improvement =
      choice.index < 0 ? -1 : static_cast<double>(totalRawMismatchSum - consensuses[choice.index].mismatchSum) * 0.1;
  if (debug & 0x02)
    print_message("realign improve:%d*0.001\n", static_cast<int>(std::lround(improvement * 1000)));
  if (choice.index < 0 || !improvesEnough(totalRawMismatchSum, consensuses[choice.index].mismatchSum))
    return;

  profile_timer timer(realignCounter);
  Consensus& best = consensuses[choice.index];
  // Done before the reads are updated, because updateRead works from this consensus.
  best.cigar = leftAlignSingleIndel(best.cigar, window, best.str, best.positionOnReference,
                                    best.positionOnReference);
  if (debug & 0x02) {
    print_message("left aligned bestConsensus:");
    printConsensus(message_stream(), best);
    print_message("\nupdated reads:\n");
  }
  for (auto [j, p] : choice.reads)
    if (!updateRead(best, w0, *altReads[j], p)) break;
  // Judges all mismatching reads together after the update. Nothing has been put into `realigned`
  // yet, so returning here discards the new alignments of the whole target.
  if (!reducesMismatchColumns(altReads, window, w0)) return;
  for (auto [j, p] : choice.reads) {
    AlignedRead& a = *altReads[j];
    if (!a.confirmChange(kMaxMove)) continue;
    // Raises the quality by 10 but never up to 255, which in SAM means unavailable: 60 becomes 70,
    // 250 becomes 254. A read that came with 255 gets no raise.
    if (a.read->mapq != 255) a.mappingQuality = std::min(a.read->mapq + 10, 254);
    a.computeEditDistance(window.c_str(), w0);
    if (debug & 0x02) printAlignedRead(message_stream(), a);
    // Moves the object out of alt[j], which is null afterwards; outputCleanedReads finds it by the
    // read's address.
    realigned[a.read] = std::move(alt[j]);
  }
}

// Wraps every read of the target in a BufferedRead, using the rebuilt record where cleanReads left
// one and a copy otherwise, then sorts and adds them to the fixer.
void Realigner::Engine::outputCleanedReads(const std::vector<Read*>& toClean,
                                           const std::vector<Read*>& notToClean, Realigned& realigned) {
  static profile_counter* const outputCounter = profile_get("outputCleanedReads");
  profile_timer timer(outputCounter);
  const int debug = realignDebugLevel();
  std::vector<std::unique_ptr<BufferedRead>> entries;
  entries.reserve(toClean.size() + notToClean.size());
  // Passed-through reads go in first; the debug output below finds the two groups by index and so
  // has to run before the sort.
  for (Read* r : notToClean)
    entries.push_back(std::make_unique<BufferedRead>(copyOf(r), false, originOf(*r)));
  for (Read* r : toClean) {
    // A rebuilt record is marked as modified and carries no origin, since it no longer matches
    // what was read from the input.
    auto it = realigned.find(r);
    if (it != realigned.end())
      entries.push_back(std::make_unique<BufferedRead>(BamRecordPtr(it->second->buildRecord(true)), true));
    else
      entries.push_back(std::make_unique<BufferedRead>(copyOf(r), false, originOf(*r)));
  }
  if (debug & 0x02) {
    print_message("readsNotToClean:\n");
    for (size_t i = 0; i < notToClean.size(); ++i) {
      printReadLine(message_stream(), *entries[i]->record, false);
      print_message("\n");
    }
    print_message("readsToClean:\n");
    for (size_t i = notToClean.size(); i < entries.size(); ++i) {
      printReadLine(message_stream(), *entries[i]->record, false);
      print_message("\n");
    }
    print_message("-----\n");
  }
  // Needed because the two groups were appended one after the other and realigned reads may have
  // moved. Entries that compare equal keep their order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::unique_ptr<BufferedRead>& a, const std::unique_ptr<BufferedRead>& b) {
                     return bufferedReadLess(*a, *b);
                   });
  for (auto& entry : entries) {
    if (debug & 0x01) {
      print_message("emit ");
      printReadLine(message_stream(), *entry->record, true);
      print_message("\n");
    }
    // Gives the entry away, so the trace above must come first. Passing false keeps the fixer from
    // a full write-out while reads of this target are still being added.
    fixer_.addRead(std::move(entry), false);
  }
}
