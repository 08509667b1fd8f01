#pragma once
// Positional read streams: several threads reading one open file, each at
// its own position, without reopening it.

#include <cstdio>

// A new read-only stdio stream over the descriptor of `source` that reads
// with pread at its own offset (starting at 0), through its own buffer of
// `buffer_size` bytes (0 means 65536). Seeks are limited to the file size
// at creation; a seek outside [0, size] fails with EINVAL. Closing it frees
// its buffer but leaves the descriptor open: `source` must stay open while
// the new stream exists.
//
// Returns null with errno set when fstat fails, or with ESPIPE when the file
// is not a regular file. Streams over one descriptor may be used from
// different threads at once; one stream must not be shared between threads.
FILE* fopen_pread(FILE* source, int buffer_size);
