#pragma once
// Reshaping of CIGARs after an alignment: cutting to a window of read
// positions, moving indels to their leftmost equivalent place, and carrying
// a read-to-haplotype CIGAR through the haplotype's own CIGAR onto the
// reference. Pure functions on the caller's objects.

#include <cstdint>

#include "algo/align/cigar.h"

// Keeps the part of `cigar` over read positions [first, last] (both
// inclusive). A deletion at the read position where the window starts, or
// right after its end, is kept whole; one before the window is dropped.
// Throws std::runtime_error "Unsupported cigar operator in trimCigar" for N,
// H, P or B, leaving `cigar` unchanged.
void trimCigar(Cigar& cigar, int32_t first, int32_t last);

// For a CIGAR of exactly M(n) followed by I(L) or D(L): moves the indel left
// as far as the bases allow (over at most n positions). `ref` and `read`
// start where the CIGAR starts. Any other CIGAR is left alone.
void leftAlignIndel(Cigar& cigar, const char* ref, const char* read);

// Left-aligns every indel of `in` that directly follows a single M element
// (or opens the CIGAR after one) and writes the result to `out`, which may
// be `in` itself. The bases start at refIndex and readIndex; indels whose
// stretch does not lie inside the given lengths stay where they are.
// Returns false when the result's reference length differs from the
// input's (element lengths beyond the encodable range): `out` then holds the
// unchanged input and a warning is logged, so one bad alignment never
// stops a run.
bool leftAlignCigarSequentially(const Cigar& in, const char* ref, int32_t refLen, const char* read,
                                int32_t readLen, int32_t refIndex, int32_t readIndex, Cigar& out);

// Turns `read` (read against haplotype, the read starting at haplotype base
// `readStart`) into a read-against-reference CIGAR through `hap` (the
// haplotype's CIGAR against the reference). `out` must be empty. Returns the
// read's start relative to the haplotype's reference start.
int32_t projectCigar(const Cigar& read, const Cigar& hap, Cigar& out, int32_t readStart);
