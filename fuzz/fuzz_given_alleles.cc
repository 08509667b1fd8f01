// The given-alleles reader of the callers: the Genotyper opens the input as
// its given-alleles file (contig check against the reference), then walks
// the fixed reads window by window, taking each window's given records
// apart into SNP, indel and reference sites and genotyping them. The input
// is one option byte (bit 0: indels too; bit 1: emit every given site)
// followed by the VCF text; the target indexes the text itself. The sample
// is called haploid: reading the given records does not depend on the
// ploidy, and the diploid likelihood table (tens of MB) would be rebuilt for
// every input.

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
  const std::string given =
      fuzz::writeIndexedVcf("given.vcf", std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  fuzz::CallerRig& rig = fuzz::CallerRig::get();
  std::vector<std::string> words = {"Genotyper", "--given", given, "--var_type", (options & 1) ? "3" : "1"};
  if (options & 2) words.insert(words.end(), {"--emit_mode", "all"});
  words.insert(words.end(), {"--ploidy", "1"});
  words.push_back(fuzz::path("given_out.vcf"));
  std::vector<char*> argv = fuzz::argvOf(words);
  fuzz::expectReject([&] {
    Genotyper algo(&rig.context(), int(words.size()), argv.data());
    rig.run(algo);
  });
  return 0;
}
