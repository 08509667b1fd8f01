// The panel file's layer: its typed readers take only the rank, type and
// finite values the writer stores; compressed values load whole, and a
// chunk missing from them is damage; a call reads the file it opened at
// the load, whatever happens to the path, and sees it written in place.

#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/panel.h"
#include "panel_fixture.h"
#include "test_support.h"

namespace {

using namespace pontest;

// A dataset of another rank or type than the writer stores, or holding a
// value that is not finite, is refused naming it and the file.
TEST(CnvPanelFile, ReadersTakeOnlyTheWritersTypesAndFiniteValues) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  const hsize_t k = static_cast<hsize_t>(fx.panel->k);
  expectDamageRefused(dir, saved, {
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
  });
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

}  // namespace
