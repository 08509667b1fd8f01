#pragma once
// Algo factories and the process-wide algo registry. Builders are static
// objects that register themselves before main() runs; the registry is
// read-only afterwards and needs no lock.

#include <cstdint>
#include <map>
#include <string>

#include "algo/algo.h"

class AlgoBuilder {
 public:
  // Returns a new algo owned by the caller; argv[0] is the algo name.
  // Exceptions from the algo's constructor pass through.
  virtual Algo* create(AlgoContext* context, int32_t argc, char** argv) = 0;
  // False keeps the algo out of "Available algos"; it still runs by name.
  virtual bool listed();

 protected:
  // Builders live for the whole process and are never deleted through
  // this base.
  ~AlgoBuilder() = default;
};

// Name to builder, ordered byte-wise by name; the order of the usage text.
// Does not own the builders.
using AlgoRegistry = std::map<std::string, AlgoBuilder*>;
const AlgoRegistry& algoRegistry();

// Enters or replaces the builder for `name`. Start-up only.
void registerAlgo(const char* name, AlgoBuilder* builder);

// Looks argv[0] up and creates the algo. An unknown name prints
// "Unknown algo %s\n" on stderr and returns null.
Algo* createAlgo(AlgoContext* context, int32_t argc, char** argv);

// One static instance per algo class X, which must be constructible from
// (AlgoContext*, int32_t argc, char** argv). The tag is copied into every
// algo it creates; a tag starting with '_' keeps the algo unlisted.
template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
 public:
  TemplateAlgoBuilder(const char* name, const char* tag) : tag_(tag ? tag : "") {
    registerAlgo(name, this);
  }
  Algo* create(AlgoContext* context, int32_t argc, char** argv) override {
    Algo* algo = new X(context, argc, argv);
    algo->tag = tag_;
    return algo;
  }
  bool listed() override { return tag_.empty() || tag_[0] != '_'; }

 private:
  std::string tag_;
};
