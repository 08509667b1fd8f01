// Engine names, the factory and the per-thread engines.
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "base/cpu_features.h"
#include "base/env_tunables.h"
#include "base/simd_choice.h"

// Turns an engine name into ready engines: a primary one and, for names not starting with 'd', a
// double-precision fallback. The name comes from the phmm tunable when set, otherwise from the
// processor's features. checkPairHMMEngineSetting and selectPairHMMEngine share
// makePairHMMEngines, so both reject a bad name alike. The two accessors read thread-local state
// and give null until selectPairHMMEngine has run on the same thread.
const char* const kPairHMMEngineNames[12] = {"drh",    "frh",    "dhr",    "fhr",
                                             "drhsse", "frhsse", "dhrsse", "fhrsse",
                                             "drhavx", "frhavx", "dhravx", "fhravx"};

PairHMMCpu PairHMMCpu::current() { return fromFeatures(cpu_features()); }

// osAvx stands for the operating system's side of the AVX test: true sets the SSE and AVX state
// bits in xcr0, false clears them all.
PairHMMCpu PairHMMCpu::fromReadings(uint32_t maxLeaf, uint32_t ecx, bool osAvx) {
  CpuReadings r;
  r.max_leaf = maxLeaf;
  r.ecx1 = ecx;
  r.xcr0 = osAvx ? uint64_t{XCR0_SSE_AVX} : uint64_t{0};
  return fromFeatures(CpuFeatures::from(r));
}

PairHMMCpu PairHMMCpu::fromFeatures(const CpuFeatures& f) {
  PairHMMCpu c;
  static_cast<CpuFeatures&>(c) = f;
  return c;
}

// The match is exact and case-sensitive; a null or unknown name yields null, which callers must
// check.
std::unique_ptr<PairHMM::Engine> createPairHMMEngine(const char* name, const PairHMMCpu& cpu) {
  if (!name) return nullptr;
  const std::string n = name;
  if (n == "drh") return std::make_unique<EngineRH<double>>();
  if (n == "frh") return std::make_unique<EngineRH<float>>();
  if (n == "dhr") return std::make_unique<EngineHR<double>>();
  if (n == "fhr") return std::make_unique<EngineHR<float>>();
  if (n == "drhsse") return std::make_unique<EngineRHSSE<double>>(cpu);
  if (n == "frhsse") return std::make_unique<EngineRHSSE<float>>(cpu);
  if (n == "dhrsse") return std::make_unique<EngineHRSSE<double>>(cpu);
  if (n == "fhrsse") return std::make_unique<EngineHRSSE<float>>(cpu);
  if (n == "drhavx") return std::make_unique<EngineRHAVX<double>>(cpu);
  if (n == "frhavx") return std::make_unique<EngineRHAVX<float>>(cpu);
  if (n == "dhravx") return std::make_unique<EngineHRAVX<double>>(cpu);
  if (n == "fhravx") return std::make_unique<EngineHRAVX<float>>(cpu);
  return nullptr;
}

namespace {

// All three names start with 'f', so a default choice also gets a double fallback in
// makePairHMMEngines.
const SimdVariant<const char*> kDefaultEngines[] = {
    {"avx", [](const CpuFeatures& f) { return f.avx; }, "fhravx"},
    {"sse4.1", [](const CpuFeatures& f) { return f.sse41; }, "frhsse"},
    {"scalar", nullptr, "frh"},
};

}  // namespace

const char* defaultPairHMMEngineName(const PairHMMCpu& cpu) {
  return SimdChoice<const char*>(kDefaultEngines, cpu).best().kernel;
}

namespace {

std::string knownNames() {
  std::string s;
  for (const char* n : kPairHMMEngineNames) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

}  // namespace

// Null selects the default, but an empty string counts as a name, matches no engine and throws.
PairHMMEngines makePairHMMEngines(const char* phmmValue, const PairHMMCpu& cpu) {
  const std::string name = phmmValue ? phmmValue : defaultPairHMMEngineName(cpu);
  PairHMMEngines e;
  e.primary = createPairHMMEngine(name.c_str(), cpu);
  if (!e.primary)
    throw std::invalid_argument("Unknown PairHMM engine \"" + name +
                                "\" in environment variable phmm; expected one of " + knownNames());
  // Swapping the first letter keeps layout and instruction set: "frhsse" falls back to "drhsse".
  // The name can't be empty here, since an engine was created from it.
  if (name[0] != 'd') {
    std::string fallback = name;
    fallback[0] = 'd';
    e.fallback = createPairHMMEngine(fallback.c_str(), cpu);
  }
  return e;
}

// The engines built here are discarded; the call matters for its exception on an unknown name.
void checkPairHMMEngineSetting() {
  const env_tunables& t = startup_env_tunables();
  makePairHMMEngines(t.phmm_set ? t.phmm.c_str() : nullptr, PairHMMCpu::current());
}

// Looks only at the first letter of an explicit setting, without checking that the engine exists.
std::vector<std::string> pairHMMPartRecord() {
  const env_tunables& t = startup_env_tunables();
  if (!t.phmm_set || t.phmm.empty() || t.phmm[0] != 'd') return {};
  return {"double"};
}

namespace {

thread_local PairHMMEngines tEngines;

}  // namespace

void selectPairHMMEngine() {
  // Later calls on a thread keep its engines. If creation throws, tEngines stays empty and the
  // next call tries again.
  if (tEngines.primary) return;
  const env_tunables& t = startup_env_tunables();
  tEngines = makePairHMMEngines(t.phmm_set ? t.phmm.c_str() : nullptr, PairHMMCpu::current());
}

PairHMM::Engine* pairHMMPrimaryEngine() { return tEngines.primary.get(); }
PairHMM::Engine* pairHMMFallbackEngine() { return tEngines.fallback.get(); }
