/*
 * Loads a tab-separated RefSeq transcript table and answers which genes have an exon overlapping a
 * range of a contig. load validates each line, keeps the transcripts with a usable coding range
 * under both their contig and their gene, then indexes the genes and totals the exons. findGenes
 * scans one contig's transcripts in file order, so it needs a successful load first. The
 * per-contig lists own the transcripts; genes only point at them.
 */
#include "readdata/reference/refseq.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "base/message.h"

namespace {

constexpr size_t kColumns = 16;

int32_t toInt(const std::string& s) {
  return static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 10));
}

// Empty pieces are kept so that column positions hold: "a", two tabs, "b" gives three pieces. Even
// an empty string gives one piece.
std::vector<std::string> cut(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
    out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

// Every comma-separated piece is one value (an empty one reads as 0), except
// the empty piece after the customary trailing comma: "100," holds one exon,
// not an extra exon at 0. Values past `count` are dropped.
std::vector<int32_t> readList(const std::string& s, int32_t count) {
  std::vector<int32_t> out;
  std::vector<std::string> pieces = cut(s, ',');
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  for (const std::string& piece : pieces) {
    // The comparison is signed, so a negative count stops at once with an empty list instead of
    // wrapping to a huge limit.
    if (static_cast<int64_t>(out.size()) >= count) break;
    out.push_back(toInt(piece));
  }
  return out;
}

// The index is a rank load relies on: 0 and 1 get a transcript skipped, 2 and 3 keep it, and -1
// fails the load. Reordering the words would change which transcripts survive.
int statusOf(const std::string& word) {
  static const char* const kWords[] = {"none", "unk", "incmpl", "cmpl"};
  for (int i = 0; i < 4; ++i)
    if (word == kWords[i]) return i;
  return -1;
}

}  // namespace

RefSeqTable::~RefSeqTable() {
  for (auto& [contig, transcripts] : byContig)
    for (RefSeqTranscript* t : transcripts) delete t;
}

bool RefSeqTable::load(const char* path) {
  FILE* fp = std::fopen(path, "r");
  if (!fp) {
    print_message("Failed to open RefSeq file %s, %s\n", path, std::strerror(errno));
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(fp, std::fclose);
  char* buf = nullptr;
  size_t cap = 0;
  // Holds a reference to buf because getline may reallocate it; the pointer to free is the last
  // one.
  struct FreeOnExit {
    char*& p;
    ~FreeOnExit() { std::free(p); }
  } freeBuf{buf};
  ssize_t n;
  while ((n = ::getline(&buf, &cap, fp)) >= 0) {
    if (buf[0] == '#') continue;
    std::string line(buf, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<std::string> f = cut(line, '\t');
    if (f.size() < kColumns) {
      print_message(
                   "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                   path);
      return false;
    }
    auto t = std::make_unique<RefSeqTranscript>();
    t->bin = toInt(f[0]);
    t->name = f[1];
    t->txStart = toInt(f[4]);
    t->txEnd = toInt(f[5]);
    t->cdsStart = toInt(f[6]);
    t->cdsEnd = toInt(f[7]);
    t->exonCount = toInt(f[8]);
    // A negative count would size nothing and match nothing; reject it
    // with the count-mismatch message rather than keep a bogus transcript.
    bool badCount = t->exonCount < 0;
    t->exonStarts = readList(f[9], t->exonCount);
    t->exonEnds = readList(f[10], t->exonCount);
    t->score = toInt(f[11]);
    t->cdsStartStat = statusOf(f[13]);
    t->cdsEndStat = statusOf(f[14]);
    if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
      print_message("Unknown cds stat descr at line \"%s\" in RefSeq file %s\n",
                   line.c_str(), path);
      return false;
    }
    t->exonFrames = readList(f[15], t->exonCount);
    size_t count = badCount ? 0 : static_cast<size_t>(t->exonCount);
    if (badCount || t->exonStarts.size() < count || t->exonEnds.size() < count ||
        t->exonFrames.size() < count) {
      print_message(
                   "Exon starts or ends or frames count does not match exonCount at line \"%s\" in "
                   "RefSeq file %s\n",
                   line.c_str(), path);
      return false;
    }
    // Comes after the checks above, so a malformed line fails the load even when its transcript
    // would be skipped here.
    if (t->cdsStartStat < 2 || t->cdsEndStat < 2 || t->cdsStart == t->cdsEnd) continue;
    RefSeqGene& gene = genes[f[12]];
    gene.name = f[12];
    // The lookup above has already inserted the gene, so the first one gets 0 and the second 1;
    // later transcripts of a gene keep its id.
    if (gene.id < 0) gene.id = static_cast<int32_t>(genes.size()) - 1;
    t->gene = &gene;
    auto slot = byContig.try_emplace(f[2]).first;
    t->contig = slot->first.c_str();
    gene.transcripts.push_back(t.get());
    slot->second.push_back(t.release());
  }
  if (std::ferror(fp)) {
    print_message("Failed to read RefSeq file %s, %s\n", path, std::strerror(errno));
    return false;
  }
  genesById.assign(genes.size(), nullptr);
  for (auto& [name, gene] : genes) genesById[static_cast<size_t>(gene.id)] = &gene;
  transcriptCount = 0;
  totalExons = 0;
  for (const auto& [contig, transcripts] : byContig) {
    transcriptCount += static_cast<int32_t>(transcripts.size());
    for (const RefSeqTranscript* t : transcripts) totalExons += t->exonCount;
  }
  return true;
}

bool RefSeqTable::findGenes(const char* contig, int32_t begin, int32_t end,
                            std::vector<RefSeqGene*>& result, bool every) const {
  result.clear();
  auto it = byContig.find(contig);
  if (it == byContig.end()) return false;
  std::set<const RefSeqGene*> seen;
  for (const RefSeqTranscript* t : it->second) {
    // Ranges are half-open: an exon 100-200 is missed by a query beginning at 200 but hit by
    // 199-250. Testing the transcript's span first spares the exon loop.
    if (!(t->txStart < end && begin < t->txEnd)) continue;
    bool exonHit = false;
    for (int32_t i = 0; i < t->exonCount && !exonHit; ++i)
      exonHit = t->exonStarts[i] < end && begin < t->exonEnds[i];
    if (!exonHit) continue;
    // With `every`, a gene is listed once per matching transcript; without it, only at its first
    // match.
    bool known = !seen.insert(t->gene).second;
    if (!known || every) result.push_back(t->gene);
  }
  return !result.empty();
}
