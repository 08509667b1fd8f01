/*
 * Hands the options one rule that checks the dbsnp file first, then the cosmic list, then the pon
 * list.
 */
#include "algo/onco/common/known_site_files.h"

#include "readdata/vcf/vcf_cache.h"

void refuseSomaticVcfsWithoutIndex(AlgoOptions& options, const std::string& dbsnp,
                                   const std::vector<std::string>& cosmic, const std::vector<std::string>& pon) {
  options.settle([&dbsnp, &cosmic, &pon] {
    refuse_vcfs_without_index({dbsnp});
    refuse_vcfs_without_index(cosmic);
    refuse_vcfs_without_index(pon);
  });
}
