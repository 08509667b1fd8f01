#pragma once
// The event map of an active region: its candidate sites, keyed by 0-based
// position, each a list of entries (REF and ALT bases and the haplotype
// that carries the ALT). It holds the given alleles of a region and, once
// the region is assembled, the events of every haplotype against the
// reference one; the sites a caller genotypes are read from it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AssemblyTask;

// A candidate site entry of a region: the haplotype carrying it (-1 for a
// given allele), REF and ALT bases. Keyed by 0-based position.
struct VarEntry {
  int haplotype;
  std::string ref;
  std::string alt;
  // An assembled insertion or deletion: its ALT's first base is the
  // haplotype's base before the event, which need not be the reference
  // base at the site, so the written ALT takes the reference base there.
  bool indel = false;
};
using VarMap = std::map<uint32_t, std::vector<VarEntry>>;

// The candidate sites of an assembled region: the given alleles
// (task.variants), then every event of each haplotype other than
// haplotypes[refIndex] against that one, in haplotype order (with
// `givenOnly`, only events at positions of given alleles). Events outside
// their haplotype or with bases other than ACGT are left out; two events of
// one haplotype at one position (a substitution and an indel) make one
// entry spanning both. REF bases come from task.refBases.
VarMap haplotypeEventMap(const AssemblyTask& task, int refIndex, bool givenOnly);

// What addGivenAlleles did with a given record.
enum class GivenEntry {
  kAdded,
  kSkipped,    // nothing callable: bad REF bases, or no ALT differing from REF
  kBeyondEnd,  // its alleles, once trimmed, reach past the end given
};

// Adds the given record at 0-based `pos` with REF `ref` and the
// comma-separated ALTs `altText` ("." for none) to `variants`. ALTs of
// other than the bases ACGTN (either case) are dropped, and a REF of such
// bases is needed. A record left without ALT adds a reference-only entry
// of REF's first base. Otherwise REF and ALTs lose their common suffix,
// then their common prefix (the position moving with it), keeping one
// base in each, and each ALT becomes an entry unless none differs from
// REF. Nothing is added past `end` (exclusive): a reference-only entry is
// then skipped, a trimmed one reported as kBeyondEnd.
GivenEntry addGivenAlleles(uint32_t pos, std::string ref, const std::string& altText, uint32_t end,
                           VarMap& variants);
