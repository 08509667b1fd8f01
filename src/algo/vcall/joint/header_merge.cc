// Opening the inputs of a joint call and merging their headers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/vcall/joint/deredudid.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/message.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

// Opens the inputs of a joint call, checks them and builds the one output header with its sample
// numbering. mergeVCFHeaders splits the inputs into consecutive chunks, and prepareInputChunk
// merges each chunk into a header of its own, in parallel when there is a pool. The chunk headers
// are then merged one after the other in input order, and sampleIndex and ploidies are carried
// over from chunk columns to output columns. Only after that are repeated sample names handled,
// the GVCF-specific header lines removed and the annotation sets rebuilt from what is left.
int gtPloidy(const char* value, size_t length) {
  int ploidy = 1;
  for (size_t i = 0; i < length; ++i)
    if (value[i] == '/' || value[i] == '|') ++ploidy;
  return ploidy;
}

// Writes only the entries [first, end) of `readers` and `sampleIndex`, so several calls may share
// those vectors if their ranges do not overlap. Both must already have one entry per input, while
// `header` and `ploidies` must belong to one call alone.
void prepareInputChunk(const std::vector<std::string>& inputFiles, size_t first, size_t end,
                       std::vector<std::unique_ptr<VCFCache>>& readers, VCFHeader& header,
                       std::vector<std::vector<int>>& sampleIndex, std::vector<int>& ploidies,
                       const std::vector<Contig>& contigs, const std::map<std::string, int>& ids) {
  std::vector<char> buffer;
  for (size_t i = first; i < end; ++i) {
    const std::string& path = inputFiles[i];
    readers[i] = std::make_unique<VCFCache>(path.c_str());
    VCFHeader input;
    const VCFLine* firstRecord = readers[i]->getFirstRecord(input, buffer);
    std::string faults;
    if (!readers[i]->checkHeaderContigs(input, contigs, ids, true, faults))
      throw std::invalid_argument(faults + "contigs in vcf " + path + " are not compatible with the reference");
    // The walk visits only the reference's contigs: records anywhere else
    // would be left out without a word.
    const std::vector<std::string> unknown = readers[i]->unknownRecordContigs(ids);
    if (!unknown.empty())
      throw std::invalid_argument("Contig " + unknown.front() + " from file " + path +
                                  " is not present in reference");
    // `at` is the search position that getEntry takes, so it is set back to 0 before each lookup.
    size_t at = 0;
    bool gvcf = input.getEntry("ALT", "NON_REF", at) != nullptr;
    at = 0;
    gvcf = gvcf && input.getEntry("INFO", "END", at) != nullptr;
    // All three marks are required: the NON_REF ALT entry, the END INFO entry and at least one
    // GVCFBlock line.
    gvcf = gvcf && std::any_of(input.lines.begin(), input.lines.end(), [](const std::string& l) {
             return l.compare(0, 9, "GVCFBlock") == 0;
           });
    if (!gvcf) throw std::invalid_argument("Input file " + path + " is not a gvcf file");
    // Without a #CHROM line naming samples the records belong to nobody and
    // the input would vanish from the cohort.
    if (input.samples.empty())
      throw std::invalid_argument("Input file " + path + " has no sample column (no #CHROM line naming a sample)");
    if (!header.merge(input, sampleIndex[i]))
      throw std::invalid_argument("Incompatible input file " + path);
    if (!sampleIndex[i].empty()) {
      // Grows the list to cover the highest column, with 2 as the default: a top column of 4 gives
      // five entries.
      const int top = *std::max_element(sampleIndex[i].begin(), sampleIndex[i].end());
      if (int(ploidies.size()) <= top) ploidies.resize(size_t(top) + 1, 2);
    }
    // An input without records passes the checks and leaves its samples at the default ploidy.
    if (!firstRecord) continue;
    for (size_t j = 0; j < sampleIndex[i].size(); ++j) {
      if (sampleIndex[i][j] < 0) continue;
      for (VCFLine::FieldIterator f(*firstRecord, int(j)); f.index >= 0; f.next()) {
        if (f.keyLength == 2 && std::memcmp(f.key, "GT", 2) == 0) {
          // Only the first record is looked at, so its GT decides: "0/1/1" gives 3.
          ploidies[size_t(sampleIndex[i][j])] = gtPloidy(f.value, f.valueLength);
          break;
        }
      }
    }
  }
}

void DEREdudid::mergeVCFHeaders() {
  std::vector<Contig> contigs;
  std::map<std::string, int> ids;
  context->reference->getContigs(contigs, ids);
  const size_t n = inputFiles.size();
  sampleIndex.assign(n, {});
  inputReaders.clear();
  inputReaders.resize(n);

  thread_coop* pool = context->pool;
  bool merging = false;  // past the inputs: errors are the merge's own
  // Without a pool this is 0, which selects the serial branch that merges straight into the output
  // header.
  const size_t threads = pool ? std::max<size_t>(1, pool->thread_count()) : 0;
  try {
    if (pool && threads > 0) {
      if (n > 100) print_message("Preparing input files\n");
      const size_t f = (n + threads - 1) / threads;
      // Spreads the remainder so that chunk sizes differ by at most one: 10 inputs on 4 threads
      // give f = 3 and full = 2, so the chunks hold 3, 3, 2 and 2.
      const size_t full = n - threads * (f - 1);  // chunks that hold f inputs
      struct Chunk {
        size_t first, end;
        VCFHeader header;
        std::vector<int> ploidies;
      };
      std::vector<Chunk> chunks;
      size_t at = 0;
      for (size_t c = 0; c < threads; ++c) {
        const size_t size = c < full ? f : f - 1;
        // Each chunk gets its own copy of the header, so the tasks do not write to a common one.
        chunks.push_back({at, at + size, header, {}});
        at += size;
      }
      // One task per chunk; the group waits for every one, also after a
      // failure, since they use this algo's vectors and the chunk headers.
      coop_task_group(pool).parallel_chunks(chunks.size(), 1, [&](size_t first, size_t) {
        // With a grain of 1, `first` is the number of the one chunk this task handles.
        Chunk& c = chunks[first];
        prepareInputChunk(inputFiles, c.first, c.end, inputReaders, c.header, sampleIndex,
                          c.ploidies, contigs, ids);
      });
      if (n > 100) print_message("Merging input headers\n");
      merging = true;
      std::vector<int> map;
      for (Chunk& c : chunks) {
        // With more threads than inputs the last chunks are empty.
        if (c.first == c.end) continue;
        if (!header.merge(c.header, map))
          throw std::invalid_argument(name + ": Incompatible input file " + inputFiles[c.first]);
        // Until now these numbers were columns of the chunk's header. If chunk column 0 became
        // output column 3, each 0 in this chunk's inputs turns into 3; negative entries stay as
        // they are.
        for (size_t i = c.first; i < c.end; ++i)
          for (int& s : sampleIndex[i])
            if (s >= 0) s = map[size_t(s)];
        if (map.empty()) continue;
        const int top = *std::max_element(map.begin(), map.end());
        if (int(ploidies.size()) <= top) ploidies.resize(size_t(top) + 1, 2);
        for (size_t k = 0; k < map.size() && k < c.ploidies.size(); ++k)
          ploidies[size_t(map[k])] = c.ploidies[k];
      }
    } else {
      prepareInputChunk(inputFiles, 0, n, inputReaders, header, sampleIndex, ploidies, contigs,
                        ids);
    }
  } catch (const std::exception& e) {
    // Errors of the merge step pass through unchanged. Those raised while opening inputs get the
    // algo's name in front, and a ComponentError keeps its kind; others are reported as input
    // errors.
    if (merging) throw;
    // The input's own message, named for this algo, is the whole error.
    const auto* known = dynamic_cast<const ComponentError*>(&e);
    throw ComponentError(known ? known->kind() : ErrorKind::input, name, name + ": " + e.what());
  }
  // Every output sample needs an entry, including those for which no chunk recorded a ploidy.
  if (ploidies.size() < header.samples.size()) ploidies.resize(header.samples.size(), 2);

  std::map<std::string, int> counts;
  for (const std::string& s : header.samples) ++counts[s];
  bool repeated = false;
  for (const auto& [s, c] : counts) repeated = repeated || c > 1;
  if (repeated) {
    // Reports each affected input and sample on its own line in a single exception, so one run
    // shows all the duplicates.
    if (!uniquifySamples) {
      std::string lines;
      for (size_t i = 0; i < n; ++i)
        for (int s : sampleIndex[i]) {
          if (s < 0) continue;
          const std::string& sample = header.samples[size_t(s)];
          if (counts[sample] > 1)
            lines += (lines.empty() ? "" : "\n") + name + ": sample name " + sample + " in " +
                     inputFiles[i] + " is a duplicate";
        }
      throw std::invalid_argument(lines);
    }
    // sampleIndex refers to samples by column number, so it does not depend on the names.
    header.uniquifySamples();
  }

  // The keys are collected first because removing lines while looping over header.lines would
  // disturb the loop. The key is the text before the first '=', such as "GVCFBlock1-20".
  std::vector<std::string> blockKeys;
  for (const std::string& l : header.lines)
    if (l.compare(0, 9, "GVCFBlock") == 0 && l.find('=', 9) != std::string::npos)
      blockKeys.push_back(l.substr(0, l.find('=')));
  for (const std::string& k : blockKeys) header.removeLine(k.c_str());
  header.removeEntry("ALT", "NON_REF");
  header.removeEntry("FILTER", "LowQual");
  // Has to precede the INFO entries being offered below, where each one still in the header
  // becomes an annotation.
  header.removeInfo("END");

  // Rebuilt from nothing: AC, AF and AN come first, then the ids of the merged header, and the
  // words given on the command line are applied last, on top of both.
  infoAnnotations.clear();
  formatAnnotations.clear();
  for (const char* a : {"AC", "AF", "AN"}) addInfoAnnotation(a);
  auto offer = [&](const char* type, bool info) {
    auto it = header.entries.find(type);
    if (it == header.entries.end()) return;
    for (const VCFHeader::Entry& e : it->second)
      info ? addInfoAnnotation(e.id.c_str()) : addFormatAnnotation(e.id.c_str());
  };
  offer("INFO", true);
  offer("FORMAT", false);
  if (!annotationWords.empty()) parseAnnotations(annotationWords);
}
