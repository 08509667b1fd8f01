// The Genotyper end to end through the real driver: calls and their fields,
// the same records for any thread count and shard size, the emit modes and
// the given-alleles mode.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace {

using callertest::genome;
using callertest::fields;
using callertest::lines;
using callertest::records;
using callertest::shell;

// These tests run the whole caller and compare the records it writes. call() assembles the
// command, expects success and returns the record text, which lines() and fields() then split for
// the checks. Some tests use the shared genome() fixture; the others use GivenGenome, which
// simulates reads with known variants and is built once, on first use. Its directory also receives
// the outputs of those tests, so their file names must differ.
const std::string kDriver = KORV_DRIVER_BIN;

// The output path goes last on the command line. A failed run is reported but does not stop the
// function, which still reads the output; err is filled only when a caller passes it.
std::string call(const std::vector<std::string>& driverWords, const std::vector<std::string>& algoWords,
                 const std::string& out, std::string* err = nullptr) {
  std::vector<std::string> args = driverWords;
  args.insert(args.end(), {"--algo", "Genotyper"});
  args.insert(args.end(), algoWords.begin(), algoWords.end());
  args.push_back(out);
  const ProgramResult r = runProgram(kDriver, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (err) *err = r.err;
  return records(out);
}

// A reference with a run of N and 100-base reads every 4 bases (25x): every
// other read carries a SNP at g1:501 and a deletion of the two bases after
// g1:1201; every read carries a SNP at g1:1501.
struct GivenGenome {
  TempDir dir;
  // seq is indexed from 0 while SAM and VCF count from 1, so g1:501 is seq[500]. The other three
  // are paths inside dir.
  std::string seq, ref, bam, given;
  GivenGenome() {
    // The fixed seed gives the same bases on every run. Another seed could put a repeat next to
    // the deletion, and the same deletion could then be written at a different position than the
    // tests expect.
    std::mt19937 rng(21);
    seq.assign(2000, 'A');
    for (char& c : seq) c = "ACGT"[rng() % 4];
    // These are positions 1001 to 1005, so the given record at 1002 falls inside the run.
    for (int i = 1000; i < 1005; ++i) seq[size_t(i)] = 'N';
    ref = dir.write("ref.fa", ">g1\n" + seq + "\n");
    shell("samtools faidx '" + ref + "'");
    // Chosen to differ from the reference base whatever the seed produced there.
    const char alt = seq[500] == 'A' ? 'C' : 'A';
    std::string sam = "@HD\tVN:1.6\n@SQ\tSN:g1\tLN:2000\n@RG\tID:r\tSM:G\n";
    int id = 0;
    // Starts run from 0 to 1900 in steps of 4. Position 501 is covered by the starts 404 to 500,
    // which is 25 reads, and 13 of them have an odd id and carry the SNP: a heterozygous site.
    for (int pos = 0; pos + 100 <= 2000; pos += 4) {
      std::string bases = seq.substr(size_t(pos), 100), cigar = "100M";
      if (pos <= 500 && 500 < pos + 100 && id % 2) bases[size_t(500 - pos)] = alt;
      if (pos <= 1500 && 1500 < pos + 100) bases[size_t(1500 - pos)] = homAlt();
      // The number of read bases before the deletion, which removes seq[1201] and seq[1202]. For
      // the read starting at 1108 it is 93, giving 93M2D7M. The limits of 5 and 95 keep at least
      // five aligned bases on each side; reads nearer to the site keep the reference bases.
      const int left = 1201 - pos;
      if (id % 2 && left >= 5 && left <= 95 && pos + 102 <= 2000) {
        // This rebuilds the read from the reference and would discard a SNP set above, but no read
        // that spans the deletion reaches position 501 or 1501.
        bases = seq.substr(size_t(pos), size_t(left)) + seq.substr(1203, size_t(100 - left));
        cigar = std::to_string(left) + "M2D" + std::to_string(100 - left) + "M";
      }
      sam += "r" + std::to_string(id) + "\t" + (id % 3 ? "0" : "16") + "\tg1\t" + std::to_string(pos + 1) +
             "\t60\t" + cigar + "\t*\t0\t0\t" + bases + "\t" + std::string(100, 'I') + "\tRG:Z:r\n";
      ++id;
    }
    const std::string samPath = dir.write("in.sam", sam);
    bam = dir.path("in.bam");
    shell("samtools sort -o '" + bam + "' '" + samPath + "' 2>&1 && samtools index '" + bam + "'");
    auto at = [&](int pos1, int n) { return seq.substr(size_t(pos1 - 1), size_t(n)); };
    // A third base, different from both the reference and alt: for reference A, alt is C and this
    // is G. No read is given it on purpose.
    const std::string other = std::string(1, seq[500] == 'G' ? 'T' : 'G') ;
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=g1,length=2000>\n"
                      "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto rec = [&](int pos1, const std::string& r, const std::string& a, const std::string& filter) {
      vcf += "g1\t" + std::to_string(pos1) + "\t.\t" + r + "\t" + a + "\t.\t" + filter + "\t.\n";
    };
    // The records must be added in ascending position, because tabix refuses an unsorted file.
    rec(501, at(501, 1), std::string(1, alt) + "," + other, "PASS");  // multi-allelic SNP
    rec(600, at(600, 1), "<DEL>", ".");                              // no usable ALT
    rec(650, at(650, 1), "*", "PASS");                               // no usable ALT
    rec(700, at(700, 1), std::string(1, at(700, 1) == "A" ? 'C' : 'A'), "LowQual");  // ignored
    // Three reference bases xyz become xz. Without the shared last base this is xy to x, the form
    // the given-alleles test expects.
    rec(800, at(800, 3), at(800, 1) + at(802, 1), "PASS");          // 1-base deletion, trimmed
    rec(900, at(900, 2), std::string(at(900, 1) == "A" ? "C" : "A") + (at(901, 1) == "A" ? "C" : "A"),
        "PASS");                                                     // MNP: not callable
    rec(1002, "N", "A", "PASS");                                     // reference N
    // A deletion of 250 bases: 251 in REF and only the first kept in ALT.
    rec(1300, at(1300, 251), at(1300, 1), "PASS");                   // past the reference window
    const std::string path = dir.write("given.vcf", vcf);
    shell("bgzip -f '" + path + "' && tabix -p vcf '" + path + ".gz'");
    given = path + ".gz";
  }
  // Differs from the reference base at g1:1501. Reads and expectations both call it, so they agree
  // for any seed.
  char homAlt() const { return seq[1500] == 'T' ? 'G' : 'T'; }
};

// The object is never deleted, so its directory and paths stay valid for every test that uses
// them.
GivenGenome& givenGenome() {
  static GivenGenome* g = new GivenGenome;
  return *g;
}


TEST(GenotyperRun, CallsCarryTheStandardFieldsAndFindTheSites) {
  GivenGenome& g = givenGenome();
  const std::string out = g.dir.path("calls.vcf.gz");
  const std::string text = call({"-t", "4", "-r", g.ref, "-i", g.bam}, {"--var_type", "both"}, out);
  std::vector<std::string> called;
  for (const std::string& l : lines(text)) {
    const auto f = fields(l);
    // Eight fixed columns, FORMAT and one sample. ASSERT stops here because the lines below index
    // up to f[9].
    ASSERT_EQ(f.size(), 10u) << l;
    EXPECT_EQ(f[8], "GT:AD:DP:GQ:PL") << l;
    for (const char* key : {"AC=", "AF=", "AN=", "DP=", "MQ=", "QD=", "FS=", "SOR=", "MLEAC="})
      EXPECT_NE(f[7].find(key), std::string::npos) << key << " in " << l;
    // Condenses a record to position, alleles and the first three characters of the sample column,
    // the genotype, as in "501 A>C 0/1".
    called.push_back(f[1] + " " + f[3] + ">" + f[4] + " " + f[9].substr(0, 3));
  }
  const char alt = g.seq[500] == 'A' ? 'C' : 'A';
  // The deletion is anchored on the base before it: REF holds g1:1201 and the two deleted bases,
  // ALT the anchor alone. The SNP at 1501 is homozygous because all reads over it carry it.
  const std::vector<std::string> expected = {
      "501 " + g.seq.substr(500, 1) + ">" + alt + " 0/1",
      "1201 " + g.seq.substr(1200, 3) + ">" + g.seq.substr(1200, 1) + " 0/1",
      "1501 " + g.seq.substr(1500, 1) + ">" + g.homAlt() + " 1/1",
  };
  EXPECT_EQ(called, expected) << text;
}

TEST(GenotyperRun, SameRecordsForAnyThreadCountAndShardSize) {
  const std::vector<std::string> in = {"-r", genome().ref, "-i", genome().bam};
  auto run = [&](std::vector<std::string> extra, const std::string& name) {
    extra.insert(extra.end(), in.begin(), in.end());
    return call(extra, {"--var_type", "both", "--emit_mode", "confident"}, genome().file(name));
  };
  const std::string one = run({"-t", "1"}, "gt_t1.vcf.gz");
  // Guards the comparisons below from passing on empty or nearly empty outputs.
  EXPECT_GT(lines(one).size(), 1000u);
  EXPECT_EQ(run({"-t", "8"}, "gt_t8.vcf.gz"), one);
  EXPECT_EQ(run({"-t", "4", "--traverse_param", "3000/300"}, "gt_s3k.vcf.gz"), one);
  // 997 does not divide the other size, so shard borders fall at different places, and a record
  // lost or doubled at a border would show up as a difference.
  EXPECT_EQ(run({"-t", "3", "--traverse_param", "997/100"}, "gt_s997.vcf.gz"), one);
}

TEST(GenotyperRun, SameRecordsForPairHMMEnginesOfOnePrecision) {
  GivenGenome& g = givenGenome();
  // Calls runProgram directly because the engine is chosen by a separate phmm setting, which
  // call() cannot pass on.
  auto run = [&](const char* engine) {
    const std::string out = g.dir.path(std::string("phmm_") + engine + ".vcf");
    const ProgramResult r = runProgram(kDriver, {"-t", "2", "-r", g.ref, "-i", g.bam, "--algo", "Genotyper",
                                                 "--var_type", "both", "--emit_mode", "confident", out},
                                       {{"phmm", engine}});
    EXPECT_EQ(r.exit_code, 0) << engine << "\n" << r.err;
    return records(out);
  };
  const std::string plain = run("fhr");
  // The deletion must be among the records, so that the engines are compared on an indel as well.
  EXPECT_NE(plain.find("\t1201\t"), std::string::npos) << plain;
  EXPECT_EQ(run("frh"), plain);
  EXPECT_EQ(run("fhrsse"), plain);
  // These two are compared only with each other; they need not match the engines above.
  EXPECT_EQ(run("dhrsse"), run("drh"));
}

// Two samples whose reads are the same (names included) get the same
// genotype likelihoods: mates are only ever paired within one sample.
TEST(GenotyperRun, SamplesSharingReadNamesAreKeptApart) {
  GivenGenome& g = givenGenome();
  // Mate pairs over the SNP, overlapping on 50 bases.
  std::string sam = "@HD\tVN:1.6\n@SQ\tSN:g1\tLN:2000\n@RG\tID:a\tSM:A\n";
  const char alt = g.seq[500] == 'A' ? 'C' : 'A';
  for (int k = 0; k < 30; ++k) {
    // First mates start at 420 to 478, so each covers the SNP at index 500. The second mate starts
    // 50 bases later and covers it only while pos is at most 450.
    const int pos = 420 + k * 2;
    std::string first = g.seq.substr(size_t(pos), 100), second = g.seq.substr(size_t(pos + 50), 100);
    // Odd pairs carry the SNP, 15 of the 30, and both mates show it where both cover it, so the
    // mates never disagree.
    if (k % 2) {
      first[size_t(500 - pos)] = alt;
      if (pos + 50 <= 500) second[size_t(500 - pos - 50)] = alt;
    }
    const std::string q(100, 'I'), name = "f" + std::to_string(k);
    sam += name + "\t99\tg1\t" + std::to_string(pos + 1) + "\t60\t100M\t=\t" + std::to_string(pos + 51) +
           "\t150\t" + first + "\t" + q + "\tRG:Z:a\n";
    sam += name + "\t147\tg1\t" + std::to_string(pos + 51) + "\t60\t100M\t=\t" + std::to_string(pos + 1) +
           "\t-150\t" + second + "\t" + q + "\tRG:Z:a\n";
  }
  const std::string a = g.dir.write("two_a.sam", sam);
  std::string renamed = sam;
  // Ends because the replacement no longer contains the searched text. The read names are left
  // alone, so both files share them.
  for (size_t at; (at = renamed.find("RG:Z:a")) != std::string::npos;) renamed.replace(at, 6, "RG:Z:b");
  renamed.replace(renamed.find("ID:a\tSM:A"), 9, "ID:b\tSM:B");
  const std::string b = g.dir.write("two_b.sam", renamed);
  for (const std::string& p : {a, b})
    shell("samtools sort -o '" + p + ".bam' '" + p + "' 2>&1 && samtools index '" + p + ".bam'");
  const std::string text = call({"-t", "2", "-r", g.ref, "-i", a + ".bam", "-i", b + ".bam"}, {},
                                g.dir.path("two.vcf"));
  ASSERT_EQ(lines(text).size(), 1u) << text;
  const auto f = fields(lines(text)[0]);
  EXPECT_EQ(f[1], "501");
  // Whole sample columns are compared, so depths and qualities must agree as well as likelihoods.
  // Pairing a read with its namesake in the other sample could change them.
  EXPECT_EQ(f[9], f[10]) << text;
}

TEST(GenotyperRun, EmitModes) {
  const std::vector<std::string> in = {"-r", genome().ref, "-i", genome().bam, "--interval", "c1:401-600"};
  // Collects the ALT column, where "." marks a record without a variant allele.
  auto alts = [](const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lines(text)) out.push_back(fields(l)[4]);
    return out;
  };
  const auto variant = alts(call(in, {"--emit_mode", "variant"}, genome().file("em_v.vcf")));
  ASSERT_EQ(variant.size(), 1u);  // the SNP at c1:501
  EXPECT_NE(variant[0], ".");
  const std::string confidentText = call(in, {"--emit_mode", "confident"}, genome().file("em_c.vcf"));
  const auto confident = alts(confidentText);
  EXPECT_GT(confident.size(), 50u);
  for (const std::string& l : lines(confidentText)) {
    const auto f = fields(l);
    if (f[4] == ".") {
      // Only reference records are held to a QUAL of 30 here; a variant record is not checked.
      EXPECT_GE(std::stod(f[5]), 30.0) << l;
    }
  }
  // "all": one record per position of the interval, covered or not.
  const std::string allText = call(in, {"--emit_mode", "all"}, genome().file("em_a.vcf"));
  // The interval 401-600 includes both ends, hence 200 positions.
  ASSERT_EQ(lines(allText).size(), 200u);
  EXPECT_EQ(fields(lines(allText).front())[1], "401");
  EXPECT_EQ(fields(lines(allText).back())[1], "600");
}

TEST(GenotyperRun, GivenAllelesByEmitMode) {
  GivenGenome& g = givenGenome();
  const std::vector<std::string> in = {"-t", "2", "-r", g.ref, "-i", g.bam};
  std::string err;
  const std::string all =
      call(in, {"--var_type", "both", "--emit_mode", "all", "--given", g.given}, g.dir.path("all.vcf"), &err);
  std::vector<std::string> sites;
  for (const std::string& l : lines(all)) {
    const auto f = fields(l);
    sites.push_back(f[1] + " " + f[3] + " " + f[4]);
  }
  const char alt = g.seq[500] == 'A' ? 'C' : 'A';
  const char other = g.seq[500] == 'G' ? 'T' : 'G';
  // Sites without a usable ALT stay as "." in this mode. The records at 700, 900, 1002 and 1300
  // yield nothing, and neither do the variants the reads carry at 1201 and 1501, because the given
  // file does not list them.
  const std::vector<std::string> expected = {
      "501 " + g.seq.substr(500, 1) + " " + alt + "," + other,
      "600 " + g.seq.substr(599, 1) + " .",
      "650 " + g.seq.substr(649, 1) + " .",
      "800 " + g.seq.substr(799, 2) + " " + g.seq.substr(799, 1),
  };
  EXPECT_EQ(sites, expected) << all;
  EXPECT_NE(err.find("given record at g1:900"), std::string::npos) << err;
  EXPECT_NE(err.find("given indel at g1:1300 reaches beyond the reference window"), std::string::npos) << err;
  // The SNP is a het call with both given ALTs kept.
  for (const std::string& l : lines(all))
    if (fields(l)[1] == "501") {
      // The colon makes this the complete genotype. The reads carry the first ALT, so the call
      // names allele 1 although a second ALT is listed.
      EXPECT_EQ(fields(l)[9].substr(0, 4), "0/1:") << l;
    }

  // Without --emit_mode only sites called as variant are written. The reads show no deletion at
  // 800, so of the given sites just 501 is left.
  const std::string variant =
      call(in, {"--var_type", "both", "--given", g.given}, g.dir.path("variant.vcf"));
  ASSERT_EQ(lines(variant).size(), 1u) << variant;
  EXPECT_EQ(fields(lines(variant)[0])[1], "501");
}

}  // namespace
