// What the callers say when a side input is damaged or the disk fills: each
// fault gives one message with its true cause and the file it concerns,
// whichever caller and option read the file, and whichever shard meets the
// fault first.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace {

namespace fs = std::filesystem;
using callertest::genome;
using callertest::shell;

const std::string kDriver = KORV_DRIVER_BIN;

std::string vcfHeader(const std::string& extra, const std::string& columns) {
  std::string h = "##fileformat=VCFv4.2\n" + extra;
  for (auto& [name, len] : genome().contigs)
    h += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
  return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + columns + "\n";
}

// The file's bytes as `name` (bgzip + tabix): several BGZF blocks, so a cut
// can fall inside one, between two, or leave the index reaching past it.
std::string bgzipped(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string plain = dir.write(name, text);
  shell("bgzip -f '" + plain + "' && tabix -f -p vcf '" + plain + ".gz'");
  return plain + ".gz";
}

// A SNP on every third base of both contigs, with random likelihoods so that
// the blocks do not compress to nothing; as a GVCF of one sample when
// `gvcf`, as a sites-only VCF otherwise.
std::string denseVcf(const TempDir& dir, const std::string& name, bool gvcf) {
  std::mt19937 rng(3);
  std::string text =
      gvcf ? vcfHeader("##ALT=<ID=NON_REF,Description=\"any\">\n"
                       "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
                       "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"d\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"d\">\n"
                       "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"d\">\n"
                       "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
                       "##INFO=<ID=END,Number=1,Type=Integer,Description=\"d\">\n",
                       "\tFORMAT\tS1")
           : vcfHeader("", "");
  for (auto& [contig, len] : genome().contigs) {
    const std::string& seq = genome().seq.at(contig);
    for (int pos = 2; pos <= len; pos += 3) {
      const std::string ref(1, seq[size_t(pos - 1)]);
      const std::string alt(1, "CGTA"[std::string("ACGT").find(ref)]);
      text += contig + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt;
      if (gvcf)
        text += ",<NON_REF>\t50\t.\t.\tGT:DP:GQ:PL\t0/1:" + std::to_string(10 + rng() % 90) +
                ":90:" + std::to_string(100 + rng() % 900) + ",0," + std::to_string(100 + rng() % 900) +
                ",303,403,700\n";
      else
        text += "\t.\t.\t.\n";
    }
  }
  return bgzipped(dir, name, text);
}

// Sets the modification time of `path` `seconds` before that of `than`.
void makeOlder(const std::string& path, const std::string& than, int seconds) {
  fs::last_write_time(path, fs::last_write_time(than) - std::chrono::seconds(seconds));
}

bool hasLine(const std::string& err, const std::string& line) {
  return err.compare(0, line.size() + 1, line + "\n") == 0 ||
         err.find("\n" + line + "\n") != std::string::npos;
}

struct Damage {
  const char* what;
  // Writes the damaged copy of `good` (with its index) as `bad`.
  void (*make)(const std::string& good, const std::string& bad);
  // The message, given the damaged file's path; lines of alternatives,
  // one of which is found.
  std::string (*message)(const std::string& bad);
  // Found when the file is opened (else by the shard that reads there).
  bool atOpen = true;
  // An index that does not fit: a side file's is refused before the run,
  // as the option's rule says it, without the algo's name before it.
  bool indexMisfit = false;
};

std::string truncatedMessage(const std::string& bad) { return "Truncated vcf file " + bad; }
// The rewritten file, compressed by another tool than the indexed one, may
// end before the index's last record or after it: either reason makes the
// one refusal.
std::string staleMessage(const std::string& bad) {
  std::string lines;
  for (const char* why : {"its records do not end where the file's records end",
                          "its records end past the end of the file"})
    lines += std::string(lines.empty() ? "" : "\n") + "Stale index for vcf file " + bad + ": " + bad +
             ".tbi is older than the file and does not fit it (" + why + "); remake it with: tabix -f -p vcf " + bad;
  return lines;
}

void writeCut(const std::string& good, const std::string& bad, size_t size, bool marker) {
  const std::string whole = test_support::readFile(good);
  std::string bytes = whole.substr(0, size);
  if (marker) bytes += whole.substr(whole.size() - 28);
  test_support::writeFile(bad, bytes);
  // The index of the whole file, made before the cut as a user's would be.
  fs::copy_file(good + ".tbi", bad + ".tbi", fs::copy_options::overwrite_existing);
  makeOlder(bad + ".tbi", bad, 5);
}

const Damage kDamages[] = {
    {"cut inside a block",
     [](const std::string& good, const std::string& bad) {
       const std::vector<size_t> blocks = bgzfBlockOffsets(test_support::readFile(good));
       writeCut(good, bad, blocks[blocks.size() / 2] + 1000, false);
     },
     truncatedMessage},
    {"cut between two blocks",
     [](const std::string& good, const std::string& bad) {
       const std::vector<size_t> blocks = bgzfBlockOffsets(test_support::readFile(good));
       writeCut(good, bad, blocks[blocks.size() / 2], false);
     },
     truncatedMessage},
    {"cut between two blocks, end-of-file marker put back, index newer",
     [](const std::string& good, const std::string& bad) {
       const std::vector<size_t> blocks = bgzfBlockOffsets(test_support::readFile(good));
       writeCut(good, bad, blocks[blocks.size() / 2], true);
       makeOlder(bad, bad + ".tbi", 5);
     },
     // As another file's index, whatever the dates: its records end past
     // the end of the file.
     [](const std::string& bad) {
       return "Stale index for vcf file " + bad + ": " + bad + ".tbi does not fit the file (its records end past "
              "the end of the file); remake it with: tabix -f -p vcf " + bad;
     },
     true, true},
    {"index older than the file it indexes",
     [](const std::string& good, const std::string& bad) {
       // Same length, other records: the data was rewritten after indexing.
       std::string text = shell("bgzip -dc '" + good + "'");
       const size_t line = text.find("\nc1\t");
       text.erase(line + 1, text.find('\n', line + 1) - line);
       text.insert(text.find("\nc2\t") + 1, "c2\t1\t.\tA\tC\t.\t.\t.\n");
       test_support::writeFile(bad + ".plain", text);
       shell("bgzip -c '" + bad + ".plain' > '" + bad + "'");
       fs::copy_file(good + ".tbi", bad + ".tbi", fs::copy_options::overwrite_existing);
       makeOlder(bad + ".tbi", bad, 5);
     },
     staleMessage, true, true},
    {"index of the same lines in other blocks, newer than the file",
     [](const std::string& good, const std::string& bad) {
       shell("bgzip -dc '" + good + "' | bgzip -l 1 > '" + bad + "'");
       fs::copy_file(good + ".tbi", bad + ".tbi", fs::copy_options::overwrite_existing);
       makeOlder(bad, bad + ".tbi", 5);
     },
     // Its records do not end where the index says: refused at the open.
     [](const std::string& bad) {
       return "Stale index for vcf file " + bad + ": " + bad + ".tbi does not fit the file (its records do not end "
              "where the file's records end); remake it with: tabix -f -p vcf " + bad;
     },
     true, true},
};

}  // namespace

TEST(CallerFaultMessages, DamagedVcfInputIsOneMessageNamingItWhoeverReadsIt) {
  TempDir dir;
  const std::string sites = denseVcf(dir, "sites.vcf", false);
  const std::string gvcf = denseVcf(dir, "sample.g.vcf", true);
  ASSERT_GT(bgzfBlockOffsets(test_support::readFile(sites)).size(), 3u);
  ASSERT_GT(bgzfBlockOffsets(test_support::readFile(gvcf)).size(), 3u);
  struct Reader {
    const char* what;
    bool gvcf;
    std::vector<std::string> (*args)(const std::string& input, const std::string& out);
    const char* prefix;  // before a message found at open, on its line
    bool readsEveryShard = true;  // else only where the caller has candidates
    bool sideFile = false;  // its index is judged before the run
  } readers[] = {
      {"DEREdudid input", true,
       [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{"-r", genome().ref, "-t", "4", "--algo", "DEREdudid", "-v", in, out};
       },
       "DEREdudid: ", true, true},
      {"Genotyper --given", false,
       [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{"-r", genome().ref, "-i", genome().bam, "-t", "4",
                                         "--algo", "Genotyper", "--given", in, out};
       },
       ""},
      {"Genotyper --dbsnp", false,
       [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{"-r", genome().ref, "-i", genome().bam, "-t", "4",
                                         "--algo", "Genotyper", "--dbsnp", in, out};
       },
       ""},
      {"Vorodazivu --dbsnp", false,
       [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{"-r", genome().ref, "-i", genome().bam, "-t", "4",
                                         "--algo", "Vorodazivu", "--dbsnp", in, out};
       },
       "", false},
  };
  for (const Reader& reader : readers) {
    for (const Damage& damage : kDamages) {
      if (!damage.atOpen && !reader.readsEveryShard) continue;
      SCOPED_TRACE(std::string(reader.what) + ", " + damage.what);
      const std::string bad = dir.path(reader.gvcf ? "bad.g.vcf.gz" : "bad.vcf.gz");
      damage.make(reader.gvcf ? gvcf : sites, bad);
      const std::string out = dir.path("out.vcf.gz");
      const ProgramResult r = runProgram(kDriver, reader.args(bad, out));
      EXPECT_NE(r.exit_code, 0);
      std::istringstream alternatives(damage.message(bad));
      bool found = false;
      std::string expected;
      for (std::string message; std::getline(alternatives, message);) {
        const std::string line = (damage.atOpen && !(damage.indexMisfit && reader.sideFile) ? reader.prefix : "") +
                                 message;
        found = found || hasLine(r.err, line);
        expected += "\n" + line;
      }
      EXPECT_TRUE(found) << "none of the lines" << expected << "\nin\n" << r.err;
      EXPECT_EQ(r.err.find("Invalid argument"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST(CallerFaultMessages, FullDiskIsReportedWithItsCauseAndTheFile) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string gvcf = denseVcf(dir, "sample.g.vcf", true);
  const std::string ref = genome().ref;
  auto joint = [&](const std::string& out, const std::string& shards = "") {
    return "'" + kDriver + "' -r '" + ref + "' -t 4 " + shards + " --algo DEREdudid -v '" + gvcf +
           "' '" + out + "'";
  };
  // Shards of 5000 bases and a file-size limit of half the whole output:
  // every shard's part fits, the output does not.
  const std::string small = "--traverse_param 5000/500";
  auto halfOf = [&](const std::string& name) {
    const std::string out = dir.path("whole_" + name);
    EXPECT_EQ(test_support::runShell(joint(out, small)).exit_code, 0);
    return "ulimit -f " + std::to_string(fs::file_size(out) / 1024) + "; exec ";
  };
  struct Case {
    const char* what;
    std::string command;
    std::string begins, ends;  // of the message line
  } cases[] = {
      // A shard's part (one shard per contig) fills up past the 64 KiB a
      // block-gzip stream holds back: the write fails inside the shard, and
      // the message names the output the part is written for.
      {"block-gzip part file over the file-size limit",
       "ulimit -f 100; exec " + joint(dir.path("limited.vcf.gz")),
       "DEREdudid: failed to write to file " + dir.path("limited.vcf.gz") + ",", ", File too large"},
      {"plain part file over the file-size limit",
       "ulimit -f 100; exec " + joint(dir.path("limited.vcf")),
       "DEREdudid: failed to write to file " + dir.path("limited.vcf") + ",", ", File too large"},
      {"block-gzip output over the file-size limit",
       halfOf("out.vcf.gz") + joint(dir.path("out.vcf.gz"), small),
       "DEREdudid: failed to write to file " + dir.path("out.vcf.gz"), ", File too large"},
      {"plain output over the file-size limit",
       halfOf("out.vcf") + joint(dir.path("out.vcf"), small),
       "DEREdudid: failed to write to file " + dir.path("out.vcf"), ", File too large"},
      {"block-gzip output on a full device",
       joint(dir.path("full.vcf.gz")),
       "DEREdudid: failed to write to file " + dir.path("full.vcf.gz"),
       ", No space left on device"},
      {"plain output on a full device",
       joint(dir.path("full.vcf")),
       "DEREdudid: failed to write to file " + dir.path("full.vcf"),
       ", No space left on device"},
  };
  fs::create_symlink("/dev/full", dir.path("full.vcf.gz"));
  fs::create_symlink("/dev/full", dir.path("full.vcf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult r = test_support::runShell(c.command);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    bool found = false;
    for (const std::string& l : callertest::lines(r.err))
      found = found || (l.starts_with(c.begins) && l.ends_with(c.ends));
    EXPECT_TRUE(found) << "no line \"" << c.begins << "..." << c.ends << "\" in\n" << r.err;
    EXPECT_EQ(r.err.find("Interrupted system call"), std::string::npos) << r.err;
  }
  for (const char* name : {"limited.vcf.gz", "limited.vcf", "out.vcf.gz", "out.vcf"})
    EXPECT_FALSE(fs::exists(dir.path(name))) << name;
}
