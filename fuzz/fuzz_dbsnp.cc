// The dbSNP reader of the callers: the Genotyper opens the input as its
// dbSNP file (contig check against the reference) and, emitting every
// position of the fixed reads, matches each written record against the
// window's dbSNP lines by position, REF and ALT list, copying the ID. The
// input is one option byte (bit 0: indels too) followed by the VCF text;
// the target indexes the text itself. The sample is called haploid: the
// matching does not depend on the ploidy, and the diploid likelihood table
// (tens of MB) would be rebuilt for every input.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/genotyper/genotyper.h"
#include "caller_rig.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const std::string dbsnp =
      fuzz::writeIndexedVcf("dbsnp.vcf", std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  fuzz::CallerRig& rig = fuzz::CallerRig::get();
  std::vector<std::string> words = {"Genotyper",   "--dbsnp", dbsnp, "--var_type", (options & 1) ? "3" : "1",
                                    "--emit_mode", "all",     "--ploidy",   "1"};
  words.push_back(fuzz::path("dbsnp_out.vcf"));
  std::vector<char*> argv = fuzz::argvOf(words);
  fuzz::expectReject([&] {
    Genotyper algo(&rig.context(), int(words.size()), argv.data());
    rig.run(algo);
  });
  return 0;
}
