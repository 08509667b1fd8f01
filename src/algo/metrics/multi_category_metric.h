#pragma once
// A metric kept once per read category: UNPAIRED, FIRST_OF_PAIR,
// SECOND_OF_PAIR and PAIR (both ends). Each read is counted by a scratch
// metric and added to its category, and paired reads also to PAIR. The
// tables take the category's name as a first column; the pair rows come
// only when a first read of a pair was seen, the UNPAIRED row when an
// unpaired read was seen or no first read was (so an empty input still
// has one row).

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/read_metrics.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"

template <class Metric, class Builder>
class MultiCategoryReadMetric : public ReadMetrics {
 public:
  enum Category { kUnpaired = 0, kFirstOfPair = 1, kSecondOfPair = 2, kPair = 3 };

  // `builder` is borrowed and must outlive the metric.
  explicit MultiCategoryReadMetric(const Builder& builder) {
    for (int i = 0; i < 4; ++i) categories.push_back(builder.create());
    scratch = builder.create();
  }

  void handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) override {
    scratch->reset();
    scratch->handleRead(read, ref, refStart);
    if (!(read.flag & kBamFlagPaired)) {
      categories[kUnpaired]->merge(*scratch);
      return;
    }
    // A paired read without either end bit counts as a second read.
    categories[(read.flag & kBamFlagRead1) ? kFirstOfPair : kSecondOfPair]->merge(*scratch);
    categories[kPair]->merge(*scratch);
  }

  void merge(const ReadMetrics& other) override {
    const auto& o = dynamic_cast<const MultiCategoryReadMetric&>(other);
    for (size_t i = 0; i < categories.size(); ++i) categories[i]->merge(*o.categories[i]);
  }
  void reset() override {
    for (auto& c : categories) c->reset();
  }
  void finish() override {
    for (auto& c : categories) c->finish();
  }
  int nType() const override { return categories[kUnpaired]->nType(); }
  int64_t count() const override {
    return categories[kUnpaired]->count() + categories[kPair]->count();
  }

  void titles(std::vector<std::string>& out) const override {
    std::vector<std::string> in;
    categories[kUnpaired]->titles(in);
    if (in.size() != static_cast<size_t>(nType())) throw std::runtime_error("inTitles.size() != nType");
    out.clear();
    for (const std::string& title : in) out.push_back("CATEGORY\t" + title);
  }

  void lines(std::vector<std::vector<std::string>>& out) const override {
    static const char* const kNames[4] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
    const size_t n = static_cast<size_t>(nType());
    std::vector<std::vector<std::string>> in[4];
    for (int i = 0; i < 4; ++i) {
      categories[i]->lines(in[i]);
      if (in[i].size() != n) throw std::runtime_error("inTextOutput[i].size() != nType");
    }
    out.assign(n, {});
    const bool firstSeen = categories[kFirstOfPair]->count() > 0;
    for (size_t k = 0; k < n; ++k) {
      if (firstSeen)
        for (int c : {kFirstOfPair, kSecondOfPair, kPair})
          for (const std::string& line : in[c][k]) out[k].push_back(std::string(kNames[c]) + "\t" + line);
      if (categories[kUnpaired]->count() > 0 || !firstSeen)
        for (const std::string& line : in[kUnpaired][k])
          out[k].push_back(std::string(kNames[kUnpaired]) + "\t" + line);
    }
  }

  std::vector<std::unique_ptr<ReadMetrics>> categories;  // by Category
  std::unique_ptr<ReadMetrics> scratch;                   // one read at a time
};

// Makes multi-category metrics whose parts come from one inner builder.
template <class Metric, class Builder>
class MultiCategoryMetricBuilder : public ReadMetricsFactory {
 public:
  explicit MultiCategoryMetricBuilder(Builder inner) : inner_(std::move(inner)) {}
  std::unique_ptr<ReadMetrics> create() const override {
    return std::make_unique<MultiCategoryReadMetric<Metric, Builder>>(inner_);
  }

 private:
  Builder inner_;
};
