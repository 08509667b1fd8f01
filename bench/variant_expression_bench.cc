// Variant expressions evaluated on raw cached lines against parsing each
// line into a record first and evaluating that, for 1, 5 and 20
// expressions over a synthetic three-sample call set.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/varcal/eval/variant_expression.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Both benchmarks evaluate the same expressions over 4096 generated lines, and differ in what lies
// inside the timed loop. RawLines parses its lines into VCFLine objects beforehand and times only
// their evaluation, while ParsedRecords splits each line into a reused VCFRecord on every pass and
// then evaluates that. The header, built once on first use, is shared by both: the expressions are
// constructed with it, and parseRecord takes from it the sample names that key the genotype
// values.
const VCFHeader& header() {
  static VCFHeader h = [] {
    VCFHeader h;
    for (const char* k : {"DP", "MQ0", "MLEAC"}) h.addInfo(k, "1", "Integer", "\"x\"");
    for (const char* k : {"QD", "FS", "SOR", "MQ", "MQRankSum", "ReadPosRankSum", "BaseQRankSum"})
      h.addInfo(k, "1", "Float", "\"x\"");
    h.addInfo("AF", "A", "Float", "\"x\"");
    h.addFormat("GT", "1", "String", "\"x\"");
    h.addFormat("AD", "R", "Integer", "\"x\"");
    h.addFormat("DP", "1", "Integer", "\"x\"");
    h.addFormat("GQ", "1", "Integer", "\"x\"");
    h.addFormat("PL", "G", "Integer", "\"x\"");
    for (const char* s : {"a", "b", "c"}) h.addSample(s);
    return h;
  }();
  return h;
}

// The fixed seed gives both benchmarks the same text. BaseQRankSum is declared in the header but
// written on no line, so the expression naming it meets an absent field.
std::vector<std::string> makeLines(size_t n) {
  std::mt19937 rng(5);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    auto r = [&](int m) { return std::to_string(rng() % unsigned(m)); };
    std::string l = "chr1\t" + std::to_string(1000 + i * 37) + "\t.\tA\tG\t" + r(900) + ".5\tPASS\t";
    l += "AF=0.5;DP=" + r(200) + ";FS=" + r(30) + ".1;MLEAC=1;MQ=" + r(60) + ".2;MQ0=0;MQRankSum=-0." +
         r(9) + ";QD=" + r(30) + ".3;ReadPosRankSum=0." + r(9) + ";SOR=0.7" + r(9);
    l += "\tGT:AD:DP:GQ:PL";
    for (int s = 0; s < 3; ++s)
      l += "\t0/1:" + r(40) + "," + r(40) + ":" + r(80) + ":" + r(99) + ":" + r(900) + ",0," + r(900);
    out.push_back(l);
  }
  return out;
}

// Empty fields are kept: "a,,b" gives three items and an empty string gives one empty item, so the
// result has at least one element.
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

// The record is reused between lines, so it must be cleared or keys of the previous line would
// linger. The line needs at least the nine columns up to FORMAT, which are indexed without a
// check.
void parseRecord(const std::string& line, VCFRecord& r) {
  r.clear();
  auto f = split(line, '\t');
  r.chrom = f[0];
  // POS is 1-based in the text and 0-based in the record: 1037 becomes 1036.
  r.pos = std::atoi(f[1].c_str()) - 1;
  r.qual = f[5] == "." ? std::nan("") : std::strtod(f[5].c_str(), nullptr);
  for (const std::string& item : split(f[7], ';')) {
    size_t eq = item.find('=');
    // An item without "=" is a flag, kept as a key with no values.
    if (eq == std::string::npos) r.info[item] = {};
    else r.info[item.substr(0, eq)] = split(item.substr(eq + 1), ',');
  }
  auto keys = split(f[8], ':');
  const auto& samples = header().getSamples();
  // Stops at the shorter of the line's sample columns and the header's samples.
  for (size_t s = 0; s + 9 < f.size() && s < samples.size(); ++s) {
    auto values = split(f[9 + s], ':');
    for (size_t k = 0; k < keys.size() && k < values.size(); ++k)
      r.format[samples[s]][keys[k]] = split(values[k], ',');
  }
}

// Takes the first n of the 20 entries, so n must not exceed 20. Larger runs contain the smaller
// ones: 1 is a plain field, 5 adds arithmetic and per-sample values.
std::vector<std::string> expressions(size_t n) {
  static const std::vector<std::string> all = {
      "QD", "FS*2 + SOR", "MQ - 60", "DP<0> + DP<1> + DP<2>", "AD<0>[1] / DP<0>",
      "MQRankSum", "ReadPosRankSum * 2", "QUAL / DP", "GQ<1>", "PL<2>[0]",
      "AF", "MLEAC % 2", "AD<1>", "AD<2>[0] - AD<2>[1]", "BaseQRankSum",
      "-(SOR) + 3", "MQ0", "DP / (QD + 1)", "GQ<0> + GQ<2>", "(FS + 1) * (SOR + 1)"};
  return {all.begin(), all.begin() + long(n)};
}

void RawLines(benchmark::State& state) {
  VariantExpression e(header(), expressions(size_t(state.range(0))));
  auto text = makeLines(4096);
  std::vector<std::vector<char>> buffers;
  std::vector<VCFLine> lines(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    buffers.emplace_back(text[i].begin(), text[i].end());
    // The parser gets only a pointer, with no length, so the text needs a terminator. Growth of
    // the outer vector moves the inner ones without relocating their characters, so addresses
    // already passed stay valid.
    buffers.back().push_back('\0');
    lines[i].parse(buffers.back().data());
  }
  std::vector<double> out;
  for (auto _ : state)
    for (const VCFLine& l : lines) {
      e.evaluate(l, out);
      benchmark::DoNotOptimize(out.data());
    }
  // Items are lines, not expressions, so the rate is comparable with ParsedRecords at the same
  // expression count.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines.size()));
}

void ParsedRecords(benchmark::State& state) {
  VariantExpression e(header(), expressions(size_t(state.range(0))));
  auto text = makeLines(4096);
  VCFRecord r;
  std::vector<double> out;
  for (auto _ : state)
    for (const std::string& l : text) {
      parseRecord(l, r);
      e.evaluate(r, out);
      benchmark::DoNotOptimize(out.data());
    }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(RawLines)->Arg(1)->Arg(5)->Arg(20);
BENCHMARK(ParsedRecords)->Arg(1)->Arg(5)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
