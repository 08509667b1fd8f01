/*
 * Makes text fit for a single line. One function blanks control bytes; the other walks a bounded
 * excerpt, copying printable ASCII and whole UTF-8 characters and escaping the rest.
 */
#include "base/one_line_text.h"

std::string one_line_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

namespace {

// The length of the whole UTF-8 character at the start of `text` (2 to 4
// bytes), or 0 when it is none (a stray or cut sequence, an overlong form).
size_t utf8Length(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // Leads 0xc0 and 0xc1 could only begin overlong forms, and those above 0xf4 would pass U+10FFFF.
  const size_t n = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                   : lead >= 0xf0 && lead <= 0xf4                                  ? 4
                                                                                    : 0;
  if (n == 0 || text.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) > 0x8f))
    return 0;
  return n;
}

}  // namespace

std::string shown_excerpt(std::string_view text, size_t limit) {
  static const char* const kHex = "0123456789abcdef";
  // The cut may split a character: its remaining bytes then fail utf8Length and come out as
  // escapes.
  const std::string_view kept = text.substr(0, limit);
  std::string out;
  for (size_t i = 0; i < kept.size();) {
    const unsigned char c = static_cast<unsigned char>(kept[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
      ++i;
      continue;
    }
    if (const size_t n = c >= 0x80 ? utf8Length(kept.substr(i)) : 0; n > 0) {
      out.append(kept.substr(i, n));
      i += n;
      continue;
    }
    // A backslash is doubled so that a literal \x09 in the text differs from an escaped tab, which
    // becomes \x09.
    out += c == '\\' ? "\\\\" : std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    ++i;
  }
  // The count is of the whole text, not of the part kept.
  if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}
