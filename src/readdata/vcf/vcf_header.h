#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class IOHandle;
struct Contig;

// Meta-information lines and sample names of a VCF file. Built once (read
// from a file or by an algo's init stage), then read by many threads; write()
// reorders entries, so it runs only while no other thread reads the header.
class VCFHeader {
 public:
  // A structured "##type=<ID=...,...>" line.
  struct Entry {
    std::string id;                  // empty when the line had no ID
    std::vector<std::string> attrs;  // "key=value" texts, values verbatim
  };

  std::vector<std::string> lines;    // plain lines without their "##"
  std::vector<std::string> samples;  // sample columns in order
  std::map<std::string, std::vector<Entry>> entries;  // by type
  // The version written on the "##fileformat=" line.
  std::string fileformat = "VCFv4.2";
  // Set: write() keeps the structured lines in the order their types and
  // entries were added instead of sorting INFO and FORMAT by ID, for outputs
  // whose header layout is fixed line by line. Types added only through
  // `entries` come after, by type.
  bool keepEntryOrder = false;
  std::vector<std::string> typeOrder;  // types in the order first added

  // Replaces the header with the one at the handle's position and leaves
  // the handle at the first data line (or the end). Lines of any length are
  // kept whole.
  void read(IOHandle* in);
  // Writes the whole header; INFO and FORMAT entries are sorted by ID here,
  // in place, unless keepEntryOrder is set. Failures show in out->error().
  void write(IOHandle* out);
  // Appends the text write() emits (and sorts as write() does).
  void appendText(std::string& text);

  void addLine(const char* key, const char* value);
  // Value of the next line "key=..." at or after pos (pos moves past it);
  // with a null key the whole line at pos. Null when none is left.
  const char* getLine(const char* key, size_t& pos) const;
  void removeLine(const char* key);

  // type, id, then key/value pairs, ended by a null pointer. An entry with
  // the same id is reused in place with its attributes replaced.
  void addEntry(const char* type, const char* id, ...);
  void addInfo(const char* id, const char* number, const char* type, const char* description);
  void addFormat(const char* id, const char* number, const char* type, const char* description);
  void addStandardFormat(const char* id);
  void addStandardInfo(const char* id);
  // Next entry of the type with this id (any id when null) at or after pos.
  const Entry* getEntry(const char* type, const char* id, size_t& pos) const;
  void removeEntry(const char* type, const char* id);
  void removeInfo(const char* id) { removeEntry("INFO", id); }
  void removeFormat(const char* id) { removeEntry("FORMAT", id); }
  // Number, Type and Description texts of the first entry with the id; the
  // pointers stay valid until the entry changes.
  bool getInfo(const char* id, const char*& number, const char*& type,
               const char*& description) const;
  bool getFormat(const char* id, const char*& number, const char*& type,
                 const char*& description) const;

  void addSample(const char* name) { samples.emplace_back(name); }
  const std::vector<std::string>& getSamples() const { return samples; }

  // Appends the other header (samples, plain lines, structured entries).
  // sampleMap gets the new column of each of its samples. False when it has
  // a contig this header lacks; this header is then partly merged.
  bool merge(const VCFHeader& other, std::vector<int>& sampleMap);
  // Gives repeated sample names unique ":k" suffixes; true when any repeated.
  bool uniquifySamples();
  // Contig lines grouped by assembly; a line without "assembly=" joins the
  // group of the nearest earlier line that had one. A missing length is -1.
  // The names point into this header's entries: valid while it is unchanged.
  std::map<std::string, std::vector<Contig>> getContigs() const;
};

// One row of the built-in definition tables.
struct VCFHeaderDefinition {
  const char* id;
  const char* number;
  const char* type;
  const char* description;  // with its double quotes
};
extern const std::vector<VCFHeaderDefinition> StandardFormatTable;
extern const std::vector<VCFHeaderDefinition> StandardInfoTable;

// Adds the part stamp line `line` (a part stamp, newline included; empty:
// nothing) to a header, and removes it (and the end line a part without
// records holds among its header lines) from a header read from a part,
// so that a merged output carries neither.
void addPartStamp(VCFHeader& header, const std::string& line);
void dropPartStamp(VCFHeader& header);

// True when the file opens and starts with "##fileformat".
bool isVcfFile(const char* path);
