/*
 * Turns a reference string and SAM text into real files, handles and a read cache, then builds a
 * Genotyper and its Engine on top of them. The constructor does all of this in dependency order.
 * window() has to be called next: it points the engine at the reference, clears the pileup and
 * fetches the reads into the reads list. The test then runs engine steps itself and looks at the
 * results through depth(), deletions() and sum(), which take the same window start b that window()
 * was given.
 */
#pragma once
// A Genotyper and one engine over a hand-made BAM, without a run: the
// window steps (pileup, indel candidates) are driven one by one and their
// counters and sums read back.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/algo_context.h"
#include "algo/vcall/genotyper/genotyper.h"
#include "readdata/align/bam_handle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "test_support.h"

namespace gtest_rig {

// The raw mt19937 output is reduced with % 4 instead of a library distribution, so a seed gives
// the same bases with every standard library.
inline std::string randomBases(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// One SAM line; `rest` is everything after CIGAR (RNEXT PNEXT TLEN SEQ QUAL).
inline std::string samLine(const std::string& name, int flag, int pos1, int mapq,
                           const std::string& cigar, const std::string& rest) {
  // Contig c1 and read group g1 must match the @SQ and @RG lines that the Rig constructor writes.
  return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos1) + "\t" +
         std::to_string(mapq) + "\t" + cigar + "\t" + rest + "\tRG:Z:g1\n";
}

// Member order matters: destruction runs backwards, so the engine goes before the Genotyper,
// contexts, cache and handles it was given pointers to, and the directory with the files goes
// last.
struct Rig {
  TempDir dir;
  std::string ref;
  std::unique_ptr<FASTAHandle> fasta;
  std::unique_ptr<BAMHandle> input;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;
  EngineContext ectx;
  TraversalInterval range{"c1", 0, 0};
  std::unique_ptr<Genotyper> algo;
  std::unique_ptr<Genotyper::Engine> engine;
  std::list<Read*> reads;

  // The caller passes only the options in the middle of the command line; the program name is put
  // in front and the output path at the end.
  Rig(const std::string& reference, const std::string& samBody, std::vector<std::string> words)
      : ref(reference) {
    const std::string fa = dir.write("ref.fa", ">c1\n" + ref + "\n");
    test_support::runCommand("samtools faidx '" + fa + "'");
    const std::string sam = dir.write(
        "in.sam", "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:" + std::to_string(ref.size()) +
                      "\n@RG\tID:g1\tSM:S1\n" + samBody);
    const std::string bam = dir.path("in.bam");
    int code = 0;
    test_support::runCommand("samtools sort -o '" + bam + "' '" + sam + "' 2>&1 && samtools index '" + bam + "'",
                             &code);
    EXPECT_EQ(code, 0);
    fasta = std::make_unique<FASTAHandle>(fa.c_str());
    input.reset(openBamInput(bam, fasta.get(), true));
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
    ctx.reference = fasta.get();
    ctx.cache = cache.get();
    words.insert(words.begin(), "Genotyper");
    words.push_back(dir.path("out.vcf"));
    std::vector<char*> argv;
    // The pointers aim into the strings of words, so they are taken only after the insert and
    // push_back that could move those strings.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    algo = std::make_unique<Genotyper>(&ctx, int(words.size()), argv.data());
    range.end = uint32_t(ref.size());
    // Copied only once reference and cache are set, because the copy takes ctx as it stands at
    // this point.
    ectx = ctx;
    ectx.shard.contig = "c1";
    ectx.shard.begin = 0;
    ectx.shard.end = uint32_t(ref.size());
    ectx.shard.range = &range;
    engine = std::make_unique<Genotyper::Engine>(&ectx, algo.get());
  }

  // Sets up the window [b, c) as process() does (the whole reference as
  // the reference window) and fetches its reads.
  void window(uint32_t b, uint32_t c) {
    engine->refBegin = 0;
    engine->refBases.assign(ref.begin(), ref.end());
    engine->refEnd = uint32_t(ref.size());
    // The cursor points into refBases, so it has to follow the assign, which may reallocate.
    engine->refCursor = engine->refBases.data() + b;
    engine->resetPileup(int(c - b));
    cache->setContig("c1");
    cache->fill(b, c);
    std::vector<Read*> v;
    cache->fetch(b, c, 0x50704, v);
    reads.assign(v.begin(), v.end());
  }

  // Counters are interleaved, two for each window position. With b = 100 and x = 103 the depth is
  // at index 6 and the deletions at index 7.
  int depth(uint32_t b, uint32_t x) { return engine->counters()[2 * (x - b)]; }
  int deletions(uint32_t b, uint32_t x) { return engine->counters()[2 * (x - b) + 1]; }
  // Returns the start of the block of table.stride doubles that belongs to reference position x.
  const double* sum(uint32_t b, uint32_t x) {
    return engine->sums(0) + size_t(x - b) * size_t(algo->table.stride);
  }
};

}  // namespace gtest_rig
