/*
 * Cuts C strings at a separator found with strstr, either copying the fields or writing NULs into
 * the caller's text. parse_key_values combines the two copying forms: split for the items,
 * split_once for each item's key and value.
 */
#include "base/text_split.h"

#include <cstring>

void split(const char* text, const char* sep, std::vector<std::string>& fields) {
  size_t seplen = std::strlen(sep);
  // strstr finds an empty separator at every position without advancing, so the loop below would
  // never end.
  if (seplen == 0) {
    if (*text) fields.emplace_back(text);
    return;
  }
  const char* start = text;
  while (const char* hit = std::strstr(start, sep)) {
    fields.emplace_back(start, hit - start);
    start = hit + seplen;
  }
  if (*start) fields.emplace_back(start);
}

void split_inplace(char* text, const char* sep, std::vector<char*>& fields) {
  size_t seplen = std::strlen(sep);
  if (seplen == 0) {
    if (*text) fields.push_back(text);
    return;
  }
  char* start = text;
  while (char* hit = std::strstr(start, sep)) {
    *hit = '\0';
    fields.push_back(start);
    start = hit + seplen;
  }
  if (*start) fields.push_back(start);
}

void split_once(const char* text, const char* sep, std::string& head, std::string& tail) {
  // An empty separator counts as not found; strstr would match it at the start and leave the head
  // empty.
  const char* hit = *sep ? std::strstr(text, sep) : nullptr;
  if (!hit) {
    head = text;
    tail.clear();
    return;
  }
  head.assign(text, hit - text);
  tail = hit + std::strlen(sep);
}

size_t split_once(char* text, const char* sep, char** head, char** tail) {
  *head = text;
  char* hit = *sep ? std::strstr(text, sep) : nullptr;
  if (!hit) {
    *tail = nullptr;
    return 0;
  }
  size_t seplen = std::strlen(sep);
  *hit = '\0';
  *tail = hit + seplen;
  return seplen;
}

void parse_key_values(const char* text, const char* item_sep, const char* kv_sep,
                      std::map<std::string, std::string>& values) {
  std::vector<std::string> items;
  split(text, item_sep, items);
  std::string key, value;
  for (const std::string& item : items) {
    // Only the first separator cuts: with "=", "a=b=c" gives key "a" and value "b=c".
    split_once(item.c_str(), kv_sep, key, value);
    values[key] = value;
  }
}
