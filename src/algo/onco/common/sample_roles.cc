#include "algo/onco/common/sample_roles.h"

#include <stdexcept>

#include "readdata/align/input_header.h"

SomaticSampleIds resolveSomaticSamples(const std::string& algoName, const std::vector<ReadGroup>& readGroups,
                                       bool detectPon, bool renameTumor, std::string& tumorSample,
                                       const std::string& normalSample) {
  SomaticSampleIds ids;
  bool unused = false;
  for (const ReadGroup& rg : readGroups) {
    const int s = rg.sampleIndex;
    if ((ids.tumor >= 0 && s == ids.tumor) || (ids.normal >= 0 && s == ids.normal)) continue;
    const char* sm = rg.sample ? rg.sample : "";
    int role = 0;  // 1 tumour, 2 normal
    if (detectPon)
      role = 1;
    else if (rg.sample && tumorSample == sm)
      role = 1;
    else if (rg.sample && normalSample == sm)
      role = 2;
    if (role == 1) {
      if (ids.tumor != -1) throw std::invalid_argument(algoName + ": multiple tumor sample id");
      ids.tumor = s;
      if (detectPon && (renameTumor || tumorSample.empty())) tumorSample = sm;
    } else if (role == 2) {
      if (ids.normal != -1) throw std::invalid_argument(algoName + ": multiple normal sample id");
      ids.normal = s;
    } else {
      unused = true;
    }
  }
  if (ids.tumor == -1) throw std::invalid_argument(algoName + ": tumor sample SM tag is not present in the bam file");
  if (!normalSample.empty() && ids.normal == -1)
    throw std::invalid_argument(algoName + ": normal sample SM tag is not present in the bam file");
  if (unused) throw std::invalid_argument(algoName + ": the input bam file has SM tags that are not being used");
  return ids;
}
