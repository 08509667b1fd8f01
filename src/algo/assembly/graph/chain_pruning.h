#pragma once
// Pruning of weak linear chains of a k-mer graph. Sequencing errors make
// short side branches that few reads of any one sample support; a chain
// (maximal run of edges through vertices with one in- and one out-edge)
// survives when any of its edges is a reference edge or has a pruning weight
// (per-sample support, see MultiSampleEdge) of at least `pruneFactor`.
// Edges on no chain (a cycle without entry) are removed as well; the
// assembler prunes only graphs without cycles.

#include "algo/assembly/graph/assembly_graph.h"

// Removes the edges of every weak chain, then every vertex left without
// edges except the reference source.
void pruneLowWeightChains(GRAPH::SeqKmerGraph& g, int pruneFactor);
