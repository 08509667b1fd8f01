#pragma once
// Accumulators that merge one annotation's values over the input records of
// a joint call: reset per site, fed each input's value text with that
// record's allele map, then asked for the merged text. The allele-specific
// kinds also parse and write the raw texts inside the annotators.
//
// An allele map holds, per output allele (0 the reference), the index of the
// same allele in the input record, or a negative value when it lacks it.
// One object is used by one thread at a time.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class AnnotationRawData {
 public:
  explicit AnnotationRawData(const char* name) : name(name) {}
  virtual ~AnnotationRawData() = default;

  virtual void reset() = 0;
  // False on malformed text; what was added before the fault stays.
  virtual bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) = 0;
  // The merged key and value; false when there is nothing to write.
  virtual bool format(std::string& key, std::string& value) = 0;

  std::string name;
  int kind = -1;  // meaning depends on the subclass
};

// The median of the values seen: "%d" of the truncated value when every
// text was all digits (kind 1), "%.3f" otherwise (kind 0). For an even count
// the upper middle value is taken.
class MedianRawData : public AnnotationRawData {
 public:
  using AnnotationRawData::AnnotationRawData;
  void reset() override;
  bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
  bool format(std::string& key, std::string& value) override;
  std::vector<double> values;
};

// The sum of the values seen, written as MedianRawData writes.
class SumRawData : public AnnotationRawData {
 public:
  using AnnotationRawData::AnnotationRawData;
  void reset() override;
  bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
  bool format(std::string& key, std::string& value) override;
  double total = 0;
};

// Allele-specific sums: "a1,a2|b1,b2|..." with `dim` numbers per allele,
// reference first, added allele by allele. `kind` holds dim.
template <typename T>
class ASSumRawData : public AnnotationRawData {
 public:
  ASSumRawData(const char* name, int dim) : AnnotationRawData(name) { kind = dim; }
  void reset() override { values.clear(); }
  bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
  bool format(std::string& key, std::string& value) override;
  int dim() const { return kind; }
  std::vector<T> values;  // dim per output allele
};

// Allele-specific histograms: per allele "value,count,value,count,...",
// alleles separated by '|'. Counts are added per value.
class ASKVRawData : public AnnotationRawData {
 public:
  using AnnotationRawData::AnnotationRawData;
  void reset() override;
  bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
  bool format(std::string& key, std::string& value) override;
  std::vector<std::map<int, int>> maps;  // one per output allele
};

extern template class ASSumRawData<int>;
extern template class ASSumRawData<double>;
