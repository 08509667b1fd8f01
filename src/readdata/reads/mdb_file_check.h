#pragma once
// A structural check of an existing LMDB environment file before it is
// read. LMDB trusts its file: a truncated file or a damaged page makes it
// read outside the mapping and crash the process. The check reads the
// file's pages as LMDB would reach them and refuses anything a name set
// never holds.
#include <string>

// Checks the file at `path` as a read-only name set, before LMDB opens it:
// both meta pages give one power-of-two page size, the meta LMDB will pick
// lies within the file, the main database uses plain keys
// (no flags), and every page reachable from its root is a branch or leaf
// page inside the file and the meta's page range, reached once, no deeper
// than LMDB's cursor stack, whose nodes lie inside the page, with leaf
// values stored inline. Returns an empty string when sound, else a short
// reason. A file whose metas LMDB itself refuses (no magic, another
// version, shorter than two pages) is left to LMDB and passes.
std::string checkMdbFile(const std::string& path);
