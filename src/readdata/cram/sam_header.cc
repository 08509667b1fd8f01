/*
 * Holds a SAM header in two forms side by side: the plain text, and a model of lines and tags that
 * can be searched and edited. Added text is appended to the buffer, parsed line by line into
 * pooled records, and each finished @SQ, @RG or @PG line is then entered into an array with a hash
 * by name. Adding a single line writes both forms in step, but changing tags alters the model, so
 * sam_header_rebuild has to regenerate the text before it is read again. @PG lines also form
 * chains through their PP tags, and the chain ends are tracked so that a new program can be linked
 * after them. A reference count decides when the whole model is freed.
 */
#include "readdata/cram/sam_header.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/message.h"
#include "readdata/cram/open_table.h"
#include "readdata/cram/pools.h"

// The arrays own their malloc'ed names, while lines, tags and tag strings live in the pools until
// the header is freed. Lines can therefore be pointed to freely from the arrays.
struct sam_header {
  char* text = nullptr;
  size_t text_len = 0, text_alloc = 0;
  // Maps a two-letter type code to the first line of that type; the other lines hang off it in a
  // circular list.
  OpenAddressTable<int32_t, sam_header_line*> types;
  string_pool* str_pool = nullptr;
  item_pool* line_pool = nullptr;
  item_pool* tag_pool = nullptr;
  std::vector<sam_header_ref> ref;
  // Keys point at the names held by the array entries, not into the vector's storage, so they stay
  // valid when the vector grows. Values are indexes for the same reason. The @RG and @PG hashes
  // work alike.
  OpenAddressTable<const char*, int> ref_hash;
  std::vector<sam_header_rg> rg;
  OpenAddressTable<const char*, int> rg_hash;
  std::vector<sam_header_pg> pg;
  OpenAddressTable<const char*, int> pg_hash;
  // Indexes into pg of the chain ends: lines that no other line has been found to name as its PP.
  std::vector<int> pg_end;
  // Backs the result of sam_header_unique_pg_id, so the next generated ID overwrites it.
  char id_buf[1024] = {0};
  // Next numeric suffix to try, shared by all program names and never reset.
  int id_cnt = 1;
  int ref_count = 1;
};

namespace {

// Packs the two letters with the first in the high byte: "SQ" is 0x53 and 0x51, giving 0x5351. The
// unsigned casts keep a negative char from spreading its sign bits over the other byte.
int32_t typeCode(const char* t) { return static_cast<uint8_t>(t[0]) << 8 | static_cast<uint8_t>(t[1]); }

void freeModel(sam_header* h) {
  for (auto& r : h->ref) std::free(r.name);
  for (auto& r : h->rg) std::free(r.name);
  for (auto& p : h->pg) std::free(p.name);
  std::free(h->text);
  string_pool_free(h->str_pool);
  item_pool_free(h->line_pool);
  item_pool_free(h->tag_pool);
  delete h;
}

// Room for `extra` more bytes plus the NUL: the smallest power of two above
// the needed size.
bool reserveText(sam_header* h, size_t extra) {
  // text_len leaves out the NUL, hence the extra 1. A new header asks for 0 bytes more, so need is
  // 1 and the buffer gets 2.
  size_t need = h->text_len + extra + 1;
  if (need <= h->text_alloc) return true;
  size_t a = 1;
  while (a <= need) a <<= 1;
  // The old pointer is replaced only after success, so on failure the header still owns its intact
  // text.
  char* t = static_cast<char*>(std::realloc(h->text, a));
  if (!t) return false;
  h->text = t;
  h->text_alloc = a;
  return true;
}

bool appendText(sam_header* h, const char* s, size_t n) {
  if (!reserveText(h, n)) return false;
  std::memcpy(h->text + h->text_len, s, n);
  h->text_len += n;
  h->text[h->text_len] = 0;
  return true;
}

// A new line at the end of its type's list.
sam_header_line* addLineRecord(sam_header* h, int32_t type) {
  auto* line = static_cast<sam_header_line*>(item_pool_alloc(h->line_pool));
  if (!line) return nullptr;
  // The caller hangs the tags on afterwards, and must do so before indexLine, which reads them and
  // copies the list head.
  line->tag = nullptr;
  auto [b, fresh] = h->types.insert(type);
  if (b == h->types.end()) return nullptr;
  if (fresh) {
    // A lone line is its own neighbour on both sides, so first->prev is the last line without a
    // separate tail pointer, and walks stop when they come back to the first.
    line->next = line->prev = line;
    line->order = 0;
    h->types.value(b) = line;
  } else {
    sam_header_line* first = h->types.value(b);
    sam_header_line* last = first->prev;
    // Numbers lines within their type from 0, so the last line's order plus 1 is the count, which
    // sam_header_dump uses.
    line->order = last->order + 1;
    line->prev = last;
    line->next = first;
    last->next = line;
    first->prev = line;
  }
  return line;
}

// Stores the whole "KK:value" text as one pooled string, so readers find the key at str[0..1] and
// the value at str + 3. The copy matters because h->text may move when it grows.
sam_header_tag* newTag(sam_header* h, const char* s, size_t n) {
  auto* tag = static_cast<sam_header_tag*>(item_pool_alloc(h->tag_pool));
  if (!tag) return nullptr;
  tag->next = nullptr;
  tag->str = string_pool_copy_n(h->str_pool, s, n);
  tag->len = static_cast<int>(n);
  return tag->str ? tag : nullptr;
}

char* copyName(const char* s, int n) {
  char* c = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!c) return nullptr;
  std::memcpy(c, s, static_cast<size_t>(n));
  c[n] = 0;
  return c;
}

bool parseLength(const char* s, int n, uint32_t* out) {
  // Ten digits are enough for 2147483647 and keep v far below the 64-bit limit. An empty value is
  // refused here too.
  if (n <= 0 || n > 10) return false;
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  // Catches ten-digit values that are too large, such as 2147483648, which pass the digit loop.
  // The limit is the largest signed 32-bit number.
  if (v > 0x7fffffff) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Enters a completed line into the @SQ, @RG or @PG arrays; null on success,
// else the message of why the line is refused.
const char* indexLine(sam_header* h, int32_t type, sam_header_line* line) {
  try {
    // An @SQ line needs both SN and LN. The name is copied because the array entry owns it, and
    // freeing the earlier copy first lets the last of several SN tags win without a leak.
    if (type == typeCode("SQ")) {
      sam_header_ref r{nullptr, 0, line, line->tag};
      bool haveLength = false;
      for (sam_header_tag* t = line->tag; t; t = t->next) {
        if (t->str[0] == 'S' && t->str[1] == 'N') {
          std::free(r.name);
          r.name = copyName(t->str + 3, t->len - 3);
          if (!r.name) return "Out of memory";
        } else if (t->str[0] == 'L' && t->str[1] == 'N') {
          if (!parseLength(t->str + 3, t->len - 3, &r.len)) {
            std::free(r.name);
            return "Reference length is not a number from 0 to 2147483647";
          }
          haveLength = true;
        }
      }
      if (!r.name || !haveLength) {
        std::free(r.name);
        return "Reference line without SN or LN";
      }
      // The index is taken before push_back, so it is the position the new entry will get: the
      // first reference is 0.
      int idx = static_cast<int>(h->ref.size());
      h->ref.push_back(r);
      auto [b, fresh] = h->ref_hash.insert(h->ref.back().name);
      if (b == h->ref_hash.end()) return "Out of memory";
      // Runs for new and known names alike, so a repeated name leads to its latest entry.
      h->ref_hash.value(b) = idx;
    } else if (type == typeCode("RG")) {
      int idx = static_cast<int>(h->rg.size());
      sam_header_rg r{nullptr, line, line->tag, 0, idx};
      for (sam_header_tag* t = line->tag; t; t = t->next) {
        if (t->str[0] == 'I' && t->str[1] == 'D') {
          std::free(r.name);
          r.name = copyName(t->str + 3, t->len - 3);
          r.name_len = t->len - 3;
          if (!r.name) return "Out of memory";
        }
      }
      h->rg.push_back(r);
      // An @RG line without an ID stays in the array, and so keeps its index, but cannot be found
      // by name.
      if (r.name) {
        auto [b, fresh] = h->rg_hash.insert(h->rg.back().name);
        if (b == h->rg_hash.end()) return "Out of memory";
        h->rg_hash.value(b) = idx;
      }
    } else if (type == typeCode("PG")) {
      int idx = static_cast<int>(h->pg.size());
      sam_header_pg p{nullptr, line, line->tag, 0, idx, -1};
      for (sam_header_tag* t = line->tag; t; t = t->next) {
        if (t->str[0] == 'I' && t->str[1] == 'D') {
          std::free(p.name);
          p.name = copyName(t->str + 3, t->len - 3);
          p.name_len = t->len - 3;
          if (!p.name) return "Out of memory";
        } else if (t->str[0] == 'P' && t->str[1] == 'P') {
          // Finds only parents entered earlier, since this line is not in the hash yet. A PP that
          // names a later line leaves prev_id at -1 until sam_header_link_pg runs.
          auto b = h->pg_hash.find(t->str + 3);
          if (b == h->pg_hash.end()) continue;
          int found = h->pg_hash.value(b);
          p.prev_id = found;
          auto& ends = h->pg_end;
          // The parent now has a successor and stops being a chain end. In a plain chain it is the
          // last entry, so the search below is needed only when chains branch or interleave. A
          // parent that already has a successor is not in the list, and nothing is removed.
          if (!ends.empty() && ends.back() == found) {
            ends.pop_back();
          } else {
            for (size_t i = 0; i < ends.size(); ++i)
              if (ends[i] == found) {
                ends.erase(ends.begin() + static_cast<long>(i));
                break;
              }
          }
        }
      }
      h->pg.push_back(p);
      if (p.name) {
        auto [b, fresh] = h->pg_hash.insert(h->pg.back().name);
        if (b == h->pg_hash.end()) return "Out of memory";
        h->pg_hash.value(b) = idx;
      }
      // A new line starts as a chain end, since a later line has to name it before it can have a
      // successor.
      h->pg_end.push_back(idx);
    }
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  }
  return nullptr;
}

// Shows the offending line without its newline, stopping at end when the text has none.
void parseError(const char* msg, int lineno, const char* line, const char* end) {
  const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
  int n = static_cast<int>((nl ? nl : end) - line);
  print_message("%s at line %d: \"%.*s\"\n", msg, lineno, n, line);
}

bool typeLetter(char c) { return c >= 'A' && c <= 'z'; }

// Parses [p, end) line by line into the model.
int parseLines(sam_header* h, const char* p, const char* end) {
  for (int lineno = 1; p < end; ++lineno) {
    const char* line = p;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* eol = nl ? nl : end;
    // An empty line fails here as well, since its first character is the newline.
    if (*p != '@') {
      parseError("Header line does not start with '@'", lineno, line, end);
      return -1;
    }
    // The length test comes first, so p[1] and p[2] are read only when they lie within the line.
    if (eol - p < 3 || !typeLetter(p[1]) || !typeLetter(p[2])) {
      parseError("Header line does not have a two character key", lineno, line, end);
      return -1;
    }
    int32_t type = typeCode(p + 1);
    p += 3;
    if (p == eol && nl) {  // a bare type: no line record
      p = eol + 1;
      continue;
    }
    if (p == eol || *p != '\t') {
      parseError("Missing tab", lineno, line, end);
      return -1;
    }
    ++p;
    sam_header_line* rec = addLineRecord(h, type);
    if (!rec) return -1;
    sam_header_tag** tail = &rec->tag;
    // A comment is free text: the rest of the line, tabs included, becomes a single tag instead of
    // being split into key:value pairs.
    if (type == typeCode("CO")) {
      if (!(*tail = newTag(h, p, static_cast<size_t>(eol - p)))) return -1;
    } else {
      for (;;) {
        const char* q = p;
        while (q < eol && *q != '\t') ++q;
        // Needs two key characters and a colon, which is what makes str + 3 and len - 3 valid in
        // indexLine. An empty value such as "SN:" passes with length 3. Two tabs in a row give an
        // empty field and are refused.
        if (q - p < 3 || p[2] != ':') {
          parseError("Malformed key:value pair", lineno, line, end);
          return -1;
        }
        if (!(*tail = newTag(h, p, static_cast<size_t>(q - p)))) return -1;
        // Tail points at the link to fill next, so tags keep their order in the line and the first
        // needs no special case.
        tail = &(*tail)->next;
        if (q == eol) break;
        p = q + 1;
      }
    }
    // Only now is the tag list complete, as indexLine requires.
    if (const char* why = indexLine(h, type, rec)) {
      parseError(why, lineno, line, end);
      return -1;
    }
    p = nl ? eol + 1 : eol;
  }
  return 0;
}

bool appendLine(std::string& out, const char* type, const sam_header_line* l) {
  out += '@';
  out.append(type, 2);
  for (const sam_header_tag* t = l->tag; t; t = t->next) {
    out += '\t';
    out.append(t->str, static_cast<size_t>(t->len));
  }
  out += '\n';
  return true;
}

}  // namespace

sam_header* sam_header_new() {
  auto* h = new (std::nothrow) sam_header;
  if (!h) return nullptr;
  h->str_pool = string_pool_new(8192);
  h->line_pool = item_pool_new(sizeof(sam_header_line));
  h->tag_pool = item_pool_new(sizeof(sam_header_tag));
  // Reserving here means h->text is never null in a finished header, so sam_header_appendf can
  // write to it at once.
  if (!h->str_pool || !h->line_pool || !h->tag_pool || !reserveText(h, 0)) {
    freeModel(h);
    return nullptr;
  }
  h->text[0] = 0;
  return h;
}

// A null text gives an empty header, while text that does not parse gives null and frees what was
// built.
sam_header* sam_header_parse(const char* text, size_t len) {
  sam_header* h = sam_header_new();
  if (!h) return nullptr;
  if (text) {
    if (sam_header_add_text(h, text, len) != 0) {
      sam_header_release(h);
      return nullptr;
    }
    // Done after the whole text, when every @PG line is known. The result is not used, so a PP
    // that names no line does not reject the header.
    sam_header_link_pg(h);
  }
  return h;
}

sam_header* sam_header_from_bam_header(const BamHeader* b) { return sam_header_parse(b->text, b->textLength); }

// Copies through the text: the source is rebuilt first so that tag edits are included, then parsed
// into a header that shares nothing with it and has a count of 1 of its own.
sam_header* sam_header_dup(sam_header* h) {
  if (sam_header_rebuild(h) != 0) return nullptr;
  return sam_header_parse(h->text, h->text_len);
}

void sam_header_retain(sam_header* h) { ++h->ref_count; }

void sam_header_release(sam_header* h) {
  if (!h) return;
  // A new header starts at 1, so each retain needs one release, plus one for the creator. The
  // count is a plain int, so threads that share a header must serialise these calls.
  if (--h->ref_count <= 0) freeModel(h);
}

int sam_header_add_text(sam_header* h, const char* text, size_t len) {
  // A length of 0 means a NUL-terminated string; an empty one succeeds without change.
  if (!len) len = std::strlen(text);
  if (!len) return 0;
  size_t start = h->text_len;
  if (!appendText(h, text, len)) return -1;
  try {
    // Parses the header's own copy, starting at the added part, so earlier lines are not entered
    // twice. Line numbers in messages count from the start of this added text.
    return parseLines(h, h->text + start, h->text + start + len);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int sam_header_rebuild(sam_header* h) {
  std::string out;
  try {
    auto hd = h->types.find(typeCode("HD"));
    // SAM wants @HD at the very top, while the table walk below has no such order, so it is
    // written first and skipped there.
    if (hd != h->types.end()) appendLine(out, "HD", h->types.value(hd));
    // Types come out in table order, which may differ from the input, but lines within a type keep
    // theirs. That preserves the @SQ order, on which reference indexes depend.
    h->types.forEach([&](int32_t type, sam_header_line* first) {
      if (type == typeCode("HD")) return;
      char t[2] = {static_cast<char>(type >> 8), static_cast<char>(type & 0xff)};
      const sam_header_line* l = first;
      do {
        appendLine(out, t, l);
        l = l->next;
      } while (l != first);
    });
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Reset only after the new text is complete in out, so running out of memory while building it
  // leaves the old text alone.
  h->text_len = 0;
  return appendText(h, out.data(), out.size()) ? 0 : -1;
}

const char* sam_header_text(const sam_header* h) { return h->text; }
size_t sam_header_length(const sam_header* h) { return h->text_len; }

// Formats at the end of the text and returns the number of bytes added, or -1 with text_len
// unchanged. Arguments must not point into h->text, because the buffer may move before the second
// pass.
int sam_header_appendf(sam_header* h, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(h->text + h->text_len, h->text_alloc - h->text_len, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf returns the full length without the NUL. With 8 bytes left and n = 8 it wrote only 7
  // characters, so equality also means a second pass.
  if (static_cast<size_t>(n) >= h->text_alloc - h->text_len) {
    if (!reserveText(h, static_cast<size_t>(n))) return -1;
    // The first pass used up the argument list, so it has to be started again.
    va_start(ap, fmt);
    std::vsnprintf(h->text + h->text_len, h->text_alloc - h->text_len, fmt, ap);
    va_end(ap);
  }
  h->text_len += static_cast<size_t>(n);
  return n;
}

// Writes the text and builds the record together, so no reparse is needed. Returns the line's
// position within its type, 0 for the first, or -1 on failure.
int sam_header_add_line(sam_header* h, const char* type, const SamHeaderPairs& pairs) {
  int32_t code = typeCode(type);
  if (sam_header_appendf(h, "@%.2s", type) < 0) return -1;
  sam_header_line* line = addLineRecord(h, code);
  if (!line) return -1;
  sam_header_tag** tail = &line->tag;
  for (auto& [key, value] : pairs) {
    if (sam_header_appendf(h, "\t") < 0) return -1;
    // Kept as an offset because the next sam_header_appendf may move the buffer.
    size_t at = h->text_len;
    int n = sam_header_appendf(h, "%s:%s", key, value);
    if (n < 0 || !(*tail = newTag(h, h->text + at, static_cast<size_t>(n)))) return -1;
    tail = &(*tail)->next;
  }
  if (sam_header_appendf(h, "\n") < 0) return -1;
  if (indexLine(h, code, line)) return -1;
  return line->order;
}

sam_header_line* sam_header_find_line(sam_header* h, const char* type, const char* key, const char* value) {
  int32_t code = typeCode(type);
  const OpenAddressTable<const char*, int>* names = nullptr;
  // The identifying tags of these types have a hash; any other key takes the linear search below,
  // which returns the first match.
  if (key && code == typeCode("SQ") && key[0] == 'S' && key[1] == 'N') names = &h->ref_hash;
  if (key && code == typeCode("RG") && key[0] == 'I' && key[1] == 'D') names = &h->rg_hash;
  if (key && code == typeCode("PG") && key[0] == 'I' && key[1] == 'D') names = &h->pg_hash;
  if (names) {
    auto b = names->find(value);
    if (b == names->end()) return nullptr;
    int i = names->value(b);
    if (code == typeCode("SQ")) return h->ref[static_cast<size_t>(i)].line;
    if (code == typeCode("RG")) return h->rg[static_cast<size_t>(i)].line;
    return h->pg[static_cast<size_t>(i)].line;
  }
  auto b = h->types.find(code);
  if (b == h->types.end()) return nullptr;
  sam_header_line* first = h->types.value(b);
  // Without a key, the first line of the type is the answer, which suits types such as HD that
  // normally occur once.
  if (!key) return first;
  sam_header_line* l = first;
  do {
    for (sam_header_tag* t = l->tag; t; t = t->next)
      if (t->str[0] == key[0] && t->str[1] == key[1] && std::strcmp(t->str + 3, value) == 0) return l;
    l = l->next;
  } while (l != first);
  return nullptr;
}

// When prev is given it receives the tag before the match, or null if the match comes first.
// Without a match it receives the last tag, or null for an empty list, which is where
// sam_header_set_tags links a new one.
sam_header_tag* sam_header_find_tag(sam_header*, sam_header_line* line, const char* key,
                                    sam_header_tag** prev) {
  sam_header_tag* before = nullptr;
  for (sam_header_tag* t = line->tag; t; before = t, t = t->next) {
    if (t->str[0] == key[0] && t->str[1] == key[1]) {
      if (prev) *prev = before;
      return t;
    }
  }
  if (prev) *prev = before;
  return nullptr;
}

// Replaces the value of a tag that exists and appends one that does not, so other tags keep their
// places.
int sam_header_set_tags(sam_header* h, sam_header_line* line, const SamHeaderPairs& pairs) {
  for (auto& [key, value] : pairs) {
    sam_header_tag* prev = nullptr;
    sam_header_tag* tag = sam_header_find_tag(h, line, key, &prev);
    if (!tag) {
      tag = static_cast<sam_header_tag*>(item_pool_alloc(h->tag_pool));
      if (!tag) return -1;
      tag->next = nullptr;
      tag->str = nullptr;
      tag->len = 0;
      (prev ? prev->next : line->tag) = tag;
    }
    size_t at = h->text_len;
    // Uses the end of the text as scratch space for formatting, and these bytes stay there.
    // sam_header_rebuild must run before the text is used as a header.
    int n = sam_header_appendf(h, "%2.2s:%s", key, value);
    if (n < 0) return -1;
    char* copy = string_pool_copy_n(h->str_pool, h->text + at, static_cast<size_t>(n));
    if (!copy) return -1;
    tag->str = copy;
    tag->len = n;
  }
  return 0;
}

char* sam_header_line_text(sam_header* h, const char* type, const char* key, const char* value) {
  sam_header_line* l = sam_header_find_line(h, type, key, value);
  if (!l) return nullptr;
  std::string s;
  appendLine(s, type, l);
  // Drops the newline that appendLine adds. The caller frees the returned string.
  s.pop_back();
  return strdup(s.c_str());
}

// The result points into the vector, so it holds only until another @RG line is added.
sam_header_rg* sam_header_find_rg(sam_header* h, const char* id) {
  auto b = h->rg_hash.find(id);
  return b == h->rg_hash.end() ? nullptr : &h->rg[static_cast<size_t>(h->rg_hash.value(b))];
}

int sam_header_ref_index(sam_header* h, const char* name) {
  auto b = h->ref_hash.find(name);
  return b == h->ref_hash.end() ? -1 : h->ref_hash.value(b);
}

// Resolves PP tags once all lines are known and recomputes the chain ends from scratch. With lines
// A, B (PP:A) and C (PP:A), only A is cleared, which leaves pg_end as {1, 2}. Returns -1 if a PP
// names no line, but still handles the others.
int sam_header_link_pg(sam_header* h) {
  int result = 0;
  std::vector<char> isEnd(h->pg.size(), 1);
  for (auto& p : h->pg) {
    for (sam_header_tag* t = p.tag; t; t = t->next) {
      if (t->str[0] != 'P' || t->str[1] != 'P') continue;
      auto b = h->pg_hash.find(t->str + 3);
      if (b == h->pg_hash.end()) {
        result = -1;
      } else {
        p.prev_id = h->pg_hash.value(b);
        isEnd[static_cast<size_t>(p.prev_id)] = 0;
      }
      // Only the first PP tag of a line counts.
      break;
    }
  }
  h->pg_end.clear();
  for (size_t i = 0; i < isEnd.size(); ++i)
    if (isEnd[i]) h->pg_end.push_back(static_cast<int>(i));
  return result;
}

// Returns name itself while it is unused, else a generated ID in id_buf: if "sort" is taken,
// "sort.1" is tried, then "sort.2". Copy the result before the next call.
const char* sam_header_unique_pg_id(sam_header* h, const char* name) {
  if (h->pg_hash.find(name) == h->pg_hash.end()) return name;
  do {
    // Cutting the name at 1000 characters leaves room in the 1024 bytes for the dot, the number
    // and the NUL, so the suffix that makes the ID unique is never cut off.
    std::snprintf(h->id_buf, sizeof h->id_buf, "%.1000s.%d", name, h->id_cnt++);
  } while (h->pg_hash.find(h->id_buf) != h->pg_hash.end());
  return h->id_buf;
}

// Adds one @PG line after every chain end, each with its own ID, or a single line without PP when
// there are no ends.
int sam_header_add_pg(sam_header* h, const char* name, const SamHeaderPairs& pairs) {
  try {
    if (h->pg_end.empty()) {
      std::string id = sam_header_unique_pg_id(h, name);
      SamHeaderPairs all{{"ID", id.c_str()}, {"PN", name}};
      all.insert(all.end(), pairs.begin(), pairs.end());
      return sam_header_add_line(h, "PG", all) < 0 ? -1 : 0;
    }
    // A copy is needed because each sam_header_add_line call edits pg_end. With ends {1, 2} and
    // five lines afterwards, the list goes to {2, 3} and then {3, 4}; walking the live list would
    // keep meeting the lines just added.
    std::vector<int> ends = h->pg_end;
    for (int end : ends) {
      std::string id = sam_header_unique_pg_id(h, name);
      std::string prev = h->pg[static_cast<size_t>(end)].name ? h->pg[static_cast<size_t>(end)].name : "";
      SamHeaderPairs all{{"ID", id.c_str()}, {"PN", name}, {"PP", prev.c_str()}};
      all.insert(all.end(), pairs.begin(), pairs.end());
      if (sam_header_add_line(h, "PG", all) < 0) return -1;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// Copies the text as it stands, so call sam_header_rebuild first if tags were changed. The result
// shares no memory with the header.
BamHeader* sam_header_to_bam_header(const sam_header* h) {
  auto* b = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  if (!b) return nullptr;
  b->textLength = static_cast<uint32_t>(h->text_len);
  b->text = static_cast<char*>(std::malloc(h->text_len + 1));
  b->targetCount = static_cast<int32_t>(h->ref.size());
  // The spare element keeps the size above zero, since calloc may return null for zero elements
  // and that would look like a failure. Zeroing leaves names not yet copied as null if the deleter
  // has to run early.
  b->targetNames = static_cast<char**>(std::calloc(h->ref.size() + 1, sizeof(char*)));
  b->targetLengths = static_cast<uint32_t*>(std::calloc(h->ref.size() + 1, sizeof(uint32_t)));
  bool ok = b->text && b->targetNames && b->targetLengths;
  if (ok) std::memcpy(b->text, h->text, h->text_len + 1);
  for (size_t i = 0; ok && i < h->ref.size(); ++i) {
    b->targetNames[i] = strdup(h->ref[i].name);
    b->targetLengths[i] = h->ref[i].len;
    ok = b->targetNames[i] != nullptr;
  }
  if (!ok) {
    BamHeaderDeleter()(b);
    return nullptr;
  }
  return b;
}

int sam_header_nref(const sam_header* h) { return static_cast<int>(h->ref.size()); }
// This pointer, like those of the @RG and @PG arrays below, holds only until the next line of that
// type is added.
const sam_header_ref* sam_header_refs(const sam_header* h) { return h->ref.data(); }
int sam_header_nrg(const sam_header* h) { return static_cast<int>(h->rg.size()); }
const sam_header_rg* sam_header_rgs(const sam_header* h) { return h->rg.data(); }
int sam_header_npg(const sam_header* h) { return static_cast<int>(h->pg.size()); }
const sam_header_pg* sam_header_pgs(const sam_header* h) { return h->pg.data(); }
const std::vector<int>& sam_header_pg_ends(const sam_header* h) { return h->pg_end; }

void sam_header_dump(sam_header* h) {
  std::puts("===DUMP===");
  h->types.forEach([](int32_t type, sam_header_line* first) {
    std::printf("Type %c%c, count %d\n", static_cast<char>(type >> 8), static_cast<char>(type & 0xff),
                first->prev->order + 1);
    const sam_header_line* l = first;
    do {
      std::printf(">>>%d ", l->order);
      for (const sam_header_tag* t = l->tag; t; t = t->next)
        std::printf("\"%.2s\":\"%.*s\"\t", t->str, t->len > 3 ? t->len - 3 : 0, t->len > 3 ? t->str + 3 : "");
      std::putchar('\n');
      l = l->next;
    } while (l != first);
  });
  std::puts("\n@PG chains:");
  for (size_t i = 0; i < h->pg_end.size(); ++i) {
    std::printf("  %d:", static_cast<int>(i));
    // A damaged PP loop must not spin for ever: at most one step per line.
    int j = h->pg_end[i];
    // Follows prev_id from the chain end back towards the first program; -1 marks a line with no
    // known parent.
    for (size_t steps = 0; j != -1 && steps <= h->pg.size(); ++steps) {
      const sam_header_pg& p = h->pg[static_cast<size_t>(j)];
      std::printf("%s%d(%.*s)", steps ? "->" : " ", j, p.name_len, p.name ? p.name : "");
      j = p.prev_id;
    }
    std::putchar('\n');
  }
  std::puts("===END DUMP===");
}

char* sam_header_join_words(int count, const char* const* words) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    // A tab would end the field if the result is used as a tag value, such as a command line, so
    // it becomes a space. Each word is followed by a space, the last included: "a" and "b" give "a
    // b ". The caller frees the result.
    for (const char* w = words[i]; *w; ++w) s += *w == '\t' ? ' ' : *w;
    s += ' ';
  }
  return strdup(s.c_str());
}
