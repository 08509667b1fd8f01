/*
 * Turns a read clip into per-position qualities for a pair-HMM engine and, for assembled
 * haplotypes, post-processes the row of likelihoods that comes back. A loadRead takes indel
 * qualities from the read's tags or a substitute, limits them, and hands them over one position at
 * a time through setTransitions, using the engine's scratch memory as a work buffer. Later
 * finishRead floors the row and may mark the read as rejected. Settings pass through ParamReader,
 * which gathers refusals and throws once at the end; tables derived from a setting are rebuilt
 * when it changes. The two-sided model only forwards both steps to the HaploModel of the read's
 * sample.
 */
#include "algo/vcall/likelihood/pair_hmm_models.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "base/message.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

// Formats in two passes because %f writes out every integer digit: a double near 1e308 needs over
// 300 characters. snprintf returns the full length, which sizes the second attempt.
std::string printed(double v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%f", v);
  if (n < static_cast<int>(sizeof buf)) return buf;
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), "%f", v);
  s.resize(n);
  return s;
}

// Applies the known parameters of one model in table order, keeping each
// refusal as a line of the error finish() throws; unknown names are refused
// too, since a setting that does nothing must not pass for one that worked.
class ParamReader {
 public:
  explicit ParamReader(const PairHMM::Params& m) : map_(m) {}

  // Rounds the value and stores it only when it is within 1e-9 of an integer and inside lo..hi;
  // otherwise the field keeps its old value. The bounds must fit Field, since the cast does not
  // check.
  template <typename Field>
  void integer(const char* name, double lo, double hi, Field& field) {
    auto it = find(name);
    if (it == map_.end()) return;
    const double v = it->second;
    const double r = std::round(v);
    // Each refusal is caught here, so the remaining parameters are still examined and one error
    // can report them all.
    try {
      // An infinity gets past this test, because inf - inf is NaN and compares false; the range
      // test below refuses it.
      if (std::isnan(v) || std::fabs(r - v) > 1e-9)
        throw std::domain_error(std::string("PairHMM param ") + name + " value " + printed(v) +
                                " is not an integer");
      if (r < lo || r > hi)
        throw std::out_of_range(std::string("PairHMM param ") + name + " value " + printed(r) +
                                " is out of range");
      field = static_cast<Field>(r);
    } catch (const std::exception& e) {
      refuse(e.what());
    }
  }

  void real(const char* name, double& field) {
    auto it = find(name);
    if (it == map_.end()) return;
    const double v = it->second;
    try {
      if (v < -DBL_MAX || v > DBL_MAX)
        throw std::out_of_range(std::string("PairHMM param ") + name + " value " + printed(v) +
                                " is out of range");
      field = v;
    } catch (const std::exception& e) {
      refuse(e.what());
    }
  }

  // Refuses every name no rule asked for; throws std::invalid_argument
  // with every refusal when there was one.
  void finish() {
    // Relies on every integer() and real() call having run first, since those calls are what
    // register the known names.
    for (const auto& [name, value] : map_)
      if (!known_.count(name)) refuse("PairHMM param " + name + " is unknown");
    if (!refused_.empty()) throw std::invalid_argument(refused_);
  }

 private:
  // Registers the name even when the caller did not set it.
  PairHMM::Params::const_iterator find(const char* name) {
    known_.insert(name);
    return map_.find(name);
  }
  void refuse(const std::string& text) { refused_ += (refused_.empty() ? "" : "\n") + text; }

  const PairHMM::Params& map_;
  std::set<std::string> known_;
  std::string refused_;  // one line per refusal
};

// The read's BI or BD string, or null when the read has none usable: the
// shared default, or a string shorter than the read.
const char* ownIndelQuals(const Read& read, const char* tag) {
  // The default is recognised by its address, not its contents. The length test is bounded by
  // strnlen, so an unterminated tag is not read past read.length.
  if (!tag || tag == defaultIndelQuals(read.length)) return nullptr;
  if (static_cast<int32_t>(strnlen(tag, read.length)) < read.length) return nullptr;
  return tag;
}

int clipLength(const ReadClip& clip) { return clip.readEnd - clip.readStart; }

}  // namespace

// ------------------------------------------------------------ Model

PairHMM::Model::~Model() = default;

void PairHMM::Model::setParams(const Params& params) { ParamReader(params).finish(); }

// By default the row stays as the engine computed it.
void PairHMM::Model::finishRead(const ReadClip&, double*, int, int) const {}

// Base qualities are raw and get 33 added here, while insQuals and delQuals are already
// characters. Adding 1 to refStart alone turns a 0-based half-open range into a 1-based inclusive
// one.
int dumpPairHMMRead(FILE* out, const ReadClip& clip, const uint8_t* quals, const char* insQuals,
                    const char* delQuals) {
  const Read* read = clip.read;
  std::fprintf(out, "%s\t%u-%u\t", read && read->name ? read->name : "", clip.refStart + 1,
               clip.refEnd);
  const int n = clipLength(clip);
  if (n > 0) {
    std::fwrite(const_cast<Read*>(read)->getBases() + clip.readStart, 1, n, out);
    std::fputc('\t', out);
    for (int i = 0; i < n; ++i) std::fputc(quals[i] + 33, out);
    std::fputc('\t', out);
    std::fwrite(insQuals, 1, n, out);
    std::fputc('\t', out);
    std::fwrite(delQuals, 1, n, out);
  } else {
    // Three tabs keep the six fields of the line in place when the clip is empty.
    std::fputs("\t\t\t", out);
  }
  return std::fputc('\n', out);
}

// ------------------------------------------------------------ IndelModel

IndelModel::IndelModel(int gapOpen, int gapContinuation)
    : gop(static_cast<uint8_t>(gapOpen)), gcp(static_cast<uint8_t>(gapContinuation)) {
  rebuildTable();
}

// With gop 45, run lengths 0 to 3 give 45, 4 gives 44, 18 gives 30 and 19 stays at 30. The floor
// applies from length 4 on.
void IndelModel::rebuildTable() {
  for (int i = 0; i < 20; ++i) {
    // Signed arithmetic: a small gap-open quality must not wrap to a large one.
    int v = i <= 3 ? gop : gop - (i - 3);
    if (i > 3 && v < 30) v = 30;
    gapOpenByRunLength[i] = static_cast<uint8_t>(v);
  }
}

void IndelModel::setParams(const PairHMM::Params& params) {
  ParamReader r(params);
  const uint8_t oldGop = gop;
  r.integer("indelGOP", 0, 255, gop);
  r.integer("indelGCP", 0, 255, gcp);
  // Must precede finish(): an accepted indelGOP is already stored when finish() throws over
  // another name, and the table has to match it.
  if (gop != oldGop) rebuildTable();
  r.finish();
}

// Every base of a run gets the same character, and runs over 19 use the last entry. With gop 45,
// "AAAAAC" gives five times quality 43 ('L'), then 45 ('N').
void IndelModel::gapOpenQualities(const char* bases, int n, char* out) const {
  int i = 0;
  while (i < n) {
    int j = i + 1;
    while (j < n && bases[j] == bases[i]) ++j;
    const int run = j - i;
    const char q = static_cast<char>((run < 20 ? gapOpenByRunLength[run] : gapOpenByRunLength[19]) + 33);
    std::fill(out + i, out + j, q);
    i = j;
  }
}

void IndelModel::loadRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
  const int n = clipLength(clip);
  if (n <= 0) return;
  Read& read = *clip.read;
  const char* bases = read.getBases() + clip.readStart;
  const uint8_t* quals = read.getQuals() + clip.readStart;
  const char* ins = ownIndelQuals(read, read.getInsQuals());
  const char* del = ownIndelQuals(read, read.getDelQuals());
  // One unusable tag discards both, and insertions and deletions then share the computed string.
  // That string already starts at the clip, so only the tag pointers are moved by readStart; runs
  // are measured inside the clip alone.
  if (!ins || !del) {
    char* computed = reinterpret_cast<char*>(engine.scratch());
    gapOpenQualities(bases, n, computed);
    ins = del = computed;
  } else {
    ins += clip.readStart;
    del += clip.readStart;
  }
  for (int i = 0; i < n; ++i)
    engine.setTransitions(n, i, quals[i] & 0x7F, (ins[i] - 33) & 0x7F, (del[i] - 33) & 0x7F,
                          gcp & 0x7F);
  if (debug) dumpPairHMMRead(message_stream(), clip, quals, ins, del);
}

// ------------------------------------------------------------ HaploModel

HaploModel::HaploModel(int pcr) : pcrModel(pcr) {
  static const double kRates[4] = {0.0, 1.0, 2.0, 3.0};
  pcrErrorRate = pcr >= 0 && pcr < 4 ? kRates[pcr] : 0.0;
  rebuildCaps();
}

// The cap is round(41 - exp(i / (pi * rate))), at least 10. At rate 1, 5 copies give 36, 10 give
// 17 and 11 fall to the floor. Flooring before the cast keeps negative values out of uint8_t.
void HaploModel::rebuildCaps() {
  repeatGapOpenCap.clear();
  const double x = pcrErrorRate;
  if (!(x > 0)) return;
  repeatGapOpenCap.resize(21);
  for (int i = 0; i <= 20; ++i) {
    double v = std::round(1.0 + (40.0 - std::exp(i / (std::numbers::pi * x))));
    repeatGapOpenCap[i] = static_cast<uint8_t>(v > 10.0 ? v : 10.0);
  }
}

void HaploModel::setParams(const PairHMM::Params& params) {
  ParamReader r(params);
  const double oldRate = pcrErrorRate;
  r.integer("constantGCP", 0, 255, constantGCP);
  r.integer("mapQualCap", 0, 255, mapQualCap);
  r.integer("baseQualThresh", 0, 255, baseQualThresh);
  r.real("log10MismapRate", log10MismapRate);
  r.real("maxErrorRatePerBase", maxErrorRatePerBase);
  r.real("maxErrorsForRead", maxErrorsForRead);
  r.real("log10QualPerBase", log10QualPerBase);
  r.real("pcrErrorRate", pcrErrorRate);
  r.integer("filterPoorModeledRead", -2147483648.0, 2147483647.0, filterPoorModeledRead);
  if (!(pcrErrorRate == oldRate)) rebuildCaps();
  r.finish();
}

namespace {

// memcmp(a, b, len) == 0 for the unit lengths of repeatCount (1 to 8): a
// library call per comparison cost more than the comparison.
inline bool sameUnit(const char* a, const char* b, int len) {
  for (int k = 0; k < len; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

}  // namespace

// Takes the shortest unit of 1 to 8 bases that occurs at least twice in a row from i + 1; failing
// that, the single base at i + 1 is the unit. For "ACACACG" and i = 1, unit "AC" occurs twice
// ahead and once ending at i, giving 3. Reads B[i + 1], so i must be below n - 1.
int HaploModel::repeatCount(const char* B, int n, int i) {
  int L = 1, kf = 1;
  bool found = false;
  for (int len = 1; len <= std::min(8, n - 1 - i); ++len) {
    if (i + 1 + 2 * len > n) break;  // two copies do not fit, nor for longer units
    int copies = 1;
    while (i + 1 + (copies + 1) * len <= n && sameUnit(B + i + 1, B + i + 1 + copies * len, len))
      ++copies;
    if (copies >= 2) {
      L = len;
      kf = copies;
      found = true;
      break;
    }
  }
  if (!found) {
    L = 1;
    kf = 1;
  }
  int kb = 0;
  // Steps back by whole units from i, comparing each with the unit at i + 1.
  for (int end = i; end - L + 1 >= 0; end -= L) {
    if (!sameUnit(B + end - L + 1, B + i + 1, L)) break;
    ++kb;
  }
  // The limit of 20 is also the last index of repeatGapOpenCap.
  return std::min(kf + kb, 20);
}

void HaploModel::loadQualities(PairHMM::Engine& engine, const char* bases, const uint8_t* Q,
                               const char* BI, const char* BD, int n, int m) const {
  const uint8_t gc = constantGCP & 0x7F;
  for (int i = 0; i < n; ++i) {
    int b = Q[i] & 0x7F;
    int ins = (BI[i] - 33) & 0x7F;
    int del = (BD[i] - 33) & 0x7F;
    // The last position has no following base to start a repeat, so it is left uncapped.
    if (!repeatGapOpenCap.empty() && i < n - 1) {
      const int cap = repeatGapOpenCap[repeatCount(bases, n, i)];
      ins = std::min(ins, cap);
      del = std::min(del, cap);
    }
    ins = std::max(ins, 6);
    del = std::max(del, 6);
    // The mapping-quality cap comes before the threshold, so a poorly mapped read loses all its
    // base qualities: with threshold 18 and cap 15, a base of quality 30 becomes 15 and then 6.
    b = std::min(b, m);
    if (b < baseQualThresh) b = 6;
    engine.setTransitions(n, i, static_cast<uint8_t>(b), static_cast<uint8_t>(ins),
                          static_cast<uint8_t>(del), gc);
  }
}

void HaploModel::loadRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
  const int n = clipLength(clip);
  if (n <= 0) return;
  Read& read = *clip.read;
  const char* bases = read.getBases() + clip.readStart;
  const uint8_t* quals = clip.getQuals(engine.scratch());
  const char* ins = ownIndelQuals(read, read.getInsQuals());
  const char* del = ownIndelQuals(read, read.getDelQuals());
  // An absent tag reads as all 'N' (quality 45).
  const char* none = defaultIndelQuals(read.length);
  // Each tag falls back on its own here, unlike in IndelModel, so a read with only one usable tag
  // still uses it.
  ins = (ins ? ins : none) + clip.readStart;
  del = (del ? del : none) + clip.readStart;
  loadQualities(engine, bases, quals, ins, del, n, mapQualCap ? mapQualCap : read.mapq);
  // Shows the qualities before loadQualities applied its caps and floors, not the values the
  // engine received.
  if (debug) dumpPairHMMRead(message_stream(), clip, quals, ins, del);
}

// The rejection threshold allows one error per started 50 bases, at most two, at -4 each by
// default: -4 for 40 bases, -8 for 150. A rejected read is marked by NaN in row[0] only.
void HaploModel::finishRow(int n, double* row, int count, int ref) const {
  const double threshold =
      std::min(std::ceil(n * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
  double best = -std::numeric_limits<double>::infinity();
  for (int h = 0; h < count; ++h)
    if (h != ref && row[h] > best) best = row[h];
  if (count > 0) {
    // The floor comes from the best non-reference haplotype but is applied to the reference too.
    // With the reference alone it is minus infinity and changes nothing.
    const double floor = best + log10MismapRate;
    for (int h = 0; h < count; ++h)
      if (row[h] < floor) row[h] = floor;
  }
  // The reference counts again for rejection. For 150 bases and a row of -2 (reference), -9, -20,
  // the last becomes -13.5, and the read is kept because -2 is above -8.
  if (ref >= 0 && row[ref] > best) best = row[ref];
  if (threshold > best && filterPoorModeledRead != 0) row[0] = std::numeric_limits<double>::quiet_NaN();
}

void HaploModel::finishRead(const ReadClip& clip, double* row, int count, int ref) const {
  finishRow(clipLength(clip), row, count, ref);
}

// ------------------------------------------------------------ TumorNormalModel

TumorNormalModel::TumorNormalModel(int pcr, int normalSampleIndex)
    : normalSample(normalSampleIndex), tumor(pcr), normal(pcr) {
  // The normal side starts with a fixed cap of 60, while the tumour side keeps 0 and so uses each
  // read's mapping quality.
  normal.setParams({{"mapQualCap", 60}});
}

// A clip without a read or read group counts as tumour. Loading and finishing both choose through
// here, so a read is finished with the parameters it was loaded with.
const HaploModel& TumorNormalModel::modelFor(const ReadClip& clip) const {
  const ReadGroup* rg = clip.read ? clip.read->readGroup : nullptr;
  return rg && rg->sampleIndex == normalSample ? normal : tumor;
}

// If a side receives both a plain and a prefixed form of one name, the entry visited later wins.
void TumorNormalModel::setParams(const PairHMM::Params& params) {
  PairHMM::Params normalMap, tumorMap;
  for (const auto& [name, value] : params) {
    if (name.rfind("normal:", 0) == 0)
      normalMap[name.substr(7)] = value;
    else if (name.rfind("tumor:", 0) == 0)
      tumorMap[name.substr(6)] = value;
    else
      normalMap[name] = tumorMap[name] = value;
  }
  tumor.setParams(tumorMap);
  normal.setParams(normalMap);
}

void TumorNormalModel::loadRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
  modelFor(clip).loadRead(clip, engine, debug);
}

void TumorNormalModel::finishRead(const ReadClip& clip, double* row, int count, int ref) const {
  modelFor(clip).finishRead(clip, row, count, ref);
}
