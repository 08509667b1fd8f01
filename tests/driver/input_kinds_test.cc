// Inputs that are no regular file, over the catalogue of input kinds: each
// given as a FIFO nobody writes to, as a directory and as an empty file.
// A reader that seeks refuses a FIFO before opening it (an open would wait
// for a writer for ever), a directory is named as one whatever the kind,
// and an empty file is refused naming it; where the reader streams, a fed
// FIFO is read as a file is. FIFOs are served by a thread that never waits
// for a reader, so no case can hang the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/cnv/coverage_file.h"
#include "algo/cnv/panel.h"
#include "base/error.h"
#include "base/input_file.h"
#include "readdata/reference/interval_list.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/random_fasta.h"
#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

// Serves the FIFO at `path` while a run may open it: whenever a reader
// holds it open, opens it for writing (without waiting, so a run that never
// opens it leaves nothing blocked), writes `content` to the first reader
// and nothing to later ones, and closes it. Counts the readers met.
class FifoServer {
 public:
  FifoServer(std::string path, std::string content)
      : path_(std::move(path)), content_(std::move(content)), thread_([this] { serve(); }) {}
  ~FifoServer() {
    stop_ = true;
    thread_.join();
  }
  int served() const { return served_; }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {  // no reader yet
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (served_++ == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (size_t at = 0; at < content_.size();) {
          const ssize_t n = ::write(fd, content_.data() + at, content_.size() - at);
          if (n <= 0) break;  // the reader left early
          at += size_t(n);
        }
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string path_, content_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Files of every kind, made once: a reference with its index, the reads of
// reads_small.sam (each in read group g1) as BAM and CRAM with their indexes, calls as VCF.gz with
// its .tbi (and a copy for dbSNP), a BED file and a recalibration table.
struct Inputs {
  TempDir dir;
  Inputs() {
    std::mt19937 rng(11);
    dir.write("ref.fa", test_support::randomFastaRecord(rng, "chr1", 100000) +
                            test_support::randomFastaRecord(rng, "chr2", 50000));
    const std::string d = dir.path("");
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=50000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int pos = 1000; pos < 9000; pos += 1000) vcf += "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\n";
    dir.write("calls.vcf", vcf);
    dir.write("targets.bed", "chr1\t100\t5000\nchr2\t0\t1000\n");
    std::filesystem::copy_file(std::string(KORV_TEST_DATA) + "/qualcal_small.table", dir.path("recal.table"));
    int status = 0;
    const std::string out = test_support::runCommand(
        "cd '" + d + "' && samtools faidx ref.fa && awk 'BEGIN{OFS=\"\\t\"} /^@/ || /\\tRG:Z:/ {print; next} "
        "{print $0 \"\\tRG:Z:g1\"}' '" + std::string(KORV_TEST_DATA) + "/reads_small.sam' > reads.sam && " +
            "samtools view --no-PG -b -o reads.bam reads.sam && rm reads.sam && samtools index reads.bam && " +
            "samtools view --no-PG -C -T ref.fa -o reads.cram reads.bam && samtools index reads.cram && " +
            "bgzip calls.vcf && tabix -p vcf calls.vcf.gz && cp calls.vcf.gz dbsnp.vcf.gz && " +
            "cp calls.vcf.gz.tbi dbsnp.vcf.gz.tbi 2>&1",
        &status);
    if (status != 0) ADD_FAILURE() << out;
  }
};

Inputs& inputs() {
  static Inputs* made = new Inputs;
  return *made;
}

enum class Form { fifo, directory, empty };

const char* formName(Form f) { return f == Form::fifo ? "FIFO" : f == Form::directory ? "directory" : "empty file"; }

// Puts `form` at `path` (nothing there yet).
void make(Form form, const std::string& path) {
  if (form == Form::fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  if (form == Form::directory) std::filesystem::create_directory(path);
  if (form == Form::empty) test_support::writeFile(path, "");
}

struct Kind {
  const char* name;
  const char* file;  // the fixture file the case replaces
  std::vector<std::string> args;  // "@x" stands for the case's copy of fixture file x
  bool streams;      // read once from start to end: a fed FIFO serves
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"BAM", "reads.bam", {"-r", "@ref.fa", "-i", "@reads.bam", "--algo", "ReadWriter", "@out.bam"}, false},
      {"BAM index", "reads.bam.bai", {"-r", "@ref.fa", "-i", "@reads.bam", "--algo", "ReadWriter", "@out.bam"}, false},
      {"CRAM", "reads.cram", {"-r", "@ref.fa", "-i", "@reads.cram", "--algo", "ReadWriter", "@out.bam"}, false},
      {"CRAM index", "reads.cram.crai", {"-r", "@ref.fa", "-i", "@reads.cram", "--algo", "ReadWriter", "@out.bam"},
       false},
      {"FASTA index", "ref.fa.fai", {"-r", "@ref.fa", "-i", "@reads.bam", "--algo", "ReadWriter", "@out.bam"}, false},
      {"VCF", "calls.vcf.gz", {"-r", "@ref.fa", "--algo", "CollectVCMetrics", "-v", "@calls.vcf.gz", "-d", "@dbsnp.vcf.gz", "@metrics"},
       false},
      {"VCF index", "calls.vcf.gz.tbi",
       {"-r", "@ref.fa", "--algo", "CollectVCMetrics", "-v", "@calls.vcf.gz", "-d", "@dbsnp.vcf.gz", "@metrics"}, false},
      {"BED", "targets.bed",
       {"-r", "@ref.fa", "-i", "@reads.bam", "--interval", "@targets.bed", "--algo", "ReadWriter", "@out.bam"}, true},
      {"recalibration table", "recal.table",
       {"-r", "@ref.fa", "-i", "@reads.bam", "-q", "@recal.table", "--algo", "ReadWriter", "@out.bam"}, true},
  };
  return k;
}

// A case's own copies of the fixture files, with `form` in place of one.
struct CaseFiles {
  TempDir dir;
  CaseFiles(const Kind& kind, Form form) {
    for (const auto& entry : std::filesystem::directory_iterator(inputs().dir.path(""))) {
      const std::string name = entry.path().filename().string();
      if (name != kind.file) std::filesystem::copy_file(entry.path(), dir.path(name));
    }
    make(form, dir.path(kind.file));
  }
  std::vector<std::string> args(const Kind& kind) const {
    std::vector<std::string> out;
    for (const std::string& a : kind.args) out.push_back(a[0] == '@' ? dir.path(a.substr(1)) : a);
    return out;
  }
};

class InputKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix");
    // A reader that leaves a served FIFO early must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    (void)inputs();
  }
};

// Every kind the driver reads, as a FIFO without a writer, a directory and
// an empty file: refused naming the file and what it is, and a FIFO that a
// reader must seek in is never opened.
TEST_F(InputKinds, NoRegularFileIsRefusedNamingWhatItIs) {
  for (const Kind& kind : kinds()) {
    for (Form form : {Form::fifo, Form::directory, Form::empty}) {
      if (form == Form::fifo && kind.streams) continue;  // a fed FIFO below
      SCOPED_TRACE(std::string(kind.name) + " as " + formName(form));
      CaseFiles files(kind, form);
      const std::string path = files.dir.path(kind.file);
      ProgramResult r;
      int served = 0;
      {
        std::unique_ptr<FifoServer> server;
        if (form == Form::fifo) server = std::make_unique<FifoServer>(path, "");
        r = runProgram(kDriver, files.args(kind));
        if (server) served = server->served();
      }
      EXPECT_EQ(served, 0);
      EXPECT_NE(r.exit_code, 0) << r.err;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      if (form == Form::fifo)
        EXPECT_NE(r.err.find(path + " is a FIFO, not a regular file"), std::string::npos) << r.err;
      if (form == Form::directory)
        EXPECT_NE(r.err.find(path + " is a directory, not a file"), std::string::npos) << r.err;
    }
  }
}

// A FIFO fed by a writer serves a reader that streams: the run says what
// it waits for and ends as it does with the file. A reader that seeks
// never opens one, fed or not.
TEST_F(InputKinds, AFedFifoServesWhereTheReaderStreams) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    CaseFiles files(kind, Form::fifo);
    const std::string path = files.dir.path(kind.file);
    int served = 0;
    ProgramResult r;
    {
      FifoServer server(path, test_support::readFile(inputs().dir.path(kind.file)));
      r = runProgram(kDriver, files.args(kind));
      served = server.served();
    }
    if (!kind.streams) {
      EXPECT_EQ(served, 0);
      EXPECT_NE(r.exit_code, 0);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(served, 1);
    EXPECT_NE(r.err.find(path + " from a FIFO: the run waits until a process writes to it"), std::string::npos)
        << r.err;
  }
}

// A BED file without a byte, an empty file or /dev/null, is named.
TEST_F(InputKinds, AnIntervalFileThatHoldsNothingIsNamed) {
  TempDir dir;
  struct Row {
    std::string path, message;
  } rows[] = {
      {dir.write("empty.bed", ""), "Interval file " + dir.path("empty.bed") + " is empty"},
      {"/dev/null", "Interval file /dev/null is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const ProgramResult r = runProgram(kDriver, {"-r", inputs().dir.path("ref.fa"), "-i", inputs().dir.path("reads.bam"),
                                                 "--interval", row.path, "--algo", "ReadWriter", dir.path("out.bam")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

// The kinds algos read through the same readers, each opened as its algo
// opens it: the CNV panel (seeks), the coverage table and the targets
// (stream), the score file and the SV evidence (indexed VCF: seeks).
TEST_F(InputKinds, AlgoInputsAreJudgedAsTheDriversAre) {
  struct Reader {
    const char* name;
    const char* file;
    bool streams;
    std::function<void(const std::string&)> open;
  } readers[] = {
      {"CNV panel", "panel.hdf5", false, [](const std::string& p) { PanelOfNormals panel(p); }},
      {"coverage table", "coverage.tsv", true, [](const std::string& p) { (void)readCoverage(p); }},
      {"CNV targets", "targets.bed", true,
       [](const std::string& p) {
         IntervalList list;
         if (!list.load(p.c_str())) throw std::runtime_error("not loaded");
       }},
      {"score file", "score.vcf.gz", false, [](const std::string& p) { VCFCache cache(p.c_str()); }},
      {"SV evidence", "evidence.vcf.gz", false, [](const std::string& p) { VCFCache cache(p.c_str()); }},
  };
  for (const Reader& reader : readers) {
    for (Form form : {Form::fifo, Form::directory}) {
      SCOPED_TRACE(std::string(reader.name) + " as " + formName(form));
      TempDir dir;
      const std::string path = dir.path(reader.file);
      make(form, path);
      std::string error;
      const std::string err = stderrOf([&] {
        FifoServer server(path, "");  // only a wrong open meets it
        error = test_support::errorOf([&] { reader.open(path); });
      });
      if (form == Form::directory) {
        EXPECT_NE((error + err).find(path + " is a directory, not a file"), std::string::npos) << error << err;
      } else if (!reader.streams) {
        EXPECT_NE(error.find(path + " is a FIFO, not a regular file"), std::string::npos) << error;
      } else {
        EXPECT_NE(err.find(path + " from a FIFO: the run waits until a process writes to it"), std::string::npos)
            << err;
      }
    }
  }
}

}  // namespace
