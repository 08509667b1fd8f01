/*
 * Keeps the results of assembly, one per k-mer size, together with the distinct haplotypes found.
 * AssembledHaplotypes takes over the result pointers it files and deletes them, whereas haplotypes
 * are copied on entry and the caller keeps its own. The list and the set of distinct haplotypes
 * point to the same copies, which are freed once, through the list.
 */
#include "algo/assembly/assembly_result.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "base/logging.h"

namespace {

const Logger logger("AssemblyResult");

}  // namespace

std::unique_ptr<char[]> copyBases(const char* bases, size_t n) {
  // Returns a real buffer even for no bases, and does not read the source pointer.
  if (n == 0) return std::unique_ptr<char[]>(new char[2]{0, 0});
  std::unique_ptr<char[]> out(new char[n + 1]);
  std::memcpy(out.get(), bases, n);
  out[n] = 0;
  return out;
}

Haplotype* copyHaplotype(const Haplotype& h) {
  Haplotype* c = new Haplotype();
  // The copy gets its own bases, so it can outlive h. Members not listed here keep the values of a
  // new Haplotype.
  c->ownBases(copyBases(h.bases, h.len));
  c->len = h.len;
  c->loc = h.loc;
  c->isRef = h.isRef;
  c->score = h.score;
  c->cigar = h.cigar;
  return c;
}

bool HaplotypeBasesLess::operator()(const Haplotype* a, const Haplotype* b) const {
  if (a == b) return false;
  // Length decides first, so T sorts before AA, and memcmp only sees equal lengths. Location and
  // isRef play no part.
  if (a->len != b->len) return a->len < b->len;
  return std::memcmp(a->bases, b->bases, a->len) < 0;
}

AssemblyResult::AssemblyResult(int32_t s, std::unique_ptr<GRAPH::SeqGraph> g) : status(s), graph(std::move(g)) {
  // Tests the member because g has already been moved from. Status 0 may come without a graph.
  if (status != 0 && !graph)
    throw std::logic_error("graph is NULL, status is " + std::to_string(status));
}

AssemblyResult::~AssemblyResult() = default;

AssembledHaplotypes::~AssembledHaplotypes() {
  for (auto& [k, r] : results) delete r;
  for (Haplotype* h : haplotypes) delete h;
}

bool AssembledHaplotypes::holds(const AssemblyResult* r) const {
  // A null r is looked up under -1 and yields false, since add refuses null results.
  auto it = results.find(r ? r->kmerSize() : -1);
  return it != results.end() && it->second == r;
}

bool AssembledHaplotypes::add(AssemblyResult* result) {
  if (!result) throw std::logic_error("NULL AssemblyResult");
  int32_t key = result->kmerSize();
  auto it = results.find(key);
  if (it != results.end()) {
    if (it->second == result) return false;
    // The rejected result is not stored, so it stays with the caller.
    throw std::logic_error("a different assembly result with the same kmerSize was already added");
  }
  results.emplace(key, result);
  return true;
}

bool AssembledHaplotypes::add(const Haplotype* h) {
  if (!h) throw std::logic_error("input haplotype == NULL");
  if (distinct.count(h)) return false;
  Haplotype* copy = copyHaplotype(*h);
  distinct.insert(copy);
  haplotypes.push_back(copy);
  // The first reference haplotype is kept; later ones are stored without replacing it.
  if (copy->isRef && !refHaplotype) refHaplotype = copy;
  return true;
}

bool AssembledHaplotypes::add(const Haplotype* h, AssemblyResult* result) {
  if (!h) throw std::logic_error("input haplotype == NULL");
  if (!result) throw std::logic_error("input assembly result == NULL");
  // The result is filed even when the haplotype is a duplicate; the return value then tells
  // whether the result was new.
  bool filed = add(result);
  if (distinct.count(h)) {
    logger.log(LOG_ERROR, "SW Error: this haplo has already been added");
    return filed;
  }
  return add(h);
}

void AssembledHaplotypes::dump(FILE* out) const {
  if (haplotypes.empty()) return;
  fprintf(out, "Ref haplotype coords %s\n", locationText(haplotypes[0]->loc).c_str());
  fprintf(out, "Haplotype count %zu\n", haplotypes.size());
  std::map<int32_t, int> sizes;
  for (const auto& [k, r] : results) ++sizes[k];
  fprintf(out, "Kmer sizes count %zu\n", sizes.size());
  fputs("Kmer sizes values ", out);
  for (const auto& [k, n] : sizes) fprintf(out, "%d,", k);
  fputc('\n', out);
  for (const auto& [k, n] : sizes) fprintf(out, "Kmer size %d count %d\n", k, n);
}
