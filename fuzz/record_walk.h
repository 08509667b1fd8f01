#pragma once
// Everything the engine does with a record fresh from a reader, done on a
// fuzzed record: the aux walk and every typed accessor, the CIGAR walkers,
// base decoding, text forms, copies and the byte-order round trip.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/align/bam_record.h"

namespace fuzz {

inline void walkRecord(const BamRecord& r, const char* const* names, int nNames) {
  std::vector<uint8_t*> fields;
  bam_aux_list(r, fields);
  char text[512];
  for (uint8_t* f : fields) {
    const uint8_t* t = f + 2;
    sink = sink + static_cast<uint64_t>(bam_aux_to_int(t)) + static_cast<uint64_t>(bam_aux_to_char(t));
    sink = sink + static_cast<uint64_t>(bam_aux_to_float(t) != 0) +
           static_cast<uint64_t>(bam_aux_to_double(t) != 0);
    if (const char* s = bam_aux_to_string(t)) sink = sink + std::strlen(s);
    sink = sink + static_cast<uint64_t>(bam_aux_format(text, sizeof text, f));
  }
  for (const char* tag : {"RG", "NM", "MD", "PG", "XA", "BI", "BD"})
    sink = sink + (bam_aux_find(r, tag) != nullptr);

  const uint8_t* cigar = bam_record_cigar(r);
  sink = sink + static_cast<uint64_t>(bam_cigar_check(r, cigar)) +
         static_cast<uint64_t>(bam_alignment_end(r, cigar)) +
         static_cast<uint64_t>(bam_query_length(r, cigar)) +
         static_cast<uint64_t>(bam_reference_length(r, cigar));

  std::string bases(static_cast<size_t>(r.seqLength), '\0');
  bam_get_bases(r, bases.data(), 1);

  // Longest text form: name, contig names, CIGAR words, bases, qualities
  // and the aux fields with their separators.
  size_t longestName = 0;
  for (int i = 0; i < nNames; ++i) longestName = std::max(longestName, std::strlen(names[i]));
  size_t room = 4096 + 3 * longestName + 16 * size_t{r.cigarCount} + 2 * static_cast<size_t>(r.seqLength) +
                16 * static_cast<size_t>(r.auxLength) + 600 * fields.size();
  std::string line(room, '\0');
  for (int mode : {0, 2})
    sink = sink + static_cast<uint64_t>(bam_record_format(r, line.data(), mode, names, nNames));

  BamRecord* copy = bam_record_dup(r);
  if (copy) {
    bam_swap_record_data(*copy, copy->dataLength, copy->data, 0);
    bam_swap_record_data(*copy, copy->dataLength, copy->data, 1);
    // Swapping out and back must restore the block.
    if (r.dataLength && std::memcmp(copy->data, r.data, static_cast<size_t>(r.dataLength)) != 0)
      __builtin_trap();
    bam_remove_back_ops(*copy);
    if (uint8_t* pg = bam_aux_find(*copy, "PG")) bam_aux_delete(*copy, pg);
    bam_record_destroy(copy);
  }
}

}  // namespace fuzz
