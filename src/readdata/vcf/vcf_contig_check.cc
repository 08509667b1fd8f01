/*
 * Compares the contigs a VCF declares in its header, and those its index holds records for, with
 * the reference. When the header describes several assemblies, one group is picked by how well it
 * matches the index, and both the size check and the filling of missing index lengths work on that
 * group. Misfits are collected as text and reported through the return value, so the caller
 * decides whether they end the run.
 */
#include "readdata/vcf/vcf_contig_check.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/message.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

const std::vector<Contig>* VCFCache::selectContigGroup(
    const std::map<std::string, std::vector<Contig>>& groups) const {
  if (groups.empty()) return nullptr;
  if (groups.size() == 1) return &groups.begin()->second;
  // The group naming most of the index's contigs wins; a tie keeps the
  // group whose assembly name sorts first.
  const std::vector<Contig>* best = nullptr;
  // Starting below zero lets a group with no name in the index still be picked, so the result is
  // never null once there are groups.
  int bestScore = -1;
  for (const auto& [assembly, contigs] : groups) {
    int score = 0;
    for (const Contig& c : contigs) {
      if (index_->indices.count(c.name)) ++score;
    }
    if (score > bestScore) {
      bestScore = score;
      best = &contigs;
    }
  }
  return best;
}

bool VCFCache::checkContigs(const std::vector<Contig>& reference,
                            const std::map<std::string, int>& referenceIds, bool strict, std::string& faults) {
  VCFHeader header;
  getHeader(header);
  return checkHeaderContigs(header, reference, referenceIds, strict, faults);
}

bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& reference,
                                  const std::map<std::string, int>& referenceIds, bool strict,
                                  std::string& faults) {
  const auto groups = header.getContigs();
  const std::vector<Contig>* group = selectContigGroup(groups);
  // A header without contig lines passes in silence: there is nothing to compare, so not even the
  // warning below is printed.
  if (!group || group->empty()) return true;
  bool ok = true;
  int matched = 0;
  for (const Contig& c : *group) {
    auto it = referenceIds.find(c.name);
    if (it != referenceIds.end()) {
      // A length of 4294967295 fits any reference length. Otherwise the sizes must be equal, and
      // only a contig that fits counts towards `matched`, so a file with familiar names but wrong
      // sizes throughout is warned about as well.
      if (c.length == static_cast<uint32_t>(-1) || c.length == reference[it->second].length) {
        ++matched;
      } else {
        faults += std::string("Contig ") + c.name + " has a different size in the vcf file " + path_ +
                  " than in the reference\n";
        ok = false;
      }
    } else if (strict) {
      faults += std::string("Contig ") + c.name + " from the vcf file " + path_ + " is not present in the reference\n";
      ok = false;
    }
  }
  if (matched == 0) {
    print_message("Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                 path_.c_str());
  }
  return ok;
}

std::vector<std::string> VCFCache::unknownRecordContigs(const std::map<std::string, int>& referenceIds) {
  VCFHeader header;
  getHeader(header);
  // Names are taken from every assembly group, not just the selected one: being declared anywhere
  // is enough here.
  std::set<std::string> declared;
  for (const auto& [assembly, contigs] : header.getContigs())
    for (const Contig& c : contigs) declared.insert(c.name);
  std::vector<std::string> unknown;
  std::vector<Chunk> chunks;
  for (const Contig& c : index_->getContigs()) {
    if (referenceIds.count(c.name) || declared.count(c.name)) continue;
    const GenomeIndex::ContigIndex* ci = index_->find(c.name);
    chunks.clear();
    // Being listed in the index does not prove there are records. The whole contig is queried, and
    // it counts only if some chunk spans a non-empty range of the file.
    if (!ci || !ci->query(0, UINT32_MAX, chunks)) continue;
    for (const Chunk& chunk : chunks)
      if (chunk.first < chunk.second) {
        unknown.push_back(c.name);
        break;
      }
  }
  return unknown;
}

const std::vector<Contig>& VCFCache::getContigs() {
  const std::vector<Contig>& list = index_->getContigs();
  // The first contig's length stands for the whole list: non-zero means lengths are already there.
  // A copy returns before writing, because the index it borrows may be in use by other threads.
  if (sharedIndex_ || list.empty() || list.front().length != 0) return list;
  VCFHeader header;
  getHeader(header);
  const auto groups = header.getContigs();
  const std::vector<Contig>* group = selectContigGroup(groups);
  if (!group) return list;
  std::map<std::string, uint32_t> lengths;
  for (const Contig& c : *group) lengths[c.name] = c.length;
  // Edited as a separate list, since `list` refers to the index's own. Contigs the header group
  // lacks keep the length they had.
  std::vector<Contig> filled = list;
  for (Contig& c : filled) {
    auto it = lengths.find(c.name);
    if (it != lengths.end()) c.length = it->second;
  }
  index_->setContigs(filled);
  return index_->getContigs();
}

// Without a reference the VCF is not even opened, so a bad path goes unnoticed then. Otherwise the
// file and its index are opened just for this check and closed on return.
bool checkVcfContigs(const FASTAHandle* reference, const char* vcfPath, bool strict, std::string& faults) {
  if (!reference) return true;
  std::vector<Contig> contigs;
  std::map<std::string, int> ids;
  reference->getContigs(contigs, ids);
  VCFCache vcf(vcfPath);
  return vcf.checkContigs(contigs, ids, strict, faults);
}
