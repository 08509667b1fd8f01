/*
 * Keeps the process-wide map from algo name to builder. Static builders enter themselves through
 * registerAlgo() before main() runs, and createAlgo() later picks one by the first word of an
 * algo's arguments.
 */
#include "algo/algo_builder.h"

#include <cstdio>

#include "algo/unknown_algo.h"
#include "base/message.h"
#include "base/near_name.h"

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

std::string unknownAlgoText(const char* name) {
  std::vector<std::string> listed;
  // Only listed names may be suggested, so a mistyped name never reveals an unlisted algo.
  for (const auto& [known, builder] : registry)
    if (builder->listed()) listed.push_back(known);
  const std::string near = near_name(name, listed);
  return std::string("Unknown algo ") + name + (near.empty() ? "" : " (did you mean " + near + "?)");
}

// `argv` must hold at least the name, as argv[0] is read without looking at argc.
Algo* createAlgo(AlgoContext* context, int32_t argc, char** argv) {
  auto it = registry.find(argv[0]);
  if (it == registry.end()) {
    print_message("%s\n", unknownAlgoText(argv[0]).c_str());
    return nullptr;
  }
  return it->second->create(context, argc, argv);
}
