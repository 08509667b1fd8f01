#include "algo/preprocess/dedup/score_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "base/error.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_line.h"

int32_t qualityScore(Read* read) {
  int32_t sum = 0;
  for (uint8_t q : read->allQuals())
    if (q >= 15) sum += q;
  return sum;
}

uint32_t getFivePrimePos(const Read& read, int32_t clip) {
  int front = 0, back = 0;
  if (clip) read.countClippedQuals(front, back, 0);
  if (read.flag & 0x10) return static_cast<uint32_t>(read.end - 1 + back);
  return static_cast<uint32_t>(read.pos - front);
}

int32_t readContigIndex(const Read& read, int32_t tid) {
  // Reads carry merged indices already; names would only be looked up again.
  return read.readGroup && read.readGroup->header && tid >= 0 ? tid : -1;
}

int32_t readHash(const char* name) {
  uint32_t h = 0;
  for (const char* p = name; *p; ++p) h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return static_cast<int32_t>(h);
}

int32_t mateNameKey(const char* name, bool firstOfPair) {
  return static_cast<int32_t>(static_cast<uint32_t>(readHash(name)) * 2u + (firstOfPair ? 0u : 1u));
}

bool MateKey::operator<(const MateKey& o) const {
  if (position != o.position) return position < o.position;
  if (nameKey != o.nameKey) return nameKey < o.nameKey;
  return std::strcmp(name, o.name) < 0;
}

// ------------------------------------------------------------ mate table

MateTable::MateTable() = default;
MateTable::~MateTable() = default;

void MateTable::clear() {
  entries_.clear();
  blocks_.clear();
  used_ = kBlockSize;
}

const char* MateTable::keep(const char* name) {
  size_t n = std::strlen(name) + 1;
  if (n > kBlockSize) throw std::runtime_error("Dedup: score info fie is in incorrect format or corrupted");
  if (used_ + n > kBlockSize) {
    blocks_.push_back(std::make_unique<char[]>(kBlockSize));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, name, n);
  used_ += n;
  return at;
}

void MateTable::insert(uint32_t position, const char* name, bool firstOfPair, const MateInfo& info) {
  MateKey probe{position, mateNameKey(name, firstOfPair), name};
  if (entries_.count(probe)) return;
  probe.name = keep(name);
  entries_.emplace(probe, info);
}

const MateInfo* MateTable::find(uint32_t position, const char* name, bool firstOfPair) const {
  auto it = entries_.find(MateKey{position, mateNameKey(name, firstOfPair), name});
  return it == entries_.end() ? nullptr : &it->second;
}

// ------------------------------------------------------------ the parser

namespace {

constexpr size_t kInfoLimit = 4096;  // INFO bytes with the terminating NUL

[[noreturn]] void corrupted(const std::string& path) {
  throw ComponentError(ErrorKind::input, "Dedup",
                       "Dedup: score info file " + path + " is in incorrect format or corrupted");
}

// A whole decimal number; its low 32 bits.
int32_t infoNumber(const char* text, const std::string& path) {
  if (!*text) corrupted(path);
  errno = 0;
  char* stop = nullptr;
  long long v = std::strtoll(text, &stop, 10);
  if (*stop || errno == ERANGE) corrupted(path);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

}  // namespace

void parseScoreInfo(const std::vector<const VCFLine*>& lines, const std::string& path,
                    MateTable& table) {
  char buffer[kInfoLimit];
  for (const VCFLine* line : lines) {
    const char* info = line->column(5);
    size_t len = std::strlen(info);
    if (len >= kInfoLimit) corrupted(path);
    std::memcpy(buffer, info, len + 1);
    char* pieces[7];
    int count = 0;
    char* p = buffer;
    for (;;) {
      char* semi = std::strchr(p, ';');
      if (!semi) {
        if (*p) {
          if (count == 7) corrupted(path);
          pieces[count++] = p;
        }
        break;
      }
      *semi = '\0';
      if (count == 7) corrupted(path);
      pieces[count++] = p;
      p = semi + 1;
    }
    if (count == 5)
      throw std::runtime_error("Dedup: score_info format changed. Please rerun algo LocusCollector.");
    if (count != 6) corrupted(path);
    MateInfo mi;
    mi.fivePrime = infoNumber(pieces[0], path);
    mi.end = infoNumber(pieces[1], path);
    mi.score = infoNumber(pieces[2], path);
    mi.flag = infoNumber(pieces[3], path);
    mi.ordinal = infoNumber(pieces[4], path);
    // The line carries the recorded read's own first-of-pair bit; its mate,
    // which looks the line up, has the other one.
    table.insert(line->pos, pieces[5], !(mi.flag & 0x40), mi);
  }
}

std::vector<int32_t> sameStartRanks(const std::list<Read*>& reads) {
  std::vector<int32_t> ranks;
  ranks.reserve(reads.size());
  int32_t previousStart = 0, rank = 0;
  for (const Read* r : reads) {
    rank = (!ranks.empty() && r->pos == previousStart) ? rank + 1 : 1;
    previousStart = r->pos;
    ranks.push_back(rank);
  }
  return ranks;
}

// ------------------------------------------------------------ the writer

namespace {

struct ReadEnd {
  Read* read;
  uint32_t fivePrime;
  int32_t mateContig;
  int32_t orientation;
  int32_t index;  // place in the list: the last sort key
  int32_t rank;   // the ordinal written
};

bool sameKey(const ReadEnd& a, const ReadEnd& b) {
  return a.fivePrime == b.fivePrime && a.mateContig == b.mateContig &&
         a.orientation == b.orientation;
}

}  // namespace

bool writeScoreInfo(const InputHeader& header, int32_t begin, int32_t end,
                    const std::list<Read*>& reads, const ScoreInfoSettings& settings, FILE* out,
                    int32_t fixmate) {
  const uint32_t mask = fixmate ? 0x900u : 0x90Cu;
  std::vector<ReadEnd> ends;
  ends.reserve(reads.size());
  const std::vector<int32_t> ranks = sameStartRanks(reads);
  int32_t index = 0;
  for (Read* r : reads) {
    ends.push_back(ReadEnd{r, getFivePrimePos(*r, 1), readContigIndex(*r, r->mateTid),
                           ((r->flag & 0x10) ? 1 : 0) | ((r->flag & 0x20) ? 2 : 0), index,
                           ranks[index]});
    ++index;
  }
  std::sort(ends.begin(), ends.end(), [](const ReadEnd& a, const ReadEnd& b) {
    if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
    if (a.orientation != b.orientation) return a.orientation < b.orientation;
    if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
    return a.index < b.index;
  });
  const bool reduce = !fixmate && settings.scoreInfoReduce;
  // A line also stays when another read starts where the read starts, on
  // the same strands and with its mate on the same contig: that read's mate
  // then shares the start Dedup sees for this read's mate. Dedup knows a
  // distant mate's start, not its 5' end, so it takes a missing line where
  // two reads share their end and their mate's start as a sign of a score
  // file from another input; with these lines a file of this input never
  // shows that sign.
  std::vector<uint8_t> startShared;
  if (reduce) {
    std::vector<const ReadEnd*> byStart;
    byStart.reserve(ends.size());
    for (const ReadEnd& e : ends) byStart.push_back(&e);
    auto startKey = [](const ReadEnd* e) {
      return std::tuple(e->read->pos, e->orientation, e->mateContig);
    };
    std::sort(byStart.begin(), byStart.end(),
              [&](const ReadEnd* a, const ReadEnd* b) { return startKey(a) < startKey(b); });
    startShared.assign(ends.size(), 0);
    for (size_t j = 0; j + 1 < byStart.size(); ++j)
      if (startKey(byStart[j]) == startKey(byStart[j + 1]))
        startShared[byStart[j] - ends.data()] = startShared[byStart[j + 1] - ends.data()] = 1;
  }
  for (size_t i = 0; i < ends.size(); ++i) {
    const ReadEnd& e = ends[i];
    Read* r = e.read;
    if (r->flagWord() & mask) continue;
    if (!(r->flag & 0x1)) continue;
    int32_t tid = readContigIndex(*r, r->tid);
    if ((tid == e.mateContig || tid < 0 || e.mateContig < 0) &&
        std::llabs(int64_t{r->pos} - r->matePos) < settings.pairStartDistThr)
      continue;
    if (r->pos < begin || r->pos >= end) continue;
    if (reduce && !(i > 0 && sameKey(ends[i - 1], e)) &&
        !(i + 1 < ends.size() && sameKey(ends[i + 1], e)) && !startShared[i])
      continue;
    const char* mateContig = r->getMateContigName();
    if (!mateContig) continue;  // a mate without a contig has no place to file the line at
    if (std::fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", mateContig,
                     static_cast<uint32_t>(r->matePos) + 1u, static_cast<int32_t>(e.fivePrime),
                     r->end, qualityScore(r), static_cast<int32_t>(r->flagWord()), e.rank,
                     r->name) < 0)
      return false;
  }
  return true;
}
