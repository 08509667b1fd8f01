#pragma once
// The INFO and FORMAT annotator registries: annotation name to the builder
// of the annotator that writes it. Filled by static initialisers before
// main() runs, read-only afterwards. The registries never own the builders.

#include <cstdint>
#include <map>
#include <string>

class Annotator;
class AnnotationRawData;  // Annotator::RawData

// Abstract annotator factory; builders are static objects that live for the
// whole process.
class AnnotatorBuilder {
 public:
  // Returns a new annotator owned by the caller; `gvcf` is non-zero when
  // the caller emits GVCF.
  virtual Annotator* create(int gvcf) = 0;
  // Returns a new accumulator, owned by the caller, that merges the values
  // of the annotation `name` over the input records of a joint call.
  virtual AnnotationRawData* newRawData(const char* name) = 0;

 protected:
  ~AnnotatorBuilder() = default;
};

using AnnotatorRegistry = std::map<std::string, AnnotatorBuilder*>;

// Both are built ahead of the default-priority statics.
extern AnnotatorRegistry infoAnnotatorRegistry;
extern AnnotatorRegistry formatAnnotatorRegistry;

// Kind 1 enters the INFO registry, any other kind the FORMAT registry; a
// name already present is replaced.
void registerAnnotator(const char* name, int32_t kind, AnnotatorBuilder* builder);
