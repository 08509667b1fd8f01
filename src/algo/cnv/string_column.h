#pragma once
// StringColumn: the strings of one dataset of the panel file, as its
// readers give them (panel_file.h, panel_raw_check.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The strings of one dataset in one buffer, each followed by its zero (the
// bytes a string checksum runs over): no allocation per string, which at
// exome scale would be millions.
class StringColumn {
 public:
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void reserve(size_t strings, size_t bytes) {
    ends_.reserve(strings);
    text_.reserve(bytes + strings);
  }
  // The strings of one column add up to less than 4 GiB (the reader
  // refuses larger).
  void push(const char* text, size_t size) {
    text_.append(text, size);
    text_.push_back('\0');
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {text_.data() + begin, ends_[i] - begin - 1};
  }
  // Every string with its zero, in order.
  std::string_view bytes() const { return text_; }

 private:
  std::string text_;
  std::vector<uint32_t> ends_;
};
