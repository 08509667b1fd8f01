// Messages that name a written file by its output as given, whatever the
// name holds, with the algo whose output it is first.

#include "algo/output/output_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "algo/output/run_declarations.h"
#include "base/path_names.h"

namespace {

// A file written for an output under another name is named as the output,
// whole, whatever the output's name holds, with the algo first.
TEST(OutputsAsGiven, NamesHoldingBlanksCommasColonsAndParenthesesAreNamedWhole) {
  clearRunFiles();
  for (const std::string name : {"sp dir/big out.vcf", "a, b.bam", "c:d.vcf.gz", "g(1).txt", "plain.vcf"}) {
    SCOPED_TRACE(name);
    const std::string dir = directoryOf(name), base = baseNameOf(name);
    const std::string temp = dir + "/.korv_Ab12Cd_" + base;
    const std::string parts = dir + "/." + base + ".parts_QJfFOV";
    declareRunOutput(&name, "Algo", name);
    addOutputAlias(temp, name);
    addOutputAlias(parts, name, true);
    EXPECT_EQ(withOutputsAsGiven("failed to close output file " + parts + "/" + base + "_0_Wg6r2t, File too large"),
              "Algo: failed to close output file " + name + ", File too large");
    EXPECT_EQ(withOutputsAsGiven("Failed to write to " + temp + ": No space left on device"),
              "Algo: Failed to write to " + name + ": No space left on device");
    EXPECT_EQ(withOutputsAsGiven("cannot open file " + temp + ".tbi, Permission denied"),
              "Algo: cannot open file " + name + ", Permission denied");
    // A rename names both: the temporary name stays.
    const std::string rename = "Failed to rename " + temp + " to " + name + ": Is a directory";
    EXPECT_EQ(withOutputsAsGiven(rename), "Algo: " + rename);
    // A message that names the output as given is its algo's.
    EXPECT_EQ(withOutputsAsGiven("cannot open file " + name + ", Permission denied"),
              "Algo: cannot open file " + name + ", Permission denied");
  }
  clearRunFiles();
}

// A message that begins with the name of the algo it is about keeps that
// name alone, also when it names another algo's output.
TEST(OutputsAsGiven, AMessageThatNamesItsAlgoGetsNoOtherAlgoFirst) {
  clearRunFiles();
  int first = 0, second = 0;
  declareRunOutput(&first, "First", "cov.txt");
  declareRunOutput(&first, "First", "cov.txt.summary");
  declareRunOutput(&second, "Second", "s.txt");
  for (const std::string message :
       {"Second: output cov.txt.summary is also written by First", "Second: Failed to write to -: Broken pipe; the "
                                                                    "output - is cut short, and the run's other "
                                                                    "outputs are complete and in place: cov.txt"})
    EXPECT_EQ(withOutputsAsGiven(message), message);
  EXPECT_EQ(withOutputsAsGiven("cannot open file cov.txt.summary, File exists"),
            "First: cannot open file cov.txt.summary, File exists");
  clearRunFiles();
}

}  // namespace
