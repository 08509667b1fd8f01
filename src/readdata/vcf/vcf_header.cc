/*
 * Turns the text header of a VCF into editable parts and back into text. Reading sorts each line
 * into one of three places: structured `##TYPE=<...>` lines become entries grouped by type, other
 * `##` lines are kept whole without their prefix, and the column line yields the sample names.
 * Writing puts out the version line, the entries, the plain lines and the column line, in that
 * order, so the original mix of entries and plain lines is not kept. New entry lists are made
 * through one helper that also records the order in which types first appeared.
 */
#include "readdata/vcf/vcf_header.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "readdata/reference/part_end.h"
#include "readdata/reference/part_stamp.h"
#include "readdata/stream/io_handle.h"

// The descriptions carry their own quotes because attribute values are written exactly as given:
// GQ comes out as ##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">.
const std::vector<VCFHeaderDefinition> StandardFormatTable = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer",
     "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};
const std::vector<VCFHeaderDefinition> StandardInfoTable = {};

namespace {

constexpr char kColumnLine[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

// Reads one whole line, newline included, whatever its length. Empty at the
// end of the input or on a read error.
std::string readLine(IOHandle* in) {
  std::string line;
  char buf[4096];
  for (;;) {
    const long n = in->read_until(buf, sizeof buf, '\n');
    if (n <= 0) break;
    line.append(buf, size_t(n));
    // A piece without a newline means there may be more of the line, so the loop goes on. A last
    // line that lacks a newline is still returned, because the following read gives nothing and
    // ends the loop.
    if (buf[n - 1] == '\n') break;
  }
  return line;
}

// The entry list of the type, its first use noted in typeOrder.
std::vector<VCFHeader::Entry>& entryList(VCFHeader& h, const std::string& type) {
  if (std::find(h.typeOrder.begin(), h.typeOrder.end(), type) == h.typeOrder.end())
    h.typeOrder.push_back(type);
  return h.entries[type];
}

// The ID is written first wherever it stood in the line that was read; the other attributes keep
// their order.
void appendEntries(std::string& text, const std::string& type, const std::vector<VCFHeader::Entry>& list) {
  for (const VCFHeader::Entry& e : list) {
    text += "##";
    text += type;
    text += "=<ID=";
    text += e.id;
    for (const std::string& a : e.attrs) {
      text += ',';
      text += a;
    }
    text += ">\n";
  }
}

// Needs '<' right after `eq` and '>' at the end of the line, which the caller has checked; this
// also keeps the length below from wrapping. For "##INFO=<ID=DP,Number=1>", `eq` is 6, the type is
// the 4 characters from 2, and the body is the 23 - 6 - 3 = 14 characters from 8.
void parseStructured(VCFHeader& h, const std::string& line, size_t eq) {
  auto& entry = entryList(h, line.substr(2, eq - 2)).emplace_back();
  const std::string body = line.substr(eq + 2, line.size() - eq - 3);
  // Commas inside quoted values also cut: writing joins the parts with
  // commas again, so the line comes back unchanged.
  size_t from = 0;
  // An empty body, as in "<>", leaves an entry with an empty id and no attributes.
  while (!body.empty()) {
    const size_t comma = body.find(',', from);
    std::string attr = body.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (attr.compare(0, 3, "ID=") == 0)
      entry.id = attr.substr(3);
    else
      entry.attrs.push_back(std::move(attr));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
}

// A line that does not start with exactly the fixed columns, or has no FORMAT column followed by a
// tab, adds no samples and raises no error.
void parseColumnLine(VCFHeader& h, const std::string& line) {
  const size_t fixed = sizeof kColumnLine - 1;
  if (line.compare(0, fixed, kColumnLine) != 0 || line.size() <= fixed || line[fixed] != '\t')
    return;
  if (line.compare(fixed + 1, 7, "FORMAT\t") != 0) return;
  // Skips the tab after INFO and the 7 characters of "FORMAT" with its tab, 8 in all, to reach the
  // first sample name.
  size_t from = fixed + 8;
  for (;;) {
    const size_t tab = line.find('\t', from);
    h.samples.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
}

// The pointers lead into the entry's own strings, so they hold only while that entry is unchanged.
// An attribute the entry lacks stays null even though the result is true, and quotes around a
// description are part of the text returned.
bool getDefinition(const VCFHeader& h, const char* type, const char* id, const char*& number,
                   const char*& kind, const char*& description) {
  number = kind = description = nullptr;
  size_t pos = 0;
  const VCFHeader::Entry* e = h.getEntry(type, id, pos);
  if (!e) return false;
  for (const std::string& a : e->attrs) {
    if (a.compare(0, 7, "Number=") == 0) number = a.c_str() + 7;
    else if (a.compare(0, 5, "Type=") == 0) kind = a.c_str() + 5;
    else if (a.compare(0, 12, "Description=") == 0) description = a.c_str() + 12;
  }
  return true;
}

}  // namespace

// Replaces whatever lines, samples and entries were held. The handle must be able to seek, as the
// end of the header is only noticed once the first data line has been read.
void VCFHeader::read(IOHandle* in) {
  lines.clear();
  samples.clear();
  entries.clear();
  typeOrder.clear();
  // Holds the position just after the last header line, so that stepping back leaves the handle at
  // the start of the first data line.
  long start = in->seek(0, 1);
  for (;;) {
    std::string line = readLine(in);
    if (line.empty()) break;
    if (line[0] != '#') {
      in->seek(start, 0);
      break;
    }
    start = in->seek(0, 1);
    // Trailing tabs go too, so a column line ending in "FORMAT" and a tab yields no samples
    // instead of one with an empty name.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\t'))
      line.pop_back();

    if (line.compare(0, 2, "##") == 0) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos && eq + 1 < line.size() && line[eq + 1] == '<' &&
          line.back() == '>') {
        parseStructured(*this, line, eq);
      } else if (eq != std::string::npos && line.compare(2, eq - 2, "fileformat") == 0 &&
                 eq - 2 == 10) {
        // The writer emits its own version line.
      } else {
        // Stored without "##", as addLine stores its lines, so that lookups by key work on both
        // and writing adds the prefix once.
        lines.push_back(line.substr(2));
      }
    } else {
      // Any line with a single '#' arrives here; one that is not a column line is dropped.
      parseColumnLine(*this, line);
    }
  }
}

// Not const: unless `keepEntryOrder` is set, the FORMAT and INFO lists are sorted in place and
// stay sorted afterwards.
void VCFHeader::appendText(std::string& text) {
  text += "##fileformat=";
  text += fileformat;
  text += '\n';
  if (keepEntryOrder) {
    for (const std::string& type : typeOrder) {
      // A type can be in `typeOrder` without a list, since removeEntry erases the list but leaves
      // the name.
      auto t = entries.find(type);
      if (t != entries.end()) appendEntries(text, type, t->second);
    }
    // Picks up types placed in `entries` without going through entryList, which would otherwise be
    // missing from the output.
    for (const auto& [type, list] : entries)
      if (std::find(typeOrder.begin(), typeOrder.end(), type) == typeOrder.end())
        appendEntries(text, type, list);
  } else {
    for (auto& [type, list] : entries) {
      // Other types keep the order they were read or added in. The sort is stable, so entries
      // sharing an id do too.
      if (type == "FORMAT" || type == "INFO")
        std::stable_sort(list.begin(), list.end(),
                         [](const Entry& a, const Entry& b) { return a.id < b.id; });
      appendEntries(text, type, list);
    }
  }
  for (const std::string& l : lines) {
    text += "##";
    text += l;
    text += '\n';
  }
  text += kColumnLine;
  // FORMAT is written only along with samples; without them the line ends at INFO.
  if (!samples.empty()) {
    text += "\tFORMAT";
    for (const std::string& s : samples) {
      text += '\t';
      text += s;
    }
  }
  text += '\n';
}

void VCFHeader::write(IOHandle* out) {
  std::string text;
  appendText(text);
  out->write(text.data(), text.size());
}

// Adds a line even when the key is already present; call removeLine first to replace one.
void VCFHeader::addLine(const char* key, const char* value) {
  (lines.emplace_back(key) += '=') += value;
}

// `pos` is a cursor: start it at 0 and pass it back to get the next match, until null. With a key
// the text after '=' is returned, with a null key the whole line. The pointer holds until `lines`
// changes.
const char* VCFHeader::getLine(const char* key, size_t& pos) const {
  if (!key) return pos < lines.size() ? lines[pos++].c_str() : nullptr;
  const size_t k = std::strlen(key);
  for (; pos < lines.size(); ++pos) {
    const std::string& l = lines[pos];
    // Requiring '=' right after the key keeps "source" from matching "sourceFile=x".
    if (l.size() > k && l.compare(0, k, key) == 0 && l[k] == '=') return lines[pos++].c_str() + k + 1;
  }
  return nullptr;
}

void VCFHeader::removeLine(const char* key) {
  const size_t k = std::strlen(key);
  std::erase_if(lines, [&](const std::string& l) {
    return l.size() > k && l.compare(0, k, key) == 0 && l[k] == '=';
  });
}

// Takes name and value texts in pairs, closed by a null pointer; without it the argument loop
// would not stop. A name left without a value is ignored.
void VCFHeader::addEntry(const char* type, const char* id, ...) {
  std::vector<const char*> texts;
  va_list args;
  va_start(args, id);
  while (const char* t = va_arg(args, const char*)) texts.push_back(t);
  va_end(args);

  auto& list = entryList(*this, type);
  auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
  Entry* e;
  if (it != list.end()) {
    e = &*it;
    // An existing entry keeps its place in the list and gets new attributes. The old ones go
    // before the new texts are copied, so no argument may point into them.
    e->attrs.clear();
  } else {
    e = &list.emplace_back();
    e->id = id;
  }
  for (size_t i = 0; i + 1 < texts.size(); i += 2) (e->attrs.emplace_back(texts[i]) += '=') += texts[i + 1];
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type,
                        const char* description) {
  addEntry("INFO", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type,
                          const char* description) {
  addEntry("FORMAT", id, "Number", number, "Type", type, "Description", description, nullptr);
}

// An id the table does not list adds nothing.
void VCFHeader::addStandardFormat(const char* id) {
  for (const auto& d : StandardFormatTable)
    if (std::strcmp(d.id, id) == 0) return addFormat(d.id, d.number, d.type, d.description);
}

void VCFHeader::addStandardInfo(const char* id) {
  for (const auto& d : StandardInfoTable)
    if (std::strcmp(d.id, id) == 0) return addInfo(d.id, d.number, d.type, d.description);
}

// `pos` works as in getLine: it ends up just past the entry returned, so repeated calls walk
// through entries sharing an id, or through the whole type when `id` is null.
const VCFHeader::Entry* VCFHeader::getEntry(const char* type, const char* id, size_t& pos) const {
  auto t = entries.find(type);
  if (t == entries.end()) return nullptr;
  const auto& list = t->second;
  if (!id) return pos < list.size() ? &list[pos++] : nullptr;
  while (pos < list.size()) {
    const Entry& e = list[pos++];
    if (e.id == id) return &e;
  }
  return nullptr;
}

void VCFHeader::removeEntry(const char* type, const char* id) {
  auto t = entries.find(type);
  if (t == entries.end()) return;
  if (id) std::erase_if(t->second, [&](const Entry& e) { return e.id == id; });
  // The type goes with its last entry, so no empty list is left behind. Its name stays in
  // `typeOrder`, and adding the type again gives it back its old place.
  if (!id || t->second.empty()) entries.erase(t);
}

bool VCFHeader::getInfo(const char* id, const char*& number, const char*& type,
                        const char*& description) const {
  return getDefinition(*this, "INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const char* id, const char*& number, const char*& type,
                          const char*& description) const {
  return getDefinition(*this, "FORMAT", id, number, type, description);
}

// `line` must be the stamp prefix, a value and one closing newline; an empty one means no stamp.
// The value is what lies between prefix and newline, and "##" and '=' are left out of the key
// because appendText and addLine put them back.
void addPartStamp(VCFHeader& header, const std::string& line) {
  if (line.empty()) return;
  // "##key=value" without the newline.
  const std::string key(kPartStampPrefix + 2, std::strlen(kPartStampPrefix) - 3);
  const size_t valueAt = std::strlen(kPartStampPrefix);
  header.addLine(key.c_str(), line.substr(valueAt, line.size() - valueAt - 1).c_str());
}

void dropPartStamp(VCFHeader& header) {
  const std::string key(kPartStampPrefix + 2, std::strlen(kPartStampPrefix) - 3);
  header.removeLine(key.c_str());
  // A part without records ends its header with its end line, which the
  // header's read takes in: the joined output ends otherwise.
  const std::string end(kPartEndLine + 2, std::strlen(kPartEndLine) - 3);
  // Compared as a whole line, unlike the stamp, which is found by its key whatever its value.
  std::erase(header.lines, end);
}
