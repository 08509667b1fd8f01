#pragma once
// The model shared by base-quality recalibration's two sides: counting
// (algo/preprocess/qualcal) and applying a table to reads on input
// (qualcal_table.h). Both must compute the same covariates, so the
// covariate keys, the estimator and the constant tables live here, once.
//
// Quality codes: mismatch events use the base quality (0..93); insertion
// and deletion events use the byte of the read's BI/BD text (Phred + 33,
// 'N' = 78 when the read has none). Tables print Phred values.
//
// Everything here is read-only after start-up and safe from any thread.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qualcal {

constexpr int32_t kMaxQuality = 93;
constexpr int32_t kQualityCount = kMaxQuality + 1;
constexpr int64_t kErrorScale = 16777216;  // errors are stored times 2^24
constexpr int32_t kEventCount = 3;         // M, I, D
constexpr int32_t kMinCountQuality = 6;
extern const char kEventLetters[3];        // 'M', 'I', 'D'
extern const char kBaseLetters[4];         // 'A', 'C', 'G', 'T'
extern const char* const kTableNames[5];   // the five tables of a table file
// The magic first line of a table file.
extern const char* const kTableMagic;

// Offset between a table's printed quality and the code kept inside:
// 0 for M, 33 for I and D.
inline int32_t eventCodeOffset(int event) { return event == 0 ? 0 : 33; }

// Tables behind baseIndex and complementOf, by byte value.
extern const std::array<uint8_t, 256> kBaseIndexTable;
extern const std::array<char, 256> kComplementTable;
// baseIndex(complementOf(b)) for every byte b.
extern const std::array<uint8_t, 256> kComplementIndexTable;

// 'A'/'a' 0 .. 'T'/'t' 3, '*' 0, anything else 4 (not a regular base).
inline uint8_t baseIndex(char base) { return kBaseIndexTable[static_cast<uint8_t>(base)]; }
// Identity except A<->T and C<->G (either case in, upper case out).
inline char complementOf(char base) { return kComplementTable[static_cast<uint8_t>(base)]; }

// Platform name to code: 0..3 discrete cycles (ILLUMINA, SOLID, PACBIO,
// COMPLETE_GENOMICS), 5..9 flow cycles (LS454, IONTORRENT, CAPILLARY,
// HELICOS); ordered by name.
const std::map<std::string, int32_t>& platformTable();
// The code of the first platform name (in name order) found anywhere in
// the upper-cased text; -1 when none is.
int32_t platformCode(const std::string& platform);
inline bool isDiscretePlatform(int32_t code) { return code >= 0 && code <= 3; }
inline bool isFlowPlatform(int32_t code) { return code >= 5 && code <= 9; }

// "M" 0, "I" 1, "D" 2; any other text prints "Error: invalid operation
// <text>" on stderr and gives 3.
int eventTypeIndex(const std::string& text);

// log10(0.9 * exp(-2 i^2)) at min(|a - b| truncated, 40).
double qualityPrior(double a, double b);

// The quality (0..min(60, maximum)) that best explains `errors` among
// `observations`, under a prior centred on `reported`. observations == -2
// gives the prior's own peak.
double empiricalQuality(int64_t observations, int32_t maximum, double reported, double errors);

// One count cell: observations and errors (fixed point, times 2^24).
struct QualCalCell {
  double reportedQuality = 0;
  double cachedEmpirical = -1.0;  // -1: not computed yet
  uint64_t observations = 0;
  int64_t errors = 0;

  void reset() { *this = QualCalCell(); }
  // From the three texts of a table row; false when a number is malformed
  // (message naming `line` printed).
  bool parse(const char* reported, const char* observationsText, const char* errorsText,
             const std::string& line);
  double errorCount() const { return static_cast<double>(errors) / kErrorScale; }
  // Computes, caches and returns the cell's empirical quality.
  double empiricalQuality(int32_t maximum, double reported);
};
static_assert(sizeof(QualCalCell) == 32, "part files store cells raw");

// The recalibration arguments carried by every table.
struct QualCalArgs {
  int32_t maxQuality = kMaxQuality;
  std::string binaryTagName;
  std::vector<std::string> covariates;
  std::string defaultPlatform;
  int8_t deletionsDefaultQuality = 45;
  std::string forcePlatform;
  int32_t indelsContextSize = 3;
  int8_t insertionsDefaultQuality = 45;
  int8_t lowQualityTail = 2;
  int32_t maximumCycleValue = 500;
  int32_t mismatchesContextSize = 2;
  int8_t mismatchesDefaultQuality = -1;
  bool noStandardCovs = false;
  int32_t quantizingLevels = 16;
  double prior = -1.0;  // <= 0: each read group's own estimate is the prior
  bool runWithoutDbsnp = false;
  int32_t minQuality = 6;
  int32_t identityQuantization = 0;
  uint8_t contextTailQuality = 2;

  int32_t contextSize(int event) const {
    return event == 0 ? mismatchesContextSize : indelsContextSize;
  }
  // One row of the Arguments table ("name\tvalue"); false when the row is
  // malformed (message printed). A value "null" changes nothing; unknown
  // names are ignored.
  bool parseRow(char* line);
};

// The covariate names the tables carry.
extern const char* const kCovariateList;

// Context keys of one read: 2 bits per base (A 0, C 1, G 2, T 3) over k
// bases, the base at the offset itself in the top bits; on the reverse
// strand the bases are complemented and the k bases run from the offset
// towards the read's start in sequencing order (offset j..j+k-1). Offsets
// in the start tail [0, tail) and after the middle [tail, tail+middle), the
// first (forward) or last (reverse) k-1 middle offsets, and offsets whose k
// bases include one that is not A/C/G/T get the null key 4^k.
void contextKeys(int32_t length, int32_t k, const char* bases, int32_t tail, int32_t middle,
                 bool reverse, int32_t* keys);

// The low-quality tails of a read for the context covariate: the middle is
// [*tail, *tail + *middle), from the first to the last base whose quality
// exceeds `tailQuality` (empty when none does).
void contextRange(const uint8_t* quals, int32_t length, uint8_t tailQuality, int32_t* tail,
                  int32_t* middle);

// How cycles become keys: cycles in [lowCycle, highCycle] get cycle -
// lowCycle, every other cycle `nullKey`.
struct CycleKeyRange {
  int32_t maxCycle;   // the table's maximumCycleValue
  int32_t lowCycle;
  int32_t highCycle;
  int32_t nullKey;
  int32_t keyOf(int32_t cycle) const {
    return cycle >= lowCycle && cycle <= highCycle ? cycle - lowCycle : nullKey;
  }
};

// Cycle keys of every base for mismatches (`substitution`) and for
// insertions and deletions (`indel`). Discrete platforms: cycle i+1 of
// offset i (L-i on the reverse strand), negated for the second read of a
// pair; indel keys are null on the first and last four bases (everywhere
// for reads of 8 bases or fewer). Flow platforms: flow rounds T, A, C, G
// advance the cycle, both arrays the same. With `strict`, a discrete read
// longer than maxCycle throws std::invalid_argument with the cycle
// message; without it the bases past maxCycle get the null key. An
// unknown platform code always throws.
void cycleKeys(const char* bases, int32_t length, int32_t platform, bool negate, bool reverse,
               const CycleKeyRange& range, bool strict, int32_t* substitution, int32_t* indel);

}  // namespace qualcal
