// The GVCF inputs of the joint genotyper: DEREdudid opens each input,
// checks it against the reference, merges the headers and sample columns,
// then walks all inputs together over the fixed reference, merging the
// alleles and remapping each sample's PL, AD and SAC. The input is the first
// GVCF text, the separator line and optionally a second GVCF text (a second
// input file); the target indexes each text itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/joint/deredudid.h"
#include "caller_rig.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split(data, size, fuzz::kFileSeparator, 2);
  fuzz::CallerRig& rig = fuzz::CallerRig::get();
  std::vector<std::string> words = {"DEREdudid", fuzz::path("joint_out.vcf"),
                                    fuzz::writeIndexedVcf("in1.g.vcf", parts[0])};
  if (!parts[1].empty()) words.push_back(fuzz::writeIndexedVcf("in2.g.vcf", parts[1]));
  std::vector<char*> argv = fuzz::argvOf(words);
  fuzz::expectReject([&] {
    DEREdudid algo(&rig.referenceOnly(), int(words.size()), argv.data());
    rig.run(algo);
  });
  return 0;
}
