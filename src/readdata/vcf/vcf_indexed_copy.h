#pragma once
#include <cstdio>

// Copies coordinate-sorted VCF text to `output` (block-gzip for ".gz",
// plain otherwise) and writes the output's feature index (".tbi" or ".idx")
// from the offsets written. Without an output, indexes `input` in place.
//
// The source is `stream` when given (its descriptor is duplicated, so the
// caller still owns and closes `stream`), standard input when `input` is
// "-", else the file `input`; `input` names the source in messages.
//
// Every data line must have at least four columns; within a contig POS must
// not decrease, and a contig's records must be contiguous. A record whose
// INFO END lies before its POS is copied and indexed by POS and REF; the
// first such record of a file is reported on standard error. Failures throw std::runtime_error; no index is saved
// then (and a stale index of the output is removed).
void copyAndIndexVcf(const char* input, const char* output, FILE* stream);
