// Variant expressions: the input is expression texts, one per line, then
// optionally a line "--" and a raw VCF data line (tab-separated) to
// evaluate them on. The header is fixed; the parsed record is fixed.
// Refused texts must fail cleanly; deep nesting must not exhaust the stack.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/varcal/eval/variant_expression.h"
#include "algo/varcal/eval/vcf_field_extractor.h"
#include "fuzz_support.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

const VCFHeader& header() {
  static VCFHeader h = [] {
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"d\"");
    h.addInfo("QD", "1", "Float", "\"q\"");
    h.addInfo("AF", "A", "Float", "\"f\"");
    h.addInfo("MLEAC", "2", "Integer", "\"m\"");
    h.addInfo("DB", "0", "Flag", "\"db\"");
    h.addFormat("AD", "R", "Integer", "\"a\"");
    h.addFormat("DP", "1", "Integer", "\"d\"");
    h.addFormat("GQ", "1", "Integer", "\"g\"");
    h.addSample("s0");
    h.addSample("s1");
    return h;
  }();
  return h;
}

const VCFRecord& record() {
  static VCFRecord r = [] {
    VCFRecord r;
    r.qual = 50;
    r.info["DP"] = {"20"};
    r.info["AF"] = {"0.5", "."};
    r.format["s0"]["AD"] = {"3", "7"};
    r.format["s1"]["GQ"] = {"x"};
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  std::string lineText;
  size_t at = 0;
  while (at <= input.size()) {
    size_t nl = input.find('\n', at);
    std::string piece = input.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (piece == "--") {
      lineText = nl == std::string::npos ? "" : input.substr(nl + 1);
      break;
    }
    texts.push_back(piece);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }

  std::vector<char> buffer(lineText.begin(), lineText.end());
  buffer.push_back('\0');
  VCFLine line;
  bool haveLine = !lineText.empty() && std::memchr(buffer.data(), '\0', lineText.size()) == nullptr &&
                  line.parse(buffer.data()) == 0;

  std::vector<double> out;
  try {
    VariantExpression e(header(), texts);
    e.evaluate(record(), out);
    if (out.size() != texts.size()) __builtin_trap();
    if (haveLine) {
      e.evaluate(line, out);
      if (out.size() != texts.size()) __builtin_trap();
    }
  } catch (const std::runtime_error&) {
    // Refused text (parse, compile or binding error, or a missing item).
  }
  if (haveLine) {
    try {
      VCFFieldExtractor x(header(), {"DP", "QD"}, {"DP", "GQ"});
      x.extract(line, out);
      if (out.size() != x.size()) __builtin_trap();
    } catch (const std::runtime_error&) {
      __builtin_trap();  // the fixed fields are valid
    }
  }
  for (double v : out) fuzz::sink = fuzz::sink + static_cast<uint64_t>(v == v);
  return 0;
}
