/*
 * Gathers the fields of one VCF data line and formats them as text. The add and set calls turn
 * values into strings and append them to the INFO and FORMAT maps, which callers may also edit
 * directly. appendLine then reads the maps, the alleles and the layout switches without changing
 * the record, so one record can be written repeatedly, and write sends that line to a stream.
 * Alleles are borrowed views, so their text must stay alive until the line is formatted.
 */
#include "readdata/vcf/vcf_record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/error.h"
#include "readdata/stream/io_handle.h"

constinit const char SymbolicAlleleCodes[27] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0};

// A name has to sit at an index from 1 to 25: the code pointer is SymbolicAlleleCodes plus that
// index, and code 0 means that no name was found.
constinit const char* const SymbolicAlleleNames[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "<NON_REF>"};

constinit const Allele Allele::NON_REF = Allele::view(SymbolicAlleleCodes + 14, 1);
constinit const Allele Allele::STAR = Allele::view("*", 1);

namespace {
const VCFRecord::Values kNoValues;
}

const char* internSymbolicAllele(const char* text, int len) {
  for (int code = 0; code < 32; ++code) {
    const char* name = SymbolicAlleleNames[code];
    // The check of name[len] rejects a mere prefix: "<NON" agrees with "<NON_REF>" for 4
    // characters, but name[4] is '_' and not the terminator.
    if (name && std::strncmp(name, text, size_t(len)) == 0 && name[len] == '\0')
      return SymbolicAlleleCodes + code;
  }
  return SymbolicAlleleCodes;
}

Allele::Allele(const char* text, int l) {
  seq = text;
  len = l ? l : int(std::strlen(text));
  if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
    const char* code = internSymbolicAllele(text, len);
    // An unnamed code would be written as a raw control byte, so an unknown
    // symbolic allele stays a plain view of its own text.
    if (*code != 0) {
      seq = code;
      len = 1;
    }
  }
}

// Symbolic alleles compare by their one code byte, plain ones by exact, case-sensitive text.
// refSuffix takes no part, so alleles that are written differently can still be equal.
bool Allele::operator==(const Allele& o) const {
  return len == o.len && std::memcmp(seq, o.seq, size_t(len)) == 0;
}

bool FormatKeyLess::operator()(const std::string& a, const std::string& b) const {
  // GT is compared as an empty string, which sorts ahead of every non-empty key.
  const std::string_view x = a == "GT" ? std::string_view() : std::string_view(a);
  const std::string_view y = b == "GT" ? std::string_view() : std::string_view(b);
  return x < y;
}

VCFRecord::VCFRecord() : qual(NAN) {}

void VCFRecord::clear() {
  alts.clear();
  chrom.clear();
  id.clear();
  filter.clear();
  info.clear();
  infoOrder_.clear();
  format.clear();
  pos = end = 0;
  qual = NAN;
}

void VCFRecord::addFilter(const char* name) {
  // A "." stands for a missing filter and is replaced; otherwise names are joined, so "q10" then
  // "s50" gives "q10;s50". Repeated names are not merged.
  if (filter.empty() || filter == ".")
    filter = name;
  else
    (filter += ';') += name;
}

VCFRecord::Values& VCFRecord::infoValues(const char* key) {
  auto [it, added] = info.try_emplace(key);
  // The search matters when a caller erased the key straight from info: its old place in
  // infoOrder_ is reused instead of being listed twice. A key dropped through removeInfo goes to
  // the end when added again.
  if (added && infoInOrderAdded &&
      std::find(infoOrder_.begin(), infoOrder_.end(), it->first) == infoOrder_.end())
    infoOrder_.push_back(it->first);
  return it->second;
}

void VCFRecord::vaddInfo(const char* key, const char* fmt, va_list args) {
  infoValues(key).push_back(vformat_text(fmt, args));
}

void VCFRecord::addInfo(const char* key, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vaddInfo(key, fmt, args);
  va_end(args);
}

void VCFRecord::addInfoInt(const char* key, int value) {
  infoValues(key).push_back(std::to_string(value));
}

void VCFRecord::addInfoFloat(const char* key, double value) { addInfo(key, "%.2f", value); }

// Switching a flag on also discards values the key held, since an empty list is what makes
// appendLine leave out the '='.
void VCFRecord::setFlag(const char* key, bool on) {
  if (on)
    infoValues(key).clear();
  else
    removeInfo(key);
}

void VCFRecord::vaddFormat(const char* sample, const char* key, const char* fmt,
                           va_list args) {
  format[sample][key].push_back(vformat_text(fmt, args));
}

void VCFRecord::addFormat(const char* sample, const char* key, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vaddFormat(sample, key, fmt, args);
  va_end(args);
}

void VCFRecord::addFormatInt(const char* sample, const char* key, int value) {
  format[sample][key].push_back(std::to_string(value));
}

const VCFRecord::Values& VCFRecord::getInfo(const char* key) const {
  auto it = info.find(key);
  return it == info.end() ? kNoValues : it->second;
}

const VCFRecord::Values& VCFRecord::getFormat(const char* sample, const char* key) const {
  auto s = format.find(sample);
  if (s == format.end()) return kNoValues;
  auto k = s->second.find(key);
  return k == s->second.end() ? kNoValues : k->second;
}

void VCFRecord::removeInfo(const char* key) {
  info.erase(key);
  std::erase(infoOrder_, key);
}

void VCFRecord::removeFormat(const char* sample, const char* key) {
  auto s = format.find(sample);
  // The sample keeps its entry even when this was its last key; appendLine treats such an empty
  // entry like an absent sample.
  if (s != format.end()) s->second.erase(key);
}

namespace {

void appendJoined(std::string& line, const VCFRecord::Values& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) line += ',';
    line += values[i];
  }
}

}  // namespace

void VCFRecord::appendLine(std::string& line, const std::vector<std::string>& samples) const {
  line += chrom.empty() ? "." : chrom;
  line += '\t';
  line += std::to_string(pos + 1);
  line += '\t';
  line += id.empty() ? "." : id;
  line += '\t';

  if (refAsGiven) line.append(ref.seq, size_t(ref.len));
  for (int i = 0; !refAsGiven && i < ref.len; ++i) {
    // The cast keeps bytes above 127 from reaching toupper as negative values, which would be
    // undefined behaviour.
    char c = char(std::toupper(static_cast<unsigned char>(ref.seq[i])));
    line += (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
  }
  line += '\t';

  if (alts.empty()) line += '.';
  for (size_t i = 0; i < alts.size(); ++i) {
    const Allele& a = alts[i];
    if (i) line += ',';
    const unsigned char code = static_cast<unsigned char>(a.seq[0]);
    if (a.len == 1 && code < 32 && SymbolicAlleleNames[code])
      line += SymbolicAlleleNames[code];
    else
      line.append(a.seq, size_t(a.len));
    // Lets an ALT share the tail of REF without building new text: with REF "CTAG", allele "C" and
    // refSuffix 2, "AG" is appended and "CAG" is written.
    if (a.refSuffix > 0 && a.refSuffix < ref.len)
      line.append(ref.seq + ref.len - a.refSuffix, size_t(a.refSuffix));
  }
  line += '\t';

  if (std::isnan(qual)) {
    line += '.';
  } else if (wholeQual) {
    line += std::to_string(static_cast<long long>(qual));
  } else {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%4.2f", qual);
    // snprintf returns the length it needed without the NUL, so n equal to the buffer size already
    // means a cut. A QUAL of 1e70 takes 74 characters and is formatted again in a string of the
    // right size.
    if (n >= int(sizeof buf)) {
      std::string big(size_t(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), "%4.2f", qual);
      line.append(big.data(), size_t(n));
    } else {
      line.append(buf, size_t(n));
    }
  }
  line += '\t';
  line += filter.empty() ? "." : filter;
  line += '\t';

  if (info.empty()) line += '.';
  bool first = true;
  auto appendInfo = [&](const std::string& key, const Values& values) {
    if (!first) line += ';';
    first = false;
    line += key;
    if (!values.empty()) {
      line += '=';
      appendJoined(line, values);
    }
  };
  if (infoInOrderAdded) {
    // Keys set directly in the map come after the added ones, by key.
    for (const std::string& key : infoOrder_) {
      // A key can be noted in infoOrder_ yet be gone from info if a caller erased it from the map
      // directly; it is then skipped.
      auto it = info.find(key);
      if (it != info.end()) appendInfo(key, it->second);
    }
    for (const auto& [key, values] : info)
      if (std::find(infoOrder_.begin(), infoOrder_.end(), key) == infoOrder_.end())
        appendInfo(key, values);
  } else {
    for (const auto& [key, values] : info) appendInfo(key, values);
  }

  if (!samples.empty()) {
    // The FORMAT column is the union of keys over all entries in format, including samples that
    // are not among the written columns.
    std::set<std::string, FormatKeyLess> keys;
    for (const auto& [name, fields] : format)
      for (const auto& field : fields) keys.insert(field.first);
    if (keys.empty()) keys.insert("GT");
    line += '\t';
    first = true;
    for (const std::string& k : keys) {
      if (!first) line += ':';
      first = false;
      line += k;
    }
    for (const std::string& name : samples) {
      line += '\t';
      auto s = format.find(name);
      // A sample without fields gets a single "./." and no further colons, as VCF allows trailing
      // fields to be dropped.
      if (s == format.end() || s->second.empty()) {
        line += "./.";
        continue;
      }
      first = true;
      for (const std::string& k : keys) {
        if (!first) line += ':';
        auto v = s->second.find(k);
        // With GT, AD and DP in use, a sample that has only DP=12 is written as "./.:.:12".
        if (v == s->second.end() || v->second.empty())
          line += first ? "./." : ".";
        else
          appendJoined(line, v->second);
        first = false;
      }
    }
  }
  line += '\n';
}

void VCFRecord::write(IOHandle* out, const std::vector<std::string>& samples) const {
  // One buffer per thread: engines write many records, and the line is
  // handed to the stream in a single write.
  thread_local std::string line;
  line.clear();
  appendLine(line, samples);
  out->write(line.data(), line.size());
}
