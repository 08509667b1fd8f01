#pragma once
// Read filters and their registry. A filter looks at each read as it enters
// a read cache; one filter object serves every cache of the run, so filter()
// must only read the filter's settings. Builders register by name before
// main() runs; the registry is read-only afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Read;

class ReadFilter {
 public:
  virtual ~ReadFilter();
  // Returns the read to keep, null to drop it, or a new read in its place.
  virtual Read* filter(Read* read) = 0;
  virtual Read* getPending();
  // `options` may be null (none given); true when all were understood.
  virtual bool parseOptions(const char* options);
  // The filter as a --shard part records it: its name, then each parameter
  // as parsed with its default filled in, keys in a fixed order
  // ("MapQualFilter,min_map_qual=10"), so that two filters that keep the
  // same reads give one text however they were typed. A filter without
  // parameters is its name.
  virtual std::string settingsText() const;
  // True when this filter keeps every read that `other` keeps (with
  // `other` null: every read at all), so that beside `other` it changes
  // nothing. False when that cannot be told; by default true only for a
  // filter of the same settings text.
  virtual bool keepsAllKeptBy(const ReadFilter* other) const;

  std::string name;  // class name; starts the filter's messages

 protected:
  // The parameter `key` as a whole decimal within [low, high], the range in
  // which it means something. False, with "<name>: Invalid <key> value
  // <text>" (no number) or "<name>: <key> val <text> is out of range
  // [<low>, <high>]" printed, for any other text; *value is then unchanged.
  bool readNumber(const std::string& key, const std::string& text, int32_t low, int32_t high,
                  int32_t* value) const;
  bool readNumber(const std::string& key, const std::string& text, double low, double high,
                  double* value) const;
};

class ReadFilterBuilder {
 public:
  // `options` may be null. Returns a filter owned by the caller, or null
  // when the options are refused.
  virtual ReadFilter* create(const char* options) = 0;
  // Visible builders are listed by --list_read_filter.
  virtual bool isVisible() = 0;

 protected:
  // Builders are static objects never deleted through this base.
  ~ReadFilterBuilder() = default;
};

// The filters of a run as a --shard part records them: the settings text
// of each that changes which reads are kept, sorted. Each filter keeps or
// drops a read by the read alone, so their order is no difference, nor is
// a filter that keeps every read, or every read another of them keeps
// (given twice, or a lower threshold beside a higher one).
std::vector<std::string> readFilterSetRecord(const std::vector<const ReadFilter*>& filters);

// Name to builder, ordered byte-wise; does not own the builders.
using ReadFilterRegistry = std::map<std::string, ReadFilterBuilder*>;
const ReadFilterRegistry& readFilterRegistry();

// Enters or replaces the builder for `name`. Start-up only.
void registerReadFilterBuilder(const char* name, ReadFilterBuilder* builder);

// One static instance per filter class X (default-constructible), registered
// under `name`; a name starting with '_' is usable but not listed.
template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
 public:
  explicit TemplateReadFilterBuilder(const char* name) : name_(name) {
    registerReadFilterBuilder(name, this);
  }
  ReadFilter* create(const char* options) override {
    X* filter = new X();
    if (filter->parseOptions(options)) return filter;
    delete filter;
    return nullptr;
  }
  bool isVisible() override { return name_.empty() || name_[0] != '_'; }

 private:
  std::string name_;
};
