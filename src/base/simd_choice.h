#pragma once
// One way to pick a SIMD kernel. A kernel comes as a table of variants of
// one routine, fastest first, each with the processor features it executes;
// the last is the scalar twin that defines the answer and runs anywhere. A
// SimdChoice takes the first variant the processor allows, once: kernels
// keep theirs in a function-local static that their file touches before
// main, so threads only read it afterwards, without locks.
//
// Tests and benchmarks pin another variant to compare it with the scalar
// twin, while no other thread runs the kernel.

#include <cstddef>
#include <cstring>

#include "base/cpu_features.h"

template <typename Kernel>
struct SimdVariant {
  const char* name;
  // Whether a processor runs the variant; null for the scalar twin.
  bool (*needs)(const CpuFeatures&);
  Kernel kernel;

  bool runsOn(const CpuFeatures& cpu) const { return !needs || needs(cpu); }
};

template <typename Kernel>
class SimdChoice {
 public:
  // `variants` must outlive the choice (a static table); its last entry is
  // taken whatever its `needs`.
  template <size_t N>
  explicit SimdChoice(const SimdVariant<Kernel> (&variants)[N],
                      const CpuFeatures& cpu = cpu_features())
      : variants_(variants), count_(N), cpu_(cpu), best_(firstRunnable()), chosen_(best_) {}

  Kernel kernel() const { return variants_[chosen_].kernel; }
  const SimdVariant<Kernel>& chosen() const { return variants_[chosen_]; }
  // The choice made at construction, whatever is pinned.
  const SimdVariant<Kernel>& best() const { return variants_[best_]; }
  // Whether the processor the choice was made for runs `v`.
  bool runs(const SimdVariant<Kernel>& v) const { return v.runsOn(cpu_); }

  const SimdVariant<Kernel>* begin() const { return variants_; }
  const SimdVariant<Kernel>* end() const { return variants_ + count_; }

  // Runs the variant named `name` from now on. False, and nothing changes,
  // when the table has no such variant or the processor cannot run it.
  bool pin(const char* name) {
    for (size_t i = 0; i < count_; ++i) {
      if (std::strcmp(variants_[i].name, name) != 0) continue;
      if (i + 1 < count_ && !variants_[i].runsOn(cpu_)) return false;
      chosen_ = i;
      return true;
    }
    return false;
  }
  // Back to the choice made at construction.
  void unpin() { chosen_ = best_; }

 private:
  size_t firstRunnable() const {
    for (size_t i = 0; i + 1 < count_; ++i)
      if (variants_[i].runsOn(cpu_)) return i;
    return count_ - 1;
  }

  const SimdVariant<Kernel>* variants_;
  size_t count_;
  CpuFeatures cpu_;
  size_t best_;
  size_t chosen_;
};
