/*
 * Computes what counting and applying a recalibration table must agree on. Constant tables turn
 * bases into 2-bit codes and complements, and contextKeys() and cycleKeys() use them to give each
 * base of a read its covariate keys. contextRange() supplies the tail and middle that
 * contextKeys() expects. empiricalQuality() turns a cell's counts into a quality by weighing a
 * binomial likelihood against a prior around the reported quality. The row parsers fill cells and
 * arguments from the text of a table file.
 */
#include "readdata/reads/qualcal_model.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/log_math.h"
#include "base/message.h"
#include "base/parse.h"
#include "readdata/reads/qualcal_text.h"

namespace qualcal {

const char kEventLetters[3] = {'M', 'I', 'D'};
const char kBaseLetters[4] = {'A', 'C', 'G', 'T'};
const char* const kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1",
                                    "RecalTable2"};
const char* const kTableMagic = "#:KORVANTA_QCAL_TABLE.V1:5";
const char* const kCovariateList =
    "ReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate";

namespace {

// log10(0.9 exp(-2 i^2)) for i = 0..40; the tail below the double range
// becomes the most negative double.
struct PriorTable {
  double value[41];
  PriorTable() {
    for (int i = 0; i <= 40; ++i) {
      double v = std::log10(0.9 * std::exp(-2.0 * i * i));
      // From i = 20 on, exp(-800) underflows to 0 and its logarithm is minus infinity. The finite
      // floor keeps such entries comparable.
      value[i] = std::isfinite(v) ? v : -DBL_MAX;
    }
  }
};
const PriorTable kPrior;

}  // namespace

namespace {

constexpr std::array<uint8_t, 256> indexTable() {
  std::array<uint8_t, 256> t{};
  // Code 4 marks every byte that is not set below, and callers test for it with "> 3".
  for (uint8_t& v : t) v = 4;
  const char* upper = "ACGT";
  const char* lower = "acgt";
  for (int b = 0; b < 4; ++b) {
    t[static_cast<uint8_t>(upper[b])] = static_cast<uint8_t>(b);
    t[static_cast<uint8_t>(lower[b])] = static_cast<uint8_t>(b);
  }
  t[static_cast<uint8_t>('*')] = 0;
  return t;
}

constexpr std::array<char, 256> complementTable() {
  std::array<char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char>(i);
  const char* upper = "ACGT";
  const char* lower = "acgt";
  const char* comp = "TGCA";
  for (int b = 0; b < 4; ++b) {
    t[static_cast<uint8_t>(upper[b])] = comp[b];
    t[static_cast<uint8_t>(lower[b])] = comp[b];
  }
  return t;
}

}  // namespace

// Constant-initialised, so usable from any file's start-up code.
extern constexpr std::array<uint8_t, 256> kBaseIndexTable = indexTable();
extern constexpr std::array<char, 256> kComplementTable = complementTable();

namespace {

constexpr std::array<uint8_t, 256> complementIndexTable() {
  std::array<uint8_t, 256> t{};
  // Merges both lookups into one, so that contextKeys() can serve either strand by choosing a
  // table. 'A' becomes 'T' and so 3; 'N' stays 'N' and so 4.
  for (int i = 0; i < 256; ++i) t[i] = kBaseIndexTable[static_cast<uint8_t>(kComplementTable[i])];
  return t;
}

}  // namespace

extern constexpr std::array<uint8_t, 256> kComplementIndexTable = complementIndexTable();

const std::map<std::string, int32_t>& platformTable() {
  static const std::map<std::string, int32_t> table = {
      {"ILLUMINA", 0}, {"SLX", 0},    {"SOLEXA", 0},     {"SOLID", 1},
      {"PACBIO", 2},   {"COMPLETE_GENOMICS", 3},        {"COMPLETE", 3},
      {"LS454", 5},    {"454", 5},    {"IONTORRENT", 6}, {"CAPILLARY", 8},
      {"HELICOS", 9}};
  return table;
}

int32_t platformCode(const std::string& platform) {
  std::string upper = platform;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A substring match, so "Illumina HiSeq" gives 0. The map's name order decides when a text
  // contains several names.
  for (const auto& [name, code] : platformTable())
    if (upper.find(name) != std::string::npos) return code;
  return -1;
}

int eventTypeIndex(const std::string& text) {
  if (text == "M") return 0;
  if (text == "I") return 1;
  if (text == "D") return 2;
  print_message("Error: invalid operation %s\n", text.c_str());
  return 3;
}

double qualityPrior(double a, double b) {
  double d = std::fabs(a - b);
  // The limit is tested before the cast, so a huge difference never reaches the conversion to int.
  // Qualities 30 and 28.5 differ by 1.5 and use entry 1.
  int i = d >= 40 ? 40 : static_cast<int>(d);
  return kPrior.value[i];
}

double empiricalQuality(int64_t observations, int32_t maximum, double reported, double errors) {
  constexpr int kMaxEmpirical = 60;
  int best = 0;
  // Here n below would be 0, so there is no likelihood to weigh and the prior alone decides. The
  // strict comparison keeps the lowest quality on a tie: reported 25.5 is equally near to 25 and
  // 26 after truncation and gives 25.
  if (observations == -2) {
    double top = -DBL_MAX;
    for (int q = 0; q <= kMaxEmpirical; ++q) {
      double p = qualityPrior(q, reported);
      if (p > top) {
        top = p;
        best = q;
      }
    }
  } else {
    // Adds one error and one correct observation, so that a cell with few counts is not taken as
    // error-free or hopeless. 1000 observations with 1 error become n = 1002 and k = 2, an error
    // rate of about 0.002, or roughly quality 27 before the prior.
    int64_t n = observations + 2;
    int64_t k = static_cast<int64_t>(errors + 0.5) + 1;
    constexpr int64_t kLimit = 2147483646;
    // The binomial function takes int counts, so larger ones are scaled down to the limit with the
    // ratio of errors to observations kept.
    if (n > kLimit) {
      k = static_cast<int64_t>(static_cast<double>(kLimit) / static_cast<double>(n) *
                                   static_cast<double>(k) + 0.5);
      n = kLimit;
    }
    double top = 0;
    for (int q = 0; q <= kMaxEmpirical; ++q) {
      double likelihood =
          log10_binomial_probability(static_cast<int>(n), static_cast<int>(k), -q / 10.0);
      if (!std::isfinite(likelihood)) likelihood = -DBL_MAX;
      double score = qualityPrior(q, reported) + likelihood;
      // Scores are logarithms and normally negative, so the first one must replace the initial 0
      // whatever its value.
      if (q == 0 || score > top) {
        top = score;
        best = q;
      }
    }
  }
  return std::min<double>(maximum, best);
}

bool QualCalCell::parse(const char* reported, const char* observationsText,
                        const char* errorsText, const std::string& line) {
  double r = 0, x = 0;
  int64_t n = 0;
  // All three texts are read into locals first, so a malformed row leaves the cell as it was.
  if (!rowDouble(reported, line, &r) || !rowLong(observationsText, line, &n, 0, INT64_MAX) ||
      !rowDouble(errorsText, line, &x))
    return false;
  reportedQuality = r;
  observations = static_cast<uint64_t>(n);
  // Fixed point with 24 fraction bits: 1.5 errors are stored as 25165824. The cached quality is
  // reset below because it belonged to the old counts.
  errors = static_cast<int64_t>(std::nearbyint(x * kErrorScale));
  cachedEmpirical = -1.0;
  return true;
}

double QualCalCell::empiricalQuality(int32_t maximum, double reported) {
  // The qualifier is needed, since the member's name hides the namespace function. Each call
  // recomputes and replaces the cache, because maximum and reported may differ between calls.
  cachedEmpirical = qualcal::empiricalQuality(static_cast<int64_t>(observations), maximum,
                                              reported, errorCount());
  return cachedEmpirical;
}

bool QualCalArgs::parseRow(char* line) {
  RowFields row;
  if (!splitRow(line, 2, row)) return false;
  const std::string name = row.fields[0];
  const char* value = row.fields[1];
  if (std::strcmp(value, "null") == 0) return true;
  // Parses into 32 bits with the int8_t range as bounds, so the narrowing cast cannot change the
  // value.
  auto small = [&](int8_t& field) {
    int32_t v = 0;
    if (!rowInt(value, row.line, &v, INT8_MIN, INT8_MAX)) return false;
    field = static_cast<int8_t>(v);
    return true;
  };
  auto whole = [&](int32_t& field) { return rowInt(value, row.line, &field, INT32_MIN, INT32_MAX); };
  auto flag = [&](bool& field) {
    if (std::strcmp(value, "true") == 0) field = true;
    else if (std::strcmp(value, "false") == 0) field = false;
    else return false;
    return true;
  };
  if (name == "binary_tag_name") binaryTagName = value;
  else if (name == "default_platform") defaultPlatform = value;
  else if (name == "force_platform") forcePlatform = value;
  else if (name == "covariate") {
    // Replaces the old list. The terminating NUL closes the last item just as a comma does, so
    // "A,B" gives two items and an empty value gives one empty item.
    covariates.clear();
    std::string item;
    for (const char* p = value;; ++p) {
      if (*p == ',' || *p == 0) {
        covariates.push_back(item);
        item.clear();
        if (*p == 0) break;
      } else {
        item += *p;
      }
    }
  } else if (name == "deletions_default_quality") return small(deletionsDefaultQuality);
  else if (name == "insertions_default_quality") return small(insertionsDefaultQuality);
  else if (name == "low_quality_tail") return small(lowQualityTail);
  else if (name == "mismatches_default_quality") return small(mismatchesDefaultQuality);
  else if (name == "indels_context_size") return whole(indelsContextSize);
  else if (name == "maximum_cycle_value") return whole(maximumCycleValue);
  else if (name == "mismatches_context_size") return whole(mismatchesContextSize);
  else if (name == "quantizing_levels") return whole(quantizingLevels);
  else if (name == "no_standard_covs") return flag(noStandardCovs);
  else if (name == "run_without_dbsnp") return flag(runWithoutDbsnp);
  return true;
}

void contextRange(const uint8_t* quals, int32_t length, uint8_t tailQuality, int32_t* tail,
                  int32_t* middle) {
  int32_t first = 0;
  while (first < length && quals[first] <= tailQuality) ++first;
  // Stops at first, so a read with no base above the limit ends with first equal to length and is
  // reported as empty. Qualities 2,2,30,2,30,2 with a limit of 2 give tail 2 and middle 3: the low
  // base between the good ones stays in.
  int32_t last = length - 1;
  while (last >= first && quals[last] <= tailQuality) --last;
  if (first >= length) {
    *tail = 0;
    *middle = 0;
    return;
  }
  *tail = first;
  *middle = last - first + 1;
}

void contextKeys(int32_t length, int32_t k, const char* bases, int32_t tail, int32_t middle,
                 bool reverse, int32_t* keys) {
  // Real keys use 2k bits, so 4^k is the first value they cannot take; for k = 2 they run from 0
  // to 15 and the null key is 16.
  const int32_t nullKey = 1 << (2 * k);
  if (middle < k || k <= 0) {
    for (int32_t i = 0; i < length; ++i) keys[i] = nullKey;
    return;
  }
  for (int32_t i = 0; i < tail; ++i) keys[i] = nullKey;
  for (int32_t i = tail + middle; i < length; ++i) keys[i] = nullKey;
  const int32_t top = 2 * (k - 1);
  // Codes of the bases, or of their complements on the reverse strand.
  const uint8_t* codeOf = reverse ? kComplementIndexTable.data() : kBaseIndexTable.data();
  int32_t key = 0;
  int32_t pending = k - 1;  // offsets still to pass before a key is whole
  auto step = [&](int32_t offset) {
    const uint8_t code = codeOf[static_cast<uint8_t>(bases[offset])];
    if (code > 3) {
      // This offset and the next k-1 see the irregular base.
      pending = k - 1;
      key = 0;
      keys[offset] = nullKey;
      return;
    }
    // Shifts the oldest base out at the bottom and puts the new one on top. Forward "ACG" with k =
    // 2 gives null for A, then C = 1 * 4 + 0 = 4, then G = 2 * 4 + 1 = 9.
    key = (key >> 2) | (static_cast<int32_t>(code) << top);
    if (pending > 0) {
      --pending;
      keys[offset] = nullKey;
      return;
    }
    keys[offset] = key;
  };
  if (!reverse) {
    for (int32_t j = tail; j < tail + middle; ++j) step(j);
  } else {
    // Walks down from the last middle offset, which was sequenced first, so the key again holds
    // the bases read before this one.
    for (int32_t j = tail + middle - 1; j >= tail; --j) step(j);
  }
}

void cycleKeys(const char* bases, int32_t length, int32_t platform, bool negate, bool reverse,
               const CycleKeyRange& range, bool strict, int32_t* substitution, int32_t* indel) {
  if (isDiscretePlatform(platform)) {
    if (strict && length > range.maxCycle) {
      char text[256];
      snprintf(text, sizeof text,
               "Error: cycle %d exceeding the maximum allowed: %d, please use the "
               "--cycle_val_max argument to increase the maximum allowed value, which will "
               "increase the memory consumption",
               length, range.maxCycle);
      throw std::invalid_argument(text);
    }
    const int32_t sign = negate ? -1 : 1;
    const int32_t lowest = negate ? -length : 1, highest = negate ? -1 : length;
    // Checks the extreme cycles once, which makes the range test per base unnecessary. The other
    // branch tests each cycle by itself.
    if (length <= range.maxCycle && lowest >= range.lowCycle && highest <= range.highCycle) {
      // Every cycle of the read has its key: one step per base.
      const int32_t step = reverse ? -sign : sign;
      // For a reverse, non-negated read of 100 bases and lowCycle -500, the key starts at 100 +
      // 500 = 600 and falls by 1 to 501, which is cycle 1 at the last offset.
      int32_t key = sign * (reverse ? length : 1) - range.lowCycle;
      for (int32_t i = 0; i < length; ++i, key += step) substitution[i] = key;
    } else {
      for (int32_t i = 0; i < length; ++i) {
        int32_t cycle = reverse ? length - i : i + 1;
        substitution[i] = cycle > range.maxCycle ? range.nullKey : range.keyOf(sign * cycle);
      }
    }
    for (int32_t i = 0; i < length; ++i)
      indel[i] = i >= 4 && i <= length - 5 ? substitution[i] : range.nullKey;
    return;
  }
  if (!isFlowPlatform(platform)) {
    char text[256];
    snprintf(text, sizeof text, "Error: the specified platform index %d is not supported",
             platform);
    throw std::invalid_argument(text);
  }
  const int32_t stepSign = negate ? -1 : 1;
  int32_t cycle = stepSign;
  int32_t done = 0;
  // Reads base n in sequencing order; put() maps n back to the same offset, so keys are stored in
  // the order of bases on either strand.
  auto base = [&](int32_t n) { return reverse ? bases[length - 1 - n] : bases[n]; };
  auto put = [&](int32_t n) {
    int32_t at = reverse ? length - 1 - n : n;
    int32_t key = cycle >= -range.maxCycle && cycle <= range.maxCycle ? range.keyOf(cycle)
                                                                      : range.nullKey;
    substitution[at] = key;
  };
  static const char kFlowOrder[4] = {'T', 'A', 'C', 'G'};
  while (done < length) {
    // One round takes a run of T, then of A, C and G, any of which may be empty, all under one
    // cycle. "TTAGTC" gives cycles 1,1,1,1,2,2: the second T must wait for the next round. With
    // negate the cycles count down from -1 instead.
    for (char flow : kFlowOrder)
      while (done < length && base(done) == flow) put(done++);
    if (done < length) {
      cycle += stepSign;
      if (baseIndex(base(done)) > 3) put(done++);
    }
  }
  for (int32_t i = 0; i < length; ++i) indel[i] = substitution[i];
}

}  // namespace qualcal
