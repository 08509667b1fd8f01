// Where the files named after an output go, for every form of the
// output's name: beside a file, a new path, a link or a prefix that is a
// directory; nowhere for the null device under any name; refused, naming
// them and how to place them, for descriptors, other devices and FIFOs.

#include "algo/output/side_outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(SideOutputs, EachFormOfTheOutputsNameIsPlacedOrRefused) {
  TempDir d;
  d.write("file.txt", "x");
  fs::create_directory(d.path("dir"));
  fs::create_symlink(d.path("file.txt"), d.path("link.txt"));
  fs::create_symlink("/dev/null", d.path("null.txt"));
  ASSERT_EQ(::mkfifo(d.path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string output;
    const char* what;  // in the refusal; nullptr: placed
    SideOutputPlace place = SideOutputPlace::beside;
  };
  std::vector<Case> cases = {
      {d.path("file.txt"), nullptr},
      {d.path("new.txt"), nullptr},
      {d.path("link.txt"), nullptr},
      {d.path("dir"), nullptr},
      {"/dev/null", nullptr, SideOutputPlace::nowhere},
      {d.path("null.txt"), nullptr, SideOutputPlace::nowhere},
      {"-", "standard output"},
      {"/dev/stdout", "standard output"},
      {"/dev/stderr", "standard error"},
      {"/dev/fd/1", "standard output"},
      {"/proc/self/fd/2", "standard error"},
      {"/dev/fd/7", "descriptor 7"},
      {"/dev/stdin", "standard input"},
      {d.path("fifo"), "a FIFO"},
  };
  if (fs::exists("/dev/zero")) cases.push_back({"/dev/zero", "a device"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::vector<std::string> sides = {c.output + ".a", c.output + ".b"};
    if (!c.what) {
      EXPECT_EQ(placeSideOutputs("Algo", c.output, sides, "do this"), c.place);
      continue;
    }
    try {
      placeSideOutputs("Algo", c.output, sides, "do this");
      ADD_FAILURE() << "placed";
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::usage);
      EXPECT_EQ(error_line(e), "Algo: output " + c.output + " is " + c.what +
                                   ", beside which the files named after it (" + c.output + ".a, " + c.output +
                                   ".b) cannot be made; do this");
    }
    // Options that name the side outputs elsewhere, or leave them all out.
    EXPECT_EQ(placeSideOutputs("Algo", c.output, {}, "do this"), SideOutputPlace::beside);
  }
}

}  // namespace
