/*
 * Rebuilds an annotator's header lines from its definition table and carries enabled names over to
 * new ones.
 */
#include "algo/vcall/core/annotator.h"

#include "readdata/vcf/vcf_header.h"

void Annotator::addHeaderLines(VCFHeader& header) {
  for (const std::string& n : droppedInfo) infoNames.erase(n);
  for (const std::string& n : droppedFormat) formatNames.erase(n);
  for (const AnnotationDef* d = table; d->id; ++d) {
    if (d->kind == kInfoAnnotation) {
      // Clears any line already present under this id, so a disabled name leaves none behind.
      header.removeInfo(d->id);
      if (isInfoEnabled(d->id)) header.addInfo(d->id, d->number, d->type, d->description);
    } else {
      header.removeFormat(d->id);
      if (isFormatEnabled(d->id)) header.addFormat(d->id, d->number, d->type, d->description);
    }
  }
}

Annotator::RawData* Annotator::newRawData(const char* name) { return new MedianRawData(name); }

void Annotator::move(std::set<std::string>& names, const char* from, const char* to) {
  // Moving a name that is not enabled enables nothing.
  if (names.erase(from)) names.insert(to);
}
