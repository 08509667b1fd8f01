#pragma once

#include <cstdint>
#include <map>

// Where positions of a copied range landed: source offset -> destination
// offset, both signed 64-bit (virtual offsets for block-gzip streams). A source
// position v moves to map[k] + (v - k) for the greatest key k <= v. An empty
// map means the range was appended as one piece and every offset moves by one
// constant.
using BlockMap = std::map<int64_t, int64_t>;
