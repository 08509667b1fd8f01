#pragma once
// The statistical tests behind the standard annotations. Pure functions,
// safe from any thread.

#include <map>

// A 2x2 strand table: reference-forward, reference-reverse,
// alternate-forward, alternate-reverse.
using StrandTable = int[4];

// Hypergeometric probability of the table given its margins.
double tableProbability(const StrandTable t);
// Two-sided Fisher exact test p in [0, 1]. A table of more than 400 reads is
// first scaled to about 200 (in place).
double fisherExactTwoSided(StrandTable t);
// Symmetric odds ratio; adds 1 to every cell (in place). Products are taken
// in 64 bits, so tables of any depth give finite values.
double symmetricOddsRatio(StrandTable t);

// One-sided mid-p exact test of Hardy-Weinberg proportions for an excess of
// heterozygotes, from genotype counts. 0.5 when fewer than two rare allele
// copies were seen.
double excessHetPValue(int hom1, int het, int hom2);

// Mann-Whitney z of group 1 against group 2, both given as value -> count
// histograms (only positive counts are observations), with the given
// continuity-correction setting. NaN when either group is empty.
double rankSumZ(const std::map<int, int>& group1, const std::map<int, int>& group2,
                int correction = -1);
