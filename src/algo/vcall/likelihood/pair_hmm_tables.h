#pragma once
// Quality-to-probability tables of the pair HMM, built once on first use and
// read-only afterwards (safe from any thread).

#include <cstdint>

template <typename T>
struct PairHMMTables {
  // Entry Q: 10^(-Q/10), for every byte value.
  T qualToErrorProb[256];
  // Entry hi*(hi+1)/2 + lo for 0 <= lo <= hi <= 254: the probability of
  // staying in the match state, 1 - (10^(-lo/10) + 10^(-hi/10)); the second
  // term is left out when hi - lo > 80, and the entry is 0 when the sum
  // reaches 1. The float table holds the rounded double values.
  T matchToMatchProb[32640];
};

const PairHMMTables<double>& pairHMMTablesD();
const PairHMMTables<float>& pairHMMTablesF();

template <typename T>
const PairHMMTables<T>& pairHMMTables();
template <>
inline const PairHMMTables<double>& pairHMMTables<double>() {
  return pairHMMTablesD();
}
template <>
inline const PairHMMTables<float>& pairHMMTables<float>() {
  return pairHMMTablesF();
}

// Probability of staying in the match state for insertion and deletion
// gap-open qualities gi and gd, in the precision of T. A quality of 255 is
// computed with the table-driven log-sum; the result is never negative.
template <typename T>
T matchToMatchProbability(uint8_t gi, uint8_t gd);
