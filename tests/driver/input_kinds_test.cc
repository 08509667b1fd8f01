// Inputs that are no regular file, over the catalogue of input kinds and
// over every file row of every algo's option table: each given as a FIFO
// nobody writes to, as a directory, a socket and an empty file. A reader
// that seeks refuses a FIFO before opening it (an open would wait for a
// writer for ever), a directory is named as one whatever the kind, and an
// empty file is refused naming it; where the reader streams, a fed FIFO
// and a process substitution are read as a file is. FIFOs are served by a
// thread that never waits for a reader, and every run is killed after a
// bound no healthy run comes near, so no case can hang the test.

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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "algo/algo_builder.h"
#include "algo/algo_context.h"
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

// Runs the driver, killed after ten minutes: a run that waits for ever on
// an input fails its case instead of hanging the test. No case comes near
// the bound on a busy machine.
ProgramResult runBounded(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"-s", "KILL", "600", kDriver};
  words.insert(words.end(), args.begin(), args.end());
  return runProgram("/usr/bin/timeout", words);
}

// What a run prints first once every input passed its checks: absent from
// a run refused before it started.
constexpr const char* kRunLog = "sw version";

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
// reads_small.sam (each in read group g1) as BAM and CRAM with their
// indexes, calls as VCF.gz with its .tbi (and a copy for dbSNP), a BED
// file, a recalibration table, a gene list, read names to mark, a
// recalibration VCF with its tranches, and a GVCF with sample groups.
struct Inputs {
  TempDir dir;
  Inputs() {
    std::mt19937 rng(11);
    dir.write("ref.fa", test_support::randomFastaRecord(rng, "chr1", 100000) +
                            test_support::randomFastaRecord(rng, "chr2", 50000));
    const std::string d = dir.path("");
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=50000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // The recal file scores every call.
    std::string recal = "##fileformat=VCFv4.2\n##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"log odds\">\n"
                        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"end\">\n"
                        "##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=50000>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int pos = 1000; pos < 9000; pos += 1000) {
      vcf += "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\n";
      recal += "chr1\t" + std::to_string(pos) + "\t.\tN\t<VQSR>\t.\t.\tEND=" + std::to_string(pos) + ";VQSLOD=2.0\n";
    }
    dir.write("calls.vcf", vcf);
    dir.write("recal.vcf", recal);
    dir.write("targets.bed", "chr1\t100\t5000\nchr2\t0\t1000\n");
    dir.write("genes.txt", "0\tNM_1\tchr1\t+\t50\t5000\t60\t4900\t2\t50,3000,\t2000,5000,\t0\tG1\tcmpl\tcmpl\t0,0,\n");
    dir.write("names.txt", "p1\nc2a\n");
    dir.write("tranches.csv",
              "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
              "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
              "99.00,0,2,0.0,0.0,1.0,VQSRTrancheSNP0.00to99.00,SNP,2,2,1.0\n");
    dir.write("split.txt", "group\ts1\n");
    std::filesystem::copy_file(std::string(KORV_TEST_DATA) + "/qualcal_small.table", dir.path("recal.table"));
    int status = 0;
    const std::string out = test_support::runCommand(
        "cd '" + d + "' && samtools faidx ref.fa && awk 'BEGIN{OFS=\"\\t\"} /^@/ || /\\tRG:Z:/ {print; next} "
        "{print $0 \"\\tRG:Z:g1\"}' '" + std::string(KORV_TEST_DATA) + "/reads_small.sam' > reads.sam && " +
            "samtools view --no-PG -b -o reads.bam reads.sam && rm reads.sam && samtools index reads.bam && " +
            "samtools view --no-PG -C -T ref.fa -o reads.cram reads.bam && samtools index reads.cram && " +
            "bgzip calls.vcf && tabix -p vcf calls.vcf.gz && cp calls.vcf.gz dbsnp.vcf.gz && " +
            "cp calls.vcf.gz.tbi dbsnp.vcf.gz.tbi && bgzip recal.vcf && tabix -p vcf recal.vcf.gz 2>&1",
        &status);
    if (status != 0) ADD_FAILURE() << out;
    const ProgramResult gvcf = runProgram(kDriver, {"-r", dir.path("ref.fa"), "-i", dir.path("reads.bam"), "--algo",
                                                    "Vorodazivu", "--emit_mode", "gvcf", dir.path("g.vcf.gz")});
    if (gvcf.exit_code != 0) ADD_FAILURE() << gvcf.err;
  }
};

Inputs& inputs() {
  static Inputs* made = new Inputs;
  return *made;
}

// The forms a path may take that hold no input: no regular file, an
// empty one, and one that cannot be read at all.
enum class Form { fifo, directory, socket, empty, missing, dangling, loop, unreadable };

const char* formName(Form f) {
  switch (f) {
    case Form::fifo: return "FIFO";
    case Form::directory: return "directory";
    case Form::socket: return "socket";
    case Form::empty: return "empty file";
    case Form::missing: return "missing file";
    case Form::dangling: return "link to nowhere";
    case Form::loop: return "loop of links";
    case Form::unreadable: return "unreadable file";
  }
  return "?";
}

// Puts `form` at `path` (nothing there yet). False for a socket the system
// does not let the test make (a path too long for a socket address).
bool make(Form form, const std::string& path) {
  switch (form) {
    case Form::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Form::directory: return std::filesystem::create_directory(path);
    case Form::socket: return test_support::makeSocketFile(path);
    case Form::missing: return true;
    case Form::dangling: std::filesystem::create_symlink(path + ".nowhere", path); return true;
    case Form::loop:
      std::filesystem::create_symlink(path + ".back", path);
      std::filesystem::create_symlink(path, path + ".back");
      return true;
    case Form::unreadable:
      test_support::writeFile(path, "x");
      std::filesystem::permissions(path, std::filesystem::perms::none);
      return true;
    case Form::empty: break;
  }
  test_support::writeFile(path, "");
  return true;
}

// The refusal of a path that cannot be read at all, as it follows the
// path: the system's reason, and where a link to nowhere leads.
std::string unreadableRefusal(Form form, const std::string& path) {
  if (form == Form::missing) return ": No such file or directory";
  if (form == Form::dangling) return ": No such file or directory (a link to " + path + ".nowhere, which does not exist)";
  if (form == Form::loop) return ": Too many levels of symbolic links (its links lead round in a loop)";
  return ": Permission denied";
}

// What a reader that seeks, given a stream or a name of one, is told.
constexpr const char* kSeekTail =
    ", not a regular file: this option reads it by position, so it needs a regular file, with its index beside it "
    "where its format has one";

// The words that run the driver as a user who may not read a file of mode
// 0: as root (who reads anything) through setpriv as nobody, with every
// folder on the way open to others; empty when that cannot be done.
std::vector<std::string> asUserWhoCannotRead(const std::vector<std::string>& folders) {
  if (::geteuid() != 0) return {"/usr/bin/env"};
  if (!test_support::toolAvailable("setpriv")) return {};
  for (const std::string& folder : folders)
    std::filesystem::permissions(folder, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// Runs the driver as runBounded does, after `prefix` (asUserWhoCannotRead).
ProgramResult runBoundedAs(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
  std::vector<std::string> words(prefix.begin() + 1, prefix.end());
  for (const std::string& w : {std::string("/usr/bin/timeout"), std::string("-s"), std::string("KILL"),
                               std::string("600"), kDriver})
    words.push_back(w);
  words.insert(words.end(), args.begin(), args.end());
  return runProgram(prefix.front(), words);
}

// The refusal of the input check for `path` as a non-regular `form`, as it
// starts after the path.
std::string refusalOf(Form form, bool streams) {
  if (form == Form::directory) return " is a directory, not a file";
  if (form == Form::socket && streams) return " is a socket, which cannot be opened as a file";
  if (form == Form::socket) return " is a socket, not a regular file";
  if (form == Form::fifo) return " is a FIFO, not a regular file";
  return " is empty";
}

struct Kind {
  const char* name;
  const char* file;  // the fixture file the case replaces
  std::vector<std::string> args;  // "@x" stands for the case's copy of fixture file x
  bool streams;      // read once from start to end: a fed FIFO serves
  bool emptyIsNone = false;  // an empty file is a list of nothing, and runs
  // A streaming kind: a shell command printing what the run made of the
  // file (%D: the case's folder), the same whether the file came as a file
  // or through a FIFO or pipe.
  const char* result = nullptr;
};

constexpr const char* kReads = "samtools view %D/out.bam";
constexpr const char* kRecords = "gzip -dc %D/out.vcf.gz | grep -v '^##'";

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
       {"-r", "@ref.fa", "-i", "@reads.bam", "--interval", "@targets.bed", "--algo", "ReadWriter", "@out.bam"}, true,
       false, kReads},
      {"recalibration table", "recal.table",
       {"-r", "@ref.fa", "-i", "@reads.bam", "-q", "@recal.table", "--algo", "ReadWriter", "@out.bam"}, true, false,
       kReads},
      {"FASTA", "ref.fa", {"-r", "@ref.fa", "-i", "@reads.bam", "--algo", "ReadWriter", "@out.bam"}, false},
      {"gene list", "genes.txt",
       {"-r", "@ref.fa", "-i", "@reads.bam", "--algo", "CoverageMetrics", "--gene_list", "@genes.txt", "@cov"}, true,
       false, "cat %D/cov.sample_gene_summary"},
      {"read names", "names.txt", {"-i", "@reads.bam", "--algo", "Dedup", "--dup_read_name", "@names.txt", "@out.bam"},
       true, true, kReads},
      {"tranches", "tranches.csv",
       {"-r", "@ref.fa", "--algo", "ApplyVarCal", "-v", "@calls.vcf.gz", "--recal", "@recal.vcf.gz", "--tranches_file",
        "@tranches.csv", "--sensitivity", "99", "@out.vcf.gz"},
       true, false, kRecords},
      {"sample groups", "split.txt",
       {"-r", "@ref.fa", "--algo", "DEREdudid", "--split_by_sample", "@split.txt", "-v", "@g.vcf.gz", "@out.vcf.gz"},
       true, false, kRecords},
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
    made = make(form, dir.path(kind.file));
  }
  bool made;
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

// Every kind the driver reads, as a FIFO without a writer, a directory, a
// socket and an empty file: refused naming the file and what it is, and a
// FIFO that a reader must seek in is never opened. A file an option names
// is refused before the run. An empty list of read names is a list of no
// names (what a run that found no duplicate writes), and runs.
TEST_F(InputKinds, NoRegularFileIsRefusedNamingWhatItIs) {
  for (const Kind& kind : kinds()) {
    for (Form form : {Form::fifo, Form::directory, Form::socket, Form::empty}) {
      if (form == Form::fifo && kind.streams) continue;  // a fed FIFO below
      SCOPED_TRACE(std::string(kind.name) + " as " + formName(form));
      CaseFiles files(kind, form);
      if (!files.made) GTEST_SKIP() << "cannot make a " << formName(form) << " here";
      const std::string path = files.dir.path(kind.file);
      ProgramResult r;
      int served = 0;
      {
        std::unique_ptr<FifoServer> server;
        if (form == Form::fifo) server = std::make_unique<FifoServer>(path, "");
        r = runBounded(files.args(kind));
        if (server) served = server->served();
      }
      EXPECT_EQ(served, 0);
      if (form == Form::empty && kind.emptyIsNone) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        continue;
      }
      EXPECT_NE(r.exit_code, 0) << r.err;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      if (form != Form::empty)
        EXPECT_NE(r.err.find(path + refusalOf(form, kind.streams)), std::string::npos) << r.err;
      const bool named = std::string(kind.name).find("index") == std::string::npos;
      if (named) EXPECT_EQ(r.err.find(kRunLog), std::string::npos) << r.err;
    }
  }
}

// What the run made of its file, by the kind's result command.
std::string resultOf(const Kind& kind, const CaseFiles& files) {
  std::string command = kind.result;
  command.replace(command.find("%D"), 2, files.dir.path(""));
  int status = 0;
  const std::string out = test_support::runCommand(command, &status);
  EXPECT_EQ(status, 0) << command;
  EXPECT_FALSE(out.empty()) << command;
  return out;
}

// A FIFO fed by a writer serves a reader that streams, and so does a
// process substitution (<(cat file), a pipe): the run says what it waits
// for and makes what it makes of the file (the reads it keeps or marks,
// the genes it reports, the records it filters). A reader that seeks
// never opens one, fed or not.
TEST_F(InputKinds, AFedFifoServesWhereTheReaderStreams) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::string fromFile;
    if (kind.streams) {
      CaseFiles plain(kind, Form::empty);
      std::filesystem::copy_file(inputs().dir.path(kind.file), plain.dir.path(kind.file),
                                 std::filesystem::copy_options::overwrite_existing);
      const ProgramResult r = runBounded(plain.args(kind));
      ASSERT_EQ(r.exit_code, 0) << r.err;
      fromFile = resultOf(kind, plain);
    }
    CaseFiles files(kind, Form::fifo);
    const std::string path = files.dir.path(kind.file);
    const std::string source = inputs().dir.path(kind.file);
    int served = 0;
    ProgramResult r;
    {
      FifoServer server(path, test_support::readFile(source));
      r = runBounded(files.args(kind));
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
    EXPECT_EQ(resultOf(kind, files), fromFile);
    // The same file through bash's <(...), in place of the FIFO.
    auto quoted = [](const std::string& word) {
      std::string q = "'";
      for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    std::string command = "exec /usr/bin/timeout -s KILL 600 " + quoted(kDriver);
    for (const std::string& word : files.args(kind))
      command += " " + (word == path ? "<(cat " + quoted(source) + ")" : quoted(word));
    const ProgramResult piped = runProgram("/bin/bash", {"-c", command});
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_NE(piped.err.find(" from a FIFO: the run waits until a process writes to it"), std::string::npos)
        << piped.err;
    EXPECT_EQ(resultOf(kind, files), fromFile);
  }
}

// A BED file without a byte, an empty file or /dev/null, is named after
// the words a run with no interval says, which scripts match.
TEST_F(InputKinds, AnIntervalFileThatHoldsNothingIsNamed) {
  TempDir dir;
  struct Row {
    std::string path, message;
  } rows[] = {
      {dir.write("empty.bed", ""), "Empty input intervals: Interval file " + dir.path("empty.bed") + " is empty\n"},
      {"/dev/null", "Empty input intervals: Interval file /dev/null is empty\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const ProgramResult r = runProgram(kDriver, {"-r", inputs().dir.path("ref.fa"), "-i", inputs().dir.path("reads.bam"),
                                                 "--interval", row.path, "--algo", "ReadWriter", dir.path("out.bam")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

// A list read as a stream that holds nothing (/dev/null, or a FIFO whose
// writer wrote nothing) is refused where no entry is no list, naming the
// file, and runs where it is a list of nothing (read names to mark).
TEST_F(InputKinds, AStreamedListThatHoldsNothing) {
  TempDir dir;
  const std::string ref = inputs().dir.path("ref.fa"), bam = inputs().dir.path("reads.bam");
  struct Row {
    std::vector<std::string> args;
    std::string refusal;  // empty: runs
  } rows[] = {
      {{"-r", ref, "-i", bam, "--algo", "CoverageMetrics", "--gene_list", "/dev/null", dir.path("cov")},
       "CoverageMetrics: failed to load /dev/null: it holds no gene\n"},
      {{"-r", ref, "--algo", "DEREdudid", "--split_by_sample", "/dev/null", "-v", inputs().dir.path("g.vcf.gz"),
        dir.path("out.vcf.gz")},
       "DEREdudid: split config file /dev/null holds no group\n"},
      {{"-i", bam, "--algo", "Dedup", "--dup_read_name", "/dev/null", dir.path("out.bam")}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusal.empty() ? "read names" : row.refusal);
    const ProgramResult r = runBounded(row.args);
    if (row.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(row.refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kRunLog), std::string::npos) << r.err;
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
      ASSERT_TRUE(make(form, path));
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

// Every file row of every algo's option table, from the algos built in
// help mode, as "<algo> --<option>": a row added later is held to the
// check too.
std::vector<HelpRow> fileRows() {
  std::vector<HelpRow> rows;
  for (const auto& [name, builder] : algoRegistry()) {
    std::vector<HelpRow> table;
    AlgoContext context;
    context.mode = kModeHelp;
    context.help_rows = &table;
    char* words[] = {const_cast<char*>(name.c_str())};
    const std::string err = stderrOf([&] { delete builder->create(&context, 1, words); });
    for (HelpRow& row : table)
      if (row.reads && row.has_arg == 1) rows.push_back(std::move(row));
  }
  return rows;
}

// Each file an option row names goes through the input check before its
// reader opens it and before the run, by how the row says its reader
// reads: a FIFO without a writer is never opened where the reader seeks,
// and read after the line that says the run waits where it streams; a
// directory, a socket and an empty file are refused, naming the option and
// the file. The rows of the readers that once opened their file directly
// (and waited for ever on a FIFO, or read a directory as a file of
// nothing) must be among them.
TEST_F(InputKinds, EveryFileAnOptionRowNamesIsCheckedBeforeTheRun) {
  std::set<std::string> checked;
  for (const HelpRow& row : fileRows()) {
    const std::string what = row.algo + " --" + row.option;
    for (Form form : {Form::fifo, Form::directory, Form::socket, Form::empty, Form::missing, Form::dangling,
                      Form::loop, Form::unreadable}) {
      SCOPED_TRACE(what + " as " + formName(form));
      TempDir dir;
      const std::string path = dir.path("in." + row.option);
      if (!make(form, path)) GTEST_SKIP() << "cannot make a " << formName(form) << " here";
      const bool streams = row.reads(path) == InputRead::streams;
      const std::vector<std::string> args = {"-r", inputs().dir.path("ref.fa"), "-i", inputs().dir.path("reads.bam"),
                                             "--algo", row.algo, "--" + row.option, path, dir.path("out")};
      if (form == Form::missing || form == Form::dangling || form == Form::loop || form == Form::unreadable) {
        ProgramResult r;
        if (form == Form::unreadable) {
          const std::vector<std::string> prefix = asUserWhoCannotRead({inputs().dir.path(), dir.path()});
          if (prefix.empty()) GTEST_SKIP() << "needs setpriv to run as a user who cannot read a file";
          r = runBoundedAs(prefix, args);
        } else {
          r = runBounded(args);
        }
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(row.algo + ": --" + row.option + " " + path + unreadableRefusal(form, path) + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(kRunLog), std::string::npos) << r.err;
        continue;
      }
      ProgramResult r;
      int served = 0;
      {
        std::unique_ptr<FifoServer> server;
        if (form == Form::fifo) server = std::make_unique<FifoServer>(path, "");
        r = runBounded(args);
        if (server) served = server->served();
      }
      EXPECT_NE(r.signal, SIGKILL) << "the run waited for ever";
      if (form == Form::fifo && streams) {
        EXPECT_NE(r.err.find("Reading --" + row.option + " " + path +
                             " from a FIFO: the run waits until a process writes to it\n"),
                  std::string::npos)
            << r.err;
        continue;
      }
      EXPECT_EQ(served, 0);
      if (form == Form::empty && row.empty_means_none) {
        EXPECT_EQ(r.err.find(path + " is empty"), std::string::npos) << r.err;
        continue;
      }
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find(row.algo + ": --" + row.option + " " + path + refusalOf(form, streams)),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find(kRunLog), std::string::npos) << r.err;
    }
    checked.insert(what);
  }
  // With the rows whose missing file was once found only after the run
  // had started, by a reader that did not name the option.
  for (const char* row : {"CoverageMetrics --gene_list", "Dedup --dup_read_name", "ApplyVarCal --tranches_file",
                          "DEREdudid --split_by_sample", "CNV --pon", "CNV --coverage", "Vorodazivu --dbsnp",
                          "Genotyper --dbsnp", "ContaminationAssessment --pop_vcf", "DEREdudid --vcf", "TNsnv --cosmic",
                          "Mutaris --pon", "QualCal --before", "VarCal --aggregate_data"})
    EXPECT_TRUE(checked.count(row)) << row << " is not a file row";
}

// Standard input, here redirected from a regular file the row reads, is
// refused on every row whose reader seeks, in words that say what the
// option needs, not by an index missing beside /dev/stdin.
TEST_F(InputKinds, StandardInputWhereTheReaderSeeksIsRefusedForWhatItIs) {
  int seeking = 0;
  for (const HelpRow& row : fileRows()) {
    if (row.reads("/dev/stdin") != InputRead::seeks) continue;
    ++seeking;
    SCOPED_TRACE(row.algo + " --" + row.option);
    TempDir dir;
    const ProgramResult r =
        runProgram("/usr/bin/timeout", {"-s", "KILL", "600", kDriver, "-r", inputs().dir.path("ref.fa"), "-i",
                                        inputs().dir.path("reads.bam"), "--algo", row.algo, "--" + row.option,
                                        "/dev/stdin", dir.path("out")},
                   {}, inputs().dir.path("dbsnp.vcf.gz").c_str());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(row.algo + ": --" + row.option + " /dev/stdin is standard input" + kSeekTail + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("tabix"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kRunLog), std::string::npos) << r.err;
  }
  EXPECT_GT(seeking, 20);
}

// The driver's own file options are judged the same way before the run:
// a file that is not there or cannot be read, and standard input where
// the reader seeks (the FASTA and the BAM take an index beside them), are
// named with their option. Paths that only look odd (relative, through
// "..", with blanks and UTF-8, links to files) and an --interval that is
// a region rather than a file run.
TEST_F(InputKinds, TheDriversOwnFilesAreJudgedBeforeTheRun) {
  TempDir dir;
  const std::string ref = inputs().dir.path("ref.fa"), bam = inputs().dir.path("reads.bam");
  const std::string table = inputs().dir.path("recal.table"), bed = inputs().dir.path("targets.bed");
  const std::string missing = dir.path("none.fa"), dangling = dir.path("dangling.bam"), loop = dir.path("loop.table");
  const std::string locked = dir.path("locked.bed");
  make(Form::dangling, dangling);
  make(Form::loop, loop);
  make(Form::unreadable, locked);
  struct Row {
    std::vector<std::string> args;  // before --algo ReadWriter out.bam
    std::string refusal;            // after "driver: "
    const char* stdinFrom = nullptr;
    bool asUser = false;            // as a user who cannot read a file of mode 0
  } rows[] = {
      {{"-r", missing, "-i", bam}, "--reference " + missing + ": No such file or directory"},
      {{"-r", ref, "-i", dangling}, "--input " + dangling + unreadableRefusal(Form::dangling, dangling)},
      {{"-r", ref, "-i", bam, "-q", loop}, "--qual_cal " + loop + unreadableRefusal(Form::loop, loop)},
      {{"-r", ref, "-i", bam, "--interval", dir.path("none.bed")},
       "--interval " + dir.path("none.bed") + ": No such file or directory"},
      {{"-r", ref, "-i", bam, "--interval", dangling}, "--interval " + dangling + unreadableRefusal(Form::dangling, dangling)},
      {{"-r", ref, "-i", bam, "--interval", locked}, "--interval " + locked + ": Permission denied", nullptr, true},
      {{"-r", "/dev/stdin", "-i", bam}, "--reference /dev/stdin is standard input" + std::string(kSeekTail), ref.c_str()},
      {{"-r", ref, "-i", "/dev/stdin"}, "--input /dev/stdin is standard input" + std::string(kSeekTail), bam.c_str()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusal);
    std::vector<std::string> args = row.args;
    for (const std::string& w : {std::string("--algo"), std::string("ReadWriter"), dir.path("out.bam")}) args.push_back(w);
    ProgramResult r;
    if (row.asUser) {
      const std::vector<std::string> prefix = asUserWhoCannotRead({inputs().dir.path(), dir.path()});
      if (prefix.empty()) continue;
      r = runBoundedAs(prefix, args);
    } else {
      args.insert(args.begin(), {"-s", "KILL", "600", kDriver});
      r = runProgram("/usr/bin/timeout", args, {}, row.stdinFrom);
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("driver: " + row.refusal + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kRunLog), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.bam")));
  }

  // Look-alikes that are files, named from a folder beside the inputs.
  const std::string odd = dir.path("a b \xc3\xa9");
  std::filesystem::create_directory(odd);
  for (const std::string name : {"ref.fa", "ref.fa.fai", "reads.bam", "reads.bam.bai", "recal.table", "targets.bed"})
    std::filesystem::create_symlink(inputs().dir.path(name), odd + "/" + name);
  const std::string here = "cd '" + odd + "' && exec /usr/bin/timeout -s KILL 600 '" + kDriver + "' ";
  for (const std::string& command :
       {here + "-r ref.fa -i ./reads.bam -q '../a b \xc3\xa9/recal.table' --interval targets.bed --algo ReadWriter out.bam",
        here + "-r '" + odd + "/ref.fa' -i '" + odd + "/reads.bam' --interval chr1:1-5000 --algo ReadWriter out.bam"}) {
    SCOPED_TRACE(command);
    const ProgramResult r = runProgram("/bin/bash", {"-c", command});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(kRunLog), std::string::npos) << r.err;
  }
}

// The GVCFs DEREdudid takes after its output, and those listed on
// standard input, are judged as its -v files are, before the run.
TEST_F(InputKinds, TheGvcfsDeredudidTakesWithoutAnOptionAreJudgedBeforeTheRun) {
  TempDir dir;
  const std::string ref = inputs().dir.path("ref.fa"), gvcf = inputs().dir.path("g.vcf.gz");
  const std::string missing = dir.path("none.g.vcf.gz"), dangling = dir.path("dangling.g.vcf.gz");
  make(Form::dangling, dangling);
  const std::string list = dir.write("list.txt", gvcf + "\n" + dangling + "\n");
  const std::string named = dir.write("named.txt", gvcf + "\n");
  std::filesystem::create_symlink(gvcf, dir.path("link.g.vcf.gz"));
  std::filesystem::create_symlink(gvcf + ".tbi", dir.path("link.g.vcf.gz.tbi"));
  struct Row {
    std::vector<std::string> tail;  // after the output
    const char* stdinFrom;
    std::string refusal;  // after "DEREdudid: "; empty: runs
  } rows[] = {
      {{gvcf, missing}, nullptr, "input GVCF " + missing + ": No such file or directory"},
      {{"-"}, list.c_str(), "input GVCF listed on standard input " + dangling + unreadableRefusal(Form::dangling, dangling)},
      {{dir.path("link.g.vcf.gz")}, nullptr, ""},
      {{"-"}, named.c_str(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusal);
    std::vector<std::string> args = {"-s", "KILL", "600", kDriver, "-r", ref, "--algo", "DEREdudid", dir.path("out.vcf.gz")};
    args.insert(args.end(), row.tail.begin(), row.tail.end());
    const ProgramResult r = runProgram("/usr/bin/timeout", args, {}, row.stdinFrom);
    if (row.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("DEREdudid: " + row.refusal + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kRunLog), std::string::npos) << r.err;
  }
}

// An LMDB set of names is read by position: as a FIFO it is refused
// unopened, where a text list of names would be read.
TEST_F(InputKinds, ANameSetReadByPositionTakesNoFifo) {
  TempDir dir;
  const std::string path = dir.path("names.db");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FifoServer server(path, "");
  const ProgramResult r =
      runBounded({"-i", inputs().dir.path("reads.bam"), "--algo", "Dedup", "--dup_read_name", path, dir.path("o.bam")});
  EXPECT_EQ(server.served(), 0);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Dedup: --dup_read_name " + path + " is a FIFO, not a regular file"), std::string::npos)
      << r.err;
}

}  // namespace
