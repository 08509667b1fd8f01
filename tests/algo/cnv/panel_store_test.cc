// The panel's store: save and load give the same panel and the same file
// again; every missing dataset, a file that cannot be opened, an output
// that cannot hold a panel, and files whose shapes, names or version
// disagree are refused naming the file; panels of earlier writers load.

#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "algo/cnv/panel.h"
#include "algo/cnv/panel_file.h"
#include "algo/cnv/target_list.h"
#include "panel_fixture.h"
#include "test_support.h"

namespace {

using namespace pontest;

// Exact comparison with no tolerance, so a single changed bit in a non-zero value fails, and so
// would a NaN, which is unequal to itself. The shapes come first because the loops index b with
// a's bounds. ASSERT leaves this helper alone: the calling test carries on with its next check.
void expectSameMatrix(const linalg::Matrix& a, const linalg::Matrix& b, const char* what) {
  ASSERT_EQ(a.rows(), b.rows()) << what;
  ASSERT_EQ(a.cols(), b.cols()) << what;
  // The first differing cell ends the comparison, so a matrix that is wrong throughout gives one
  // message with its row and column instead of one per cell.
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c) ASSERT_EQ(a(r, c), b(r, c)) << what << " " << r << "," << c;
}

// Records are compared by content, since the two lists usually point to different objects: contig
// goes through STREQ to compare the text and not the pointer. The size check must stay an ASSERT,
// because b is indexed up to a's length.
void expectSameTargets(const std::vector<IntervalListEntry*>& a, const std::vector<IntervalListEntry*>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_STREQ(a[i]->contig, b[i]->contig);
    EXPECT_EQ(a[i]->start, b[i]->start);
    EXPECT_EQ(a[i]->end, b[i]->end);
    EXPECT_EQ(a[i]->name, b[i]->name);
  }
}

// Every dataset of two files, read back and compared value by value.
void expectSameFiles(const std::string& a, const std::string& b) {
  // Both files go through the panel's own reader, which needs to be told what kind of data to
  // expect. The loop finds that out from the HDF5 library and then picks readStrings, readDoubles
  // or readMatrix to suit.
  PanelOfNormalsFile fa(a, PanelOfNormalsFile::Mode::read), fb(b, PanelOfNormalsFile::Mode::read);
  for (const char* d : kDatasets) {
    std::vector<std::string> sa, sb;
    std::vector<double> va, vb;
    linalg::Matrix ma, mb;
    // A separate handle on the first file, used just to ask for the type and the number of
    // dimensions. The answer from a decides how b is read as well, so the two files have to agree
    // on the kind of each dataset.
    H5::H5File file(a, H5F_ACC_RDONLY);
    H5::DataSet set = file.openDataSet(d);
    // Strings are tested before the dimensions are looked at, so a string dataset goes to
    // readStrings whatever its shape. Among the numbers, one dimension means a vector and anything
    // else is read as a matrix.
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

// Checks the round trip in two ways: field by field against the fixture that was saved, then by
// saving the loaded panel again and comparing the two files. The second step would show a value
// that the load drops or alters and the save writes.
TEST(CnvPanelStore, SaveLoadSaveKeepsEverything) {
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
  // The vectors are compared with plain equality, so the file has to keep doubles at full
  // precision; a detour through float or rounded text would fail here.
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
  // F and L have different sample counts, 4 and 3, so a load that gave both matrices the same name
  // list would be noticed. The size is asserted before index 3 is used.
  ASSERT_EQ(loaded.fntControlMatrix->sampleNames.size(), 4u);
  EXPECT_STREQ(loaded.fntControlMatrix->sampleNames[3], "ND");
  ASSERT_EQ(loaded.logNormals->sampleNames.size(), 3u);
  EXPECT_TRUE(loaded.fntControlMatrix->rowMediansValid());

  // Start 99 is stored as "100", end 200 as "200".
  {
    // Opened in a block of its own so that this handle is closed before the panel is saved and the
    // files are compared below.
    PanelOfNormalsFile file(first, PanelOfNormalsFile::Mode::read);
    std::vector<std::string> raw;
    ASSERT_TRUE(file.readStrings("/raw_targets/block0_values", raw));
    // The target list is read as one flat run of strings, three to a target: contig, start, end.
    // The first three are therefore the whole first record, and the start shows the shift from 99
    // in memory to 100 in the file.
    EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.begin() + 3), (std::vector<std::string>{"chr1", "100", "200"}));
  }

  loaded.save(second);
  expectSameFiles(first, second);

  // A call with --dump_pon reads what the dump writes; a call alone, only
  // what it computes with.
  PanelOfNormals dumped(first, PanelOfNormals::Parts::callAndDump);
  // These are the parts that a load for a call alone leaves empty, as checked further down; asking
  // for the dump as well has to bring all of them back unchanged.
  EXPECT_EQ(dumped.targetVariances, fx.panel->targetVariances);
  EXPECT_EQ(dumped.singularValues, fx.panel->singularValues);
  expectSameMatrix(dumped.logNormalsPinv, fx.panel->logNormalsPinv, "dumped pinv");
  expectSameMatrix(dumped.reducedPon, fx.panel->reducedPon, "dumped P");
  expectSameMatrix(dumped.reducedPonPinv, fx.panel->reducedPonPinv, "dumped P+");
  expectSameTargets(dumped.fntControlMatrix->targets, fx.f->targets);
  expectSameTargets(dumped.logNormals->targets, fx.l->targets);
  PanelOfNormals call(first, PanelOfNormals::Parts::call);
  // Empty here means not loaded, although the file holds these datasets. Code that is given a
  // panel loaded with Parts::call must not use these fields as if the panel had none.
  EXPECT_TRUE(call.targetVariances.empty() && call.singularValues.empty() && call.logNormalsPinv.empty());
  EXPECT_TRUE(call.reducedPon.empty() && call.reducedPonPinv.empty());
  EXPECT_EQ(call.targetFactors, fx.panel->targetFactors);
  expectSameTargets(call.fntControlMatrix->targets, fx.f->targets);
  expectSameTargets(call.logNormals->targets, fx.l->targets);
  expectSameTargets(call.rawTargets, fx.raw);
  // This compares pointers, not contents: the same record object sits in both lists. Code that
  // releases or changes records has to allow for that, since deleting through both lists would
  // free one twice.
  EXPECT_EQ(call.fntControlMatrix->targets[0], call.rawTargets[0]) << "F's records are the raw ones";
}

// Saved a second and more apart, the same panel gives the same bytes: no
// object carries the time it was written.
TEST(CnvPanelStore, SavedTwiceGivesTheSameBytes) {
  TempDir dir;
  PanelFixture fx;
  const std::string first = dir.path("a.h5"), second = dir.path("b.h5");
  fx.panel->save(first);
  // HDF5 object times count whole seconds, so two quick saves could fall in the same second and
  // agree by luck. A wait of 1.1 seconds makes sure that the clock has moved on to another second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  fx.panel->save(second);
  // Whole files are compared, not datasets: a time kept in an object header would not show up in
  // the values that expectSameFiles reads.
  EXPECT_EQ(test_support::readFile(first), test_support::readFile(second));
}

TEST(CnvPanelStore, EmptyRawTargetsAndMissingSingularValuesLoad) {
  TempDir dir;
  PanelFixture fx;
  // Clearing the vector drops the pointers and leaves the records alone. The panel still has its
  // other targets, so the load has to accept an empty raw list even though it refuses a target
  // that a filled raw list lacks.
  fx.panel->rawTargets.clear();
  const std::string path = dir.path("pon.h5");
  fx.panel->save(path);
  {
    // The block ends this panel's life before the same path is edited below.
    PanelOfNormals loaded(path);
    EXPECT_TRUE(loaded.rawTargets.empty());
  }
  // The singular values are the one dataset tested here that a panel may lack. The load then
  // reports a count of -1, which tells a missing dataset apart from a count such as the 3 of the
  // untouched panel.
  editFile(path, [](H5::H5File& f) { removeDataset(f, "/log_normals_singular_values/block0_values"); });
  // What the load writes to stderr is captured and not checked in this test.
  stderrOf([&] {
    PanelOfNormals loaded(path);
    EXPECT_EQ(loaded.singularCount, -1);
    EXPECT_TRUE(loaded.singularValues.empty());
  });
}

TEST(CnvPanelStore, EachMissingDatasetIsNamed) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  // Pairs a dataset to remove with the message its loss must give. The singular values are left
  // out of the table because a panel loads without them, as the test above shows.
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
    // Each round starts again from the intact panel and overwrites the last damaged copy.
    // Otherwise the losses would add up, and the load would go on naming whichever missing dataset
    // it meets first.
    std::filesystem::copy_file(saved, path, std::filesystem::copy_options::overwrite_existing);
    editFile(path, [&](H5::H5File& f) { removeDataset(f, c.dataset); });
    std::string err, callErr;
    EXPECT_EQ(loadError(path, &err), std::string(c.message) + "\n" + path);
    // The exception says which role the data had, and stderr says which dataset it was. Both are
    // needed: the block0_values of fnt_control_matrix and of log_normals share one message, so
    // only this line tells them apart.
    EXPECT_EQ(err, std::string("Dataset at ") + c.dataset + " is not found.\n");
    // A call needs every dataset there, read or not.
    EXPECT_EQ(loadError(path, &callErr, PanelOfNormals::Parts::call), std::string(c.message) + "\n" + path);
    EXPECT_EQ(callErr, err);
  }

  // The path, and why it could not be opened.
  EXPECT_EQ(loadError(dir.path("absent.h5")),
            "Failed to open Panel of Normals input file.\n" + dir.path("absent.h5") + ": No such file or directory");
  // This file exists and can be read, so the system has no error to report; the reason has to come
  // from the content not being HDF5.
  EXPECT_EQ(loadError(dir.write("text.h5", "not hdf5\n")),
            "Failed to open Panel of Normals input file.\n" + dir.path("text.h5") + ": it is no HDF5 file, or a damaged one");
}

// A panel output that cannot hold a panel is named, as an output, and a
// FIFO or a link given as the output stays what it was.
TEST(CnvPanelStore, OutputsThatCannotHoldAPanelAreNamedAsOutputs) {
  TempDir dir;
  PanelFixture fx;
  const std::string fifo = dir.path("fifo.h5"), full = dir.path("full.h5");
  // Nothing reads from this FIFO, so a plain write-only open of it would wait without end. The
  // save has to find out what the path is before it opens it that way.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to a character device on which every write fails for lack of space. The save
  // has to look through the link to see that the target is not a regular file.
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
      // Reached when save returns without throwing. ADD_FAILURE records that and lets the loop go
      // on to the remaining paths.
      ADD_FAILURE() << "saved to " << c.path;
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::output);
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
  // symlink_status looks at the path itself. With status, the link would be followed to the
  // device, and a link that had been replaced could not be told from one left in place.
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(full)));
}

TEST(CnvPanelStore, DisagreeingFilesAreRefused) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  // F: 6 targets x 4 samples; L: 5 x 3; k eigen-samples.
  const hsize_t k = static_cast<hsize_t>(fx.panel->k);
  // Builds an edit that replaces one string dataset. The inner lambda copies the values because it
  // runs after this call has returned; the dataset name is kept as a pointer, which is fine for
  // the string literals passed here.
  auto strings = [](const char* dataset, std::vector<std::string> values) {
    return [dataset, values](H5::H5File& f) { putStrings(f, dataset, values); };
  };
  // An entry names the damage, makes it in a single dataset and gives the message expected. With
  // the other datasets intact, the message has to come from the disagreement between that one and
  // the rest.
  expectDamageRefused(dir, saved, {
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
         // The list keeps its six records, so the length check passes and the number itself is
         // what fails. "1x" begins with a valid digit: a parser that stopped at the first bad
         // character would take it for 1.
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
         // Rebuilds the five panel targets as saved, apart from one base. For i = 2 the start is
         // 1000 * 2 + 1 = 2001 and the end 2000 + 151 = 2151 where the other list has 2150. Target
         // 0 is 100-200, and target 4 lies on chr2.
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
         // Here the contig alone is wrong. For i = 5 the coordinates stay 5001-5150 but chr2
         // becomes chr1, so a check that compared just start and end would let it through.
         for (int i = 0; i < 6; ++i)
           list.insert(list.end(), {i < 4 ? "chr1" : i == 5 ? "chr1" : "chr2", std::to_string(i == 0 ? 100 : 1000 * i + 1),
                                    std::to_string(i == 0 ? 200 : 1000 * i + 150)});
         putStrings(f, "/targets/block0_values", list);
       },
       "Target t5 is chr1:5001-5150 in /targets/block0_values but chr2:5001-5150 in /raw_targets/block0_values.",
       false},
  });
}

// The values of a dataset of numbers as the library reads them itself.
std::vector<double> libraryValues(const std::string& file, const char* dataset) {
  // Goes straight to the HDF5 library and not through PanelOfNormalsFile, so a mistake in the
  // panel's reader cannot hide by being on both sides of the comparison.
  H5::H5File f(file, H5F_ACC_RDONLY);
  H5::DataSet set = f.openDataSet(dataset);
  // The number of points is the product of all dimensions, so a matrix comes back as one flat run
  // in the order the file stores it.
  std::vector<double> values(static_cast<size_t>(set.getSpace().getSimpleExtentNpoints()));
  // Skipped for an empty dataset, where data() may be null. The library converts whatever number
  // type is stored to double.
  if (!values.empty()) set.read(values.data(), H5::PredType::NATIVE_DOUBLE);
  return values;
}

// Takes the matrix storage as it lies in memory. The braces call the vector's range constructor:
// pointers do not convert to double, so they cannot be taken as two elements.
std::vector<double> columnMajor(const linalg::Matrix& m) { return {m.data(), m.data() + m.rows() * m.cols()}; }

// Row by row: what the file holds of a matrix written with writeMatrix.
std::vector<double> rowMajor(const linalg::Matrix& m) {
  // For a matrix with rows 1 2 3 and 4 5 6 this gives 1 2 3 4 5 6, where columnMajor gives 1 4 2 5
  // 3 6. Using the wrong one of the two makes a correct load look broken.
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
TEST(CnvPanelStore, PanelsOfEarlierWritersLoad) {
  TempDir dir;
  const std::string previous = std::string(KORV_TEST_DATA) + "/cnv/old_panel/pon.h5", older = dir.path("older.h5"),
                    chunked = dir.path("chunked.h5");
  rewrite(previous, older, false);
  // L has 6 samples, stored as 6 rows: with 4 rows to a chunk, the first chunk is full and the
  // second holds 2 rows of data and 2 of filler. The reader must not take the filler for samples.
  rewrite(previous, chunked, false, 4);
  for (const std::string& path : {previous, older, chunked}) {
    // Adds the path to any failure message in this round, since the checks are the same for all
    // three files.
    SCOPED_TRACE(path);
    PanelOfNormals p(path);
    // F, L and the reduced panel are stored transposed, so their columns in memory follow the
    // file's order. The two pseudo-inverses are stored row by row and go through rowMajor instead.
    EXPECT_EQ(columnMajor(p.fntControlMatrix->values()), libraryValues(path, "/fnt_control_matrix/block0_values"));
    EXPECT_EQ(columnMajor(p.logNormals->values()), libraryValues(path, "/log_normals/block0_values"));
    EXPECT_EQ(rowMajor(p.logNormalsPinv), libraryValues(path, "/log_normals_pinv/block0_values"));
    EXPECT_EQ(columnMajor(p.reducedPon), libraryValues(path, "/reduced_pon/block0_values"));
    EXPECT_EQ(rowMajor(p.reducedPonPinv), libraryValues(path, "/reduced_pon_pinv/block0_values"));
    EXPECT_EQ(p.targetFactors, libraryValues(path, "/target_factors/values"));
    EXPECT_EQ(p.singularValues, libraryValues(path, "/log_normals_singular_values/block0_values"));
    // Fixed numbers guard against a load and a library read that agree with each other on the
    // wrong data.
    EXPECT_EQ(p.m, 90);
    EXPECT_EQ(p.n, 6);
    // The text from the full load is the reference: the two smaller loads must give the same call
    // text, which shows that the parts they leave out do not affect it.
    const PanelText whole = textOf(p);
    EXPECT_EQ(textOf(PanelOfNormals(path, PanelOfNormals::Parts::call)).call, whole.call);
    EXPECT_EQ(textOf(PanelOfNormals(path, PanelOfNormals::Parts::callAndDump)).call, whole.call);
  }
}

}  // namespace
