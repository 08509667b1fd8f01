// The phmm engine variable is checked before the run starts.

#include <gtest/gtest.h>

#include <string>

#include "support/run.h"

namespace {

// Runs the test driver once per phmm value and checks the exit status and, for refused values,
// what stderr says.
const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

TEST(PairHMMSetting, BadEngineNameEndsTheRunBeforeTheStages) {
  struct Case {
    const char* phmm;
    int exit_code;
    const char* err_part;  // null: nothing expected on stderr about phmm
  };
  // Unset and empty differ: a null phmm must exit 0, an empty string 1. The long value repeats the
  // accepted dhr, so matching only a prefix would fail here.
  const Case cases[] = {
      {nullptr, 0, nullptr},
      {"dhr", 0, nullptr},
      {"bogus", 1, "environment variable phmm"},
      {"", 1, "environment variable phmm"},
      {"dhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhrdhr", 1,
       "environment variable phmm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phmm ? c.phmm : "(unset)");
    ProgramResult r = runProgram(kTestDriver, {"--algo", "TestAlgo"}, {{"phmm", c.phmm}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.err_part) {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
      // The word init on stderr counts as a sign that stages began.
      EXPECT_EQ(r.err.find("init"), std::string::npos) << "stages ran: " << r.err;
    }
  }
}

}  // namespace
