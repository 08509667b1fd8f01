#pragma once

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

class IOHandle;
struct GQBlock;

// Bytes 0..25 in order, then a NUL: a symbolic allele's seq points at the
// byte whose value is its code.
extern const char SymbolicAlleleCodes[27];
// Name written for each symbolic code, or null when the code has none.
extern const char* const SymbolicAlleleNames[32];

// Code pointer of the symbolic allele named by the len characters of text;
// the code-0 byte (which has no name) when no name matches.
const char* internSymbolicAllele(const char* text, int len);

// A view of an allele's text; copying never copies the text, which the
// builder keeps alive for as long as the allele is used.
struct Allele {
  const char* seq = nullptr;
  int len = 0;        // characters of seq that make up the allele; 1 if symbolic
  int refSuffix = 0;  // trailing REF characters appended when written as ALT

  constexpr Allele() = default;
  // len 0 takes the whole NUL-terminated text. A known "<...>" name becomes
  // its one-byte code; an unknown one keeps its own text.
  Allele(const char* text, int len);

  static constexpr Allele view(const char* s, int l) {
    Allele a;
    a.seq = s;
    a.len = l;
    return a;
  }
  bool operator==(const Allele& o) const;

  static const Allele NON_REF;  // "<NON_REF>"
  static const Allele STAR;     // "*", the spanning deletion
};

// Orders FORMAT keys: byte order, with GT first.
struct FormatKeyLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One VCF data line as the callers build it; written once with write().
// Owns no allele text.
class VCFRecord {
 public:
  using Values = std::vector<std::string>;

  Allele ref;
  std::vector<Allele> alts;
  std::string chrom;
  int pos = 0;  // 0-based; written 1-based
  int end = 0;  // 0-based exclusive end, used for indexing only
  std::string id;
  std::string filter;
  double qual;  // NaN when missing
  std::map<std::string, Values> info;  // a key with no values is a flag
  std::map<std::string, std::map<std::string, Values>> format;
  // Opt-in writing rules for outputs whose line layout is fixed: INFO keys
  // in the order first added (through the add/set calls) rather than by key,
  // QUAL as a whole number (truncated), REF bases exactly as given rather
  // than upper-cased with other letters as N. clear() keeps them.
  bool infoInOrderAdded = false;
  bool wholeQual = false;
  bool refAsGiven = false;

  VCFRecord();
  // The reference-block record of one sample. Borrows the block's first
  // base and sorts its depth list in place; the block must outlive it.
  VCFRecord(GQBlock& block, const char* contig, const char* sample);

  // Empties everything but ref; pos and end become 0, qual NaN.
  void clear();

  void addFilter(const char* name);
  void vaddInfo(const char* key, const char* fmt, va_list args);
  void addInfo(const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void addInfoInt(const char* key, int value);
  void addInfoFloat(const char* key, double value);
  void setFlag(const char* key, bool on);
  void vaddFormat(const char* sample, const char* key, const char* fmt, va_list args);
  void addFormat(const char* sample, const char* key, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  void addFormatInt(const char* sample, const char* key, int value);

  // Value lists; a shared empty list when the key (or sample) is absent.
  const Values& getInfo(const char* key) const;
  const Values& getFormat(const char* sample, const char* key) const;
  void removeInfo(const char* key);
  void removeFormat(const char* sample, const char* key);

  // Writes the line and its line feed. samples (the header's list) picks
  // the sample columns and their order. Failures show in out->error().
  void write(IOHandle* out, const std::vector<std::string>& samples) const;
  // Appends the same bytes that write() emits.
  void appendLine(std::string& line, const std::vector<std::string>& samples) const;

 private:
  // The key's value list, created (and its order noted) when absent.
  Values& infoValues(const char* key);

  std::vector<std::string> infoOrder_;  // kept only with infoInOrderAdded
};
