#pragma once
// One kind of read statistics, and the factory that makes it. The metrics
// framework (read_metrics_algo.h) gives every read of the traversal exactly
// once to one metric per factory of the shard, adds the shards' metrics up
// in shard order and writes their tables.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BAMRead;

class ReadMetrics {
 public:
  virtual ~ReadMetrics();

  // Counts one read. `ref` holds the reference bases from the 0-based
  // position refStart on, covering every read of the current batch (NUL
  // bytes where there is no reference).
  virtual void handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) = 0;
  // The call the engine makes: `mate` is the read's mate when both were
  // fetched for the window and overlap, else null. The default ignores it.
  virtual void handleReadWithMate(BAMRead& read, BAMRead* mate, const std::string& ref,
                                  uint32_t refStart);
  // Adds another metric of the same class; another class throws
  // std::bad_cast.
  virtual void merge(const ReadMetrics& other) = 0;
  // Back to the state of a new metric.
  virtual void reset() = 0;
  // Derives the report values from the counts; once, before the tables.
  virtual void finish() = 0;
  // Number of tables written.
  virtual int nType() const = 0;
  // One header line per table.
  virtual void titles(std::vector<std::string>& out) const = 0;
  // The rows of each table.
  virtual void lines(std::vector<std::vector<std::string>>& out) const = 0;
  // Reads counted.
  virtual int64_t count() const = 0;
};

// Holds the settings its metrics share (they point at them), so it must
// outlive every metric it made. create() changes nothing and may run on
// several threads at once.
class ReadMetricsFactory {
 public:
  virtual ~ReadMetricsFactory();
  virtual std::unique_ptr<ReadMetrics> create() const = 0;
};
