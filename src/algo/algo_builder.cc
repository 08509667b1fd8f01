#include "algo/algo_builder.h"

#include <cstdio>

#include "base/message.h"

namespace {
// Built ahead of the default-priority statics so that every builder's
// constructor, in any source file, finds it in place.
AlgoRegistry registry __attribute__((init_priority(110)));
}  // namespace

bool AlgoBuilder::listed() { return true; }

const AlgoRegistry& algoRegistry() { return registry; }

void registerAlgo(const char* name, AlgoBuilder* builder) {
  registry[name] = builder;
}

Algo* createAlgo(AlgoContext* context, int32_t argc, char** argv) {
  auto it = registry.find(argv[0]);
  if (it == registry.end()) {
    print_message("Unknown algo %s\n", argv[0]);
    return nullptr;
  }
  return it->second->create(context, argc, argv);
}
