#pragma once
// The defaults the somatic callers share: the one place each is written.
// The callers' parameter blocks start from these and their help texts
// print them from there.

namespace somatic_defaults {

inline constexpr float kMinInitTumorLod = 4.0f;
inline constexpr float kMinTumorLod = 6.3f;
// Stored in a double but read as the float the threshold always was.
inline constexpr float kMinNormalLod = 2.2f;
inline constexpr float kMinDbsnpNormalLod = 5.5f;
inline constexpr float kMinStrandBiasLod = 2.0f;
inline constexpr float kMinStrandBiasPower = 0.9f;
inline constexpr double kMinPirMedian = 10.0;
inline constexpr double kMinPirMad = 3.0;
inline constexpr double kMaxNormalAltFrac = 0.03;
inline constexpr int kMaxNormalAltQsum = 20;

}  // namespace somatic_defaults
