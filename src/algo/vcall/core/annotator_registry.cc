/*
 * Maps annotation names to builders; the early init priority lets static builders register into
 * maps already constructed.
 */
#include "algo/vcall/core/annotator_registry.h"

AnnotatorRegistry infoAnnotatorRegistry __attribute__((init_priority(111)));
AnnotatorRegistry formatAnnotatorRegistry __attribute__((init_priority(111)));

void registerAnnotator(const char* name, int32_t kind, AnnotatorBuilder* builder) {
  (kind == 1 ? infoAnnotatorRegistry : formatAnnotatorRegistry)[name] = builder;
}
