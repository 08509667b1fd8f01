/*
 * Reads the mapper's SAM text and moves the breakpoints of the SV candidates to where their reads
 * aligned. Each line is first checked against the reference by ReferenceCheck, then the read
 * name's prefix, middle and number select the candidate or hit to update. Single reads are settled
 * record by record. Split reads need two steps: left-half alignments are collected in
 * PairingState, and each right-half alignment is then paired with them, so the left records of a
 * candidate must come before its right ones. Any fault prints a message and ends the reading with
 * -1.
 */
#include "algo/sv/caller/realigned_sam.h"

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "algo/sv/caller/depth_files.h"
#include "readdata/reference/contig.h"
#include "algo/sv/caller/sv_types.h"
#include "base/message.h"

namespace {

// The 64-bit parameters let callers pass 32-bit positions without the difference overflowing.
int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// A whole decimal number without sign that fits `max`.
template <typename T>
bool parseDecimal(std::string_view text, T max, T& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  // from_chars takes no plus sign or blank, and no minus for an unsigned type. Comparing `end`
  // with the end of the text rejects trailing characters such as in "12x". `out` is left untouched
  // on failure.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > static_cast<uint64_t>(max)) return false;
  out = static_cast<T>(v);
  return true;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// getline's buffer, released on every road.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { std::free(data); }
};

// One call's working state: the last left halves seen and what they
// collected.
struct PairingState {
  // Shared by the DD reads and, without a second sample, the ID reads.
  MatePositions matePositions;
  BestLeftAlignment bestLeft;
  float bestRatioSum = 0.0f;
  // kNoHitPos stands for no candidate seen yet, so a right half that comes before any left half
  // finds no match.
  uint32_t lastDD = kNoHitPos;
  uint32_t lastID = kNoHitPos;
};

// The fields are views without a terminating zero, so they are copied into a string before
// printing.
void printWrongLine(const std::string& path, const std::vector<std::string_view>& fields) {
  std::string text = "Wrong line from: " + path + ":";
  for (std::string_view f : fields) {
    text += ' ';
    text.append(f);
  }
  print_message("%s\n", text.c_str());
}

void printWrongQname(std::string_view qname) {
  std::string text = "Wrong Qname:";
  for (std::string_view part : splitFieldsAt(qname, '_')) {
    text += ' ';
    text.append(part);
  }
  print_message("%s\n", text.c_str());
}

// The bases a CIGAR text takes from the read's sequence; -1 for a text
// that is no CIGAR (an empty length, an unknown operation).
int64_t cigarQueryLength(std::string_view cigar) {
  int64_t total = 0;
  size_t i = 0;
  while (i < cigar.size()) {
    uint64_t n = 0;
    const size_t start = i;
    // Stopping once n reaches 2^32 keeps the multiplication by 10 within 64 bits; the test below
    // then rejects the length.
    for (; i < cigar.size() && cigar[i] >= '0' && cigar[i] <= '9' && n < (uint64_t{1} << 32); ++i)
      n = n * 10 + static_cast<uint64_t>(cigar[i] - '0');
    if (i == start || i == cigar.size() || n >= (uint64_t{1} << 32)) return -1;
    switch (cigar[i++]) {
      case 'M': case 'I': case 'S': case '=': case 'X': total += static_cast<int64_t>(n); break;
      case 'D': case 'N': case 'H': case 'P': break;
      default: return -1;
    }
  }
  return total;
}

// The value of the `tag` field ("SN", "LN") of one header line; nullopt
// when the line has none.
std::optional<std::string_view> headerField(const std::vector<std::string_view>& fields, std::string_view tag) {
  // Starts at 1 because field 0 is the record type. The first field with the tag wins: "SN:chr1"
  // gives "chr1" for "SN".
  for (size_t i = 1; i < fields.size(); ++i)
    if (fields[i].size() >= 3 && fields[i].substr(0, 2) == tag && fields[i][2] == ':') return fields[i].substr(3);
  return std::nullopt;
}

// The reference the mapper was asked to align against, checked line by
// line: a mapper that ran on another genome, or whose records point
// outside this one, would move breakpoints to places that do not exist.
class ReferenceCheck {
 public:
  explicit ReferenceCheck(const std::vector<Contig>& contigs) {
    // emplace keeps the first length when a contig name comes twice.
    for (const Contig& c : contigs) lengths_.emplace(c.name, c.length);
  }

  // One @SQ line; false (the fault printed) unless it names a reference
  // contig once, with the reference's length.
  bool header(const std::vector<std::string_view>& f) {
    const std::optional<std::string_view> sn = headerField(f, "SN"), ln = headerField(f, "LN");
    uint32_t length = 0;
    if (!sn || !ln || !parseDecimal<uint32_t>(*ln, UINT32_MAX, length)) return fault("@SQ line without SN and LN: ", f);
    auto it = lengths_.find(std::string(*sn));
    if (it == lengths_.end()) return fault("@SQ line of a contig the reference lacks: ", f);
    if (it->second != length) return fault("@SQ line with another length than the reference's: ", f);
    // insert reports whether the name is new, which makes the same set serve the repeat test here
    // and the completeness test later.
    if (!listed_.insert(it->first).second) return fault("@SQ line repeated: ", f);
    return true;
  }

  // After the header: false unless the @SQ lines, when there are any,
  // list every reference contig.
  bool headerComplete() {
    checked_ = true;
    if (listed_.empty()) return true;
    for (const auto& [name, length] : lengths_)
      if (!listed_.count(name)) {
        print_message("Reference contig without an @SQ line: %s\n", name.c_str());
        return false;
      }
    return true;
  }
  bool headerChecked() const { return checked_; }

  // One record: RNAME a reference contig (or "*" unmapped), POS on it,
  // the CIGAR's query length and QUAL's length that of SEQ.
  bool record(const std::vector<std::string_view>& f, bool mapped, int32_t pos) {
    const std::string_view rname = f[2], cigar = f[5], seq = f[9], qual = f[10];
    if (rname == "*") {
      if (mapped) return fault("Mapped record without a contig: ", f);
    } else {
      auto it = lengths_.find(std::string(rname));
      if (it == lengths_.end()) return fault("Contig not in the reference: ", f);
      // Position 0 is accepted for an unmapped record only. The cast is sound because pos was
      // parsed as a number without sign. Just the start is compared with the contig length, not
      // the end of the alignment.
      if ((mapped && pos < 1) || static_cast<uint32_t>(pos) > it->second)
        return fault("Position past the end of its contig: ", f);
    }
    if (cigar != "*") {
      const int64_t used = cigarQueryLength(cigar);
      if (used < 0) return fault("Malformed CIGAR: ", f);
      // A SEQ of "*" carries no bases to compare with, so the CIGAR is then checked for its form
      // alone.
      if (seq != "*" && static_cast<uint64_t>(used) != seq.size()) return fault("CIGAR length differs from SEQ: ", f);
    }
    if (qual != "*" && (seq == "*" || qual.size() != seq.size())) return fault("QUAL length differs from SEQ: ", f);
    return true;
  }

 private:
  // Always returns false so that a check can print its message and fail in one statement.
  static bool fault(const char* what, const std::vector<std::string_view>& f) {
    std::string text = what;
    for (size_t i = 0; i < f.size(); ++i) {
      if (i) text += ' ';
      text.append(f[i]);
    }
    print_message("%s\n", text.c_str());
    return false;
  }

  std::map<std::string, uint32_t> lengths_;
  std::set<std::string> listed_;
  bool checked_ = false;
};

}  // namespace

// Mean depths over 50 bases on either side of p, with the lower end held at 0: p = 1000 gives 950
// to 1050, p = 30 gives 0 to 80.
std::vector<float> RealignDepths::around(int64_t p, const std::string& contig) const {
  const int64_t lo = p < 50 ? 0 : p - 50;
  return means(static_cast<uint32_t>(lo), static_cast<uint32_t>(p + 50), contig);
}

// Empty fields are kept, and an empty text gives one empty field, so element 0 exists in every
// result. The views point into `text` and are valid only as long as it is.
std::vector<std::string_view> splitFieldsAt(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t cut = text.find(sep, start);
    if (cut == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
}

std::vector<std::string_view> splitFields(std::string_view line) { return splitFieldsAt(line, '\t'); }

// Cutting at the first and the last underscore lets a contig name hold underscores itself:
// "XX_chr1_alt_7" gives "XX", "chr1_alt" and 7. The views in `out` point into qname, and they may
// already be set when the number turns out to be bad.
bool parseCandidateName(std::string_view qname, CandidateName& out) {
  const size_t first = qname.find('_');
  const size_t last = qname.rfind('_');
  if (first == std::string_view::npos || first == last) return false;
  out.prefix = qname.substr(0, first);
  out.middle = qname.substr(first + 1, last - first - 1);
  return parseDecimal<uint32_t>(qname.substr(last + 1), UINT32_MAX, out.number);
}

// Pairs one right-half position with the left halves seen on the same contig and strand, and keeps
// the closest pair. The candidate's present span is the mark to beat, so k changes only for a
// strictly shorter one. Example: with pos 1000 and pos2 5000, a forward pair at 1500 and 3000
// spans 1500 instead of 4000 and is taken.
void chooseMatePosition(JunctionCandidate& k, const MatePositions& positions, int32_t rightPos,
                        int strand, const RealignDepths& depths, const std::string& rname) {
  int64_t best = absDiff(k.pos2, k.pos);
  auto it = positions.find(rname);
  if (it == positions.end()) return;
  for (int32_t g : it->second[static_cast<size_t>(strand)]) {
    // On the reverse strand the halves trade places: the right half gives pos and the left half
    // gives pos2.
    const int32_t l = strand == 1 ? g : rightPos;
    const int32_t h = strand == 1 ? rightPos : g;
    const uint32_t ul = static_cast<uint32_t>(l);
    const uint32_t uh = static_cast<uint32_t>(h);
    if (depths.twoSamples) {
      // The range is put in ascending order for the depth query; l and h keep their own order,
      // which tells the two kinds of span apart below.
      const float r = depthRatio(depths.means(std::min(ul, uh), std::max(ul, uh), rname));
      // A deletion-like span needs a tumour loss, a duplication-like one a gain.
      if ((ul < uh && r > 1.0f) || (uh < ul && r < 1.0f)) continue;
    }
    const int64_t d = absDiff(g, rightPos);
    if (d < best) {
      k.pos = l;
      k.pos2 = h;
      k.contig = rname;
      best = d;
    }
  }
}

// The two-sample choice for split ID reads: the pair with the lowest sum of depth ratios wins,
// whatever its span. bestRatioSum carries over between the right halves of one candidate. Example:
// from 1.7, a pair of 0.5 and 0.6 is taken and sets 1.1; a later pair of 0.5 and 0.7 is not.
void chooseMatePositionByRatio(JunctionCandidate& k, const BestLeftAlignment& entries,
                               float& bestRatioSum, const std::vector<float>& rightDepths,
                               int32_t rightPos, int strand, const std::string& rname) {
  const float c = depthRatio(rightDepths);
  // Written as a negation so that a ratio that is not a number is turned away too.
  if (!(c < k.depthRatio2)) return;
  auto it = entries.find(rname);
  if (it == entries.end()) return;
  const LeftAlignment& left = it->second[static_cast<size_t>(strand)];
  // No left alignment on this contig and strand had a lower ratio than the candidate's own
  // windows.
  if (left.pos == kNoHitPos) return;
  const uint32_t g = static_cast<uint32_t>(left.pos);
  const uint32_t a = static_cast<uint32_t>(rightPos);
  // The left half must lie before the right one on the forward strand and after it on the reverse
  // strand; equal positions are refused on both.
  if (strand == 1 ? !(g < a) : !(g > a)) return;
  const float h = depthRatio(left.depths);
  if (h + c < bestRatioSum) {
    bestRatioSum = h + c;
    k.pos = left.pos;
    k.pos2 = rightPos;
    k.orientation = strand;
    k.contig = rname;
    k.windowDepths = left.depths;
    k.windowDepths2 = rightDepths;
  }
}

// Updates the hits and candidates in place as it reads, so after a return of -1 they may be partly
// changed. The `hits` vectors must already have their full size, because read numbers index them.
// Returns 0 when the whole file was accepted.
int readRealignedSam(const std::string& samPath, const std::vector<Contig>& reference,
                     const UnpairedEvidenceMap& unpaired,
                     const RealignDepths& depths, MappedHitMap& hits,
                     std::vector<JunctionCandidate>& invSingle, std::vector<JunctionCandidate>& invDouble,
                     std::vector<JunctionCandidate>& delDupSingle,
                     std::vector<JunctionCandidate>& delDupDouble, int32_t maxSvSize) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(samPath.c_str(), "r"));
  if (!file) {
    print_message("Cannot open SAM file %s\n", samPath.c_str());
    return -1;
  }
  const std::map<std::string, int>& classes = svReadPrefixClasses();
  PairingState st;
  ReferenceCheck check(reference);
  LineBuffer buf;
  auto refuse = [&](const char* what, std::string_view qname) {
    print_message("%s%.*s\n", what, static_cast<int>(qname.size()), qname.data());
    return -1;
  };

  for (;;) {
    // getline reuses one buffer, so the line, its fields and the name parts cut from it are valid
    // only until the next call. Its negative result means either the end or a read error; ferror
    // tells them apart after the loop.
    const ssize_t got = ::getline(&buf.data, &buf.capacity, file.get());
    if (got < 0) break;
    std::string_view line(buf.data, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::vector<std::string_view> f = splitFields(line);
    if (!line.empty() && line[0] == '@') {
      if (check.headerChecked()) {
        printWrongLine(samPath, f);
        return -1;
      }
      if (f[0] == "@SQ" && !check.header(f)) return -1;
      continue;
    }
    // The first record ends the header, so this is the earliest point at which a missing @SQ line
    // can be noticed.
    if (!check.headerChecked() && !check.headerComplete()) return -1;
    uint32_t flag = 0;
    int32_t pos = 0;
    uint32_t mapq = 0;
    // The field count is tested first because the later tests index into f. An empty line has one
    // field and is refused here.
    if (f.size() < 11 || !parseDecimal<uint32_t>(f[1], 0xffff, flag) ||
        !parseDecimal<int32_t>(f[3], INT32_MAX, pos) || !parseDecimal<uint32_t>(f[4], 255, mapq)) {
      printWrongLine(samPath, f);
      return -1;
    }
    // Unmapped records are checked as well, before they are skipped.
    if (!check.record(f, (flag & 4) == 0, pos)) return -1;
    if (flag & 4) continue;
    // Strand is 1 for forward and 0 for reverse (flag 16), and it doubles as the index into the
    // per-strand arrays.
    const int strand = (flag & 16) ? 0 : 1;
    const std::string rname(f[2]);
    const std::string_view qname = f[0];

    CandidateName name;
    if (!parseCandidateName(qname, name)) {
      printWrongQname(qname);
      return -1;
    }
    auto cls = classes.find(std::string(name.prefix));
    // A name the caller did not send means the mapper renamed its reads:
    // their candidates would be dropped without a word.
    if (cls == classes.end()) {
      print_message("Unrecognized SV prefix: %.*s\n", static_cast<int>(name.prefix.size()),
                    name.prefix.data());
      return -1;
    }
    const std::string prefix(name.prefix);
    const uint32_t i = name.number;
    const bool ownContig = rname == name.middle;

    if (prefix == kSvPrefixRS) {
      const std::string contig(name.middle);
      auto u = unpaired.find(contig);
      auto h = hits.find(contig);
      if (u == unpaired.end() || h == hits.end() || i >= u->second.size() || i >= h->second.size())
        return refuse("Read number out of range: ", qname);
      const int64_t e = u->second[i]->pos;
      MappedHit& hit = h->second[i];
      // The first hit is taken wherever it lies. After that only hits on the read's own contig can
      // replace it: one elsewhere always gives way, one on the same contig gives way to a closer
      // one. Example with e = 10000: another contig, then 50000, then 12000 ends at 12000.
      if (hit.pos == kNoHitPos ||
          (ownContig && (hit.rname != contig || absDiff(pos, e) < absDiff(hit.pos, e)))) {
        hit.pos = pos;
        hit.rname = rname;
        hit.reverse = strand == 0;
        hit.unique = mapq > 0;
      }
    } else if (prefix == kSvPrefixDS) {
      if (strand != 1 || !ownContig) continue;
      if (i >= delDupSingle.size()) return refuse("Read number out of range: ", qname);
      JunctionCandidate& k = delDupSingle[i];
      // Moves pos2 only towards pos; at equal distance the earlier alignment stays.
      if (absDiff(pos, k.pos) < absDiff(k.pos2, k.pos)) k.pos2 = pos;
    } else if (prefix == kSvPrefixIS) {
      if (strand != 1 || !ownContig) continue;
      if (i >= invSingle.size()) return refuse("Read number out of range: ", qname);
      JunctionCandidate& k = invSingle[i];
      const int64_t p = static_cast<int64_t>(pos) + k.junction;
      // The distance from pos2 in the direction of the orientation, negative on the wrong side.
      // With pos2 = 5000, p = 5300 gives 300 for orientation 1 and -300 for orientation -1.
      const int64_t w = (p - k.pos2) * k.orientation;
      if (w < 0 || w > maxSvSize) continue;
      if (depths.twoSamples) {
        // The ratio is taken from d before d is moved into the candidate, and the lowest ratio
        // seen so far wins.
        std::vector<float> d = depths.around(p, k.contig);
        const float r = depthRatio(d);
        if (r < k.depthRatio) {
          k.depthRatio = r;
          k.pos = static_cast<int32_t>(p);
          (k.orientation == -1 ? k.windowDepths : k.windowDepths2) = std::move(d);
        }
      } else if (w < static_cast<int64_t>(k.junction) + k.pos - k.pos2) {
        k.pos = static_cast<int32_t>(p);
      }
    } else if (prefix == kSvPrefixDD || prefix == kSvPrefixID) {
      const bool left = name.middle == "L";
      if (!left && name.middle != "R") {
        printWrongQname(qname);
        return -1;
      }
      const bool dd = prefix == kSvPrefixDD;
      std::vector<JunctionCandidate>& vec = dd ? delDupDouble : invDouble;
      if (i >= vec.size()) return refuse("Read number out of range: ", qname);
      JunctionCandidate& k = vec[i];
      if (dd) {
        if (left) {
          // The end of the left half that faces the junction: behind the read on the forward
          // strand, at its start on the reverse strand. Example: pos 1001 and 100 bases give 1101
          // forward and 1001 reverse. The right half below mirrors this.
          const int32_t x = strand == 1 ? pos + static_cast<int32_t>(k.seq.size()) : pos;
          // A new candidate number discards the left positions of the one before, so halves of
          // different candidates are not paired.
          if (i != st.lastDD) st.matePositions.clear();
          st.matePositions[rname][static_cast<size_t>(strand)].push_back(x);
          st.lastDD = i;
        } else if (st.lastDD == i) {
          const int32_t x = strand == 1 ? pos : pos + static_cast<int32_t>(k.seq2.size());
          chooseMatePosition(k, st.matePositions, x, strand, depths, rname);
        }
      } else {
        const int32_t length = static_cast<int32_t>(left ? k.seq.size() : k.seq2.size());
        const int32_t offset = left ? k.junction : k.junction2;
        // The junction offset counts from the read's start, which a reverse alignment puts at the
        // far end. With length 100, offset 30 and pos 1000 this is 1030 forward and 1070 reverse.
        const int32_t x = strand == 1 ? pos + offset : length + pos - offset;
        std::vector<float> d;
        if (depths.twoSamples) d = depths.around(x, rname);
        if (left) {
          if (i != st.lastID) {
            st.lastID = i;
            if (depths.twoSamples) {
              st.bestLeft.clear();
              // The ratios the candidate came with are the sum that a new pair must beat.
              st.bestRatioSum = k.depthRatio + k.depthRatio2;
            } else {
              st.matePositions.clear();
            }
          }
          if (depths.twoSamples) {
            // A contig seen for the first time gets the candidate's own left depths on both
            // strands, without a position. A left alignment therefore counts only if its ratio is
            // below the candidate's.
            auto [entry, fresh] = st.bestLeft.try_emplace(rname);
            if (fresh) entry->second = {LeftAlignment{k.windowDepths, kNoHitPos},
                                        LeftAlignment{k.windowDepths, kNoHitPos}};
            LeftAlignment& best = entry->second[static_cast<size_t>(strand)];
            if (depthRatio(d) < depthRatio(best.depths)) best = LeftAlignment{std::move(d), x};
          } else {
            st.matePositions[rname][static_cast<size_t>(strand)].push_back(x);
          }
        } else if (st.lastID == i) {
          if (depths.twoSamples)
            chooseMatePositionByRatio(k, st.bestLeft, st.bestRatioSum, d, x, strand, rname);
          else
            chooseMatePosition(k, st.matePositions, x, strand, depths, rname);
        }
      }
    }
    // "FS" and "FD" name no candidate: skipped.
  }
  if (std::ferror(file.get())) {
    print_message("Cannot read SAM file %s\n", samPath.c_str());
    return -1;
  }
  // A file without records never ran the header check in the loop, so it is made up for here.
  return check.headerChecked() || check.headerComplete() ? 0 : -1;
}
