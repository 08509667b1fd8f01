#include "readdata/reads/read_filter.h"

namespace {
// Built ahead of the default-priority statics so that builders in any
// source file can register from their constructors.
ReadFilterRegistry registry __attribute__((init_priority(112)));
}  // namespace

ReadFilter::~ReadFilter() = default;
Read* ReadFilter::getPending() { return nullptr; }
bool ReadFilter::parseOptions(const char*) { return true; }

const ReadFilterRegistry& readFilterRegistry() { return registry; }

void registerReadFilterBuilder(const char* name, ReadFilterBuilder* builder) {
  registry[name] = builder;
}
