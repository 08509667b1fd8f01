/*
 * Walks the read groups once, giving each new sample index a role, and judges the result only
 * after the walk. Duplicate roles throw at once, while missing and unused samples wait until every
 * group has been seen, so a missing sample is reported ahead of an unused one.
 */
#include "algo/onco/common/sample_roles.h"

#include <stdexcept>

#include "readdata/align/input_header.h"

namespace {

// The SM names of the inputs, each once, in header order: what a user can
// put after --tumor_sample or --normal_sample.
std::string sampleNames(const std::vector<ReadGroup>& readGroups) {
  std::vector<std::string> names;
  for (const ReadGroup& rg : readGroups) {
    if (!rg.sample) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == rg.sample;
    if (!seen) names.emplace_back(rg.sample);
  }
  if (names.empty()) return "none";
  std::string text = names[0];
  for (size_t i = 1; i < names.size(); ++i) text += ", " + names[i];
  return text;
}

// The fixed text, then what was asked for and what the inputs offer.
[[noreturn]] void throwMissingSample(const std::string& algoName, const char* role, const char* option,
                                     const std::string& given, const std::vector<ReadGroup>& readGroups) {
  const std::string asked =
      given.empty() ? std::string(option) + " is required" : std::string(option) + " " + given + " matches no sample";
  throw std::invalid_argument(algoName + ": " + role + " sample SM tag is not present in the bam file; " + asked +
                              " (samples in the input: " + sampleNames(readGroups) + ")");
}

}  // namespace

SomaticSampleIds resolveSomaticSamples(const std::string& algoName, const std::vector<ReadGroup>& readGroups,
                                       bool detectPon, bool renameTumor, std::string& tumorSample,
                                       const std::string& normalSample) {
  SomaticSampleIds ids;
  bool unused = false;
  for (const ReadGroup& rg : readGroups) {
    const int s = rg.sampleIndex;
    // Several read groups may share a sample. With groups T, T and N, the first sets the tumour,
    // the second is skipped here and the third sets the normal.
    if ((ids.tumor >= 0 && s == ids.tumor) || (ids.normal >= 0 && s == ids.normal)) continue;
    const char* sm = rg.sample ? rg.sample : "";
    int role = 0;  // 1 tumour, 2 normal
    // With detectPon the normal name is not looked at, so a second sample index throws as a
    // duplicate tumour and a non-empty normalSample ends as missing below. Otherwise the tumour
    // name is tried first, so one name given for both roles leaves the normal missing. A group
    // without an SM name matches neither, even when an option is empty.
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
  if (ids.tumor == -1) throwMissingSample(algoName, "tumor", "--tumor_sample", tumorSample, readGroups);
  if (!normalSample.empty() && ids.normal == -1)
    throwMissingSample(algoName, "normal", "--normal_sample", normalSample, readGroups);
  if (unused) throw std::invalid_argument(algoName + ": the input bam file has SM tags that are not being used");
  return ids;
}
