#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/contig.h"
#include "readdata/reference/fai_index.h"

// Random access to the bases of a FASTA reference through its .fai index.
//
// Fetches read exactly the bytes they need with positioned reads, so
// handles never disturb each other. A handle is used by one thread at a
// time; for parallel reading each thread makes its own copy, which shares
// the source's index and file read-only. The source must outlive all its
// copies.
// The index file a FASTAHandle of `path` reads: "<path>.fai" when it
// exists, else `path` with its last extension replaced by ".fai" when that
// exists; empty when neither does.
std::string fasta_index_path(const std::string& path);

class FASTAHandle {
 public:
  // Opens the FASTA file `path` (a regular file) and loads its index: first
  // "<path>.fai", else `path` with its last extension replaced by ".fai".
  // Any failure throws a ComponentError (base/error.h) of kind input whose
  // detail says why and whose what() is "Invalid input file".
  explicit FASTAHandle(const char* path);
  // A copy for another thread; see the class comment. A copy of a handle
  // without a file has none either, and every fetch returns -1.
  FASTAHandle(const FASTAHandle& other);
  FASTAHandle& operator=(const FASTAHandle&) = delete;
  ~FASTAHandle();

  // Copies the upper-cased bases [start, end) of `contig` (0-based, end
  // exclusive, clipped to the contig length) into `dest`, which must hold
  // end - start bytes; no NUL is written. Returns the number of bases, 0 for
  // an empty request or one starting at or past the contig end, -1 for an
  // unknown contig (silently) or after a message for a seek or read failure
  // or a file that ends before the contig does. Never throws.
  int fetch(const char* contig, uint32_t start, uint32_t end, char* dest);

  // Appends the reference contigs in .fai order, skipping names `index`
  // already holds. Contig names stay valid while the handle that opened the
  // reference lives.
  void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& index) const;

  const std::string& getPath() const { return path; }

 private:
  std::string path;
  FaiIndex* index = nullptr;
  FILE* stream = nullptr;  // the source's; copies have none
  int fd = -1;             // what fetches read: the source's file
  bool borrowed = false;
};

// Called with every handle as it is destroyed (null: nothing), so that a
// cache keyed by a handle's address drops its entry before another handle
// can be made at the same address and be served the old reference.
using FastaHandleObserver = void (*)(FASTAHandle*);
FastaHandleObserver& fastaHandleDestroyObserver();
