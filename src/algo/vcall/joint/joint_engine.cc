// The joint-genotyping engine: per window, the records of every input;
// per position, one record per input and the site's merged alleles.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/vcall/joint/deredudid.h"
#include "base/profile.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

bool isStar(const char* seq, int len) { return len == 1 && seq[0] == '*'; }

// A REF base agrees with the (upper-cased) reference base; N on either
// side and the reference's ambiguity codes agree with anything.
bool baseFits(char ref, char base) {
  // The cast keeps toupper defined for bytes above 127, which would be negative where char is
  // signed.
  const char r = char(std::toupper(static_cast<unsigned char>(ref)));
  if (r == base || r == 'N') return true;
  return base != 'A' && base != 'C' && base != 'G' && base != 'T';
}

// The record carries an INFO END: a block.
bool hasEnd(const VCFLine& l) {
  // Column -1 selects the INFO fields. The length is tested first, so a longer key that starts
  // with END does not count as a block.
  for (VCFLine::FieldIterator f(l, -1); f.index >= 0; f.next())
    if (f.keyLength == 3 && std::memcmp(f.key, "END", 3) == 0) return true;
  return false;
}

}  // namespace

// Two kinds of index run through the engine. readers, lines_, cursor_, events_, warnings_ and
// alleleMaps go by input, in the order of inputReaders; likelihoods and attrs_ go by sample of the
// output header. sampleIndex leads from a column of an input to such a sample. The ALT limit and
// the ploidies are read through pointers into `a`, which therefore has to outlive the engine.
DEREdudid::Engine::Engine(EngineContext* ctx, DEREdudid* a)
    : VariantCallAlgo::Engine(ctx, a),
      maxAltAlleles(&a->maxAltAlleles),
      sampleIndex(a->sampleIndex),
      ploidies(&a->ploidies) {
  const size_t n = a->inputReaders.size();
  alleleMaps.resize(n);
  readers.reserve(n);
  for (const auto& r : a->inputReaders) readers.push_back(std::make_unique<VCFCache>(*r));
  likelihoods.resize(a->header.samples.size());
  attrs_.resize(a->header.samples.size());
  lines_.resize(n);
  cursor_.assign(n, 0);
  events_.resize(n);
  warnings_.assign(n, 0);
}

DEREdudid::Engine::~Engine() = default;

void DEREdudid::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  const char* contig = context->shard.contig;
  for (const auto& r : readers) r->setContig(contig);
  deletionSpans.clear();
  const uint32_t first = context->shard.begin;
  if (first == 0) return;
  // A deletion called before the shard can span into it: replay, without
  // writing, the sites from the earliest record with a longer REF that
  // reaches over the first position.
  uint32_t from = first;
  std::vector<const VCFLine*> open;
  for (const auto& r : readers) {
    open.clear();
    // One base is enough here: what matters is which records lie over the first position. With a
    // shard that begins at 1000 and a record at 995 whose REF has 10 bases, `from` becomes 995 and
    // the sites 995 to 999 are replayed, leaving in deletionSpans what a star allele at 1000
    // depends on.
    r->advance(first, first + 1);
    r->fetch(first, first + 1, open);
    for (const VCFLine* l : open)
      if (l->pos < first && std::strlen(l->column(1)) > 1) from = std::min(from, l->pos);
  }
  if (from < first) {
    // The member silences warnSample during the replay, while the argument makes finishSite stop
    // once it has updated the deletion spans.
    replaying_ = true;
    walk(from, first, true);
    replaying_ = false;
  }
}

Algo::Result* DEREdudid::Engine::finish() {
  deletionSpans.clear();
  return VariantCallAlgo::Engine::finish();
}

void DEREdudid::Engine::process(uint32_t begin, uint32_t end) {
  span_begin = end;  // no reads are needed
  walk(begin, end, false);
  // The INFO accumulators are shared by the sites of a window and reset after each written one;
  // here they are released.
  rawData_.clear();
}

// Loads a window and then visits its positions in rising order. The reference comes first because
// checkRecords compares against refBases and tests starts against refBegin and refEnd. The order
// of visits matters too: the cursors in visit move forward only, and deletionSpans drops what lies
// behind the current position.
void DEREdudid::Engine::walk(uint32_t begin, uint32_t end, bool replay) {
  if (end <= begin) return;
  {
    PROFILE_SCOPE(timer, "fetch_ref");
    // A window may run past the contig: with a length of 1000, 900-1200 is cut to 900-1000, and
    // one that begins at 1000 or later does nothing.
    const uint32_t contigEnd = context->contig ? context->contig->length : end;
    if (end > contigEnd) end = contigEnd;
    if (end <= begin) return;
    refBases.resize(end - begin);
    const int n = context->reference->fetch(context->shard.contig, begin, end, refBases.data());
    // A short or failed read (a FASTA cut shorter than its index) would
    // silently drop every site past it while the run still succeeds.
    if (n != int(end - begin))
      throw std::runtime_error(algo->name + ": cannot read the reference bases of " +
                               std::string(context->shard.contig) + ":" + std::to_string(begin + 1) + "-" +
                               std::to_string(end) + " from " + context->reference->getPath());
    refBegin = begin;
    refEnd = begin + uint32_t(n);
  }
  if (dbsnp && !replay) {
    PROFILE_SCOPE(timer, "fetch_db");
    dbsnpLines.clear();
    dbsnp->advance(refBegin, refEnd);
    dbsnp->fetch(refBegin, refEnd, dbsnpLines);
  }
  // Only positions where some record begins can be sites: one mark per
  // window position (many inputs share their record starts).
  const bool variantsOnly = emitMode == EMIT_VARIANT;
  if (variantsOnly) startMarks_.assign(refEnd - refBegin, 0);
  {
    PROFILE_SCOPE(timer, "fetch_vc");
    for (size_t i = 0; i < readers.size(); ++i) {
      lines_[i].clear();
      cursor_[i] = 0;
      readers[i]->advance(refBegin, refEnd);
      readers[i]->fetch(refBegin, refEnd, lines_[i]);
      // The records of each input are checked before the first visit, so a bad one throws before a
      // site of this window is called.
      checkRecords(i);
      if (variantsOnly)
        for (const VCFLine* l : lines_[i])
          if (l->pos >= refBegin && l->pos < refEnd) startMarks_[l->pos - refBegin] = 1;
    }
  }
  PROFILE_SCOPE(timer, "call");
  if (variantsOnly) {
    for (uint32_t p = refBegin; p < refEnd; ++p)
      if (startMarks_[p - refBegin]) visit(p, replay);
  } else {
    for (uint32_t p = refBegin; p < refEnd; ++p) visit(p, replay);
  }
}

// Comparing neighbours relies on the list being in position order. `end` is exclusive: a block
// with end 200 may be followed by a record at position 200, but not by one at 199.
void DEREdudid::Engine::checkRecords(size_t input) {
  const std::vector<const VCFLine*>& list = lines_[input];
  const char* contig = context->shard.contig;
  const std::string& path = readers[input]->path();
  for (size_t k = 0; k < list.size(); ++k) {
    const VCFLine& l = *list[k];
    // A block that reaches over the next record would give two records for
    // the positions they share; a variant record may (a deletion does).
    if (k + 1 < list.size() && list[k + 1]->pos < l.end && hasEnd(l))
      throw std::runtime_error(algo->name + ": the block at " + contig + ":" + std::to_string(l.pos + 1) +
                               " in " + path + " reaches over the record at " + contig + ":" +
                               std::to_string(list[k + 1]->pos + 1));
    // Each record is checked in the window where it starts.
    if (l.pos < refBegin || l.pos >= refEnd) continue;
    const char* ref = l.column(1);
    const size_t len = std::strlen(ref);
    const char* bases = &refBases[l.pos - refBegin];
    size_t have = len;
    if (l.pos + len > refEnd) {
      // A REF longer than the rest of the window.
      refScratch_.resize(len);
      // With refEnd at 1000, a REF of 5 bases at 998 needs the bases 998 to 1002, so they are
      // fetched apart from the window. When the contig ends sooner, `have` is smaller than `len`,
      // and the loop below reports the first base without a counterpart instead of reading it.
      const int n = context->reference->fetch(contig, l.pos, uint32_t(l.pos + len), refScratch_.data());
      bases = refScratch_.data();
      have = n < 0 ? 0 : size_t(n);
    }
    for (size_t j = 0; j < len; ++j) {
      if (j < have && baseFits(ref[j], bases[j])) continue;
      throw std::runtime_error(algo->name + ": REF of the record at " + contig + ":" +
                               std::to_string(l.pos + 1) + " in " + path +
                               (j < have ? " differs from the reference at " + std::string(contig) + ":" +
                                               std::to_string(l.pos + j + 1)
                                         : std::string(" reaches past the end of reference contig ") + contig));
    }
  }
}

// Builds one site in steps that depend on each other: pick a record per input, merge the alleles,
// apply the ALT limit, remap the samples, compute QUAL, write. Remapping has to follow the limit,
// because the limit renumbers the merged alleles.
void DEREdudid::Engine::visit(uint32_t p, bool replay) {
  int starting = 0, covering = 0;
  for (size_t i = 0; i < readers.size(); ++i) {
    JointEvent& ev = events_[i];
    ev.line = nullptr;
    ev.alts.clear();
    const std::vector<const VCFLine*>& list = lines_[i];
    size_t& c = cursor_[i];
    while (c < list.size() && list[c]->end <= p) ++c;
    const VCFLine* start = nullptr;
    const VCFLine* cover = nullptr;
    // The cursor rests on the first record still open, and records behind it may already have
    // ended. With a deletion over 100-120 and a SNV at 105, position 110 keeps the cursor on the
    // deletion and has to step over the SNV. At 105 itself the SNV is taken, since a record that
    // starts here goes before one that reaches over.
    for (size_t j = c; j < list.size() && list[j]->pos <= p; ++j) {
      const VCFLine* l = list[j];
      if (l->end <= p) continue;
      if (!cover) cover = l;
      if (l->pos == p) {
        start = l;
        break;
      }
    }
    const VCFLine* line = start ? start : cover;
    if (!line) continue;
    ++covering;
    if (start) ++starting;
    ev.line = line;
    ev.starts = start != nullptr;
    ev.ref = line->column(1);
    ev.refLen = int(std::strlen(ev.ref));
    ev.nonRef = 0;
    const char* a = line->column(2);
    // Such a record has no ALT entries, but it still counts as covering and can supply reference
    // evidence.
    if (a[0] == '.' && a[1] == '\0') continue;
    while (true) {
      const char* comma = std::strchr(a, ',');
      const int len = int(comma ? comma - a : std::strlen(a));
      JointAlt alt;
      // The text stays in the record and is not NUL-terminated at a comma, so it has to be read
      // together with `len`.
      alt.seq = a;
      alt.len = len;
      if (len > 2 && a[0] == '<' && a[len - 1] == '>') {
        // Symbolic alleles are recognised by the address of their interned text, which is why
        // later steps compare `seq` pointers. nonRef holds the allele number within the record: as
        // the second ALT it is 2, and 0 means the record has none.
        const char* code = internSymbolicAllele(a, len);
        if (code == Allele::NON_REF.seq) {
          alt.seq = code;
          alt.len = 1;
          ev.nonRef = int(ev.alts.size()) + 1;
        } else if (*code == 4) {
          alt.seq = Allele::STAR.seq;
          alt.len = 1;
        }
      }
      ev.alts.push_back(alt);
      if (!comma) break;
      a = comma + 1;
    }
  }
  if (covering == 0 || (emitMode == EMIT_VARIANT && starting == 0)) return;
  if (!buildSite(p)) return;

  if (*maxAltAlleles > 0 && int(siteAlts.size()) > *maxAltAlleles) limitAlts();

  const size_t samples = likelihoods.size();
  // These objects are reused from site to site. A sample that no input covers here keeps the
  // default ploidy and empty likelihoods, which later steps read as no data.
  for (size_t s = 0; s < samples; ++s) {
    GenotypeLikelihoods& g = likelihoods[s];
    g.sample = int(s);
    g.ploidy = s < ploidies->size() ? (*ploidies)[s] : 2;
    g.likelihoods.clear();
    GenotypeAttr& at = attrs_[s];
    at.AD.clear();
    at.SAC.clear();
    at.DP = 0;
    at.extras.clear();
  }
  for (size_t i = 0; i < events_.size(); ++i)
    if (events_[i].line) mergeGenotypes(i);

  double qual = 0;
  const int n = calcVariantQual(siteAlts, likelihoods, &qual, emitMode, snpLike_, callConf,
                                emitConf);
  finishSite(p, n, replay, qual);
}

// Brings the records onto one REF, the longest among those that start here. With A>G in one input
// and ATT>A in another, the REF is ATT, G is extended to GTT, and the site gets the ALTs GTT and
// A. A first pass counts stars and sizes the text buffer; a second one numbers the alleles.
bool DEREdudid::Engine::buildSite(uint32_t p) {
  siteRef_ = Allele::view(&refBases[p - refBegin], 1);
  int R = 0;
  for (const JointEvent& ev : events_)
    if (ev.line && ev.starts && ev.refLen > R) {
      R = ev.refLen;
      siteRef_ = Allele::view(ev.ref, R);
    }
  const char* nonRef = Allele::NON_REF.seq;
  size_t reserve = 0;
  starCandidates_ = 0;
  for (JointEvent& ev : events_) {
    if (!ev.line) continue;
    for (JointAlt& alt : ev.alts) {
      if (alt.seq == nonRef) continue;
      // At a position inside a record, a shorter ALT means the base may be deleted. For ATT>A,ATTG
      // starting at 100, position 101 counts A as a star candidate and drops ATTG by setting its
      // length to 0.
      if (!ev.starts) {
        if (alt.len < ev.refLen)
          ++starCandidates_;
        else
          alt.len = 0;
      } else if (isStar(alt.seq, alt.len)) {
        ++starCandidates_;
      } else if (ev.refLen < R) {
        reserve += size_t(alt.len + R - ev.refLen);
      } else {
        siteRef_ = Allele::view(ev.ref, R);
      }
    }
  }
  alleleText.clear();
  alleleText.reserve(reserve);  // extended texts are pointed into: no regrowth
  siteAlts.clear();
  snpLike_ = false;
  refOnly_ = false;
  // After this pass `merged` is 0 for NON_REF, the 1-based place in siteAlts for an ordinary
  // allele, and -1 for a star candidate. Entries of length 0 take no part.
  for (JointEvent& ev : events_) {
    if (!ev.line) continue;
    for (JointAlt& alt : ev.alts) {
      if (alt.len == 0) continue;
      if (alt.seq == nonRef) {
        alt.merged = 0;
      } else if (ev.starts && !isStar(alt.seq, alt.len)) {
        if (ev.refLen < R) {
          const size_t at = alleleText.size();
          alleleText.insert(alleleText.end(), alt.seq, alt.seq + alt.len);
          alleleText.insert(alleleText.end(), siteRef_.seq + ev.refLen, siteRef_.seq + R);
          alt.seq = alleleText.data() + at;
          alt.len += R - ev.refLen;
        }
        const Allele a = Allele::view(alt.seq, alt.len);
        // Equal texts share a number, so the same A>G from two inputs becomes one ALT. The
        // comparison works because both were first extended to the same REF.
        auto found = std::find(siteAlts.begin(), siteAlts.end(), a);
        if (found != siteAlts.end()) {
          alt.merged = int(found - siteAlts.begin()) + 1;
        } else {
          siteAlts.push_back(a);
          alt.merged = int(siteAlts.size());
          if (!snpLike_ && alt.len == R) snpLike_ = true;
        }
      } else {
        alt.merged = -1;
      }
    }
  }
  if (starCandidates_ > 0) {
    // One star stands for the candidates of every input. It has to stay last: limitAlts,
    // mergeGenotypes and finishSite find it by that place.
    siteAlts.push_back(Allele::STAR);
    if (!snpLike_) snpLike_ = R == 1;
  }
  if (siteAlts.empty()) {
    if (emitMode == EMIT_VARIANT) return false;
    // The placeholder gives a site without ALTs a second allele to compute likelihoods over;
    // refOnly_ lets finishSite recognise it.
    siteAlts.push_back(Allele::NON_REF);
    refOnly_ = true;
  }
  return true;
}
