#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/align/bam_record.h"

// The SAM header text of a CRAM file as a model: the text, every line with
// its fields, and the @SQ, @RG and @PG lines indexed by name. Built and
// changed by one thread; safe to read from several once built. The
// procedural style of the CRAM code holds here: 0 / -1 or null results, and
// parse errors printed on stderr as "<message> at line <n>: \"<line>\"".

struct sam_header_tag {
  sam_header_tag* next;
  char* str;  // "KY:value" (a @CO line: the whole comment), in the tag pool
  int len;
};

struct sam_header_line {
  sam_header_line* next;  // lines of one type form a circular list
  sam_header_line* prev;
  sam_header_tag* tag;
  int order;  // 0 for the first line of its type
};

struct sam_header_ref {  // @SQ
  char* name;            // own copy of SN; never null once parsed
  uint32_t len;          // LN
  sam_header_line* line;
  sam_header_tag* tag;
};

struct sam_header_rg {  // @RG
  char* name;           // own copy of ID, or null
  sam_header_line* line;
  sam_header_tag* tag;
  int name_len;
  int id;  // index in the @RG array
};

struct sam_header_pg {  // @PG
  char* name;
  sam_header_line* line;
  sam_header_tag* tag;
  int name_len;
  int id;
  int prev_id;  // the @PG its PP names, or -1
};

struct sam_header;

// Key/value pairs of a new line or of tags to set.
using SamHeaderPairs = std::vector<std::pair<const char*, const char*>>;

sam_header* sam_header_new();
// A model of text (len 0: strlen); null, the partial model released, when
// the text cannot be parsed. An @SQ line without SN or LN, or with an LN
// that is not a number up to 2^31 - 1, makes the text unreadable.
sam_header* sam_header_parse(const char* text, size_t len);
sam_header* sam_header_from_bam_header(const BamHeader* h);
// A fresh model parsed from the rebuilt text of h.
sam_header* sam_header_dup(sam_header* h);
void sam_header_retain(sam_header* h);
// Drops one reference; the last frees the model. Null is allowed.
void sam_header_release(sam_header* h);

// Appends text (len 0: strlen) and parses the appended lines; 0 or -1 (the
// lines before the failing one stay in the model).
int sam_header_add_text(sam_header* h, const char* text, size_t len);
// Replaces the text by one built from the lines: the first @HD line, then
// every other type in the type table's walk order.
int sam_header_rebuild(sam_header* h);
const char* sam_header_text(const sam_header* h);
size_t sam_header_length(const sam_header* h);
// printf-style append to the text; the number of characters appended, or -1.
int sam_header_appendf(sam_header* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Adds a line of `type` (two letters) with the pairs; its order within its
// type, or -1.
int sam_header_add_line(sam_header* h, const char* type, const SamHeaderPairs& pairs);
// The line of `type` holding key:value (the name tables for SQ/SN, RG/ID and
// PG/ID); the type's first line without a key; null when none.
sam_header_line* sam_header_find_line(sam_header* h, const char* type, const char* key, const char* value);
// The line's first tag with key's two letters. *prev: the tag before it, or,
// when none matched, the line's last tag.
sam_header_tag* sam_header_find_tag(sam_header* h, sam_header_line* line, const char* key,
                                    sam_header_tag** prev);
// Sets or appends tags; the text must be rebuilt before it is used again.
int sam_header_set_tags(sam_header* h, sam_header_line* line, const SamHeaderPairs& pairs);
// "@TY\tKEY:val..." of the found line (malloc'ed), or null.
char* sam_header_line_text(sam_header* h, const char* type, const char* key, const char* value);
sam_header_rg* sam_header_find_rg(sam_header* h, const char* id);
int sam_header_ref_index(sam_header* h, const char* name);

// Links every @PG to the one its PP names; -1 when a PP names no ID.
int sam_header_link_pg(sam_header* h);
// name when no @PG has it as ID, else "name.<n>" from a counter that never
// resets; held in the model until the next call.
const char* sam_header_unique_pg_id(sam_header* h, const char* name);
// One @PG line per chain end (or one line when there is none), chained on.
int sam_header_add_pg(sam_header* h, const char* name, const SamHeaderPairs& pairs);

// Contigs in @SQ order and a copy of the text; malloc'ed, free with
// BamHeaderDeleter.
BamHeader* sam_header_to_bam_header(const sam_header* h);

// Diagnostic listing of types, lines and @PG chains on stdout.
void sam_header_dump(sam_header* h);
// Each word followed by one blank, tabs inside words turned into blanks
// (malloc'ed; "" for no words).
char* sam_header_join_words(int count, const char* const* words);

// Read-only views for callers and tests.
int sam_header_nref(const sam_header* h);
const sam_header_ref* sam_header_refs(const sam_header* h);
int sam_header_nrg(const sam_header* h);
const sam_header_rg* sam_header_rgs(const sam_header* h);
int sam_header_npg(const sam_header* h);
const sam_header_pg* sam_header_pgs(const sam_header* h);
const std::vector<int>& sam_header_pg_ends(const sam_header* h);
