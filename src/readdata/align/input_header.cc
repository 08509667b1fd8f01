#include "readdata/align/input_header.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "base/error.h"
#include "base/fresh_name.h"
#include "base/message.h"
#include "base/shell_quote.h"
#include "readdata/align/bam_handle.h"
#include "readdata/reference/fasta_handle.h"

namespace {

using TagMap = std::map<std::string, std::string>;

// One header line cut into its record type and tags. Only lines that start
// with '@' and hold a tab have a type.
struct HeaderLine {
  std::string type;
  TagMap tags;
};

bool splitHeaderLine(const std::string& line, HeaderLine& out) {
  if (line.empty() || line[0] != '@') return false;
  size_t tab = line.find('\t');
  if (tab == std::string::npos) return false;
  out.type = line.substr(1, tab - 1);
  out.tags.clear();
  size_t at = tab + 1;
  for (;;) {
    size_t next = line.find('\t', at);
    std::string field = line.substr(at, next == std::string::npos ? std::string::npos : next - at);
    size_t colon = field.find(':');
    if (colon == std::string::npos) out.tags[field] = "";
    else out.tags[field.substr(0, colon)] = field.substr(colon + 1);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return true;
}

std::vector<std::string> headerTextLines(const BamHeader& h) {
  std::vector<std::string> lines;
  if (!h.text) return lines;
  size_t at = 0, n = h.textLength;
  while (at < n) {
    size_t nl = at;
    while (nl < n && h.text[nl] != '\n' && h.text[nl] != '\0') ++nl;
    lines.emplace_back(h.text + at, nl - at);
    if (nl < n && h.text[nl] == '\0') break;
    at = nl + 1;
  }
  return lines;
}

const char* tagValue(const TagMap& tags, const char* key) {
  auto it = tags.find(key);
  return it == tags.end() ? nullptr : it->second.c_str();
}

// What the merge remembers of one read-group ID across inputs.
struct IdRecord {
  TagMap firstTags;
  std::vector<std::string> paths;
  bool conflict = false;
};

}  // namespace

InputHeader::InputHeader(const std::vector<BAMHandle*>& handles) : inputs(handles) { merge(); }

void InputHeader::merge() {
  // Every problem of every input is collected, so that one error lists them
  // all; `failed` is set with each.
  bool failed = false;
  std::vector<std::string> problems;
  auto report = [&problems](const char* format, auto... args) {
    std::string line = format_text(format, args...);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    problems.push_back(std::move(line));
  };
  const size_t n = inputs.size();
  std::vector<bool> usable(n, false);

  // Contigs, first seen first.
  for (size_t i = 0; i < n; ++i) {
    BAMHandle* h = inputs[i];
    if (!h->header) {
      try {
        h->readHeader();
      } catch (const std::exception& e) {
        // Listed with the other problems, before the unreadable header.
        problems.push_back(error_line(e));
      }
    }
    if (!h->header) {
      report("Cannot read header from BAM file %s\n", h->path.c_str());
      failed = true;
      continue;
    }
    usable[i] = true;
    const BamHeader& bh = *h->header;
    // Records are found through the index by contig number: an index over
    // another contig list would hide them.
    if (const int32_t n = h->index ? h->index->indexedContigCount() : -1;
        n >= 0 && n != bh.targetCount) {
      print_message("BAM file %s: its header has %d contigs but its index has %d\n",
              h->path.c_str(), bh.targetCount, n);
      failed = true;
    }
    for (int32_t j = 0; j < bh.targetCount; ++j) {
      auto [it, added] = contigIndex.emplace(bh.targetNames[j], static_cast<int32_t>(contigs.size()));
      if (added) {
        contigs.push_back(Contig{it->first.c_str(), 0, bh.targetLengths[j]});
      } else if (contigs[it->second].length != bh.targetLengths[j]) {
        report("Incompatible contig length (%s) among input BAM files\n",
                bh.targetNames[j]);
        failed = true;
        if (bh.targetLengths[j] > contigs[it->second].length)
          contigs[it->second].length = bh.targetLengths[j];
      }
    }
  }

  // Per-input contig tables.
  tidMaps.assign(n, {});
  inputContigNames.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    tidMaps[i].assign(contigs.size(), -1);
    if (!usable[i]) continue;
    const BamHeader& bh = *inputs[i]->header;
    inputContigNames[i].resize(bh.targetCount);
    for (int32_t j = 0; j < bh.targetCount; ++j) {
      auto it = contigIndex.find(bh.targetNames[j]);
      tidMaps[i][it->second] = j;
      inputContigNames[i][j] = it->first.c_str();
    }
  }

  // Header text.
  readGroupIds.assign(n, {});
  std::map<std::string, IdRecord> ids;
  HeaderLine hl;
  for (size_t i = 0; i < n; ++i) {
    if (!usable[i]) continue;
    const char* path = inputs[i]->path.c_str();
    bool hasHd = false, hasRg = false, reportedNoSn = false;
    for (const std::string& line : headerTextLines(*inputs[i]->header)) {
      if (!splitHeaderLine(line, hl)) continue;
      if (hl.type == "HD") {
        hasHd = true;
        const char* so = tagValue(hl.tags, "SO");
        if (!so || std::string(so) != "coordinate") {
          report("%s file %s is not sorted by coordinate\n", inputs[i]->formatName.c_str(), path);
          failed = true;
        }
      } else if (hl.type == "SQ") {
        const char* sn = tagValue(hl.tags, "SN");
        const char* m5 = tagValue(hl.tags, "M5");
        if (m5 && sn) {
          auto [it, added] = sqM5.emplace(sn, m5);
          if (!added && it->second != m5) {
            report("BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input "
                   "files\n",
                   path, sn, m5, it->second.c_str());
            failed = true;
          }
        }
        if (!sn) {
          if (!reportedNoSn) report("BAM file %s does not have SN at one @SQ line\n", path);
          reportedNoSn = true;
          failed = true;
          continue;
        }
        auto [it, added] = sqEntries.emplace(sn, std::make_pair(line, TagMap()));
        TagMap& stored = it->second.second;
        if (!added) {
          const char* a = tagValue(stored, "AH");
          const char* b = tagValue(hl.tags, "AH");
          if (std::string(a ? a : "") != std::string(b ? b : "")) {
            report("Inconsistent AH tag in @SQ lines for SN:%s in the input headers\n",
                    sn);
            failed = true;
          }
        }
        for (const auto& [k, v] : hl.tags) stored.emplace(k, v);
      } else if (hl.type == "RG") {
        hasRg = true;
        const char* id = tagValue(hl.tags, "ID");
        if (!id) {
          report("Readgroup from %s does not have ID\n", path);
          failed = true;
          continue;
        }
        auto [idIt, added] =
            readGroupIds[i].emplace(id, static_cast<int32_t>(readGroups.size()));
        if (!added) {
          report("Readgroup %s occurred more than once in BAM file %s\n", id, path);
          failed = true;
          continue;
        }
        ReadGroup& rg = readGroups.emplace_back();
        rg.id = idIt->first.c_str();
        rg.index = idIt->second;
        rg.header = this;
        rg.tags = hl.tags;
        const char* sm = tagValue(hl.tags, "SM");
        if (!sm) {
          report("Readgroup %s from BAM file %s has no SM tag\n", id, path);
          failed = true;
        } else {
          auto [sIt, newSample] = samples.emplace(sm, static_cast<int32_t>(sampleNames.size()));
          if (newSample) sampleNames.push_back(sIt->first.c_str());
          rg.sample = sIt->first.c_str();
          rg.sampleIndex = sIt->second;
        }
        IdRecord& rec = ids[id];
        rec.paths.push_back(path);
        if (rec.paths.size() == 1) {
          rec.firstTags = hl.tags;
          rgLines.push_back(line);
        } else if (rec.firstTags != hl.tags) {
          rec.conflict = true;
          failed = true;
        }
      } else if (hl.type == "PG") {
        pgLines.push_back(line);
      } else if (hl.type == "CO") {
        coLines.push_back(line);
      } else {
        otherLines.push_back(line);
      }
    }
    if (!hasHd) {
      report("The header line (@HD) is missing in BAM file %s\n", path);
      failed = true;
    }
    if (!hasRg) {
      report("There is no readgroup (@RG) in BAM file %s\n", path);
      failed = true;
    }
  }

  // The attribute pointers are set once the group list no longer grows, so
  // they point at the tags where the groups finally live.
  for (ReadGroup& rg : readGroups) {
    rg.platform = tagValue(rg.tags, "PL");
    rg.center = tagValue(rg.tags, "CN");
    rg.library = tagValue(rg.tags, "LB");
    rg.platformUnit = tagValue(rg.tags, "PU");
  }

  for (const auto& [id, rec] : ids) {
    if (!rec.conflict) continue;
    std::string text = "Readgroup " + id + " with different attributes is present in multiple bam files: ";
    for (size_t k = 0; k < rec.paths.size(); ++k) text += (k ? ", " : "") + rec.paths[k];
    text += ".";
    problems.push_back(text);
  }

  if (failed) {
    std::string detail;
    for (const std::string& line : problems) detail += line + "\n";
    throw ComponentError(ErrorKind::input, "InputHeader", detail + "Invalid input BAM files",
                         "Invalid input BAM files");
  }
}

ReadGroup* InputHeader::getReadGroup(const BamRecord& rec, int inputIndex, int32_t rgOffset) {
  const uint8_t* tag = rgOffset >= 0           ? rec.data + rgOffset
                       : rgOffset == kAuxAbsent ? nullptr
                                                : bam_aux_find(rec, "RG");
  // Only a string value names a read group; any other type counts as none.
  if (!tag || *tag != 'Z')
    throw std::runtime_error(std::string("Read (") + bam_record_name(rec) + " from " +
                             inputs[inputIndex]->path + ") has no readgroup");
  const char* value = reinterpret_cast<const char*>(tag + 1);
  if (lastGroup_.size() != inputs.size()) lastGroup_.assign(inputs.size(), {std::string(), -1});
  std::pair<std::string, int32_t>& last = lastGroup_[inputIndex];
  if (last.second >= 0 && last.first == value) return &readGroups[last.second];
  const auto& ids = readGroupIds[inputIndex];
  auto it = ids.find(value);
  if (it == ids.end())
    throw std::runtime_error(std::string("Read (") + bam_record_name(rec) + " from " +
                             inputs[inputIndex]->path + ") has a readgroup (" + value +
                             ") not present in the BAM header");
  last = {it->first, it->second};
  return &readGroups[it->second];
}

int InputHeader::checkContigs(std::vector<Contig>& merged, const std::vector<Contig>& reference) {
  std::map<std::string, int> refIndex;
  for (size_t r = 0; r < reference.size(); ++r) refIndex[reference[r].name] = static_cast<int>(r);
  bool failed = false;
  std::map<int, Contig> byRef;
  for (const Contig& c : merged) {
    auto it = refIndex.find(c.name);
    if (it == refIndex.end()) {
      print_message("Contig %s from the bam files is not present in the reference\n", c.name);
      failed = true;
      continue;
    }
    const Contig& ref = reference[it->second];
    if (ref.length != c.length || ref.start != c.start) {
      print_message("Contig %s has different size in the bam files than in the reference\n",
              c.name);
      failed = true;
      continue;
    }
    byRef[it->second] = c;
  }
  if (failed) return -1;
  merged.clear();
  for (const auto& [r, c] : byRef) merged.push_back(c);
  return 0;
}

namespace {

// At most this many contig names in one message; a BAM aligned to another
// assembly may have hundreds.
constexpr size_t kNamesShown = 5;

std::string nameList(const std::vector<std::string>& names) {
  std::string text;
  for (size_t k = 0; k < names.size() && k < kNamesShown; ++k) text += (k ? ", " : "") + names[k];
  if (names.size() > kNamesShown) text += format_text(" and %zu more", names.size() - kNamesShown);
  return text;
}

}  // namespace

int InputHeader::checkReference(const std::vector<Contig>& reference, const std::string& referencePath) {
  std::map<std::string, uint32_t> lengths;
  for (const Contig& c : reference) lengths.emplace(c.name, c.length);
  // One message per input, whatever the number of contigs at fault: a BAM
  // aligned to another reference lacks most of them.
  int result = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<std::string> absent, resized;
    for (const char* name : inputContigNames[i]) {
      auto it = lengths.find(name);
      const Contig& c = contigs[static_cast<size_t>(contigIndex.at(name))];
      if (it == lengths.end())
        absent.push_back(name);
      else if (it->second != c.length)
        resized.push_back(format_text("%s (%u bases, %u in the reference)", name, c.length, it->second));
    }
    const char* kind = inputs[i]->formatName.c_str();
    const char* path = inputs[i]->path.c_str();
    if (!absent.empty())
      print_message("%s file %s has %zu contig%s that the reference %s lacks: %s; use the reference the %s was "
                    "aligned to\n",
                    kind, path, absent.size(), absent.size() == 1 ? "" : "s", referencePath.c_str(),
                    nameList(absent).c_str(), kind);
    if (!resized.empty())
      print_message("%s file %s has %zu contig%s of another length than in the reference %s: %s; use the "
                    "reference the %s was aligned to\n",
                    kind, path, resized.size(), resized.size() == 1 ? "" : "s", referencePath.c_str(),
                    nameList(resized).c_str(), kind);
    if (!absent.empty() || !resized.empty()) result = -1;
  }
  if (result < 0) return result;
  result = checkContigs(contigs, reference);
  if (result < 0) return result;
  for (size_t k = 0; k < contigs.size(); ++k) contigIndex[contigs[k].name] = static_cast<int32_t>(k);
  for (size_t i = 0; i < inputs.size(); ++i) {
    tidMaps[i].assign(contigs.size(), -1);
    int32_t previous = -1;
    bool ordered = true;
    for (size_t j = 0; j < inputContigNames[i].size(); ++j) {
      int32_t k = contigIndex.at(inputContigNames[i][j]);
      ordered = ordered && k >= previous;
      previous = k;
      tidMaps[i][k] = static_cast<int32_t>(j);
    }
    if (!ordered) {
      // Sorting keeps the header's contig order, so the fix is a reference
      // in that order: the one the reads were aligned to, or this one
      // rewritten in the header's order. Each step runs only after the one
      // before it succeeded, with no pipe to hide a failure; the FASTA gets
      // its name only when whole, by a link that refuses a name taken
      // meanwhile. Every name it writes is free when printed, so the fix
      // replaces no file of the user's (the reference included). The
      // contig names are the SN fields of the @SQ lines, split at tabs: a
      // path in another field may hold " SN:". awk reads bytes, as a header
      // may hold paths that are no text in the user's locale.
      const std::string kind = inputs[i]->formatName;
      std::string lower = kind;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const char* path = inputs[i]->path.c_str();
      print_message(
          "Contigs in %s file %s are not in the same order as the reference contigs. The "
          "input %s file need be sorted in the reference order.\n",
          lower.c_str(), path, lower.c_str());
      const std::string stem =
          fresh_file_stem("reordered", {".fa", ".fa.part", ".header.sam", ".contigs.txt"});
      const std::string header = stem + ".header.sam", names = stem + ".contigs.txt", part = stem + ".fa.part",
                        fasta = stem + ".fa";
      // samtools reads the index the driver read: left to itself it would
      // make <reference>.fai beside a reference indexed as ref.fai.
      const std::string fai = fasta_index_path(referencePath);
      const std::string hq = shell_quote(header), nq = shell_quote(names), pq = shell_quote(part),
                        fq = shell_quote(fasta);
      const std::string steps =
          "samtools view -H " + shell_quote(inputs[i]->path) + " > " + hq +
          " && LC_ALL=C awk -F '\\t' '$1 == \"@SQ\" { for (i = 2; i <= NF; i++) if (substr($i, 1, 3) == \"SN:\") "
          "{ print substr($i, 4); next } }' " + hq + " > " + nq + " && samtools faidx" +
          (fai.empty() ? "" : " --fai-idx " + shell_quote(fai)) + " -r " + nq + " " + shell_quote(referencePath) +
          " > " + pq + " && ln " + pq + " " + fq + " && rm -- " + pq + " " + hq + " " + nq + " && { " +
          undone_on_failure("samtools faidx " + fq, {fasta, fasta + ".fai"}) + "; }";
      // The FASTA is removed on failure only once it is this command's own:
      // ln made it.
      const std::string command = undone_on_failure(steps, {part, header, names});
      print_message("%s file %s lists its contigs in another order than the reference %s; use the reference the %s "
                    "was aligned to, or %swrite the reference in the %s header's order and use that: %s\n",
                    kind.c_str(), path, referencePath.c_str(), kind.c_str(),
                    fix_obstacles(command, fasta).c_str(), kind.c_str(), command.c_str());
      result = -1;
    }
  }
  return result;
}

int32_t InputHeader::getContigIndex(const char* name) const {
  if (!name) return -1;
  auto it = contigIndex.find(name);
  return it == contigIndex.end() ? -1 : it->second;
}
