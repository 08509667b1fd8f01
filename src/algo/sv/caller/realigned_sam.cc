#include "algo/sv/caller/realigned_sam.h"

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "algo/sv/caller/depth_files.h"
#include "algo/sv/caller/sv_types.h"
#include "base/message.h"

namespace {

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// A whole decimal number without sign that fits `max`.
template <typename T>
bool parseDecimal(std::string_view text, T max, T& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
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
  MatePositions matePositions;
  BestLeftAlignment bestLeft;
  float bestRatioSum = 0.0f;
  uint32_t lastDD = kNoHitPos;
  uint32_t lastID = kNoHitPos;
};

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

}  // namespace

std::vector<float> RealignDepths::around(int64_t p, const std::string& contig) const {
  const int64_t lo = p < 50 ? 0 : p - 50;
  return means(static_cast<uint32_t>(lo), static_cast<uint32_t>(p + 50), contig);
}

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

bool parseCandidateName(std::string_view qname, CandidateName& out) {
  const size_t first = qname.find('_');
  const size_t last = qname.rfind('_');
  if (first == std::string_view::npos || first == last) return false;
  out.prefix = qname.substr(0, first);
  out.middle = qname.substr(first + 1, last - first - 1);
  return parseDecimal<uint32_t>(qname.substr(last + 1), UINT32_MAX, out.number);
}

void chooseMatePosition(JunctionCandidate& k, const MatePositions& positions, int32_t rightPos,
                        int strand, const RealignDepths& depths, const std::string& rname) {
  int64_t best = absDiff(k.pos2, k.pos);
  auto it = positions.find(rname);
  if (it == positions.end()) return;
  for (int32_t g : it->second[static_cast<size_t>(strand)]) {
    const int32_t l = strand == 1 ? g : rightPos;
    const int32_t h = strand == 1 ? rightPos : g;
    const uint32_t ul = static_cast<uint32_t>(l);
    const uint32_t uh = static_cast<uint32_t>(h);
    if (depths.twoSamples) {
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

void chooseMatePositionByRatio(JunctionCandidate& k, const BestLeftAlignment& entries,
                               float& bestRatioSum, const std::vector<float>& rightDepths,
                               int32_t rightPos, int strand, const std::string& rname) {
  const float c = depthRatio(rightDepths);
  if (!(c < k.depthRatio2)) return;
  auto it = entries.find(rname);
  if (it == entries.end()) return;
  const LeftAlignment& left = it->second[static_cast<size_t>(strand)];
  if (left.pos == kNoHitPos) return;
  const uint32_t g = static_cast<uint32_t>(left.pos);
  const uint32_t a = static_cast<uint32_t>(rightPos);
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

int readRealignedSam(const std::string& samPath, const UnpairedEvidenceMap& unpaired,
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
  LineBuffer buf;
  auto refuse = [&](const char* what, std::string_view qname) {
    print_message("%s%.*s\n", what, static_cast<int>(qname.size()), qname.data());
    return -1;
  };

  for (;;) {
    const ssize_t got = ::getline(&buf.data, &buf.capacity, file.get());
    if (got < 0) break;
    std::string_view line(buf.data, static_cast<size_t>(got));
    if (!line.empty() && line[0] == '@') continue;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::vector<std::string_view> f = splitFields(line);
    uint32_t flag = 0;
    int32_t pos = 0;
    uint32_t mapq = 0;
    if (f.size() < 11 || !parseDecimal<uint32_t>(f[1], 0xffff, flag) ||
        !parseDecimal<int32_t>(f[3], INT32_MAX, pos) || !parseDecimal<uint32_t>(f[4], 255, mapq)) {
      printWrongLine(samPath, f);
      return -1;
    }
    if (flag & 4) continue;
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
      if (absDiff(pos, k.pos) < absDiff(k.pos2, k.pos)) k.pos2 = pos;
    } else if (prefix == kSvPrefixIS) {
      if (strand != 1 || !ownContig) continue;
      if (i >= invSingle.size()) return refuse("Read number out of range: ", qname);
      JunctionCandidate& k = invSingle[i];
      const int64_t p = static_cast<int64_t>(pos) + k.junction;
      const int64_t w = (p - k.pos2) * k.orientation;
      if (w < 0 || w > maxSvSize) continue;
      if (depths.twoSamples) {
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
          const int32_t x = strand == 1 ? pos + static_cast<int32_t>(k.seq.size()) : pos;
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
        const int32_t x = strand == 1 ? pos + offset : length + pos - offset;
        std::vector<float> d;
        if (depths.twoSamples) d = depths.around(x, rname);
        if (left) {
          if (i != st.lastID) {
            st.lastID = i;
            if (depths.twoSamples) {
              st.bestLeft.clear();
              st.bestRatioSum = k.depthRatio + k.depthRatio2;
            } else {
              st.matePositions.clear();
            }
          }
          if (depths.twoSamples) {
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
  return 0;
}
