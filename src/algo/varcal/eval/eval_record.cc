/*
 * Turns the text columns of one VCF line into comparable values. The constructor reads REF, ALT
 * and the sample columns and keeps the type mask, the first alleles and the genotype codes;
 * match() works on those stored values alone. alleles(), which concordant() uses for multiallelic
 * records, and isFiltered() read the line again, so it must stay alive. Positions are not compared
 * here; that is left to the caller.
 */
#include "algo/varcal/eval/eval_record.h"

#include <cstring>

#include "readdata/vcf/vcf_line.h"

namespace {

bool isSymbolicText(const char* text, int length) {
  return length > 2 && text[0] == '<' && text[length - 1] == '>';
}

// An allele of the ALT or REF column: a symbolic one as its code, so that
// one name compares equal however it is spelled in the file.
Allele columnAllele(const char* text, int length) {
  if (isSymbolicText(text, length)) return Allele(text, length);
  return Allele::view(text, length);
}

bool sameText(const Allele& a, const char* text, int length) {
  return a.len == length && std::memcmp(a.seq, text, size_t(length)) == 0;
}

int skipDigits(const char* p) {
  int n = 0;
  while (p[n] >= '0' && p[n] <= '9') ++n;
  return n;
}

}  // namespace

bool isTransitionPair(const Allele& alt, const Allele& ref) {
  if (alt.len < 1 || ref.len < 1) return false;
  const char a = alt.seq[0], r = ref.seq[0];
  return (a == 'G' && r == 'A') || (a == 'A' && r == 'G') || (a == 'T' && r == 'C') || (a == 'C' && r == 'T');
}

// Reads the first two allele numbers and ignores what follows, so "0/1:35" gives 0 and 1, a het,
// and "1/2" is a het too. A lone "1" or a half call such as "./1" lacks two numbers and gives
// kGtOther.
int8_t genotypeCode(const char* c) {
  if (c[0] == '.' && (c[1] == '/' || c[1] == '|') && c[2] == '.') return kGtNoCall;
  const int first = skipDigits(c);
  if (first == 0 || (c[first] != '/' && c[first] != '|')) return kGtOther;
  const char* second = c + first + 1;
  const int secondLength = skipDigits(second);
  if (secondLength == 0) return kGtOther;
  // Leading zeros do not make a different allele.
  auto value = [](const char* p, int n) {
    unsigned long long v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + unsigned(p[i] - '0');
    return v;
  };
  const unsigned long long a = value(c, first), b = value(second, secondLength);
  if (a != b) return kGtHet;
  return a != 0 ? kGtHomVar : kGtHomRef;
}

// The order of the tests matters: "<DEL>" against REF "A" must be caught as symbolic before the
// length test would call it an indel. "AT" against "A" gives kEvalIndel, "GT" against "AC"
// kEvalMnp.
int alleleTypeBit(const Allele& ref, const char* allele, int length) {
  if (length == 0 || (length == 1 && allele[0] == '.')) return 0;
  if (sameText(ref, allele, length)) return 0;
  if (isSymbolicText(allele, length)) return kEvalSymbolic;
  if (length != ref.len) return kEvalIndel;
  return length == 1 ? kEvalSnp : kEvalMnp;
}

// REF "A" with ALT "G,AT" ends with alt "G", altCount 2 and typeMask 1 | 2 = 3.
EvalRecord::EvalRecord(const VCFLine* line, int track) : line(line), track(track) {
  const char* refText = line->column(1);
  const Allele rawRef = Allele::view(refText, int(std::strlen(refText)));
  const char* alts = line->column(2);
  bool first = true;
  for (const char* a = alts;;) {
    const char* comma = std::strchr(a, ',');
    const int length = comma ? int(comma - a) : int(std::strlen(a));
    const bool dot = length == 1 && a[0] == '.';
    if (!dot) ++altCount;
    if (first) {
      ref = columnAllele(rawRef.seq, rawRef.len);
      // A first ALT "." takes the rest of the column, so that "." matches
      // only "." in the score.
      alt = dot ? Allele::view(a, int(std::strlen(a))) : columnAllele(a, length);
      first = false;
    }
    // Compared with the raw REF text, since `ref` may already be a one-character code whose length
    // would mislead the type test.
    if (!dot) typeMask |= alleleTypeBit(rawRef, a, length);
    if (!comma) break;
    a = comma + 1;
  }

  if (!line->hasSamples()) {
    genotypes_.push_back(kGtOther);
    return;
  }
  // The text runs on from the first sample column through the others, so the tabs lead from sample
  // to sample.
  for (const char* s = line->column(7);;) {
    const int8_t code = genotypeCode(s);
    genotypes_.push_back(code);
    het_ += code == kGtHet;
    homVar_ += code == kGtHomVar;
    const char* tab = std::strchr(s, '\t');
    if (!tab) break;
    s = tab + 1;
  }
}

// A mask of 0, as for ALT ".", fits every type. A>G against A>AT (masks 1 and 2) scores 0, against
// A>T 1, against A>G 2.
int EvalRecord::match(const EvalRecord& comp) const {
  if (typeMask != 0 && comp.typeMask != 0 && typeMask != comp.typeMask) return 0;
  return alt == comp.alt && ref == comp.ref ? 2 : 1;
}

// With one ALT on each side, A>G agrees with G>A. Otherwise this record's alleles must all be
// among the other's, so the test is one-way: A>G agrees with A>G,T but not the reverse.
bool EvalRecord::concordant(const EvalRecord& other) const {
  if (altCount == 1 && other.altCount == 1) {
    if (!(ref == other.ref) && !(ref == other.alt)) return false;
    return alt == other.ref || alt == other.alt;
  }
  const std::vector<Allele> mine = alleles(), theirs = other.alleles();
  for (const Allele& a : mine) {
    bool found = false;
    for (const Allele& b : theirs) found = found || a == b;
    if (!found) return false;
  }
  return true;
}

std::vector<Allele> EvalRecord::alleles() const {
  std::vector<Allele> out;
  const char* refText = line->column(1);
  out.push_back(columnAllele(refText, int(std::strlen(refText))));
  for (const char* a = line->column(2);;) {
    const char* comma = std::strchr(a, ',');
    const int length = comma ? int(comma - a) : int(std::strlen(a));
    out.push_back(columnAllele(a, length));
    if (!comma) break;
    a = comma + 1;
  }
  return out;
}

bool EvalRecord::isFiltered() const {
  const char* f = line->column(4);
  return !(f[0] == '\0' || std::strcmp(f, ".") == 0 || std::strcmp(f, "PASS") == 0);
}

bool EvalRecord::isTransition() const { return isTransitionPair(alt, ref); }
