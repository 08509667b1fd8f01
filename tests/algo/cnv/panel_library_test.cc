// The HDF5 library's lock: panels loaded, projected and saved on several
// threads at once each give what one thread alone gives.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "algo/cnv/panel.h"
#include "panel_fixture.h"
#include "test_support.h"

namespace {

using namespace pontest;

// The algos of a run are set up and finished on threads of their own, and
// the HDF5 library is not thread-safe: panels loaded, projected and saved
// on several threads at once each give what one thread alone gives.
TEST(CnvPanelLibrary, PanelsLoadProjectAndSaveOnManyThreads) {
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

}  // namespace
