#pragma once
// The side VCFs every somatic caller reads by region (--dbsnp, --cosmic,
// --pon), held to an index this build reads before the run.

#include <string>
#include <vector>

#include "algo/options.h"

// Refuses, once the options are read, a block-gzip --dbsnp, --cosmic or
// --pon file without an index this build reads (a .csi only), naming it
// with a fix: the run ends before it starts, not after the run log. The
// values are read when the rule runs, so they must outlive `options`.
void refuseSomaticVcfsWithoutIndex(AlgoOptions& options, const std::string& dbsnp,
                                   const std::vector<std::string>& cosmic, const std::vector<std::string>& pon);
