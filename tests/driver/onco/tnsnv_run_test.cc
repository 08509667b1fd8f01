// TNsnv end to end: option faults, the usage text and the sample names.

#include <gtest/gtest.h>

#include "driver/onco/tnsnv_fixture.h"

namespace somatictest {
namespace {

// ---- options

TEST(TNsnvOptions, FaultsExitOneWithTheirText) {
  // This must stay ahead of the shell call below, which already runs samtools to build the third
  // BAM.
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string out = g.dir.path("opt.vcf.gz");
  const std::string third = g.dir.path("third.bam");
  // The normal BAM goes through SAM text so that sed can swap NORMAL for THIRD wherever it stands,
  // the SM tag of the header included. The result has the normal's reads under a third sample
  // name. The index step runs only if the BAM was written.
  shell("samtools view -h '" + g.normalBam + "' | sed 's/NORMAL/THIRD/g' | samtools view -b -o '" + third +
        "' - && samtools index '" + third + "'");
  // The list ends with the algo name, so words added behind it are read as algo options. The
  // tumour comes before the normal, and the expected texts list the samples in that same order,
  // TUMOR, NORMAL.
  const std::vector<std::string> base = {"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--algo", "TNsnv"};
  // A call-stats table of no --shard run.
  const std::string plainPart = g.dir.path("plain.cs.txt");
  // It has a header line and no rows. It exists so that, in the row that merges it into
  // none/m.txt, the missing output directory is the fault reported and not an unreadable part.
  test_support::writeFile(plainPart, "contig\tposition\n");
  // Works on a copy of base, so words added for one row do not reach the next.
  auto with = [&](std::vector<std::string> words) {
    std::vector<std::string> args = base;
    args.insert(args.end(), words.begin(), words.end());
    return args;
  };
  // A row holds the full command line and not just the added words, because the rows on merging
  // and on missing inputs must leave out the reference or the BAMs that base always brings.
  struct Case {
    std::vector<std::string> args;
    std::string text;  // after "TNsnv"
  };
  // Some rows leave more than one thing wrong, and so fix which fault is reported first: the
  // unknown option row names no tumour sample either, yet expects the option's text. For numbers
  // there are two texts. 3x is invalid because the whole word must be a number, although it starts
  // with one; 300 is a number but lies above 255, so it gets the range text. Fractions print their
  // bounds with six decimals, integers without.
  const Case cases[] = {
      {with({"--no_such_option", out}), ": unknown option \n"},
      {with({}), ": missing output file\n"},
      {with({"a.vcf.gz", "b.vcf.gz"}), ": extra argument after output\n"},
      {{"-r", g.ref, "--algo", "TNsnv", "--merge", out, out + ".part"},
       ": --merge must not have input reference or bam files\n"},
      {{"--algo", "TNsnv", "--merge", out}, ": no partial files for merge\n"},
      {{"--algo", "TNsnv", "--merge", "--merge_txt", out}, ": no partial files for merge\n"},
      // A text merge's refusals name the algo, as the others' do.
      {{"--algo", "TNsnv", "--merge", "--merge_txt", g.dir.path("m.txt"), g.dir.path("none.txt")},
       ": Failed to open file " + g.dir.path("none.txt") + ": No such file or directory\n"},
      {{"--algo", "TNsnv", "--merge", "--merge_txt", g.dir.path("none/m.txt"), plainPart},
       ": cannot open file " + g.dir.path("none/m.txt") + ", No such file or directory\n"},
      {{"-i", g.tumorBam, "--algo", "TNsnv", out}, ": missing reference\n"},
      {{"--algo", "TNsnv", out}, ": missing reference and bam input\n"},
      {{"-r", g.ref, "--algo", "TNsnv", out}, ": missing bam input\n"},
      {with({"--detect_pon", out}), ": multiple tumor sample id\n"},
      // A missing sample says what was given and what the inputs hold.
      {with({"--normal_sample", "NORMAL", out}),
       ": tumor sample SM tag is not present in the bam file; --tumor_sample is required (samples in the input: "
       "TUMOR, NORMAL)\n"},
      {with({"--tumor_sample", "TUMOUR", out}),
       ": tumor sample SM tag is not present in the bam file; --tumor_sample TUMOUR matches no sample (samples in "
       "the input: TUMOR, NORMAL)\n"},
      {with({"--tumor_sample", "TUMOR", "--normal_sample", "NONE", out}),
       ": normal sample SM tag is not present in the bam file; --normal_sample NONE matches no sample (samples in "
       "the input: TUMOR, NORMAL)\n"},
      {{"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "-i", third, "--algo", "TNsnv", "--tumor_sample", "TUMOR",
        "--normal_sample", "NORMAL", out},
       ": the input bam file has SM tags that are not being used\n"},
      // Numbers are read strictly and within their ranges.
      {with({"--tumor_sample", "TUMOR", "--min_tumor_lod", "abc", out}), ": Invalid min_tumor_lod value abc\n"},
      {with({"--tumor_sample", "TUMOR", "--max_indel", "3x", out}), ": Invalid max_indel value 3x\n"},
      {with({"--tumor_sample", "TUMOR", "--max_alt_mapq", "300", out}),
       ": max_alt_mapq val 300 is out of range [0, 255]\n"},
      {with({"--tumor_sample", "TUMOR", "--min_base_qual", "-1", out}),
       ": min_base_qual val -1 is out of range [0, 255]\n"},
      {with({"--tumor_sample", "TUMOR", "--contamination_frac", "1.5", out}),
       ": contamination_frac val 1.5 is out of range [0.000000, 1.000000]\n"},
      {with({"--tumor_sample", "TUMOR", "--max_normal_alt_frac", "-0.1", out}),
       ": max_normal_alt_frac val -0.1 is out of range [0.000000, 1.000000]\n"},
  };
  // A wrong exit code or text does not stop the loop, so one run of the test shows all the rows
  // that differ.
  for (const Case& c : cases) {
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.text << r.err;
    // The wanted text starts at the algo name and ends in the message's newline. A message with
    // further words behind it therefore fails, while whatever is printed before the name is left
    // open.
    const std::string want = "TNsnv" + c.text;
    // A substring search, since stderr may carry other lines around the message.
    EXPECT_NE(r.err.find(want), std::string::npos) << "want " << want << " in: " << r.err;
  }
}

TEST(TNsnvOptions, UsageText) {
  // No reference, BAM or output is given. Those would be faults in a normal run, so the zero exit
  // code shows that help is answered before the inputs are checked.
  ProgramResult r = run({"--help", "--algo", "TNsnv"});
  EXPECT_EQ(r.exit_code, 0);
  // The usage goes to stderr and is compared as a whole. A new option, a changed default or a
  // different line wrap in the driver has to be repeated here character for character.
  EXPECT_EQ(r.err,
            "Usage for TNsnv:\n"
            "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo TNsnv [algo_options] output.vcf[.gz]\n"
            "\n"
            "Options for TNsnv:\n"
            "  -d, --dbsnp           dbSNP file\n"
            "      --normal_sample   Normal sample name\n"
            "      --tumor_sample    Tumor sample name\n"
            "      --cosmic          Cosmic file\n"
            "      --pon             Panel-of-normal file\n"
            "      --call_stats_out  Call stats output file\n"
            "      --stdcov_out      Standard coverage output file\n"
            "      --q20cov_out      Q20 coverage output file\n"
            "      --power_out       Power output file\n"
            "      --tumor_depth_out Tumor read depth output file\n"
            "      --normal_depth_out\n"
            "                        Normal read depth output file\n"
            "      --detect_pon      Turn on PON VCF generation mode\n"
            "      --pon_sample      Sample name used in PON mode\n"
            "      --min_init_tumor_lod\n"
            "                        Minimum tumor LOD for candidate selection (default: 4.0)\n"
            "      --min_tumor_lod   Minimum tumor LOD (default: 6.3)\n"
            "      --contamination_frac\n"
            "                        Estimated contamination fraction (default: 0.02)\n"
            "      --min_cell_mutation_frac\n"
            "                        Minimum fraction of mutated cells (default: 0)\n"
            "      --min_normal_lod  Minimum normal LOD (default: 2.2)\n"
            "      --min_strand_bias_lod\n"
            "                        Minimum strand bias LOD (default: 2.0)\n"
            "      --min_strand_bias_power\n"
            "                        Minimum strand bias power (default: 0.9)\n"
            "      --min_dbsnp_normal_lod\n"
            "                        Minimum normal LOD at dbSNP locus (default: 5.5)\n"
            "      --min_normal_allele_frac\n"
            "                        Minimum normal allele fraction (default: 0)\n"
            "      --min_tumor_allele_frac\n"
            "                        Minimum tumor allele frac (default: 0.005)\n"
            "      --min_base_qual   Minimum base quality to consider (default: 5)\n"
            "      --max_indel       Maximum number of reads with nearby indel (default: 3)\n"
            "      --max_read_clip_frac\n"
            "                        Maximum ratio of softclip reads (default: 0.3)\n"
            "      --max_mapq0_frac  Maximum ratio of mapqual 0 reads (default: 0.5)\n"
            "      --min_pir_median  Minimum median of in-read-offset (default: 10.)\n"
            "      --min_pir_mad     Minimum MAD of in-read-offset (default: 3.)\n"
            "      --max_alt_mapq    Minimum tumor max mapqual of alt allele reads\n"
            "                        (default: 20)\n"
            "      --max_normal_alt_cnt\n"
            "                        Maximum number of normal alt allele reads (default: 2)\n"
            "      --max_normal_alt_qsum\n"
            "                        Maximum normal alt allele qual score sum (default: 20)\n"
            "      --max_normal_alt_frac\n"
            "                        Maximum normal alt allele fraction (default: 0.03)\n"
            "      --power_allele_frac\n"
            "                        Allele frac used in power calc (default: 0.3)\n");
}

// The sample columns of the VCF: pon_sample after tumor_sample names the
// tumour; detect_pon on a one-sample input takes its SM.
TEST(TNsnvOptions, SampleNames) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  // The second member is what bcftools query -l prints: one sample name per line, in column order,
  // with a newline after the last.
  struct Case {
    std::vector<std::string> args;
    std::string samples;
  };
  // All the rows write to this one path, so the names must be read back before the next run
  // replaces the file.
  const std::string out = g.dir.path("names.vcf.gz");
  // In the first row X matches no sample of the input. The run can succeed only because the later
  // --pon_sample replaces it with TUMOR.
  const Case cases[] = {
      {{"-i", g.tumorBam, "--algo", "TNsnv", "--tumor_sample", "X", "--pon_sample", "TUMOR", out}, "TUMOR\n"},
      {{"-i", g.tumorBam, "--algo", "TNsnv", "--detect_pon", out}, "TUMOR\n"},
      {{"-i", g.tumorBam, "-i", g.normalBam, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample",
        "NORMAL", out},
       "TUMOR\nNORMAL\n"},
  };
  for (const Case& c : cases) {
    // The reference and the interval are driver options and so go in front of the row's words,
    // which hold --algo. A short interval is enough, since the sample names come from the header
    // and need no calls.
    std::vector<std::string> args = {"-r", g.ref, "--interval", "c2:1-500"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = run(args);
    // Fatal on purpose: after a failed run the path could still hold the previous row's file, and
    // its names would be compared instead.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(shell("bcftools query -l '" + out + "'"), c.samples);
  }
}

}  // namespace
}  // namespace somatictest
