#pragma once
// A FASTA record of random bases for simulations made inside a test.

#include <random>
#include <string>

namespace test_support {

// ">name" and `length` bases drawn from `rng`, 60 to a line.
inline std::string randomFastaRecord(std::mt19937& rng, const char* name, int length) {
  std::string s = std::string(">") + name + "\n";
  for (int i = 0; i < length; ++i) {
    s += "ACGT"[rng() % 4];
    if (i % 60 == 59 || i + 1 == length) s += '\n';
  }
  return s;
}

}  // namespace test_support
