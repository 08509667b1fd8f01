#pragma once

#include <string>

class FASTAHandle;

// Checks the contig lines of an indexed VCF file against the reference:
// true without a reference, otherwise the result of VCFCache::checkContigs
// (misfits appended to `faults`, a line each). Throws std::runtime_error
// when the file, its header or its index cannot be read.
bool checkVcfContigs(const FASTAHandle* reference, const char* vcfPath, bool strict, std::string& faults);
