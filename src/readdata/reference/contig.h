#pragma once

#include <cstdint>

// One contig of an ordered contig list (reference, alignment inputs,
// interval-list headers, feature indexes). A plain record copied by value.
//
// `name` is borrowed: it points into storage owned by whoever produced the
// list (for the reference, the names held by its FaiIndex) and is valid only
// while that owner lives. An ordered list is a std::vector<Contig> that
// travels with a std::map<std::string, int> from name to list position.
struct Contig {
  const char* name;
  uint32_t start;   // always 0 in the lists this system builds
  uint32_t length;  // bases
};
