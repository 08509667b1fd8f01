#pragma once
// Building the header of an output alignment file from the merged input
// header: contigs in the run's (reference) order with the inputs' @SQ tags,
// then read-group, program, comment and other lines.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/align/bam_record.h"
#include "readdata/reference/contig.h"

// "@" + type, then "\t" + key + ":" + value per pair in order; no newline.
std::string formatHeaderLine(const char* type,
                             const std::vector<std::pair<std::string, std::string>>& pairs);

// A new header (free with bam_header_free, then free()), independent of its
// arguments. firstLine null means "@HD\tVN:1.5\tSO:coordinate". Each contig
// line carries SN and LN, then the other tags of its sqEntries entry in
// byte-wise key order. Every line of the text ends with a newline.
BamHeader* buildBamHeader(
    const char* firstLine, const std::vector<Contig>& contigs,
    const std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>>&
        sqEntries,
    const std::vector<std::string>& rgLines, const std::vector<std::string>& pgLines,
    const std::vector<std::string>& coLines, const std::vector<std::string>& otherLines);
