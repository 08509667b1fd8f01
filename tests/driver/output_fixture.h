#pragma once
// What runs over every kind of output read besides the small tumour/normal
// genome (somatic_fixture.h): CNV's targets and panel, and an indexed call
// set; with the shell helpers those tests share.

#include <string>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {

inline const std::string kDriver = KORV_DRIVER_BIN;

// `s` quoted for /bin/sh.
inline std::string shq(const std::string& s) { return "'" + s + "'"; }

// Exit status of `cmd` run by /bin/sh.
inline int sh(const std::string& cmd) {
  int code = -1;
  test_support::runCommand(cmd, &code);
  return code;
}

// What the kinds with side outputs read besides the reads: CNV's targets
// and panel (made from a table of ten normals), and an indexed call set
// for CollectVCMetrics. Made once.
struct SideInputs {
  TempDir dir;
  std::string targets, panel, calls;
  SideInputs() {
    const SomaticGenome& g = genome();
    std::string bed, table = "contig\tstart\tstop\tname";
    for (int n = 0; n < 10; ++n) table += "\tN" + std::to_string(n);
    table += "\n";
    int t = 0;
    for (const auto& [contig, length] : g.contigs)
      for (int start = 500; start + 700 < length; start += 1000, ++t) {
        const std::string row = contig + "\t" + std::to_string(start) + "\t" + std::to_string(start + 200) +
                                "\tT" + std::to_string(t);
        bed += row + "\n";
        table += row;
        for (int n = 0; n < 10; ++n) table += "\t" + std::to_string(250 + (t * 7 + n * 13) % 40 + n);
        table += "\n";
      }
    targets = dir.write("targets.bed", bed);
    const std::string normals = dir.write("normals.tsv", table);
    panel = dir.path("pon.h5");
    const ProgramResult r = runProgram(kDriver, {"-r", g.ref, "--algo", "CNV", "--target", targets, "--target_padding", "0",
                                                 "--coverage", normals, "--create_pon", panel});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string vcf = "##fileformat=VCFv4.2\n";
    for (const auto& [contig, length] : g.contigs)
      vcf += "##contig=<ID=" + contig + ",length=" + std::to_string(length) + ">\n";
    vcf += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    for (const Site& site : g.sites)
      vcf += site.contig + "\t" + std::to_string(site.pos) + "\t.\t" + site.ref + "\t" + site.alt +
             "\t50\tPASS\t.\tGT\t" + (site.somatic ? "0/1" : "1/1") + "\n";
    const std::string text = dir.write("calls.vcf", vcf);
    calls = text + ".gz";
    int code = -1;
    const std::string out =
        test_support::runCommand("bgzip -c " + shq(text) + " >" + shq(calls) + " && tabix -p vcf " + shq(calls) +
                                     " 2>&1",
                                 &code);
    EXPECT_EQ(code, 0) << out;
  }
};

inline const SideInputs& sideInputs() {
  static SideInputs* s = new SideInputs;
  return *s;
}

}  // namespace somatictest
