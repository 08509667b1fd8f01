#pragma once
// Panels for the tests of the panel file (the store, the file layer, the
// raw check, the library's lock and the projection): a small built panel,
// damage made to a saved one through the library, the same panel rewritten
// as earlier writers stored it, and a loaded panel as text to compare loads
// by.

#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/cnv/panel.h"
#include "algo/cnv/target_list.h"
#include "test_support.h"

namespace pontest {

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

// Every dataset a panel file holds.
inline const char* const kDatasets[] = {
    "/version/values", "/num_target_cols/values", "/targets/block0_values", "/raw_targets/block0_values",
    "/log_normals_targets/block0_values", "/target_factors/values", "/target_variances/block0_values",
    "/fnt_control_matrix/block0_values", "/log_normals/block0_values", "/log_normals_pinv/block0_values",
    "/reduced_pon/block0_values", "/reduced_pon_pinv/block0_values", "/target_factors/index",
    "/raw_targets/index", "/reduced_pon/axis1", "/fnt_control_matrix/axis0", "/log_normals/block0_items",
    "/log_normals_singular_values/block0_values"};

// Opens a saved file for writing and lets `change` edit it.
inline void editFile(const std::string& path, const std::function<void(H5::H5File&)>& change) {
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
inline void rewrite(const std::string& from, const std::string& to, bool latest, hsize_t chunkRows = 0) {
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

inline void removeDataset(H5::H5File& file, const char* path) {
  ASSERT_GE(H5Ldelete(file.getId(), path, H5P_DEFAULT), 0) << path;
}

inline void putDoubles(H5::H5File& file, const char* path, const std::vector<hsize_t>& dims, double value) {
  if (H5Lexists(file.getId(), path, H5P_DEFAULT) > 0) removeDataset(file, path);
  H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
  H5::DataSet set = file.createDataSet(path, H5::PredType::NATIVE_DOUBLE, space);
  size_t count = 1;
  for (hsize_t d : dims) count *= d;
  std::vector<double> values(count, value);
  set.write(values.data(), H5::PredType::NATIVE_DOUBLE);
}

// As putDoubles, with the values stored as `type`.
inline void putTyped(H5::H5File& file, const char* path, const std::vector<hsize_t>& dims, const H5::DataType& type) {
  if (H5Lexists(file.getId(), path, H5P_DEFAULT) > 0) removeDataset(file, path);
  H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
  H5::DataSet set = file.createDataSet(path, type, space);
  size_t count = 1;
  for (hsize_t d : dims) count *= d;
  std::vector<double> values(count, 1.0);
  set.write(values.data(), H5::PredType::NATIVE_DOUBLE);
}

inline void putStrings(H5::H5File& file, const char* path, const std::vector<std::string>& values) {
  if (H5Lexists(file.getId(), path, H5P_DEFAULT) > 0) removeDataset(file, path);
  std::vector<const char*> pointers;
  for (const std::string& v : values) pointers.push_back(v.c_str());
  const hsize_t dims[1] = {values.size()};
  H5::DataSpace space(1, dims);
  H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  H5::DataSet set = file.createDataSet(path, type, space);
  set.write(pointers.data(), type);
}

// The refusal of a load of `path` (an input error; "" when it loads), with
// what it printed in `err`.
inline std::string loadError(const std::string& path, std::string* err = nullptr,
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

// One damage of a saved panel, made through the library, and what its load
// says (a fault that names the file). A call reads no sample names, none
// of F's values, neither F's nor L's target triples (it takes the raw
// targets' by name) nor the variances: those faults alone leave its part of
// the panel whole, and it loads.
struct DamageCase {
  const char* what;
  std::function<void(H5::H5File&)> change;
  const char* message;
  bool callRefuses = true;
  // What a call says, where it finds the fault otherwise (by names alone).
  const char* callMessage = nullptr;
};

// Each case made on a copy of the panel saved at `saved`, loaded whole and
// for a call.
inline void expectDamageRefused(const TempDir& dir, const std::string& saved, const std::vector<DamageCase>& cases) {
  for (const DamageCase& c : cases) {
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

// Everything a loaded panel holds, as text: what a call computes with
// (`call`), the rest it uses, and apart the raw targets and the names of
// F's samples that L leaves out, for they only label.
struct PanelText {
  std::string call, used, raw, fOnlySamples;
};

inline std::string targetsText(const std::vector<IntervalListEntry*>& targets) {
  std::string text;
  for (const IntervalListEntry* t : targets)
    text += format_text("%s:%u-%u %s;", t->contig, t->start, t->end, t->name.c_str());
  return text;
}

inline std::string numbersText(const double* values, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += format_text("%a,", values[i]);
  return text + "\n";
}

inline std::string matrixText(const linalg::Matrix& m) {
  std::string text = format_text("%dx%d:", m.rows(), m.cols());
  for (int c = 0; c < m.cols(); ++c)
    for (int r = 0; r < m.rows(); ++r) text += format_text("%a,", m(r, c));
  return text + "\n";
}

// What a call computes from the reduced panel: the projection of a fixed
// two-column sample (read from the file by a panel that keeps it there).
inline std::string projectionText(const PanelOfNormals& p) {
  linalg::Matrix x(p.m, 2), betaHats, explained;
  for (int r = 0; r < p.m; ++r) {
    x(r, 0) = 0.25 * r - 0.6;
    x(r, 1) = std::sin(1.0 + r);
  }
  p.project(x, betaHats, explained);
  return matrixText(betaHats) + matrixText(explained);
}

inline PanelText textOf(const PanelOfNormals& p) {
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

}  // namespace pontest
