// The panel's store: PanelOfNormals::save writes a panel into the file
// whose schema panel_file.h tables, and the PanelOfNormals constructor that
// takes a path loads one, refusing a file whose datasets disagree with each
// other. Both go through the file layer (panel_file.h).

#include "algo/cnv/panel.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "algo/cnv/panel_file.h"
#include "algo/cnv/panel_library.h"
#include "algo/output/output_file.h"
#include "base/error.h"
#include "base/input_file.h"
#include "base/message.h"

namespace {

constexpr const char* kComponent = "CNV";
constexpr const char* kCreateFailure = "Failed to open Panel of Normals output file.";

}  // namespace

// ------------------------------------------------------------ save

void PanelOfNormals::checkSavePath(const std::string& path) {
  // The library writes a panel with seeks: a FIFO or a device cannot hold
  // one, and would be written in place.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw ComponentError(ErrorKind::output, kComponent,
                         std::string(kCreateFailure) + "\n" + path + ": not a regular file");
}

void PanelOfNormals::save(const std::string& path) const {
  const auto lock = libraryLock();
  using namespace pon_layout;
  if (!fntControlMatrix || !logNormals)
    throw std::logic_error("PanelOfNormals::save needs the normalised-coverage and log-normal matrices");
  // Written under a temporary name and moved into place when complete, so
  // a failed save leaves no half panel at the path.
  checkSavePath(path);
  OutputFile output(path, {});
  try {
    output.create();
  } catch (const std::invalid_argument& e) {
    throw ComponentError(ErrorKind::output, kComponent, std::string(kCreateFailure) + "\n" + e.what());
  }
  PanelOfNormalsFile file(output.writePath(), PanelOfNormalsFile::Mode::truncate);
  const TargetWeightMatrix& f = *fntControlMatrix;
  const TargetWeightMatrix& l = *logNormals;
  const double current = kCurrentVersion;
  file.writeDoubles(kVersion, kValues, &current, 1);
  file.writeTargetList(kTargets, kBlock0Values, f.targets);
  file.writeTargetList(kRawTargets, kBlock0Values, rawTargets);
  file.writeTargetList(kLogNormalsTargets, kBlock0Values, l.targets);
  file.writeDoubles(kTargetFactors, kValues, targetFactors.data(), targetFactors.size());
  file.writeDoubles(kTargetVariances, kBlock0Values, targetVariances.data(), targetVariances.size());
  file.writeTransposed(kFntControlMatrix, kBlock0Values, f.values());
  file.writeTransposed(kLogNormals, kBlock0Values, l.values());
  file.writeMatrix(kLogNormalsPinv, kBlock0Values, logNormalsPinv);
  file.writeTransposed(kReducedPon, kBlock0Values, reducedPon, true);
  file.writeMatrix(kReducedPonPinv, kBlock0Values, reducedPonPinv);
  file.writeTargetNames(kTargetFactors, kIndex, f.targets);
  file.writeTargetNames(kRawTargets, kIndex, rawTargets);
  file.writeTargetNames(kReducedPon, kAxis1, l.targets);
  file.writeStrings(kFntControlMatrix, kAxis0, {f.sampleNames.begin(), f.sampleNames.end()});
  file.writeStrings(kLogNormals, kBlock0Items, {l.sampleNames.begin(), l.sampleNames.end()});
  file.writeDoubles(kSingularValues, kBlock0Values, singularValues.data(),
                    singularCount < 0 ? 0 : static_cast<size_t>(singularCount));
  file.close();
  output.commit();
}

// ------------------------------------------------------------ load

namespace {

// Target i of a list of "<contig>, <start + 1>, <end>" triples, as a
// record's contig, 0-based start and end. False when a number is not a
// decimal in range.
bool targetAt(const StringColumn& strings, size_t i, std::string_view& contig, uint32_t& start, uint32_t& end) {
  auto number = [](std::string_view text, uint32_t& value) {
    const char* last = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), last, value);
    return ec == std::errc() && p == last && !text.empty();
  };
  uint32_t start1 = 0;
  contig = strings[3 * i];
  if (!number(strings[3 * i + 1], start1) || !number(strings[3 * i + 2], end) || start1 == 0 || start1 - 1 > end)
    return false;
  start = start1 - 1;
  return true;
}

// The names of a panel tie matrix rows to targets and columns to samples;
// a damaged string reference can make a name read as another string of the
// same length. So every list of names is unique, and the lists agree as
// the writer makes them: L's targets and samples come from F's, F's
// targets from the raw ones, in the same order and each target with one
// interval.
template <typename Names>
void refuseRepeats(const Names& names, const std::string& dataset, const std::string& path) {
  // Open addressing over the names' places (place + 1; 0 is free): no
  // allocation per name. Rows and columns are counted in 32 bits anyway.
  if (names.size() >= INT32_MAX) refusePanel(format_text("Dataset at %s holds too many names.", dataset.c_str()), path);
  size_t capacity = 16;
  while (capacity < 2 * names.size()) capacity *= 2;
  std::vector<uint32_t> places(capacity, 0);
  const std::hash<std::string_view> hash;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name(names[i]);
    for (size_t at = hash(name) & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
      if (places[at] == 0) {
        places[at] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (std::string_view(names[places[at] - 1]) == name)
        refusePanel(format_text("Dataset at %s names %s twice.", dataset.c_str(), std::string(name).c_str()), path);
    }
  }
}

void refuseUnlisted(const std::string& dataset, const std::string& what, std::string_view name,
                    const std::string& listing, const std::string& path) {
  refusePanel(format_text("Dataset at %s lists %s %s, which %s does not list in that place.", dataset.c_str(),
                          what.c_str(), std::string(name).c_str(), listing.c_str()),
              path);
}

void requireSampleSubsequence(const std::vector<std::string>& part, const std::string& partDataset,
                              const std::vector<std::string>& whole, const std::string& wholeDataset,
                              const std::string& path) {
  size_t j = 0;
  for (const std::string& name : part) {
    while (j < whole.size() && whole[j] != name) ++j;
    if (j == whole.size()) refuseUnlisted(partDataset, "sample", name, wholeDataset, path);
    ++j;
  }
}

std::string intervalText(std::string_view contig, uint32_t start, uint32_t end) {
  return format_text("%s:%u-%u", std::string(contig).c_str(), start + 1, end);
}

// One target list of a panel file: the dataset of its names and that of
// its triples, read together.
struct StoredTargets {
  std::string namesPath, listPath;
  const StringColumn& names;
  const StringColumn& list;
};

// The list's own records, owned by `records` (the raw targets, or F's in a
// panel saved without raw ones). False when a target has no valid start
// and end.
bool ownRecords(const StoredTargets& stored, TargetList& records, std::vector<IntervalListEntry*>& out,
                const std::string& path) {
  refuseRepeats(stored.names, stored.namesPath, path);
  out.clear();
  out.reserve(stored.names.size());
  std::string_view contig;
  uint32_t start = 0, end = 0;
  for (size_t i = 0; i < stored.names.size(); ++i) {
    if (!targetAt(stored.list, i, contig, start, end)) return false;
    out.push_back(records.add(contig, start, end, std::string(stored.names[i])));
  }
  return true;
}

// A list the writer made from `whole` (F's from the raw targets, L's from
// F's): the same targets in the same order, some left out. Its records are
// whole's, which are unique by name, so its names are too. False when a
// target has no valid start and end.
// `intervals`: the list's triples were read, and each must be its record's
// (else only its names are matched).
bool recordsOf(const StoredTargets& stored, bool intervals, const std::vector<IntervalListEntry*>& whole,
               const StoredTargets& wholeStored, std::vector<IntervalListEntry*>& out, const std::string& path) {
  out.clear();
  out.reserve(stored.names.size());
  std::string_view contig;
  uint32_t start = 0, end = 0;
  // A triple that is no target at all is named as such before any is
  // compared.
  for (size_t i = 0; intervals && i < stored.names.size(); ++i)
    if (!targetAt(stored.list, i, contig, start, end)) return false;
  size_t j = 0;
  for (size_t i = 0; i < stored.names.size(); ++i) {
    if (intervals) targetAt(stored.list, i, contig, start, end);
    const std::string_view name = stored.names[i];
    while (j < whole.size() && whole[j]->name != name) ++j;
    if (j == whole.size()) {
      // Whole's names are unique: a name matched already is here twice.
      for (const IntervalListEntry* matched : out)
        if (matched->name == name)
          refusePanel(format_text("Dataset at %s names %s twice.", stored.namesPath.c_str(), std::string(name).c_str()),
                      path);
      refuseUnlisted(stored.namesPath, "target", name, wholeStored.namesPath, path);
    }
    IntervalListEntry* w = whole[j++];
    if (intervals && (contig != w->contig || start != w->start || end != w->end))
      refusePanel(format_text("Target %s is %s in %s but %s in %s.", w->name.c_str(),
                              intervalText(contig, start, end).c_str(), stored.listPath.c_str(),
                              intervalText(w->contig, w->start, w->end).c_str(), wholeStored.listPath.c_str()),
                  path);
    out.push_back(w);
  }
  return true;
}

}  // namespace

PanelOfNormals::PanelOfNormals(const std::string& path, Parts parts) : storage(std::make_unique<Storage>()) {
  const auto lock = libraryLock();
  using namespace pon_layout;
  const bool all = parts == Parts::all, dumped = parts == Parts::all || parts == Parts::callAndDump;
  // The library reads the panel by position.
  checkInputFile(kComponent, "Panel of Normals file", path, InputRead::seeks);
  auto opened = std::make_unique<PanelOfNormalsFile>(path, PanelOfNormalsFile::Mode::read);
  PanelOfNormalsFile& file = *opened;
  const bool kept = parts == Parts::call || parts == Parts::callInOnePass;
  auto shape = [&](const char* what) {
    refusePanel(std::string("Inconsistent Panel of Normals input file: ") + what, path);
  };

  std::vector<double> versions;
  if (!file.readDoubles(join(kVersion, kValues), versions))
    refusePanel("Failed to load version from Panel of Normals input file.\n", path);
  if (versions.size() != 1 || versions[0] != kCurrentVersion)
    refusePanel(format_text("Unsupported Panel of Normals version %g; this program reads version %g.",
                            versions.empty() ? 0.0 : versions[0], kCurrentVersion),
                path);
  version = versions[0];

  // The raw targets are read first and own the records; F's and L's
  // targets, each a subsequence of the list before, point at them. Each
  // list's texts go once its records are made.
  auto strings = [&](const char* group, const char* dataset, std::vector<std::string>& out, const char* failure) {
    if (!file.readStrings(join(group, dataset), out)) refusePanel(failure, path);
  };
  // One pair of texts serves the three lists in turn.
  StringColumn names, list;
  StoredTargets raw{join(kRawTargets, kIndex), join(kRawTargets, kBlock0Values), names, list},
      f{join(kTargetFactors, kIndex), join(kTargets, kBlock0Values), names, list},
      lStored{join(kReducedPon, kAxis1), join(kLogNormalsTargets, kBlock0Values), names, list};
  // A call takes F's and L's targets from the raw ones by name: their own
  // triples repeat the raw ones' and are not read, only counted.
  std::vector<unsigned long long> extent;
  auto read = [&](const StoredTargets& what, bool intervals, const char* namesFailure, const char* listFailure,
                  const char* lengths) {
    if (!file.readStrings(what.namesPath, names)) refusePanel(namesFailure, path);
    if (intervals ? !file.readStrings(what.listPath, list) : !file.readExtent(what.listPath, 1, true, extent))
      refusePanel(listFailure, path);
    if ((intervals ? list.size() : extent[0]) != 3 * names.size()) shape(lengths);
  };
  read(raw, true, "Failed to load raw target names from Panel of Normals input file.\n",
       "Failed to load raw target list from Panel of Normals input file.\n",
       "the raw target list and the raw target names differ in length");
  if (!ownRecords(raw, storage->targets, rawTargets, path)) shape("a raw target has no valid start and end");
  std::vector<IntervalListEntry*> fTargets, lTargets;
  // A panel saved without raw targets has nothing to compare F's with.
  const bool fOwn = rawTargets.empty();
  read(f, dumped || fOwn, "Failed to load target names from Panel of Normals input file.\n",
       "Failed to load target list from Panel of Normals input file.\n",
       "the target list and the target names differ in length");
  // Read whole, a list's repeated name is named as such before its triple
  // is compared (a call finds it by the match below).
  if (dumped && !fOwn) refuseRepeats(names, f.namesPath, path);
  if (!(fOwn ? ownRecords(f, storage->targets, fTargets, path) : recordsOf(f, dumped, rawTargets, raw, fTargets, path)))
    shape("a target has no valid start and end");
  read(lStored, dumped, "Failed to load panel target names from Panel of Normals input file.\n",
       "Failed to load panel target list from Panel of Normals input file.\n",
       "the panel target list and the panel target names differ in length");
  if (dumped) refuseRepeats(names, lStored.namesPath, path);
  if (!recordsOf(lStored, dumped, fTargets, f, lTargets, path)) shape("a panel target has no valid start and end");
  names = StringColumn();
  list = StringColumn();
  const std::string fSamples = join(kFntControlMatrix, kAxis0), lSamples = join(kLogNormals, kBlock0Items);

  // The sample names only label F's and L's columns: a call counts them.
  std::vector<std::string> samples, panelSamples;
  auto sampleNames = [&](const char* group, const char* dataset, std::vector<std::string>& out, const char* failure) {
    if (all) {
      strings(group, dataset, out, failure);
      return out.size();
    }
    if (!file.readExtent(join(group, dataset), 1, true, extent)) refusePanel(failure, path);
    return static_cast<size_t>(extent[0]);
  };
  const size_t fSampleCount =
      sampleNames(kFntControlMatrix, kAxis0, samples, "Failed to load sample names from Panel of Normals input file.\n");
  const size_t lSampleCount = sampleNames(kLogNormals, kBlock0Items, panelSamples,
                                          "Failed to load panel sample names from Panel of Normals input file.\n");
  if (all) {
    refuseRepeats(samples, fSamples, path);
    refuseRepeats(panelSamples, lSamples, path);
    requireSampleSubsequence(panelSamples, lSamples, samples, fSamples, path);
  }
  if (!file.readDoubles(join(kTargetFactors, kValues), targetFactors))
    refusePanel("Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n",
                path);
  // The variances describe the panel; a call counts them.
  size_t varianceCount = 0;
  const char* varianceFailure = "Failed to load target variances from Panel of Normals input file.\n";
  if (dumped) {
    if (!file.readDoubles(join(kTargetVariances, kBlock0Values), targetVariances)) refusePanel(varianceFailure, path);
    varianceCount = targetVariances.size();
  } else {
    if (!file.readExtent(join(kTargetVariances, kBlock0Values), 1, false, extent)) refusePanel(varianceFailure, path);
    varianceCount = static_cast<size_t>(extent[0]);
  }

  // F and L are stored transposed (samples by targets): the column-major
  // storage of the matrices, read as they are. A call reads their shapes.
  auto matrixOf = [&](const char* group, const std::vector<std::string>& sampleNames, size_t sampleCount,
                      const std::vector<IntervalListEntry*>& targets, const char* mismatch, const char* empty) {
    const std::string dataset = join(group, kBlock0Values);
    const char* failure = "Failed to load target normalized count from Panel of Normals input file.\n";
    linalg::Matrix stored;
    int64_t rows = 0, cols = 0;
    if (all) {
      if (!file.readTransposed(dataset, stored)) refusePanel(failure, path);
      rows = stored.rows();
      cols = stored.cols();
    } else {
      if (!file.readExtent(dataset, 2, false, extent)) refusePanel(failure, path);
      rows = static_cast<int64_t>(extent[1]);
      cols = static_cast<int64_t>(extent[0]);
    }
    if (cols != static_cast<int64_t>(sampleCount) || rows != static_cast<int64_t>(targets.size())) shape(mismatch);
    if (rows == 0 || cols == 0) shape(empty);
    std::unique_ptr<TargetWeightMatrix> out;
    if (all) {
      out = std::make_unique<TargetWeightMatrix>(std::move(stored));
      out->computeMedians("all");
      for (const std::string& s : sampleNames) out->sampleNames.push_back(storage->names.emplace_back(s).c_str());
    } else {
      out = std::make_unique<TargetWeightMatrix>(static_cast<int32_t>(rows), 0);
    }
    out->targets = targets;
    return std::make_pair(std::move(out), static_cast<int32_t>(cols));
  };
  storage->fnt = matrixOf(kFntControlMatrix, samples, fSampleCount, fTargets,
                          "the normalised-coverage matrix does not match its sample and target names",
                          "the normalised-coverage matrix is empty")
                     .first;
  if (targetFactors.size() != fTargets.size()) shape("the target factors do not match the targets");
  auto [l, lColumns] = matrixOf(kLogNormals, panelSamples, lSampleCount, lTargets,
                                "the log-normal matrix does not match its sample and target names",
                                "the log-normal matrix is empty");
  storage->logNormals = std::move(l);
  m = storage->logNormals->rows();
  n = lColumns;
  if (varianceCount != static_cast<size_t>(m)) shape("the target variances do not match the panel targets");

  const std::string pinvPath = join(kLogNormalsPinv, kBlock0Values);
  const char* pinvFailure = "Failed to load target count inverse matrix from Panel of Normals input file.\n";
  int64_t pinvRows = 0, pinvCols = 0;
  if (dumped) {
    if (!file.readMatrix(pinvPath, logNormalsPinv)) refusePanel(pinvFailure, path);
    pinvRows = logNormalsPinv.rows();
    pinvCols = logNormalsPinv.cols();
  } else {
    if (!file.readExtent(pinvPath, 2, false, extent)) refusePanel(pinvFailure, path);
    pinvRows = static_cast<int64_t>(extent[0]);
    pinvCols = static_cast<int64_t>(extent[1]);
  }
  // Both [k, m] row by row: the m x k panel transposed, and the k x m
  // pseudo-inverse. Kept in the file, their extents now; their values once
  // the shapes agree.
  const std::string ponPath = join(kReducedPon, kBlock0Values), ponPinvPath = join(kReducedPonPinv, kBlock0Values);
  const char* ponFailure = "Failed to load reduced target count matrix from Panel of Normals input file.\n";
  const char* ponPinvFailure = "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n";
  int64_t ponRows = 0, ponCols = 0, ponPinvRows = 0, ponPinvCols = 0;
  if (kept) {
    if (!file.readExtent(ponPath, 2, false, extent)) refusePanel(ponFailure, path);
    ponRows = static_cast<int64_t>(extent[1]);
    ponCols = static_cast<int64_t>(extent[0]);
    if (!file.readExtent(ponPinvPath, 2, false, extent)) refusePanel(ponPinvFailure, path);
    ponPinvRows = static_cast<int64_t>(extent[0]);
    ponPinvCols = static_cast<int64_t>(extent[1]);
  } else {
    if (!file.readTransposed(ponPath, reducedPon)) refusePanel(ponFailure, path);
    if (!file.readMatrix(ponPinvPath, reducedPonPinv)) refusePanel(ponPinvFailure, path);
    ponRows = reducedPon.rows();
    ponCols = reducedPon.cols();
    ponPinvRows = reducedPonPinv.rows();
    ponPinvCols = reducedPonPinv.cols();
  }
  if (pinvRows != n || pinvCols != m) shape("the pseudo-inverse does not match the log-normal matrix");
  k = static_cast<int32_t>(std::min<int64_t>(ponPinvRows, INT32_MAX));
  if (k < 1 || k > std::min(m, n) || ponCols != k || ponRows != m || ponPinvCols != m)
    shape("the reduced panel and its pseudo-inverse do not match the panel targets");
  // What the projection reads later must be what is stored now.
  if (kept) {
    file.pin(ponPath);
    file.pin(ponPinvPath);
  }
  // Every value is checked before the run counts a read.
  if (parts == Parts::call && (!file.readBlocks(ponPath, nullptr) || !file.readBlocks(ponPinvPath, nullptr)))
    refusePanel(ponFailure, path);

  const std::string singularPath = join(kSingularValues, kBlock0Values);
  singularCount = -1;
  if (dumped) {
    if (file.readDoubles(singularPath, singularValues)) {
      if (singularValues.size() != static_cast<size_t>(std::min(m, n)))
        shape("the singular values do not match the log-normal matrix");
      singularCount = static_cast<int32_t>(singularValues.size());
    }
  } else if (file.readExtent(singularPath, 1, false, extent, false) &&
             extent[0] != static_cast<unsigned long long>(std::min(m, n))) {
    shape("the singular values do not match the log-normal matrix");
  }
  fntControlMatrix = storage->fnt.get();
  logNormals = storage->logNormals.get();
  owner = true;
  if (kept) storage->file = std::move(opened);
  else file.close();
}

PanelOfNormals::Storage::Storage() = default;
PanelOfNormals::Storage::~Storage() = default;
