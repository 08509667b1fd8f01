/*
 * Runs the assembly of one region from its reads and reference to trimmed haplotypes owned by the
 * task. Given alleles are first written out as full haplotypes and events; then one or both
 * assemblers fill a shared result, which the trimmer cuts to the region. Scoring follows when a
 * pair HMM is set. Debug output can be switched on per region and is then kept together by a lock.
 */
#include "algo/vcall/region/assembly_task.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembly/assembly_result.h"
#include "algo/assembly/featuregraph/feature_graph_assembler.h"
#include "algo/assembly/readthreading/read_threading_assembler.h"
#include "algo/assembly/trimmer.h"
#include "algo/vcall/region/region_debug.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/reads/read.h"

namespace {

// Region lines keep the tag of the caller they were first written for.
Logger logger("Vorodazivu");
constexpr uint32_t kPadding = 100;

}  // namespace

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) {
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    Read* r = c.read;
    // A clip whose end lies before its start prints empty columns; without the clamp the negative
    // count would become a huge size_t.
    const int32_t n = std::max(0, c.readEnd - c.readStart);
    std::fprintf(out, "R%d\t%s\t%u\t", int(i), r->name ? r->name : "", c.refStart + 1);
    if (const char* bases = r->getBases()) std::fwrite(bases + c.readStart, 1, size_t(n), out);
    // A stored quality string of 0xff bytes means the read has none.
    const uint8_t* stored = r->getQuals();
    if (stored && !(r->length > 0 && stored[0] == 0xff)) {
      // The spare byte keeps buffer.data() a real address even for a clip of no bases.
      buffer.resize(size_t(n) + 1);
      const uint8_t* q = c.getQuals(buffer.data());
      std::fputc('\t', out);
      for (int32_t j = 0; j < n; ++j) std::fputc(q[j] + 33, out);
    }
    std::fputc('\n', out);
  }
}

// The signed 64-bit offset lets positions before the padded region be recognised: with
// padded.start 500, p = 499 gives -1 and so 'N'.
char AssemblyTask::refBaseAt(int64_t p) const {
  const int64_t i = p - padded.start;
  return i >= 0 && size_t(i) < refBases.size() ? refBases[size_t(i)] : 'N';
}

// Fills trimmed, extended and haplotypes, and through scoreReads() the scored fields. It is meant
// to run once per task, because haplotypes are appended. The state is set before the early return,
// so a task with only a gap also counts as assembled.
void AssemblyTask::assemble() {
  state = 1;
  if (region.start >= region.end) return;
  // Any positive level prints the region lines; bit 2 adds the read clips and bit 4 the assembly
  // dumps.
  const int debug = regionDebugLevel(padded.contigName, uint32_t(padded.start), uint32_t(padded.end));
  FILE* const dump = debug & 4 ? message_stream() : nullptr;  // assembly dumps
  // Declared at function level so that the lock lasts until assemble() returns, scoring included.
  // Regions being debugged thus run one at a time, and their lines do not mix.
  std::unique_lock<std::recursive_mutex> debugLock;
  if (debug > 0) {
    debugLock = std::unique_lock<std::recursive_mutex>(debugOutputMutex());
    print_message("@%s:%u-%u %s:%u-%u\n", region.contigName, region.start + 1, region.end, padded.contigName,
                 padded.start + 1, padded.end);
    if (debug & 2) dumpReadClips(message_stream(), clips);
  }
  Haplotype ref(refBases.data(), refBases.size());
  ref.loc = padded;
  ref.isRef = true;
  if (!refBases.empty()) ref.cigar.append(int32_t(refBases.size()), BAM_CMATCH);
  if (dump) {
    std::fprintf(dump, "extened active region %s:%u-%u\n", padded.contigName, padded.start + 1, padded.end);
    std::fputs("refHaplotype : ", dump);
    dumpHaplotype(dump, ref, ref, true);
    std::fputc('\n', dump);
  }

  // Haplotypes of the given alleles, so that the graph holds their paths.
  std::vector<std::unique_ptr<Haplotype>> givenHaps;
  std::vector<std::string> givenBases;
  std::vector<HaplotypeEvent> givenEvents;
  // Saves reallocations but is no limit. A 65th string may move the earlier ones, which does no
  // harm because no pointer into them is taken before the second loop.
  givenBases.reserve(64);
  for (const auto& [p, entries] : variants)
    for (const VarEntry& v : entries) {
      const int32_t r = int32_t(v.ref.size()), a = int32_t(v.alt.size());
      // An allele whose REF runs past the padded region is left out altogether, as event and as
      // haplotype.
      if (int32_t(p) + r > padded.end) continue;
      HaplotypeEvent ev;
      ev.start = int32_t(p);
      ev.end = int32_t(p) + r;
      ev.contigName = padded.contigName;
      // Equal lengths count as SNP even when REF and ALT have several bases.
      ev.type = a > r ? HaplotypeEvent::INSERTION : a < r ? HaplotypeEvent::DELETION : HaplotypeEvent::SNP;
      // Without ALT bases there is no sequence to build: the allele reaches the trimmer as a
      // deletion event tied to the reference haplotype, but adds no path to the graph.
      if (a == 0) {
        ev.type = HaplotypeEvent::DELETION;
        ev.haplotype = &ref;
        givenEvents.push_back(ev);
        continue;
      }
      // Replaces REF by ALT within the padded reference. This needs p at or after padded.start and
      // refBases covering all of padded. For ACGTACGT starting at 100, T to TGG at 103 gives off =
      // 3 and ACG + TGG + ACGT.
      const size_t off = size_t(int32_t(p) - padded.start);
      givenBases.push_back(std::string(refBases.data(), off) + v.alt +
                           std::string(refBases.data() + off + size_t(r), refBases.size() - off - size_t(r)));
    }
  // Bases are stored first so that the haplotypes' pointers stay valid.
  size_t gi = 0;
  for (const auto& [p, entries] : variants)
    for (const VarEntry& v : entries) {
      const int32_t r = int32_t(v.ref.size()), a = int32_t(v.alt.size());
      // Must skip exactly the entries that stored no bases in the first loop; otherwise gi falls
      // out of step and alleles get each other's sequences.
      if (int32_t(p) + r > padded.end || a == 0) continue;
      const std::string& s = givenBases[gi++];
      auto h = std::make_unique<Haplotype>(s.data(), s.size());
      h->loc = padded;
      // The cigar describes the haplotype against the padded reference. In the example of T to
      // TGG, lead is 3 and tail 4, giving 4M2I4M; a deletion of TAC to T at the same place gives
      // 4M2D2M.
      const int32_t lead = int32_t(p) - padded.start, tail = padded.end - int32_t(p) - r;
      if (a > r) {
        h->cigar.append(lead + r, BAM_CMATCH);
        h->cigar.append(a - r, BAM_CINS);
        h->cigar.append(tail, BAM_CMATCH);
      } else if (a < r) {
        h->cigar.append(lead + a, BAM_CMATCH);
        h->cigar.append(r - a, BAM_CDEL);
        h->cigar.append(tail, BAM_CMATCH);
      } else {
        h->cigar.append(padded.end - padded.start, BAM_CMATCH);
      }
      HaplotypeEvent ev;
      ev.start = int32_t(p);
      ev.end = int32_t(p) + r;
      ev.contigName = padded.contigName;
      ev.type = a > r ? HaplotypeEvent::INSERTION : a < r ? HaplotypeEvent::DELETION : HaplotypeEvent::SNP;
      // The address stays valid when the unique_ptr is moved into givenHaps, which keeps the
      // haplotype alive until assemble() returns.
      ev.haplotype = h.get();
      givenEvents.push_back(ev);
      givenHaps.push_back(std::move(h));
    }

  // Which assemblers run: given alleles need the read-threading one;
  // otherwise the mode decides, deep regions going to the feature graph.
  const bool deep = depth >= param->resample_depth;
  bool doRT = false, doFG = false, fgIfFew = false;
  if (!variants.empty()) {
    doRT = true;
  } else {
    // Mode 4 differs from mode 1 only in shallow regions, where the feature graph is a second try
    // after read threading. Any other value runs no assembler, leaving the assembled set empty.
    switch (param->assemble_mode) {
      case 0: doRT = true; break;
      case 1: doRT = !deep; doFG = deep; break;
      case 2: doFG = true; break;
      case 3: doRT = doFG = true; break;
      case 4: doRT = !deep; doFG = deep; fgIfFew = !deep; break;
      default: break;
    }
  }
  if (dump)
    logger.log(LOG_INFO, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contigName,
               padded.start, padded.end, static_cast<unsigned long>(clips.size()), doFG ? 't' : 'f',
               doRT ? 't' : 'f');
  // Shared by both assemblers: when both run, the feature graph is handed the set read threading
  // has already worked on.
  AssembledHaplotypes assembled;
  if (doRT) {
    ReadThreadingSettings settings;
    settings.kmerSizes = param->kmer_sizes;
    settings.pruneFactor = param->prune_factor;
    // Capped because the setting is an int8_t, in which 200 would turn into -56 and no longer act
    // as a high threshold.
    settings.minBaseQuality = int8_t(std::min(param->min_base_qual, 127));
    settings.debugFlags = debug;
    settings.minDanglingLength = param->min_dangling_length;
    ReadThreadingAssembler assembler(settings);
    std::vector<Haplotype*> givenList;
    for (auto& h : givenHaps) givenList.push_back(h.get());
    PROFILE_SCOPE(timer, "assemble_region");
    std::unique_ptr<AssemblyReadSet> set = assembler.addReads(clips, ref, givenList, dump);
    assembler.assemble(*set, ref, assembled);
    if (dump)
      logger.log(LOG_INFO, "after hc assembler, got %d haplotypes on %s:%d-%d", int(assembled.haplotypes.size()),
                 padded.contigName, padded.start, padded.end);
    // Fewer than two haplotypes leave nothing to compare, so a shallow region in mode 4 also goes
    // to the feature graph.
    if (fgIfFew && assembled.haplotypes.size() < 2) doFG = true;
  }
  if (doFG) {
    FeatureGraphOptions fg;
    fg.minClipLength = param->fg_min_read_length;
    fg.minMappingQuality = param->fg_min_map_qual;
    fg.minBaseQual = param->fg_min_base_qual;
    fg.minDepth = param->fg_min_depth;
    fg.minIndelSupport = param->fg_min_indel_support;
    fg.minIndelRatio = param->fg_min_indel_ratio;
    fg.minSnpSupport = param->fg_min_snp_support;
    fg.minSnpRatio = param->fg_min_snp_ratio;
    fg.minScaffoldSupport = param->fg_min_scaffold_support;
    fg.maxHaplotype = param->fg_max_haplotype;
    fg.useSWCigar = param->fg_realign_haplotypes;
    fg.extendSoftclip = param->fg_extend_softclip;
    fg.extendSoftclipThresh = param->fg_extend_softclip_thresh;
    PROFILE_SCOPE(timer, "fg_assemble");
    FeatureGraphAssembler(&fg, debug).assemble(ref, clips, assembled);
    if (dump)
      logger.log(LOG_INFO, "after fg assembler, got %d haplotypes on %s:%d-%d", int(assembled.haplotypes.size()),
                 padded.contigName, padded.start, padded.end);
  }
  // Falls back to the local reference when no assembler has set one, so trimming has a reference
  // haplotype in either case.
  const Haplotype& refHap = assembled.refHaplotype ? *assembled.refHaplotype : ref;
  if (dump) {
    // Sorts a copy, so that turning the dump on does not change the order the trimmer sees.
    std::vector<Haplotype*> sorted = assembled.haplotypes;
    std::stable_sort(sorted.begin(), sorted.end(), haplotypeLess);
    std::fprintf(dump, "haplotype after assembleReads:%lu\n", static_cast<unsigned long>(sorted.size()));
    for (size_t i = 0; i < sorted.size(); ++i) {
      std::fprintf(dump, "%d : ", int(i));
      dumpHaplotype(dump, *sorted[i], refHap, true);
      std::fputc('\n', dump);
    }
  }
  Trimmer trimmer;
  trimmer.paddingIfSnpOnly = param->trim_padding_snp;
  // Given alleles replace the trimmer's own default extension; it must be set before trim() is
  // called.
  if (!variants.empty()) trimmer.regionExtension = 300;
  std::vector<Haplotype*> out;
  {
    PROFILE_SCOPE(timer, "trim_region");
    trimmer.trim(region, kPadding, refHap, assembled.haplotypes, givenEvents, trimmed, extended, out, gvcf, dump);
  }
  // The task takes ownership here, so each pointer in out must be a separate heap object that
  // nothing else deletes.
  for (Haplotype* h : out) haplotypes.emplace_back(h);
  if (debug > 0 && !haplotypes.empty())
    print_message("#%s:%u-%u\n", trimmed.contigName, trimmed.start + 1, trimmed.end);
  // Comes last because scoring works on the haplotypes and the extended region that trimming has
  // just settled.
  if (pairHMM) scoreReads();
}
