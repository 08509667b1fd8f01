// Variant expressions and the field extractor on real call sets (the
// caller's VCF and GVCF output and a three-sample merge): the raw-line form
// must give the record form's values, and INFO values must equal what
// bcftools reads from the same records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/varcal/eval/variant_expression.h"
#include "algo/varcal/eval/vcf_field_extractor.h"
#include "driver/vcall/vorodazivu_fixture.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

using callertest::fields;
using callertest::lines;
using callertest::shell;
using vztest::genome;
using vztest::runVz;

// Keeps empty fields, so positions stay aligned: "a,,b" gives "a", "" and "b", and an empty string
// gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// The parsed record of one data line, built independently of the raw-line
// scanner under test.
VCFRecord toRecord(const std::string& line, const std::vector<std::string>& samples) {
  // Fills just the members that the expressions and the extractor of this test need: chrom, qual,
  // info and format. A field the line does not have stays out of the maps.
  VCFRecord r;
  auto f = fields(line);
  r.chrom = f[0];
  r.qual = f[5] == "." ? std::nan("") : std::strtod(f[5].c_str(), nullptr);
  for (const std::string& item : split(f[7], ';')) {
    size_t eq = item.find('=');
    // A flag such as DB has no "=" and is stored with an empty list of values.
    if (eq == std::string::npos) r.info[item] = {};
    else r.info[item.substr(0, eq)] = split(item.substr(eq + 1), ',');
  }
  if (f.size() > 9) {
    auto keys = split(f[8], ':');
    // Sample columns start at the tenth field. Values are stored by sample name, so the names in
    // the header must be distinct.
    for (size_t s = 0; s + 9 < f.size() && s < samples.size(); ++s) {
      auto values = split(f[9 + s], ':');
      // VCF allows trailing FORMAT values to be dropped, so a sample may have fewer values than
      // there are keys.
      for (size_t k = 0; k < keys.size() && k < values.size(); ++k)
        r.format[samples[s]][keys[k]] = split(values[k], ',');
    }
  }
  return r;
}

// NaN stands for a missing value and never equals itself, so two NaNs have to be accepted
// explicitly. Other values must be exactly equal.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Totals over the files checked, which let the test assert at its end that there was something to
// compare.
struct Checked {
  int records = 0;
  int qualMissing = 0;
};

// Every data line of `path`, in both forms, through the expressions and
// the extractor; returns the extractor's raw-line INFO values per line.
std::vector<std::vector<double>> checkFile(const std::string& path, Checked& checked) {
  VCFCache cache(path.c_str());
  VCFHeader header;
  cache.getHeader(header);
  std::vector<std::string> texts;
  for (const char* t : {"QD", "DP", "MQ", "FS*2 + SOR", "QUAL / (DP + 1)", "MLEAC[0]", "MLEAF",
                        "ReadPosRankSum - MQRankSum", "QUAL"}) {
    // Each expression is first compiled alone. One that the header does not support throws and is
    // left out, so the same list serves files with different fields; the count check below keeps
    // too many from dropping out.
    try {
      VariantExpression one(header, {t});
      texts.push_back(t);
    } catch (const std::runtime_error&) {
    }
  }
  for (size_t s = 0; s < header.getSamples().size(); ++s) {
    std::string n = std::to_string(s);
    for (std::string t : {"DP<" + n + ">", "AD<" + n + ">[1] / DP<" + n + ">", "AD<" + n + ">",
                          "GQ<" + n + "> % 7", "MIN_DP<" + n + ">", "PL<" + n + ">[0]"}) {
      try {
        VariantExpression one(header, {t});
        texts.push_back(t);
      } catch (const std::runtime_error&) {
      }
    }
  }
  EXPECT_GE(texts.size(), 8u) << path;
  const bool lastIsQual = texts.back() == "QUAL";
  // Gives one value per text in the order of texts, so index i names the same expression in both
  // results.
  VariantExpression expr(header, texts);
  std::vector<std::string> info;
  for (const char* k : {"DP", "QD", "MQ", "FS", "SOR"}) {
    const char *number, *type, *description;
    if (header.getInfo(k, number, type, description)) info.push_back(k);
  }
  std::vector<std::string> format;
  for (const char* k : {"DP", "GQ", "MIN_DP"}) {
    const char *number, *type, *description;
    if (header.getFormat(k, number, type, description)) format.push_back(k);
  }
  VCFFieldExtractor extractor(header, info, format);

  std::vector<std::vector<double>> infoValues;
  for (const std::string& l : lines(shell("bgzip -dc '" + path + "' | grep -v '^#'"))) {
    VCFRecord rec = toRecord(l, header.getSamples());
    // The parser gets its own zero-terminated copy, so l stays whole for fields(l) and the failure
    // messages.
    std::vector<char> buf(l.begin(), l.end());
    buf.push_back('\0');
    VCFLine raw;
    EXPECT_EQ(raw.parse(buf.data()), 0) << l;
    std::vector<double> a, b;
    expr.evaluate(rec, a);
    expr.evaluate(raw, b);
    EXPECT_EQ(a.size(), texts.size());
    EXPECT_EQ(b.size(), texts.size());
    const bool noQual = fields(l)[5] == ".";
    checked.qualMissing += noQual;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      // A missing QUAL is NaN in a record and 0 on a raw line.
      if (noQual && lastIsQual && i + 1 == texts.size()) {
        EXPECT_TRUE(std::isnan(a[i]) && b[i] == 0) << l;
        continue;
      }
      // Without a QUAL the two forms start from different values, NaN and 0, so expressions built
      // on it cannot agree on such a line.
      if (noQual && texts[i].find("QUAL") != std::string::npos) continue;
      EXPECT_TRUE(same(a[i], b[i])) << texts[i] << ": " << a[i] << " vs " << b[i] << "\n" << l;
    }
    std::vector<double> x, y;
    extractor.extract(rec, x);
    EXPECT_TRUE(extractor.extract(raw, y));
    EXPECT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) EXPECT_TRUE(same(x[i], y[i])) << i << "\n" << l;
    // The extractor puts the INFO values before the FORMAT values, so the first info.size()
    // entries are the ones to compare with bcftools.
    infoValues.emplace_back(y.begin(), y.begin() + long(info.size()));
    ++checked.records;
  }

  // The INFO values as bcftools reads them.
  std::string query;
  // Builds a query such as "%INFO/DP\t%INFO/QD", with the columns in the order of info. bcftools
  // prints "." for a missing value, which is read as NaN below.
  for (const std::string& k : info) query += (query.empty() ? "%INFO/" : "\\t%INFO/") + k;
  auto rows = lines(shell("bcftools query -f '" + query + "\\n' '" + path + "'"));
  // Rows and infoValues are paired by position, so both must hold one entry per record.
  EXPECT_EQ(rows.size(), infoValues.size()) << path;
  for (size_t r = 0; r < rows.size() && r < infoValues.size(); ++r) {
    auto cols = fields(rows[r]);
    for (size_t k = 0; k < cols.size() && k < info.size(); ++k) {
      double want = cols[k] == "." ? std::nan("") : std::strtod(cols[k].c_str(), nullptr);
      EXPECT_TRUE(same(infoValues[r][k], want)) << info[k] << " row " << r << ": " << rows[r];
    }
  }
  return infoValues;
}

TEST(VariantExpressionOnCalls, RawLinesAgreeWithRecordsAndBcftools) {
  KORV_SKIP_WITHOUT_TOOLS("bwa", "wgsim", "samtools", "bcftools", "bgzip");
  const std::string vcf = genome().dir.path("expr_calls.vcf.gz");
  const std::string gvcf = genome().dir.path("expr_calls.g.vcf.gz");
  const std::string merged = genome().dir.path("expr_merged.vcf.gz");
  ASSERT_EQ(runVz({"-t", "2"}, {vcf}).exit_code, 0);
  ASSERT_EQ(runVz({"-t", "2"}, {"--emit_mode", "gvcf", gvcf}).exit_code, 0);
  // Merging one VCF with itself twice gives three samples. bcftools refuses repeated sample names
  // unless --force-samples lets it rename them, which also keeps the names distinct for toRecord.
  shell("bcftools merge --force-samples -Oz -o '" + merged + "' '" + vcf + "' '" + vcf + "' '" + vcf +
        "' && tabix -p vcf '" + merged + "'");
  Checked checked;
  for (const std::string& path : {vcf, gvcf, merged}) checkFile(path, checked);
  // Guards against a pass on nearly empty files, where the loops above would compare next to
  // nothing.
  EXPECT_GT(checked.records, 100);
  EXPECT_GT(checked.qualMissing, 0);  // the merge and reference blocks have QUAL "."
}

}  // namespace
