#pragma once
// Two-bit codes of nucleotide letters, shared by the assembly code: 'A'/'a'
// 0, 'C'/'c' 1, 'G'/'g' 2, 'T'/'t' 3, every other byte (N, IUPAC
// ambiguity letters, '-') 4. Built at compile time; read-only.

#include <array>
#include <cstdint>

inline constexpr std::array<int32_t, 256> kBaseCode = [] {
  std::array<int32_t, 256> t{};
  for (auto& v : t) v = 4;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  return t;
}();

inline int32_t baseCode(char b) { return kBaseCode[static_cast<uint8_t>(b)]; }
inline bool isNucleotide(char b) { return baseCode(b) < 4; }
