/*
 * Builds in memory what the field writers and annotators read, so that they can be tested without
 * an alignment file or a running engine. Reads get their sample through a read group, and a call
 * gathers alleles, likelihoods and optional reads, binds them to a context and writes the record's
 * fixed columns. Annotators taken from the registries can then work on that same context and
 * record. The context points into the call, so the call must stay in place and outlive its use.
 */
#pragma once
// Hand-made reads, calls and contexts for the variant-caller frame tests.

#include <cmath>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/core/annotator.h"
#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/core/vc_engine.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace vcalltest {

// A read with its own storage. CIGAR text such as "5M2D5M".
struct FakeRead {
  // Points into the members below, so a FakeRead must stay where it was built: a copied or moved
  // one would still refer to the storage of the first.
  Read read;
  std::string name = "r", bases;
  std::vector<uint8_t> quals;
  std::vector<uint32_t> cigar;

  FakeRead(int pos, const std::string& cigarText, const std::string& seq, int mapq,
           ReadGroup* rg, bool reverse = false, int baseQual = 30) {
    bases = seq;
    quals.assign(seq.size(), uint8_t(baseQual));
    int refLen = 0;
    size_t i = 0;
    // Each round takes one number and the letter after it. A letter without a number makes stoi
    // throw.
    while (i < cigarText.size()) {
      size_t j = i;
      while (std::isdigit(static_cast<unsigned char>(cigarText[j]))) ++j;
      const uint32_t len = uint32_t(std::stoi(cigarText.substr(i, j - i)));
      const char op = cigarText[j];
      const uint32_t code = op == 'M' ? BAM_CMATCH : op == 'I' ? BAM_CINS : op == 'D' ? BAM_CDEL
                          : op == 'S' ? BAM_CSOFT_CLIP : BAM_CMATCH;
      // Only M and D use up reference positions, so 5M2D5M covers 12 and a read at 100 ends at
      // 112, one past its last base.
      if (op == 'M' || op == 'D') refLen += int(len);
      // BAM packing: the length sits above the low four bits, which hold the operation. 5M becomes
      // 80 and 2D becomes 34.
      cigar.push_back(len << 4 | code);
      i = j + 1;
    }
    read.name = name.c_str();
    read.bases = bases.data();
    read.quals = quals.data();
    read.length = int32_t(seq.size());
    read.mapq = uint8_t(mapq);
    read.flag = reverse ? 0x10 : 0;
    read.tid = 0;
    read.pos = pos;
    read.end = pos + refLen;
    read.cigar = cigar.data();
    read.cigarCount = int32_t(cigar.size());
    read.readGroup = rg;
  }
};

// Read groups whose sample index is their position.
struct Samples {
  // Sized once in the constructor and not grown, so the pointers handed out stay valid as long as
  // this object does.
  std::vector<ReadGroup> groups;
  explicit Samples(int n) : groups(size_t(n)) {
    for (int i = 0; i < n; ++i) groups[size_t(i)].sampleIndex = i;
  }
  ReadGroup* operator[](int i) { return &groups[size_t(i)]; }
};

// A call: header with samples S0.., alleles, likelihoods, and a context
// over them that writeSiteFields/writeGenotypeFields and the annotators
// read. Alleles are kept as texts here.
struct Call {
  VCFHeader header;
  std::string refText;
  std::vector<std::string> altTexts;
  Allele ref;
  std::vector<Allele> alts;
  std::vector<GenotypeLikelihoods> likelihoods;
  AlleleCountResult counts;
  std::list<Read*> pileup;
  std::vector<ReadClip> clips;
  std::vector<double> clipRows;
  AnnotationContext ctx;
  VCFRecord record;

  Call(int samples, const std::string& r, const std::vector<std::string>& a, int pos = 100)
      : refText(r), altTexts(a) {
    for (int s = 0; s < samples; ++s) header.addSample(("S" + std::to_string(s)).c_str());
    // Built from the members, not the constructor's arguments, so the text lives as long as the
    // call.
    ref = Allele(refText.c_str(), int(refText.size()));
    for (const std::string& t : altTexts) alts.emplace_back(t.c_str(), int(t.size()));
    likelihoods.resize(size_t(samples));
    ctx.pos = pos;
    ctx.qual = 50;
    ctx.contig = "c1";
  }
  // Length 0 marks an ALT as dropped while keeping its place, so the other ALTs keep their
  // indexes. Call it before write, which works out the variant type from the lengths.
  void drop(size_t alt) { alts[alt].len = 0; }
  // A sample that is not set keeps an empty list, meaning no data. A diploid with one ALT takes
  // three log10 values, for 0, 1 and 2 copies of it.
  void set(int sample, std::vector<double> gl, int ploidy = 2) {
    likelihoods[size_t(sample)].ploidy = ploidy;
    likelihoods[size_t(sample)].likelihoods = std::move(gl);
  }
  // Fills the context and writes the fixed columns, as the engine does.
  void write(bool withPileup = false, bool withClips = false) {
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.likelihoods = &likelihoods;
    ctx.pileup = withPileup ? &pileup : nullptr;
    ctx.clips = withClips ? &clips : nullptr;
    // Set even without clips. Fill clipRows before write, since growing it later can move the
    // rows.
    ctx.clipLikelihoods = clipRows.data();
    ctx.variantType = getVariantType(ref, alts);
    ctx.alleleCounts = &counts;
    ctx.header = &header;
    writeSiteFields(ctx, record);
    writeGenotypeFields(ctx, record);
  }
  std::string line() const {
    std::string l;
    record.appendLine(l, header.samples);
    return l;
  }
  std::string info(const char* key) const {
    const VCFRecord::Values& v = record.getInfo(key);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    // Tells a missing key from one that is present without values, which gives an empty string.
    return record.info.count(key) ? out : "<absent>";
  }
  std::string fmt(int sample, const char* key) const {
    const VCFRecord::Values& v = record.getFormat(header.samples[size_t(sample)].c_str(), key);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  }
};

// The registered annotator that writes `name`, with `names` enabled.
inline std::unique_ptr<Annotator> annotator(const char* name, std::vector<std::string> info,
                                            std::vector<std::string> format = {}, int gvcf = 0) {
  // The INFO registry wins when both know the name; a name in neither makes at throw.
  AnnotatorBuilder* b = infoAnnotatorRegistry.count(name) ? infoAnnotatorRegistry.at(name)
                                                          : formatAnnotatorRegistry.at(name);
  std::unique_ptr<Annotator> a(b->create(gvcf));
  // Names go in before addHeaderLines, which is called for its effect on the annotator; the
  // scratch header is thrown away.
  a->infoNames.insert(info.begin(), info.end());
  a->formatNames.insert(format.begin(), format.end());
  VCFHeader scratch;
  a->addHeaderLines(scratch);  // the GVCF name moves
  return a;
}

// One annotator per builder for the names, as a caller makes them.
inline std::vector<std::unique_ptr<Annotator>> family(const std::vector<std::string>& info,
                                                      const std::vector<std::string>& format = {},
                                                      int gvcf = 0) {
  // Keyed by builder, so names that share a builder share one annotator. These pointers do not
  // own; out does.
  std::map<AnnotatorBuilder*, Annotator*> made;
  std::vector<std::unique_ptr<Annotator>> out;
  auto use = [&](const AnnotatorRegistry& registry, const std::string& name, bool isInfo) {
    // A reference to the map's slot: null on first sight of a builder, and the assignment below
    // fills it for later names.
    Annotator*& a = made[registry.at(name)];
    if (!a) {
      out.emplace_back(registry.at(name)->create(gvcf));
      a = out.back().get();
    }
    (isInfo ? a->infoNames : a->formatNames).insert(name);
  };
  for (const std::string& n : info) use(infoAnnotatorRegistry, n, true);
  for (const std::string& n : format) use(formatAnnotatorRegistry, n, false);
  VCFHeader scratch;
  // Runs only after both lists are in, so an annotator with INFO and FORMAT names has its full set
  // by then.
  for (auto& a : out) a->addHeaderLines(scratch);
  return out;
}

}  // namespace vcalltest
