#pragma once
// A plain-text output on the sharded road: the header at open, each
// shard's part file appended at merge in shard order (inside the kernel
// where the files allow it), every write and the close checked. Failures
// name the algo and the file.

#include <cstdio>
#include <memory>
#include <string>

#include "algo/sharded_output.h"

class TextPartSink : public ShardedOutput::Sink {
 public:
  TextPartSink(std::string algo, std::string header);
  ~TextPartSink() override;

  void open(const OutputFile& file) override;
  void close() override;

 protected:
  // Appends the part file and removes it; an empty path adds nothing.
  void appendPart(const std::string& partPath);
  // Writes text of the sink's own between parts (checked like the parts).
  void writeText(const char* data, size_t n) { write(data, n); }

 private:
  void copyRest(FILE* in);
  void write(const char* data, size_t n);
  [[noreturn]] void fail(int err) const;

  std::string algo_;
  std::string header_;
  std::string path_;
  FILE* out_ = nullptr;
};

// The sink of an algo whose results carry their part file as `partPath`.
template <class ResultType>
class TextPartSinkOf : public TextPartSink {
 public:
  using TextPartSink::TextPartSink;
  void merge(Algo::Result* result) override {
    std::unique_ptr<ResultType> owned(static_cast<ResultType*>(result));
    appendPart(owned->partPath);
  }
};
