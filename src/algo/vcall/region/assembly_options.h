#pragma once
// The option rows of a region's assembly that every assembling caller
// (Vorodazivu and the assembly somatic callers) takes alike, declared
// once so that their ranges and defaults cannot drift apart.

#include <cstdint>
#include <functional>

#include "algo/options.h"
#include "algo/vcall/region/assembly_task.h"

// Declares the row of a base-quality option bound to `target`.
using QualityRowMaker = std::function<AlgoOptions::Row&(const char* name, int32_t* target)>;

// resample_depth through fg_extend_softclip_thresh, all hidden, in that
// order (the usage text's and getopt_long's abbreviation matching), each
// defaulting to `p`'s value. `qualityRow` declares fg_min_base_qual for a
// caller that words its quality faults its own way; empty, it is a plain
// quality row. `p` must outlive options.parse().
void addAssemblyGraphRows(AlgoOptions& options, AssemblyParam& p,
                          const QualityRowMaker& qualityRow = nullptr);
