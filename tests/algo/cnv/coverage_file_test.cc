// The coverage table: written and read back exactly, and the reader's
// refusals of damaged files, each naming the file; the matrix text dump.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "algo/cnv/coverage_file.h"
#include "algo/cnv/target_list.h"
#include "algo/cnv/text_output.h"
#include "test_support.h"

namespace {

const std::string kHead = "##fileFormat  = tsv\n##title= Read counts per target and sample\n";

TEST(CoverageFile, RoundTripIsExact) {
  TempDir dir;
  TargetList list;
  TargetWeightMatrix m(3, 2);
  // Row b lies above 2147483647, the largest signed 32-bit number, so its coordinates survive only
  // as unsigned values.
  m.targets = {list.add("chr1", 0, 120, "a"), list.add("chr1", 4000000000u, 4000000100u, "b"),
               list.add("chr2", 7, 9, "c")};
  const char* names[] = {"s1", "s2"};
  m.sampleNames.assign(names, names + 2);
  // The values need more than the six digits of a default float format, which would turn 1234567
  // into 1.23457e+06. 1e12 is also the largest count the reader accepts. The shortest form picks
  // the notation: 1e+12 beats thirteen digits, while 123456789012 is shorter written out.
  const double values[3][2] = {{1234567, 0}, {17, 1e12}, {3, 123456789012}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) m.set(r, c, values[r][c]);
  const std::string path = dir.path("cov.tsv");
  m.writeCoverage(path);
  EXPECT_EQ(test_support::readFile(path),
            kHead + "contig\tstart\tstop\tname\ts1\ts2\n"
                    "chr1\t0\t120\ta\t1234567\t0\n"
                    "chr1\t4000000000\t4000000100\tb\t17\t1e+12\n"
                    "chr2\t7\t9\tc\t3\t123456789012\n");

  std::unique_ptr<CoverageTable> back = readCoverage(path);
  // A reference into the table that `back` owns, so `back` must outlive it.
  const TargetWeightMatrix& t = *back->matrix;
  ASSERT_EQ(t.rows(), 3);
  ASSERT_EQ(t.cols(), 2);
  EXPECT_STREQ(t.sampleNames[1], "s2");
  // Reading fills in the values only; row medians must not count as computed yet.
  EXPECT_FALSE(t.rowMediansValid());
  EXPECT_TRUE(t.matchTargets(m.targets, true));
  EXPECT_EQ(t.targets[1]->end, 4000000100u);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(t.get(r, c), values[r][c]) << r << "," << c;

  // Values that are not counts (the debug copy of a normalised case) are
  // written in their shortest exact form too.
  m.set(1, 0, 0.1);
  // The reader would refuse both values, 0.1 as a fraction and 1e22 as past its bound, so this
  // file is checked as text and not read back.
  m.set(1, 1, 1e22);
  m.writeCoverage(path);
  EXPECT_NE(test_support::readFile(path).find("\tb\t0.1\t1e+22\n"), std::string::npos);

  // Without samples: the header has no names and the lines end with a tab.
  TargetWeightMatrix bare(1, 0);
  bare.targets = {m.targets[0]};
  // Only the text is compared here too: readCoverage refuses a header without samples as
  // incomplete.
  bare.writeCoverage(dir.path("bare.tsv"));
  EXPECT_EQ(test_support::readFile(dir.path("bare.tsv")),
            kHead + "contig\tstart\tstop\tname\nchr1\t0\t120\ta\t\n");
}

TEST(CoverageFile, ReaderTakesWhatTheFormatAllows) {
  TempDir dir;
  // Comments anywhere, blank lines and white space after the header, extra
  // fields after the values, decimal coordinates with leading zeros.
  const std::string path = dir.write(
      "ok.tsv", kHead + "contig\tstart\tstop\tname\tx\n\n#note\nc1\t010\t020\tt1\t5\textra\n  c1\t30\t40\tt2\t1.23457e+06  \n");
  std::unique_ptr<CoverageTable> t = readCoverage(path);
  // The blank line and the note add no rows.
  ASSERT_EQ(t->matrix->rows(), 2);
  // Read as octal, 010 would give 8 and 020 would give 16.
  EXPECT_EQ(t->matrix->targets[0]->start, 10u);
  EXPECT_EQ(t->matrix->targets[0]->end, 20u);
  // The white space before this contig is dropped, not kept as part of the name.
  EXPECT_STREQ(t->matrix->targets[1]->contig, "c1");
  EXPECT_EQ(t->matrix->get(1, 0), 1234570);  // a count as an older writer rounded it
}

TEST(CoverageFile, DamagedFilesAreRefusedNamingTheFile) {
  TempDir dir;
  const std::string header = "contig\tstart\tstop\tname\ts1\ts2\n";
  struct Case {
    // Printed when a case fails, since the cases share one file name.
    const char* what;
    std::string text;
    std::string message;  // first line, then where
  } cases[] = {
      {"only the header", kHead + header, "Incorrect input target weights file.\n<file>"},
      {"empty file", "", "Incorrect input target weights file.\n<file>"},
      {"header without samples", kHead + "contig\tstart\tstop\tname\n",
       "Incomplete header in the input file.\n<file>, line 3"},
      {"blank line before the header", "\n" + header + "c\t1\t2\tt\t1\t2\n",
       "Ill-constructed input data file.\n<file>, line 1: data before the header line"},
      {"data before the header", "c\t1\t2\tt\t1\t2\n" + header,
       "Ill-constructed input data file.\n<file>, line 1: data before the header line"},
      {"second header", header + "c\t1\t2\tt\t1\t2\n" + header,
       "Ill-constructed input data file.\n<file>, line 3: a second header line"},
      {"short line", header + "c\t1\t2\tt\t1\t2\nc\t5\t6\tu\t1\n",
       "Ill-constructed input data file.\n<file>, line 3: 5 fields, expected 6"},
      {"hexadecimal start", header + "c\t0x10\t20\tt\t1\t2\n",
       "Ill-constructed input data file.\n<file>, line 2: bad target bounds 0x10\t20"},
      {"negative start", header + "c\t-1\t20\tt\t1\t2\n",
       "Ill-constructed input data file.\n<file>, line 2: bad target bounds -1\t20"},
      {"end beyond 32 bits", header + "c\t1\t4294967296\tt\t1\t2\n",
       "Ill-constructed input data file.\n<file>, line 2: bad target bounds 1\t4294967296"},
      {"end before start", header + "c\t9\t8\tt\t1\t2\n",
       "Ill-constructed input data file.\n<file>, line 2: bad target bounds 9\t8"},
      {"value not a number", header + "c\t1\t2\tt\t1\tabc\n",
       "Ill-constructed input data file.\n<file>, line 2: bad value abc"},
      {"value with trailing text", header + "c\t1\t2\tt\t12x\t1\n",
       "Ill-constructed input data file.\n<file>, line 2: bad value 12x"},
      {"NaN value", header + "c\t1\t2\tt\tnan\t1\n",
       "Ill-constructed input data file.\n<file>, line 2: bad value nan"},
      {"negative count", header + "c\t1\t2\tt\t1\t2\nc\t3\t4\tu\t5\t-0.5\n",
       "Ill-constructed input data file.\n<file>, line 3: negative count -0.5"},
      // Only what a read counter can produce: a huge count would make every
      // ratio of the call NaN.
      {"huge count", header + "c\t1\t2\tt\t1e308\t2\n",
       "Ill-constructed input data file.\n<file>, line 2: count 1e308 is not a whole number from 0 to 1000000000000"},
      {"count past the bound", header + "c\t1\t2\tt\t1000000000001\t2\n",
       "Ill-constructed input data file.\n<file>, line 2: count 1000000000001 is not a whole number from 0 to "
       "1000000000000"},
      {"count beyond a double", header + "c\t1\t2\tt\t1\t1e999\n",
       "Ill-constructed input data file.\n<file>, line 2: count 1e999 is not a whole number from 0 to 1000000000000"},
      {"infinite count", header + "c\t1\t2\tt\tinf\t2\n",
       "Ill-constructed input data file.\n<file>, line 2: bad value inf"},
      {"fraction", header + "c\t1\t2\tt\t1\t2.5\n",
       "Ill-constructed input data file.\n<file>, line 2: count 2.5 is not a whole number from 0 to 1000000000000"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("bad.tsv", c.text);
    std::string expected = c.message;
    // The path is known only at run time, so it replaces the 6 characters of the placeholder. A
    // message without the placeholder would make replace throw, as find would return npos.
    expected.replace(expected.find("<file>"), 6, path);
    EXPECT_EQ(test_support::errorOf([&] { readCoverage(path); }), expected) << c.what;
  }
  // A file that cannot be opened gets another form of message: the path stands inside it, followed
  // by the system's reason.
  const std::string missing = dir.path("missing.tsv");
  EXPECT_EQ(test_support::errorOf([&] { readCoverage(missing); }),
            "Cannot open coverage file " + missing + ": No such file or directory");
}

TEST(CoverageFile, WritersReportFilesTheyCannotWrite) {
  TempDir dir;
  TargetList list;
  TargetWeightMatrix m(1, 1);
  m.targets = {list.add("c", 1, 2, "t")};
  // The parent directories do not exist, so the file cannot be created. Only the path is looked
  // for in the message, not its wording.
  const std::string noDir = dir.path("no/such/cov.tsv");
  EXPECT_NE(test_support::errorOf([&] { m.writeCoverage(noDir); }).find(noDir), std::string::npos);
  EXPECT_NE(test_support::errorOf([&] { dumpMatrix(noDir, m.values()); }).find(noDir), std::string::npos);
  // A full device: the bytes do not reach the file.
  if (access("/dev/full", W_OK) == 0) {
    // Stays empty if nothing is thrown, and the comparison after the catch then fails.
    std::string message;
    try {
      // Opening this device succeeds and only writing to it fails. Output this short may sit in a
      // buffer until the file is flushed or closed, so an error at that point has to be reported
      // as well.
      m.writeCoverage("/dev/full");
    } catch (const ComponentError& e) {
      message = e.detail();
      EXPECT_EQ(e.kind(), ErrorKind::output);
    }
    EXPECT_EQ(message, "Cannot write file /dev/full: No space left on device");
  }
}

TEST(MatrixDump, HeaderAndLabelsAreOptional) {
  TempDir dir;
  TargetWeightMatrix m(2, 2);
  // The two cells left unset are expected to print as 0.
  m.set(0, 0, 1234567);
  m.set(1, 1, 0.5);
  dumpMatrix(dir.path("plain.txt"), m.values());
  // The dump rounds to six significant digits, unlike the coverage writer, so 1234567 does not
  // come back exactly.
  EXPECT_EQ(test_support::readFile(dir.path("plain.txt")), "1.23457e+06\t0\n0\t0.5\n");
  // The header is one ready-made line with its own tabs. An empty label leaves out its tab too, so
  // the second row starts directly with its first value.
  dumpMatrix(dir.path("labelled.txt"), m.values(), "h1\th2", {"r1", ""});
  EXPECT_EQ(test_support::readFile(dir.path("labelled.txt")), "h1\th2\nr1\t1.23457e+06\t0\n0\t0.5\n");
}

}  // namespace
