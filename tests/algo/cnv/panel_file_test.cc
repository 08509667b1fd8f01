// The panel-of-normals file: save and load give the same panel and the
// same file again; every missing dataset, a file that cannot be opened, and
// files whose shapes, names, numbers or version disagree are refused naming
// the file.

#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/cnv/panel.h"
#include "algo/cnv/panel_file.h"
#include "algo/cnv/target_list.h"
#include "test_support.h"

namespace {

// A small built panel with everything save needs: F (6 targets x 4
// samples), L (its first 5 targets x 3 samples), factors, variances, raw
// targets (one more than F, starting at 99).
struct PanelFixture {
  TargetList records;
  std::vector<IntervalListEntry*> raw;
  std::unique_ptr<TargetWeightMatrix> f, l;
  std::unique_ptr<PanelOfNormals> panel;
  const char* names[4] = {"NA", "NB", "NC", "ND"};

  // `shift` moves every value of L: another panel of the same shape.
  explicit PanelFixture(double shift = 0) {
    raw.push_back(records.add("chr1", 99, 200, "t0"));
    for (int i = 1; i < 7; ++i)
      raw.push_back(records.add(i < 4 ? "chr1" : "chr2", 1000u * i, 1000u * i + 150, "t" + std::to_string(i)));
    f = std::make_unique<TargetWeightMatrix>(6, 4);
    l = std::make_unique<TargetWeightMatrix>(5, 3);
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 4; ++c) f->set(r, c, 0.5 + 0.1 * r + 0.07 * c + 0.013 * ((r * c) % 5));
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) l->set(r, c, 0.3 * r - 0.2 * c + 0.05 * ((r + 2 * c) % 3) - 0.4 + shift * (r + c));
    f->targets.assign(raw.begin(), raw.begin() + 6);
    l->targets.assign(raw.begin(), raw.begin() + 5);
    f->sampleNames.assign(names, names + 4);
    l->sampleNames.assign(names, names + 3);
    panel = l->buildPanel(-1);
    panel->fntControlMatrix = f.get();
    panel->logNormals = l.get();
    panel->rawTargets = raw;
    panel->targetFactors = {1, 2, 3, 4, 5, 6.5};
    panel->targetVariances = {0.1, 0.2, 0.3, 0.4, 0.5};
  }
};

void expectSameMatrix(const linalg::Matrix& a, const linalg::Matrix& b, const char* what) {
  ASSERT_EQ(a.rows(), b.rows()) << what;
  ASSERT_EQ(a.cols(), b.cols()) << what;
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c) ASSERT_EQ(a(r, c), b(r, c)) << what << " " << r << "," << c;
}

void expectSameTargets(const std::vector<IntervalListEntry*>& a, const std::vector<IntervalListEntry*>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_STREQ(a[i]->contig, b[i]->contig);
    EXPECT_EQ(a[i]->start, b[i]->start);
    EXPECT_EQ(a[i]->end, b[i]->end);
    EXPECT_EQ(a[i]->name, b[i]->name);
  }
}

const char* const kDatasets[] = {
    "/version/values", "/num_target_cols/values", "/targets/block0_values", "/raw_targets/block0_values",
    "/log_normals_targets/block0_values", "/target_factors/values", "/target_variances/block0_values",
    "/fnt_control_matrix/block0_values", "/log_normals/block0_values", "/log_normals_pinv/block0_values",
    "/reduced_pon/block0_values", "/reduced_pon_pinv/block0_values", "/target_factors/index",
    "/raw_targets/index", "/reduced_pon/axis1", "/fnt_control_matrix/axis0", "/log_normals/block0_items",
    "/log_normals_singular_values/block0_values"};

// Every dataset of two files, read back and compared value by value.
void expectSameFiles(const std::string& a, const std::string& b) {
  PanelOfNormalsFile fa(a, PanelOfNormalsFile::Mode::read), fb(b, PanelOfNormalsFile::Mode::read);
  for (const char* d : kDatasets) {
    std::vector<std::string> sa, sb;
    std::vector<double> va, vb;
    linalg::Matrix ma, mb;
    H5::H5File file(a, H5F_ACC_RDONLY);
    H5::DataSet set = file.openDataSet(d);
    if (set.getTypeClass() == H5T_STRING) {
      ASSERT_TRUE(fa.readStrings(d, sa) && fb.readStrings(d, sb)) << d;
      EXPECT_EQ(sa, sb) << d;
    } else if (set.getSpace().getSimpleExtentNdims() == 1) {
      ASSERT_TRUE(fa.readDoubles(d, va) && fb.readDoubles(d, vb)) << d;
      EXPECT_EQ(va, vb) << d;
    } else {
      ASSERT_TRUE(fa.readMatrix(d, ma) && fb.readMatrix(d, mb)) << d;
      expectSameMatrix(ma, mb, d);
    }
  }
}

// Opens a saved file for writing and lets `change` edit it.
void editFile(const std::string& path, const std::function<void(H5::H5File&)>& change) {
  H5::H5File file(path, H5F_ACC_RDWR);
  change(file);
  file.close();
}

// The panel at `from` written again dataset by dataset, every value in one
// piece and without checksums: with the library's default format
// (version-1 object headers), as this program wrote panels before, or with
// `latest` its newest (version-2 headers, as h5py writes with libver
// 'latest').
// With `chunkRows`, matrices are stored in checksummed chunks of that many
// rows instead.
void rewrite(const std::string& from, const std::string& to, bool latest, hsize_t chunkRows = 0) {
  const hid_t in = H5Fopen(from.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE), fapl = H5Pcreate(H5P_FILE_ACCESS),
              gcpl = H5Pcreate(H5P_GROUP_CREATE), dcpl = H5Pcreate(H5P_DATASET_CREATE);
  for (hid_t plist : {fcpl, gcpl, dcpl}) H5Pset_obj_track_times(plist, false);
  if (latest) H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t out = H5Fcreate(to.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  const hid_t strings = H5Tcopy(H5T_C_S1);
  H5Tset_size(strings, H5T_VARIABLE);
  for (const char* d : kDatasets) {
    const std::string group = std::string(d).substr(0, std::string(d).rfind('/'));
    if (H5Lexists(out, group.c_str(), H5P_DEFAULT) <= 0)
      H5Gclose(H5Gcreate2(out, group.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT));
    const hid_t set = H5Dopen2(in, d, H5P_DEFAULT), type = H5Dget_type(set), space = H5Dget_space(set);
    const hid_t memory = H5Tget_class(type) == H5T_STRING ? strings : H5T_NATIVE_DOUBLE;
    std::vector<char> buffer(static_cast<size_t>(H5Sget_simple_extent_npoints(space)) * H5Tget_size(memory));
    hid_t create = H5Pcopy(dcpl);
    if (chunkRows > 0 && H5Sget_simple_extent_ndims(space) == 2) {
      hsize_t chunk[2];
      H5Sget_simple_extent_dims(space, chunk, nullptr);
      chunk[0] = std::min(chunkRows, chunk[0]);
      H5Pset_chunk(create, 2, chunk);
      H5Pset_fletcher32(create);
    }
    const hid_t copy = H5Dcreate2(out, d, type, space, H5P_DEFAULT, create, H5P_DEFAULT);
    H5Pclose(create);
    ASSERT_GE(copy, 0) << d;
    if (!buffer.empty()) {
      ASSERT_GE(H5Dread(set, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()), 0) << d;
      ASSERT_GE(H5Dwrite(copy, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()), 0) << d;
      if (memory == strings) H5Dvlen_reclaim(memory, space, H5P_DEFAULT, buffer.data());
    }
    for (hid_t id : {copy, set}) H5Dclose(id);
    H5Tclose(type);
    H5Sclose(space);
  }
  H5Tclose(strings);
  for (hid_t plist : {fcpl, fapl, gcpl, dcpl}) H5Pclose(plist);
  H5Fclose(out);
  H5Fclose(in);
}

void removeDataset(H5::H5File& file, const char* path) {
  ASSERT_GE(H5Ldelete(file.getId(), path, H5P_DEFAULT), 0) << path;
}

void putDoubles(H5::H5File& file, const char* path, const std::vector<hsize_t>& dims, double value) {
  if (H5Lexists(file.getId(), path, H5P_DEFAULT) > 0) removeDataset(file, path);
  H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
  H5::DataSet set = file.createDataSet(path, H5::PredType::NATIVE_DOUBLE, space);
  size_t count = 1;
  for (hsize_t d : dims) count *= d;
  std::vector<double> values(count, value);
  set.write(values.data(), H5::PredType::NATIVE_DOUBLE);
}

// As putDoubles, with the values stored as `type`.
void putTyped(H5::H5File& file, const char* path, const std::vector<hsize_t>& dims, const H5::DataType& type) {
  if (H5Lexists(file.getId(), path, H5P_DEFAULT) > 0) removeDataset(file, path);
  H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
  H5::DataSet set = file.createDataSet(path, type, space);
  size_t count = 1;
  for (hsize_t d : dims) count *= d;
  std::vector<double> values(count, 1.0);
  set.write(values.data(), H5::PredType::NATIVE_DOUBLE);
}

void putStrings(H5::H5File& file, const char* path, const std::vector<std::string>& values) {
  if (H5Lexists(file.getId(), path, H5P_DEFAULT) > 0) removeDataset(file, path);
  std::vector<const char*> pointers;
  for (const std::string& v : values) pointers.push_back(v.c_str());
  const hsize_t dims[1] = {values.size()};
  H5::DataSpace space(1, dims);
  H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  H5::DataSet set = file.createDataSet(path, type, space);
  set.write(pointers.data(), type);
}

std::string loadError(const std::string& path, std::string* err = nullptr,
                      PanelOfNormals::Parts parts = PanelOfNormals::Parts::all) {
  std::string message;
  const std::string printed = stderrOf([&] {
    try {
      PanelOfNormals loaded(path, parts);
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::input);
      message = e.detail();
    }
  });
  if (err) *err = printed;
  return message;
}

TEST(CnvPanelFile, SaveLoadSaveKeepsEverything) {
  TempDir dir;
  PanelFixture fx;
  const std::string first = dir.path("pon.h5"), second = dir.path("again.h5");
  fx.panel->save(first);

  PanelOfNormals loaded(first);
  EXPECT_TRUE(loaded.owner);
  EXPECT_EQ(loaded.version, 6.0);
  EXPECT_EQ(loaded.m, 5);
  EXPECT_EQ(loaded.n, 3);
  EXPECT_EQ(loaded.k, fx.panel->k);
  EXPECT_EQ(loaded.singularCount, 3);
  EXPECT_EQ(loaded.singularValues, fx.panel->singularValues);
  EXPECT_EQ(loaded.targetFactors, fx.panel->targetFactors);
  EXPECT_EQ(loaded.targetVariances, fx.panel->targetVariances);
  expectSameMatrix(loaded.fntControlMatrix->values(), fx.f->values(), "F");
  expectSameMatrix(loaded.logNormals->values(), fx.l->values(), "L");
  expectSameMatrix(loaded.logNormalsPinv, fx.panel->logNormalsPinv, "pinv");
  expectSameMatrix(loaded.reducedPon, fx.panel->reducedPon, "P");
  expectSameMatrix(loaded.reducedPonPinv, fx.panel->reducedPonPinv, "P+");
  expectSameTargets(loaded.fntControlMatrix->targets, fx.f->targets);
  expectSameTargets(loaded.logNormals->targets, fx.l->targets);
  expectSameTargets(loaded.rawTargets, fx.raw);
  ASSERT_EQ(loaded.fntControlMatrix->sampleNames.size(), 4u);
  EXPECT_STREQ(loaded.fntControlMatrix->sampleNames[3], "ND");
  ASSERT_EQ(loaded.logNormals->sampleNames.size(), 3u);
  EXPECT_TRUE(loaded.fntControlMatrix->rowMediansValid());

  // Start 99 is stored as "100", end 200 as "200".
  {
    PanelOfNormalsFile file(first, PanelOfNormalsFile::Mode::read);
    std::vector<std::string> raw;
    ASSERT_TRUE(file.readStrings("/raw_targets/block0_values", raw));
    EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.begin() + 3), (std::vector<std::string>{"chr1", "100", "200"}));
  }

  loaded.save(second);
  expectSameFiles(first, second);

  // A call with --dump_pon reads what the dump writes; a call alone, only
  // what it computes with.
  PanelOfNormals dumped(first, PanelOfNormals::Parts::callAndDump);
  EXPECT_EQ(dumped.targetVariances, fx.panel->targetVariances);
  EXPECT_EQ(dumped.singularValues, fx.panel->singularValues);
  expectSameMatrix(dumped.logNormalsPinv, fx.panel->logNormalsPinv, "dumped pinv");
  expectSameMatrix(dumped.reducedPon, fx.panel->reducedPon, "dumped P");
  expectSameMatrix(dumped.reducedPonPinv, fx.panel->reducedPonPinv, "dumped P+");
  expectSameTargets(dumped.fntControlMatrix->targets, fx.f->targets);
  expectSameTargets(dumped.logNormals->targets, fx.l->targets);
  PanelOfNormals call(first, PanelOfNormals::Parts::call);
  EXPECT_TRUE(call.targetVariances.empty() && call.singularValues.empty() && call.logNormalsPinv.empty());
  EXPECT_TRUE(call.reducedPon.empty() && call.reducedPonPinv.empty());
  EXPECT_EQ(call.targetFactors, fx.panel->targetFactors);
  expectSameTargets(call.fntControlMatrix->targets, fx.f->targets);
  expectSameTargets(call.logNormals->targets, fx.l->targets);
  expectSameTargets(call.rawTargets, fx.raw);
  EXPECT_EQ(call.fntControlMatrix->targets[0], call.rawTargets[0]) << "F's records are the raw ones";
}

// Saved a second and more apart, the same panel gives the same bytes: no
// object carries the time it was written.
TEST(CnvPanelFile, SavedTwiceGivesTheSameBytes) {
  TempDir dir;
  PanelFixture fx;
  const std::string first = dir.path("a.h5"), second = dir.path("b.h5");
  fx.panel->save(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  fx.panel->save(second);
  EXPECT_EQ(test_support::readFile(first), test_support::readFile(second));
}

TEST(CnvPanelFile, EmptyRawTargetsAndMissingSingularValuesLoad) {
  TempDir dir;
  PanelFixture fx;
  fx.panel->rawTargets.clear();
  const std::string path = dir.path("pon.h5");
  fx.panel->save(path);
  {
    PanelOfNormals loaded(path);
    EXPECT_TRUE(loaded.rawTargets.empty());
  }
  editFile(path, [](H5::H5File& f) { removeDataset(f, "/log_normals_singular_values/block0_values"); });
  stderrOf([&] {
    PanelOfNormals loaded(path);
    EXPECT_EQ(loaded.singularCount, -1);
    EXPECT_TRUE(loaded.singularValues.empty());
  });
}

TEST(CnvPanelFile, EachMissingDatasetIsNamed) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  struct Case {
    const char* dataset;
    const char* message;
  } cases[] = {
      {"/version/values", "Failed to load version from Panel of Normals input file."},
      {"/target_factors/index", "Failed to load target names from Panel of Normals input file."},
      {"/raw_targets/index", "Failed to load raw target names from Panel of Normals input file."},
      {"/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file."},
      {"/targets/block0_values", "Failed to load target list from Panel of Normals input file."},
      {"/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file."},
      {"/log_normals_targets/block0_values", "Failed to load panel target list from Panel of Normals input file."},
      {"/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file."},
      {"/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file."},
      {"/target_factors/values",
       "Failed to load target factors (raw target count medians values) from Panel of Normals input file."},
      {"/target_variances/block0_values", "Failed to load target variances from Panel of Normals input file."},
      {"/fnt_control_matrix/block0_values", "Failed to load target normalized count from Panel of Normals input file."},
      {"/log_normals/block0_values", "Failed to load target normalized count from Panel of Normals input file."},
      {"/log_normals_pinv/block0_values", "Failed to load target count inverse matrix from Panel of Normals input file."},
      {"/reduced_pon/block0_values", "Failed to load reduced target count matrix from Panel of Normals input file."},
      {"/reduced_pon_pinv/block0_values",
       "Failed to load inverse of reduced target count matrix from Panel of Normals input file."},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path("missing.h5");
    std::filesystem::copy_file(saved, path, std::filesystem::copy_options::overwrite_existing);
    editFile(path, [&](H5::H5File& f) { removeDataset(f, c.dataset); });
    std::string err, callErr;
    EXPECT_EQ(loadError(path, &err), std::string(c.message) + "\n" + path);
    EXPECT_EQ(err, std::string("Dataset at ") + c.dataset + " is not found.\n");
    // A call needs every dataset there, read or not.
    EXPECT_EQ(loadError(path, &callErr, PanelOfNormals::Parts::call), std::string(c.message) + "\n" + path);
    EXPECT_EQ(callErr, err);
  }

  EXPECT_EQ(loadError(dir.path("absent.h5")), "Failed to open Panel of Normals input file.\n" + dir.path("absent.h5"));
  EXPECT_EQ(loadError(dir.write("text.h5", "not hdf5\n")),
            "Failed to open Panel of Normals input file.\n" + dir.path("text.h5"));
}

// A panel output that cannot hold a panel is named, as an output, and a
// FIFO or a link given as the output stays what it was.
TEST(CnvPanelFile, OutputsThatCannotHoldAPanelAreNamedAsOutputs) {
  TempDir dir;
  PanelFixture fx;
  const std::string fifo = dir.path("fifo.h5"), full = dir.path("full.h5");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/full", full);
  const std::string missing = dir.path("no/such/dir/pon.h5");
  struct Case {
    std::string path, detail;
  } cases[] = {
      {missing, "Failed to open Panel of Normals output file.\ncannot open file " + missing +
                    ", No such file or directory"},
      {fifo, "Failed to open Panel of Normals output file.\n" + fifo + ": not a regular file"},
      {full, "Failed to open Panel of Normals output file.\n" + full + ": not a regular file"},
  };
  for (const Case& c : cases) {
    try {
      fx.panel->save(c.path);
      ADD_FAILURE() << "saved to " << c.path;
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::output);
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(full)));
}

TEST(CnvPanelFile, DisagreeingFilesAreRefused) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  // F: 6 targets x 4 samples; L: 5 x 3; k eigen-samples.
  const hsize_t k = static_cast<hsize_t>(fx.panel->k);
  auto strings = [](const char* dataset, std::vector<std::string> values) {
    return [dataset, values](H5::H5File& f) { putStrings(f, dataset, values); };
  };
  // A call reads no sample names, none of F's values, neither F's nor L's
  // target triples (it takes the raw targets' by name) nor the variances:
  // those faults alone leave its part of the panel whole, and it loads.
  struct Case {
    const char* what;
    std::function<void(H5::H5File&)> change;
    const char* message;
    bool callRefuses = true;
    // What a call says, where it finds the fault otherwise (by names alone).
    const char* callMessage = nullptr;
  } cases[] = {
      {"version 5", [](H5::H5File& f) { putDoubles(f, "/version/values", {1}, 5.0); },
       "Unsupported Panel of Normals version 5; this program reads version 6."},
      {"a target name short",
       [](H5::H5File& f) { putStrings(f, "/target_factors/index", {"t0", "t1", "t2", "t3", "t4"}); },
       "the target list and the target names differ in length"},
      {"a raw name short", [](H5::H5File& f) { putStrings(f, "/raw_targets/index", {"t0"}); },
       "the raw target list and the raw target names differ in length"},
      {"start not a number",
       [](H5::H5File& f) {
         std::vector<std::string> list;
         for (int i = 0; i < 6; ++i) list.insert(list.end(), {"chr1", i == 2 ? "1x" : "5", "9"});
         putStrings(f, "/targets/block0_values", list);
       },
       "a target has no valid start and end", false},
      {"F with a sample too many", [](H5::H5File& f) { putDoubles(f, "/fnt_control_matrix/block0_values", {5, 6}, 1); },
       "the normalised-coverage matrix does not match its sample and target names"},
      {"factors short", [](H5::H5File& f) { putDoubles(f, "/target_factors/values", {5}, 1); },
       "the target factors do not match the targets"},
      {"L with a target too few", [](H5::H5File& f) { putDoubles(f, "/log_normals/block0_values", {3, 4}, 1); },
       "the log-normal matrix does not match its sample and target names"},
      {"variances long", [](H5::H5File& f) { putDoubles(f, "/target_variances/block0_values", {6}, 1); },
       "the target variances do not match the panel targets"},
      {"pinv transposed", [](H5::H5File& f) { putDoubles(f, "/log_normals_pinv/block0_values", {5, 3}, 1); },
       "the pseudo-inverse does not match the log-normal matrix"},
      {"P wider", [k](H5::H5File& f) { putDoubles(f, "/reduced_pon/block0_values", {k, 6}, 1); },
       "the reduced panel and its pseudo-inverse do not match the panel targets"},
      {"P+ of rank 4", [](H5::H5File& f) { putDoubles(f, "/reduced_pon_pinv/block0_values", {4, 5}, 1); },
       "the reduced panel and its pseudo-inverse do not match the panel targets"},
      {"singular values long",
       [](H5::H5File& f) { putDoubles(f, "/log_normals_singular_values/block0_values", {4}, 1); },
       "the singular values do not match the log-normal matrix"},
      {"factors as text", [](H5::H5File& f) { putStrings(f, "/target_factors/values", {"1"}); },
       "Dataset at /target_factors/values is not a rank-1 double dataset."},
      {"pinv of rank 1", [](H5::H5File& f) { putDoubles(f, "/log_normals_pinv/block0_values", {15}, 1); },
       "Dataset at /log_normals_pinv/block0_values is not a rank-2 double dataset."},
      // Numbers that are not finite would reach every ratio of a call.
      {"NaN in P", [k](H5::H5File& f) { putDoubles(f, "/reduced_pon/block0_values", {k, 5}, std::nan("")); },
       "Dataset at /reduced_pon/block0_values holds a non-finite value (nan at index 0)."},
      {"infinite variances",
       [](H5::H5File& f) { putDoubles(f, "/target_variances/block0_values", {5}, HUGE_VAL); },
       "Dataset at /target_variances/block0_values holds a non-finite value (inf at index 0).", false},
      {"NaN in F",
       [](H5::H5File& f) { putDoubles(f, "/fnt_control_matrix/block0_values", {4, 6}, -std::nan("")); },
       "Dataset at /fnt_control_matrix/block0_values holds a non-finite value", false},
      // The library would convert other layouts on reading: only what the
      // writer stores is taken.
      {"factors big-endian", [](H5::H5File& f) { putTyped(f, "/target_factors/values", {6}, H5::PredType::IEEE_F64BE); },
       "Dataset at /target_factors/values is not stored as IEEE 64-bit little-endian floats."},
      {"variances single precision",
       [](H5::H5File& f) { putTyped(f, "/target_variances/block0_values", {5}, H5::PredType::IEEE_F32LE); },
       "Dataset at /target_variances/block0_values is not stored as IEEE 64-bit little-endian floats."},
      {"names in UTF-8",
       [](H5::H5File& f) {
         removeDataset(f, "/reduced_pon/axis1");
         const char* names[] = {"t0", "t1", "t2", "t3", "t4"};
         const hsize_t dims[1] = {5};
         H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
         type.setCset(H5T_CSET_UTF8);
         f.createDataSet("/reduced_pon/axis1", type, H5::DataSpace(1, dims)).write(names, type);
       },
       "Dataset at /reduced_pon/axis1 is not stored as variable-length null-terminated ASCII strings."},
      // Names tie rows and columns to targets and samples: unique, and the
      // lists agree with each other.
      {"a panel target twice",
       strings("/reduced_pon/axis1", {"t0", "t1", "t3", "t3", "t4"}),
       "Dataset at /reduced_pon/axis1 names t3 twice."},
      {"a target twice",
       strings("/target_factors/index", {"t0", "t1", "t2", "t2", "t4", "t5"}),
       "Dataset at /target_factors/index names t2 twice."},
      {"a raw target twice",
       strings("/raw_targets/index", {"t0", "t1", "t2", "t3", "t4", "t5", "t0"}),
       "Dataset at /raw_targets/index names t0 twice."},
      {"a sample twice", strings("/fnt_control_matrix/axis0", {"NA", "NB", "NA", "ND"}),
       "Dataset at /fnt_control_matrix/axis0 names NA twice.", false},
      {"a panel sample twice", strings("/log_normals/block0_items", {"NA", "NB", "NB"}),
       "Dataset at /log_normals/block0_items names NB twice.", false},
      {"panel targets out of order",
       strings("/reduced_pon/axis1", {"t0", "t2", "t1", "t3", "t4"}),
       "Target t2 is chr1:1001-1150 in /log_normals_targets/block0_values but chr1:2001-2150 in "
       "/targets/block0_values.",
       true, "Dataset at /reduced_pon/axis1 lists target t1, which /target_factors/index does not list in that place."},
      {"a panel target F lacks",
       strings("/reduced_pon/axis1", {"t0", "t1", "t2", "t3", "t6"}),
       "Dataset at /reduced_pon/axis1 lists target t6, which /target_factors/index does not list in that place."},
      {"a target the raw targets lack",
       strings("/target_factors/index", {"t0", "t1", "t2", "t3", "t4", "tX"}),
       "Dataset at /target_factors/index lists target tX, which /raw_targets/index does not list in that place."},
      {"a panel sample F lacks", strings("/log_normals/block0_items", {"NA", "NB", "NX"}),
       "Dataset at /log_normals/block0_items lists sample NX, which /fnt_control_matrix/axis0 does not list in that "
       "place.",
       false},
      {"a panel target elsewhere",
       [](H5::H5File& f) {
         std::vector<std::string> list;
         for (int i = 0; i < 5; ++i)
           list.insert(list.end(), {i == 0 ? "chr1" : i < 4 ? "chr1" : "chr2", std::to_string(i == 0 ? 100 : 1000 * i + 1),
                                    std::to_string(i == 0 ? 200 : 1000 * i + (i == 2 ? 151 : 150))});
         putStrings(f, "/log_normals_targets/block0_values", list);
       },
       "Target t2 is chr1:2001-2151 in /log_normals_targets/block0_values but chr1:2001-2150 in "
       "/targets/block0_values.",
       false},
      {"a target elsewhere",
       [](H5::H5File& f) {
         std::vector<std::string> list;
         for (int i = 0; i < 6; ++i)
           list.insert(list.end(), {i < 4 ? "chr1" : i == 5 ? "chr1" : "chr2", std::to_string(i == 0 ? 100 : 1000 * i + 1),
                                    std::to_string(i == 0 ? 200 : 1000 * i + 150)});
         putStrings(f, "/targets/block0_values", list);
       },
       "Target t5 is chr1:5001-5150 in /targets/block0_values but chr2:5001-5150 in /raw_targets/block0_values.",
       false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path("bad.h5");
    std::filesystem::copy_file(saved, path, std::filesystem::copy_options::overwrite_existing);
    editFile(path, c.change);
    const std::string message = loadError(path);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(path), std::string::npos) << c.what;
    const std::string call = loadError(path, nullptr, PanelOfNormals::Parts::call);
    if (c.callMessage) EXPECT_EQ(call, c.callMessage + ("\n" + path)) << c.what;
    else if (c.callRefuses) EXPECT_EQ(call, message) << c.what;
    else EXPECT_EQ(call, "") << c.what;
  }
}

// The reader keeps the last 16 heap collections it read: references that
// come back to one (reversed, say) cost nothing more, but a damaged file
// whose references jump among more collections than that, again and again,
// is refused once its reads pass a budget of the file's size, never read
// for hours.
TEST(CnvPanelFile, StringsScatteredOverTheHeapAreRefused) {
  TempDir dir;
  const std::string path = dir.path("strings.h5");
  const int count = 60000;
  std::vector<std::string> strings;
  for (int i = 0; i < count; ++i) strings.push_back("s" + std::to_string(i));
  {
    PanelOfNormalsFile file(path, PanelOfNormalsFile::Mode::truncate);
    file.writeStrings("/g", "/written", strings);
    file.writeStrings("/g", "/reversed", strings);
    file.writeStrings("/g", "/scattered", strings);
    file.close();
  }
  std::string bytes = test_support::readFile(path);
  auto offsetOf = [&](const char* dataset) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    return static_cast<size_t>(H5Dget_offset(file.openDataSet(dataset).getId()));
  };
  const size_t written = offsetOf("/g/written"), reversed = offsetOf("/g/reversed"),
               scattered = offsetOf("/g/scattered");
  // The written references by collection (address: bytes 4 to 11).
  std::map<std::string, std::vector<size_t>> byCollection;
  for (int i = 0; i < count; ++i) byCollection[bytes.substr(written + 16 * i + 4, 8)].push_back(written + 16 * i);
  ASSERT_GT(byCollection.size(), 16u);
  size_t to = scattered;
  for (size_t k = 0; to < scattered + 16u * count; ++k)
    for (auto& [collection, refs] : byCollection)
      if (k < refs.size() && to < scattered + 16u * count) {
        bytes.replace(to, 16, bytes.substr(refs[k], 16));
        to += 16;
      }
  for (int i = 0; i < count; ++i) bytes.replace(reversed + 16 * i, 16, bytes.substr(written + 16 * (count - 1 - i), 16));
  test_support::writeFile(path, bytes);

  PanelOfNormalsFile file(path, PanelOfNormalsFile::Mode::read);
  std::vector<std::string> got;
  ASSERT_TRUE(file.readStrings("/g/written", got));
  EXPECT_EQ(got, strings);
  // Its checksum is the written order's: the refusal is the reversed
  // order's, after every reference was read.
  std::string message;
  try {
    file.readStrings("/g/reversed", got);
  } catch (const ComponentError& e) {
    message = e.detail();
  }
  EXPECT_EQ(message, "Dataset at /g/reversed is damaged: its strings do not match their checksum.\n" + path);
  message.clear();
  try {
    file.readStrings("/g/scattered", got);
  } catch (const ComponentError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::input);
    message = e.detail();
  }
  EXPECT_NE(message.find("Dataset at /g/scattered is damaged: string "), std::string::npos) << message;
  EXPECT_NE(message.find(" names collections out of any order a writer makes.\n" + path), std::string::npos)
      << message;
}

// Strings sit in the file's global heap, which the library reads without
// checking: damaged heap bytes must give an error naming the panel, never a
// crash or a wrong target name.
TEST(CnvPanelFile, DamagedStringHeapIsRefused) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  const std::string bytes = test_support::readFile(saved);
  const size_t heap = bytes.find("GCOL");
  ASSERT_NE(heap, std::string::npos);
  // The first object: index (2 bytes), reference count (2), reserved (4),
  // size (8), after the 16-byte collection header.
  const size_t object = heap + 16;
  struct Case {
    const char* what;
    size_t at;
    char value;
    const char* message;
  };
  const Case cases[] = {
      {"signature", heap, 'X', "names no heap collection"},
      {"collection size", heap + 15, '\x7f', "names a collection past the file's end"},
      {"object size", object + 15, '\x7f', "names a damaged heap collection"},
      {"object size by one", object + 8, '\x01', "does not match its heap object"},
      {"object index", object, '\x7f', "names no heap object"},
      // The second object given the first one's index.
      {"object index repeated", object + 16 + ((static_cast<unsigned char>(bytes[object + 8]) + 7) & ~7u), '\x01',
       "names a damaged heap collection"},
  };
  for (const Case& c : cases) {
    std::string damaged = bytes;
    damaged[c.at] = c.value;
    if (damaged[c.at] == bytes[c.at]) damaged[c.at] ^= 0x40;
    const std::string path = dir.path("bad.h5");
    test_support::writeFile(path, damaged);
    const std::string message = loadError(path);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(path), std::string::npos) << c.what;
  }
}

// Everything a loaded panel holds, as text: what a call computes with
// (`call`), the rest it uses, and apart the raw targets and the names of
// F's samples that L leaves out, for they only label.
struct PanelText {
  std::string call, used, raw, fOnlySamples;
};

std::string targetsText(const std::vector<IntervalListEntry*>& targets) {
  std::string text;
  for (const IntervalListEntry* t : targets)
    text += format_text("%s:%u-%u %s;", t->contig, t->start, t->end, t->name.c_str());
  return text;
}

std::string numbersText(const double* values, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += format_text("%a,", values[i]);
  return text + "\n";
}

std::string matrixText(const linalg::Matrix& m) {
  std::string text = format_text("%dx%d:", m.rows(), m.cols());
  for (int c = 0; c < m.cols(); ++c)
    for (int r = 0; r < m.rows(); ++r) text += format_text("%a,", m(r, c));
  return text + "\n";
}

// What a call computes from the reduced panel: the projection of a fixed
// two-column sample (read from the file by a panel that keeps it there).
std::string projectionText(const PanelOfNormals& p) {
  linalg::Matrix x(p.m, 2), betaHats, explained;
  for (int r = 0; r < p.m; ++r) {
    x(r, 0) = 0.25 * r - 0.6;
    x(r, 1) = std::sin(1.0 + r);
  }
  p.project(x, betaHats, explained);
  return matrixText(betaHats) + matrixText(explained);
}

PanelText textOf(const PanelOfNormals& p) {
  PanelText t;
  t.call = format_text("%g %d %d %d\n", p.version, p.m, p.n, p.k);
  t.call += numbersText(p.targetFactors.data(), p.targetFactors.size());
  t.call += projectionText(p);
  t.call += targetsText(p.fntControlMatrix->targets) + "\n" + targetsText(p.logNormals->targets) + "\n";
  t.used = format_text("%d\n", p.singularCount);
  t.used += numbersText(p.singularValues.data(), p.singularValues.size());
  t.used += numbersText(p.targetVariances.data(), p.targetVariances.size());
  t.used += matrixText(p.reducedPon) + matrixText(p.reducedPonPinv);
  for (const linalg::Matrix* m : {&p.logNormalsPinv, &p.fntControlMatrix->values(), &p.logNormals->values()})
    t.used += matrixText(*m);
  std::set<std::string> inL;
  for (const char* s : p.logNormals->sampleNames) {
    t.used += std::string(s) + ";";
    inL.insert(s);
  }
  for (const char* s : p.fntControlMatrix->sampleNames) (inL.count(s) ? t.used : t.fOnlySamples) += std::string(s) + ";";
  t.raw = targetsText(p.rawTargets);
  return t;
}

// One load of a damaged panel: its text when it loads (`onLoad` sees the
// panel too), else the refusal's text, which must be an input error.
struct DamagedLoad {
  bool loaded = false;
  PanelText got;
  std::string message;
};

DamagedLoad loadDamaged(const std::string& path, const std::string& where,
                        const std::function<void(const PanelOfNormals&, const PanelText&)>& onLoad = {},
                        PanelOfNormals::Parts parts = PanelOfNormals::Parts::all) {
  DamagedLoad r;
  stderrOf([&] {
    try {
      PanelOfNormals panel(path, parts);
      r.got = textOf(panel);
      r.loaded = true;
      if (onLoad) onLoad(panel, r.got);
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::input) << where;
      r.message = e.detail();
    } catch (const std::exception& e) {
      ADD_FAILURE() << where << ": " << e.what();
    }
  });
  if (!r.loaded) {
    EXPECT_NE(r.message.find(path), std::string::npos) << where << ": " << r.message;
  }
  return r;
}

// Offsets of `body` in `bytes`.
std::vector<size_t> findAll(const std::string& bytes, const std::string& body) {
  std::vector<size_t> at;
  for (size_t i = bytes.find(body); i != std::string::npos; i = bytes.find(body, i + 1)) at.push_back(i);
  return at;
}

// The same datasets load the same from every layout a panel may have: as
// written now (checksummed headers and chunks), as this program wrote
// panels before, with version-2 headers over values in one piece, and as
// h5py writes them with its newest format, plain or compressed.
TEST(CnvPanelFile, EveryLayoutOfTheSameDatasetsLoads) {
  TempDir dir;
  PanelFixture fx;
  const std::string written = dir.path("written.h5");
  fx.panel->save(written);
  const PanelText original = textOf(PanelOfNormals(written));
  rewrite(written, dir.path("v1.h5"), false);
  rewrite(written, dir.path("v2.h5"), true);
  std::vector<std::string> layouts = {written, dir.path("v1.h5"), dir.path("v2.h5")};
  // The panel copied by h5py, each dataset `o` created with the keywords
  // `filters` gives.
  auto h5pyCopy = [&](const std::string& filters, const std::string& to) {
    const ProgramResult copy = runProgram(
        "/usr/bin/python3",
        {"-c",
         std::string("import h5py, sys\n"
                     "def copy(name, o):\n"
                     "    if isinstance(o, h5py.Dataset):\n"
                     "        b.create_dataset(name, data=o[()], dtype=o.dtype, **(") +
             filters +
             " if o.size else {}))\n"
             "with h5py.File(sys.argv[1], 'r') as a, h5py.File(sys.argv[2], 'w', libver='latest') as b:\n"
             "    a.visititems(copy)\n",
         written, to});
    ASSERT_EQ(copy.exit_code, 0) << copy.err;
  };
  if (runProgram("/usr/bin/python3", {"-c", "import h5py"}).exit_code == 0) {
    // As h5py writes them, and compressed as h5py and h5repack compress
    // (gzip after shuffle; gzip with a checksum on the numbers, which the
    // library does not put on strings).
    for (const char* filters : {"{}", "dict(compression='gzip', shuffle=True)",
                                "dict(compression='gzip', compression_opts=9, fletcher32=o.dtype.kind != 'O')"}) {
      const std::string to = dir.path("h5py" + std::to_string(layouts.size()) + ".h5");
      h5pyCopy(filters, to);
      layouts.push_back(to);
    }
    // Strings compressed by lzf, which no reader of references here undoes,
    // are refused naming the filter, beside the numbers it reads.
    const std::string lzf = dir.path("lzf.h5");
    h5pyCopy("dict(compression='lzf' if o.dtype.kind == 'O' else 'gzip')", lzf);
    for (const auto parts : {PanelOfNormals::Parts::all, PanelOfNormals::Parts::call})
      EXPECT_EQ(loadError(lzf, nullptr, parts),
                "Dataset at /raw_targets/index stores its strings with the lzf filter, which this program does not "
                "read: store them in one piece or in chunks filtered by gzip, shuffle or Fletcher-32 alone.\n" +
                    lzf);
  }
  for (const std::string& path : layouts) {
    const PanelText got = textOf(PanelOfNormals(path));
    EXPECT_EQ(got.call, original.call) << path;
    EXPECT_EQ(got.used, original.used) << path;
    EXPECT_EQ(got.raw, original.raw) << path;
    EXPECT_EQ(got.fOnlySamples, original.fOnlySamples) << path;
    // A call reads its part alone, the same from every layout.
    const PanelText call = textOf(PanelOfNormals(path, PanelOfNormals::Parts::call));
    EXPECT_EQ(call.call, original.call) << path;
    EXPECT_EQ(call.raw, original.raw) << path;
  }
}

// The values of a dataset of numbers as the library reads them itself.
std::vector<double> libraryValues(const std::string& file, const char* dataset) {
  H5::H5File f(file, H5F_ACC_RDONLY);
  H5::DataSet set = f.openDataSet(dataset);
  std::vector<double> values(static_cast<size_t>(set.getSpace().getSimpleExtentNpoints()));
  if (!values.empty()) set.read(values.data(), H5::PredType::NATIVE_DOUBLE);
  return values;
}

std::vector<double> columnMajor(const linalg::Matrix& m) { return {m.data(), m.data() + m.rows() * m.cols()}; }

// Row by row: what the file holds of a matrix written with writeMatrix.
std::vector<double> rowMajor(const linalg::Matrix& m) {
  std::vector<double> values;
  for (int r = 0; r < m.rows(); ++r)
    for (int c = 0; c < m.cols(); ++c) values.push_back(m(r, c));
  return values;
}

// Panels the earlier writers made load with the values the library reads
// from them: one the previous writer made (kept in tests/data: 90 targets,
// 6 normals), the same as the writer before that stored it (one piece,
// version-1 headers), and its matrices in chunks of 4 rows, the last one
// part empty, as the previous writer cut larger ones.
TEST(CnvPanelFile, PanelsOfEarlierWritersLoad) {
  TempDir dir;
  const std::string previous = std::string(KORV_TEST_DATA) + "/cnv/old_panel/pon.h5", older = dir.path("older.h5"),
                    chunked = dir.path("chunked.h5");
  rewrite(previous, older, false);
  rewrite(previous, chunked, false, 4);
  for (const std::string& path : {previous, older, chunked}) {
    SCOPED_TRACE(path);
    PanelOfNormals p(path);
    EXPECT_EQ(columnMajor(p.fntControlMatrix->values()), libraryValues(path, "/fnt_control_matrix/block0_values"));
    EXPECT_EQ(columnMajor(p.logNormals->values()), libraryValues(path, "/log_normals/block0_values"));
    EXPECT_EQ(rowMajor(p.logNormalsPinv), libraryValues(path, "/log_normals_pinv/block0_values"));
    EXPECT_EQ(columnMajor(p.reducedPon), libraryValues(path, "/reduced_pon/block0_values"));
    EXPECT_EQ(rowMajor(p.reducedPonPinv), libraryValues(path, "/reduced_pon_pinv/block0_values"));
    EXPECT_EQ(p.targetFactors, libraryValues(path, "/target_factors/values"));
    EXPECT_EQ(p.singularValues, libraryValues(path, "/log_normals_singular_values/block0_values"));
    EXPECT_EQ(p.m, 90);
    EXPECT_EQ(p.n, 6);
    const PanelText whole = textOf(p);
    EXPECT_EQ(textOf(PanelOfNormals(path, PanelOfNormals::Parts::call)).call, whole.call);
    EXPECT_EQ(textOf(PanelOfNormals(path, PanelOfNormals::Parts::callAndDump)).call, whole.call);
  }
}

// A call keeps the reduced panel in its file and reads it again as it
// projects, to the bit as the panel in memory projects (from every layout:
// the tests above). A damaged value is refused by the load of a call that
// counts reads first, and by the projection of one that does not; a file
// replaced between the load and the projection is refused, one left alone
// projects again and again.
TEST(CnvPanelFile, AKeptPanelIsCheckedWhereItIsRead) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  const std::string whole = projectionText(PanelOfNormals(saved));
  {
    PanelOfNormals kept(saved, PanelOfNormals::Parts::callInOnePass);
    EXPECT_TRUE(kept.reducedPon.empty() && kept.reducedPonPinv.empty());
    EXPECT_EQ(projectionText(kept), whole);
    EXPECT_EQ(projectionText(kept), whole);
  }
  auto projectionError = [](const std::string& path, const std::function<void()>& between) {
    std::string message;
    stderrOf([&] {
      PanelOfNormals kept(path, PanelOfNormals::Parts::callInOnePass);
      if (between) between();
      try {
        projectionText(kept);
      } catch (const ComponentError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::input);
        message = e.detail();
      }
    });
    return message;
  };
  const hsize_t k = static_cast<hsize_t>(fx.panel->k);
  for (const char* dataset : {"/reduced_pon/block0_values", "/reduced_pon_pinv/block0_values"}) {
    const std::string damaged = dir.path("nan.h5");
    std::filesystem::copy_file(saved, damaged, std::filesystem::copy_options::overwrite_existing);
    const bool pon = std::string(dataset) == "/reduced_pon/block0_values";
    editFile(damaged, [&](H5::H5File& f) { putDoubles(f, dataset, {k, 5}, pon ? HUGE_VAL : std::nan("")); });
    const std::string expected = format_text("Dataset at %s holds a non-finite value (%s at index 0).\n", dataset,
                                             pon ? "inf" : "nan") + damaged;
    EXPECT_EQ(loadError(damaged, nullptr, PanelOfNormals::Parts::call), expected);
    EXPECT_EQ(projectionError(damaged, {}), expected);
  }
}

// A call reads its panel through the file it opened at the load: what
// happens to the path later (a touch, the same bytes written back, a copy
// or another panel renamed over it, as --create_pon commits) changes
// nothing of the call; a file written in place with other bytes is refused,
// in both ways a call keeps the panel in its file, for panels with chunk
// checksums and for those without.
TEST(CnvPanelFile, AKeptPanelIsTheFileOpenedAtTheLoad) {
  TempDir dir;
  PanelFixture fx, other(0.25);
  const std::string saved = dir.path("pon.h5"), another = dir.path("another.h5");
  fx.panel->save(saved);
  other.panel->save(another);
  const std::string whole = projectionText(PanelOfNormals(saved));
  ASSERT_NE(projectionText(PanelOfNormals(another)), whole);
  const std::string unchecked = dir.path("unchecked.h5");
  rewrite(saved, unchecked, false);
  const std::string anotherUnchecked = dir.path("another_unchecked.h5");
  rewrite(another, anotherUnchecked, false);
  auto setTimes = [](const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& source, const std::string& other)> change;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&, auto&) {}, false},
      {"touched", [&](auto& path, auto&, auto&) { setTimes(path, 1000000000); }, false},
      {"touched now", [&](auto& path, auto&, auto&) { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); },
       false},
      {"same bytes written back",
       [&](auto& path, auto& source, auto&) {
         test_support::writeFile(path, test_support::readFile(source));
         setTimes(path, 1000000000);
       },
       false},
      {"identical copy renamed over",
       [](auto& path, auto& source, auto&) {
         std::filesystem::copy_file(source, path + ".new");
         std::filesystem::rename(path + ".new", path);
       },
       false},
      {"another panel renamed over",
       [](auto& path, auto&, auto& other) {
         std::filesystem::copy_file(other, path + ".new");
         std::filesystem::rename(path + ".new", path);
       },
       false},
      {"removed", [](auto& path, auto&, auto&) { std::filesystem::remove(path); }, false},
      {"another panel written in place",
       [&](auto& path, auto&, auto& other) {
         test_support::writeFile(path, test_support::readFile(other));
         setTimes(path, 1000000000);
       },
       true},
  };
  for (const auto parts : {PanelOfNormals::Parts::call, PanelOfNormals::Parts::callInOnePass}) {
    for (const auto& [source, otherSource] : {std::pair{saved, another}, std::pair{unchecked, anotherUnchecked}}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (source == saved ? ", checksummed" : ", without checksums") +
                     (parts == PanelOfNormals::Parts::call ? ", call" : ", call in one pass"));
        const std::string held = dir.path("held.h5");
        std::filesystem::copy_file(source, held, std::filesystem::copy_options::overwrite_existing);
        std::string projected, message;
        stderrOf([&] {
          PanelOfNormals kept(held, parts);
          c.change(held, source, otherSource);
          try {
            projected = projectionText(kept);
          } catch (const ComponentError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::input);
            message = e.detail();
          }
        });
        if (c.refused) {
          EXPECT_EQ(message, "The Panel of Normals input file changed while the run read it.\n" + held);
        } else {
          EXPECT_EQ(message, "");
          EXPECT_EQ(projected, whole);
        }
      }
    }
  }
  // Rebuilt by another run's --create_pon, which commits by rename, while a
  // call holds the panel.
  PanelOfNormals kept(saved, PanelOfNormals::Parts::call);
  other.panel->save(saved);
  EXPECT_EQ(projectionText(kept), whole);
  EXPECT_NE(projectionText(PanelOfNormals(saved)), whole);
}

// The algos of a run are set up and finished on threads of their own, and
// the HDF5 library is not thread-safe: panels loaded, projected and saved
// on several threads at once each give what one thread alone gives.
TEST(CnvPanelFile, PanelsLoadProjectAndSaveOnManyThreads) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  const std::string whole = projectionText(PanelOfNormals(saved));
  const std::string bytes = test_support::readFile(saved);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string out = dir.path(format_text("t%d.h5", t));
      for (int i = 0; i < 25; ++i) {
        PanelOfNormals kept(saved, t % 2 ? PanelOfNormals::Parts::call : PanelOfNormals::Parts::callInOnePass);
        if (projectionText(kept) != whole) ++wrong;
        fx.panel->save(out);
        if (test_support::readFile(out) != bytes) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Numbers compressed far below their size load: F of 4000 normals x 6
// targets, all ones, gzip'd into fewer bytes than the file holds (the
// extent may pass the file's size when gzip stores the values); with a
// chunk of that extent missing it is refused as damaged.
TEST(CnvPanelFile, WellCompressedNumbersLoad) {
  if (runProgram("/usr/bin/python3", {"-c", "import h5py"}).exit_code != 0) GTEST_SKIP() << "needs h5py";
  TempDir dir;
  PanelFixture fx;
  const std::string written = dir.path("written.h5"), packed = dir.path("packed.h5"), holed = dir.path("holed.h5");
  fx.panel->save(written);
  // argv[3] "hole": F's last chunk of 500 normals is never written.
  const std::string script =
      "import h5py, numpy, sys\n"
      "def copy(name, o):\n"
      "    if not isinstance(o, h5py.Dataset): return\n"
      "    data = o[()]\n"
      "    if name == 'fnt_control_matrix/block0_values':\n"
      "        d = b.create_dataset(name, shape=(4000, 6), dtype=o.dtype, compression='gzip', chunks=(500, 6))\n"
      "        d[:3500 if sys.argv[3] == 'hole' else 4000] = 1.0\n"
      "        return\n"
      "    if name == 'fnt_control_matrix/axis0':\n"
      "        data = numpy.array([b'NA', b'NB', b'NC', b'ND'] + [b'S%d' % i for i in range(3996)], dtype=object)\n"
      "    b.create_dataset(name, data=data, dtype=o.dtype, compression='gzip' if data.size else None)\n"
      "with h5py.File(sys.argv[1], 'r') as a, h5py.File(sys.argv[2], 'w') as b:\n"
      "    a.visititems(copy)\n";
  for (const auto& [path, mode] : {std::pair{packed, "whole"}, std::pair{holed, "hole"}}) {
    const ProgramResult r = runProgram("/usr/bin/python3", {"-c", script, written, path, mode});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  ASSERT_LT(std::filesystem::file_size(packed), 4000u * 6 * 8);
  PanelOfNormals loaded(packed);
  EXPECT_EQ(loaded.fntControlMatrix->cols(), 4000);
  EXPECT_EQ(loaded.fntControlMatrix->get(5, 3999), 1.0);
  EXPECT_EQ(textOf(loaded).call, textOf(PanelOfNormals(written)).call);
  EXPECT_EQ(loadError(holed), "Dataset at /fnt_control_matrix/block0_values is damaged: its chunks are not all "
                              "stored.\n" + holed);
}

// Every byte of a panel as written now, flipped in one bit (turn by turn,
// so each bit position comes up every eight bytes; all eight per byte take
// minutes): the damaged panel is refused naming
// it, or loads exactly as written (a bit the reader never uses). Headers
// and chunk indexes carry the library's checksums, values their chunk's,
// strings the writer's checksum attribute; the heap's structure is checked
// by the reader before the library follows a reference.
TEST(CnvPanelFile, EveryFlippedBitOfAWrittenPanelIsRefusedOrUnused) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  const std::string bytes = test_support::readFile(saved);
  const PanelText original = textOf(PanelOfNormals(saved));
  const std::string path = dir.path("flipped.h5");
  int refused = 0, same = 0;
  std::string damaged = bytes;
  // Under the sanitizers every allocation here unwinds its whole stack (so
  // the library's own leak is matched by its frames): there every 11th byte
  // is flipped, the bit still turning with the byte.
  const size_t step = kSanitizedBuild ? 11 : 1;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const unsigned bit = at % 8;
    damaged[at] = static_cast<char>(bytes[at] ^ (1u << bit));
    test_support::writeFile(path, damaged);
    damaged[at] = bytes[at];
    const std::string where = format_text("byte %zu bit %u", at, bit);
    // A call reads less of the panel: refused too, or what it reads as
    // written. (It checks the reduced panel as it projects: the checks of
    // a call that checks it in the load are the same.)
    const DamagedLoad call = loadDamaged(path, where + " (call)", {}, PanelOfNormals::Parts::callInOnePass);
    if (call.loaded) {
      EXPECT_EQ(call.got.call, original.call) << where;
      EXPECT_EQ(call.got.raw, original.raw) << where;
    }
    const DamagedLoad load = loadDamaged(path, where);
    if (!load.loaded) {
      ++refused;
      continue;
    }
    const PanelText& got = load.got;
    EXPECT_EQ(got.call, original.call) << where;
    EXPECT_EQ(got.used, original.used) << where;
    EXPECT_EQ(got.raw, original.raw) << where;
    EXPECT_EQ(got.fOnlySamples, original.fOnlySamples) << where;
    ++same;
  }
  EXPECT_GT(refused, 0);
  RecordProperty("flips", format_text("%d refused, %d loaded as written", refused, same));
}

// A flipped bit in a dataset's datatype message or in a string's heap
// reference, byte by byte over a saved panel: each damaged panel is
// refused naming it, or loads as the panel it was; or it differs only
// where no call can use it: in a raw target (which the call's match with
// its target file then refuses) or in the name of a sample of F that L
// leaves out (a label only).
TEST(CnvPanelFile, FlippedTypeAndReferenceBitsAreRefusedOrHarmless) {
  TempDir dir;
  PanelFixture fx;
  // Panels as this program wrote them before, without checksums.
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(dir.path("written.h5"));
  rewrite(dir.path("written.h5"), saved, false);
  const std::string bytes = test_support::readFile(saved);
  const PanelText original = textOf(PanelOfNormals(saved));

  // The datatype messages the writer stores: 24 bytes each, doubles and
  // variable-length strings.
  const std::string doubleType("\x11\x20\x3f\x00\x08\x00\x00\x00\x00\x00\x40\x00\x34\x0b\x00\x34\xff\x03\x00\x00"
                               "\x00\x00\x00\x00",
                               24);
  const std::string stringType("\x19\x01\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\x01\x00\x00\x00\x00\x00\x08\x00"
                               "\x00\x00\x00\x00",
                               24);
  // Each byte is flipped in one bit, turn by turn, and in all eight where
  // the most can go wrong: the first type message of each kind, and the
  // low byte of each reference's object index (a neighbouring object).
  std::vector<std::pair<size_t, unsigned>> flips;  // offset, bits to flip
  auto walk = [&](size_t offset, size_t length, const std::function<bool(size_t)>& allBits) {
    for (size_t i = 0; i < length; ++i) {
      const bool all = allBits(i);
      for (unsigned bit = 0; bit < 8; ++bit)
        if (all || bit == i % 8) flips.emplace_back(offset + i, 1u << bit);
    }
  };
  std::vector<size_t> types = findAll(bytes, doubleType), strings = findAll(bytes, stringType);
  ASSERT_EQ(types.size() + strings.size(), 18u) << "one type message per dataset";
  types.insert(types.end(), strings.begin(), strings.end());
  for (size_t at : types) {
    const bool first = at == types.front() || at == strings.front();
    walk(at, 24, [first](size_t) { return first; });
  }
  // The 16-byte heap references of every string dataset: length (4 bytes),
  // collection address (8), object index (4).
  {
    H5::H5File file(saved, H5F_ACC_RDONLY);
    for (const char* d : kDatasets) {
      H5::DataSet set = file.openDataSet(d);
      if (set.getTypeClass() != H5T_STRING) continue;
      hsize_t n = 0;
      set.getSpace().getSimpleExtentDims(&n);
      walk(static_cast<size_t>(H5Dget_offset(set.getId())), static_cast<size_t>(n) * 16,
           [](size_t i) { return i % 16 == 12; });
    }
  }

  const std::string path = dir.path("flipped.h5");
  int refused = 0, same = 0, harmless = 0;
  for (const auto& [at, mask] : flips) {
    {
      {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ mask);
        test_support::writeFile(path, damaged);
        const std::string where = format_text("byte %zu xor %02x", at, mask);
        const DamagedLoad load = loadDamaged(path, where, [&](const PanelOfNormals& panel, const PanelText& got) {
          // What the call then does with changed raw targets: its targets
          // are the original ones.
          if (got.raw != original.raw && panel.holdsTargetsOf(fx.raw))
            ADD_FAILURE() << where << ": changed raw targets are accepted";
        });
        if (!load.loaded) {
          ++refused;
          continue;
        }
        const PanelText& got = load.got;
        ASSERT_EQ(got.call, original.call) << where;
        ASSERT_EQ(got.used, original.used) << where;
        if (got.raw == original.raw && got.fOnlySamples == original.fOnlySamples) ++same;
        else ++harmless;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(same, 0);
  RecordProperty("flips", format_text("%d refused, %d loaded the same, %d changed only labels or raw targets", refused,
                                      same, harmless));
}

}  // namespace
