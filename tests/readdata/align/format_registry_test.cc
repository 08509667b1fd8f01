// The alignment file layer reaches a format only through what the format
// registers. This binary links no format, so every format starts absent and
// a test can register a stand-in.

#include <string>

#include "readdata/align/bam_handle.h"
#include "readdata/align/read_writer.h"
#include "test_support.h"

namespace {

struct OpenerCall {
  std::string path;
  FASTAHandle* ref = nullptr;
  bool loadIndex = false;
  int calls = 0;
};
OpenerCall lastOpen;

BAMHandle* recordingOpener(const std::string& path, FASTAHandle* ref, bool loadIndex) {
  lastOpen = {path, ref, loadIndex, lastOpen.calls + 1};
  return nullptr;
}

std::string lastWriterPath;
ReadWriter* recordingWriter(const std::string& path, FASTAHandle*, const WriterOptions&) {
  lastWriterPath = "whole:" + path;
  return nullptr;
}
ParallelReadWriter* recordingParallelWriter(const std::string& path, FASTAHandle*,
                                            const WriterOptions&) {
  lastWriterPath = "parallel:" + path;
  return nullptr;
}

// Registers `entry` under `key` for one scope.
template <class Map>
struct Registered {
  Registered(Map& map, typename Map::key_type key, typename Map::mapped_type entry)
      : map(map), key(key) {
    map[key] = entry;
  }
  ~Registered() { map.erase(key); }
  Map& map;
  typename Map::key_type key;
};

}  // namespace

TEST(AlignFormatRegistry, InputsGoToTheOpenerOfTheirFormatByFirstBytes) {
  TempDir dir;
  const std::string cram = dir.write("a.cram", std::string("CRAM") + std::string(22, '\3'));
  const std::string bam = dir.write("a.bam", std::string(26, 'B'));
  // Too short to be a CRAM file: named .cram it goes to the CRAM reader,
  // which names the cut definition; named otherwise it is opened as BAM.
  const std::string shortCram = dir.write("short.cram", "CRAM");
  const std::string shortOther = dir.write("short.dat", "CRAM");

  // Without openers: the CRAM refusal programs rely on, and a plain refusal.
  EXPECT_EQ(test_support::errorOf([&] { openBamInput(cram, nullptr, true); }),
            "CRAM input is not supported yet: " + cram);
  EXPECT_EQ(test_support::errorOf([&] { openBamInput(bam, nullptr, true); }),
            "BAM input is not supported in this program: " + bam);

  auto* ref = reinterpret_cast<FASTAHandle*>(0x10);
  {
    Registered r(inputOpeners(), "CRAM", &recordingOpener);
    lastOpen = {};
    EXPECT_EQ(openBamInput(cram, ref, true), nullptr);
    EXPECT_EQ(lastOpen.calls, 1);
    EXPECT_EQ(lastOpen.path, cram);
    EXPECT_EQ(lastOpen.ref, ref);
    EXPECT_TRUE(lastOpen.loadIndex);
    EXPECT_EQ(openBamInput(shortCram, ref, false), nullptr);
    EXPECT_EQ(lastOpen.calls, 2);
    EXPECT_EQ(lastOpen.path, shortCram);
    EXPECT_NE(test_support::errorOf([&] { openBamInput(shortOther, ref, false); }), "");
    EXPECT_EQ(lastOpen.calls, 2);
  }
  {
    Registered r(inputOpeners(), "BAM", &recordingOpener);
    lastOpen = {};
    EXPECT_EQ(openBamInput(shortOther, nullptr, false), nullptr);
    EXPECT_EQ(lastOpen.calls, 1);
    EXPECT_EQ(lastOpen.path, shortOther);
    EXPECT_FALSE(lastOpen.loadIndex);
  }
}

TEST(AlignFormatRegistry, WritersComeFromTheFactoryOfTheDecidedFormat) {
  EXPECT_EQ(test_support::errorOf([] { ReadWriter::create("o.bam", nullptr, {}, "bam"); }),
            "Unsupported output format bam: o.bam");
  EXPECT_EQ(test_support::errorOf([] { ParallelReadWriter::create("o.cram", nullptr, {}, "CRAM"); }),
            "CRAM output is not supported yet: o.cram");

  Registered r(readWriterFactories(), OutputFormat::Cram,
               ReadWriterFactory{&recordingWriter, &recordingParallelWriter});
  // The option decides, without regard to case; the path's ending does not.
  EXPECT_EQ(ReadWriter::create("o.bam", nullptr, {}, "Cram"), nullptr);
  EXPECT_EQ(lastWriterPath, "whole:o.bam");
  EXPECT_EQ(ParallelReadWriter::create("o.bam", nullptr, {}, "cram"), nullptr);
  EXPECT_EQ(lastWriterPath, "parallel:o.bam");
  EXPECT_EQ(test_support::errorOf([] { ReadWriter::create("o.cram", nullptr, {}, "sam"); }),
            "Unsupported output format sam: o.cram");
}
