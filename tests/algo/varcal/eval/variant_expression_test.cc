// Variant expressions: the grammar's tree shapes and failures, the compiled
// program's slots and values on records and raw lines, binding errors, and
// the numeric field extractor's layout and value rules.

#include <gtest/gtest.h>

#include <boost/spirit/home/qi/detail/expectation_failure.hpp>
#include <boost/variant/get.hpp>
#include <cmath>
#include <cstring>
#include <sstream>

#include "algo/varcal/eval/variant_expression.h"
#include "algo/varcal/eval/variant_expression_ast.h"
#include "algo/varcal/eval/vcf_field_extractor.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

using Failure = boost::spirit::qi::expectation_failure<std::string::const_iterator>;

// Declared ahead because the two overloads call each other: an expression holds operands, and an
// operand may itself hold an expression.
std::string dump(const ast::operand& o);

// Puts one pair of braces around each expression node, so grouping shows in the text: "1 + 2 * 3"
// gives {{1} + {2 * 3}}, the product in a node of its own, while "a - b - c" stays one flat list
// of three, read from the left.
std::string dump(const ast::expression& e) {
  // Indexed by op_, so the entries have to keep the numeric order of the ast operator codes.
  static const char* ops[] = {"+", "-", "*", "/", "%", "pos", "neg"};
  std::string s = "{" + dump(e.first);
  for (const auto& op : e.rest) s += std::string(" ") + ops[op.op_] + " " + dump(op.operand_);
  return s + "}";
}

std::string dump(const ast::operand& o) {
  // which() is the position of the held type in the operand variant. The case numbers follow that
  // order, and boost::get throws if the two drift apart.
  switch (o.which()) {
    case 0:
      return "nil";
    case 1: {
      std::ostringstream out;
      out << boost::get<double>(o);
      return out.str();
    }
    case 2: {
      const auto& v = boost::get<ast::variable>(o);
      std::string s = v.name;
      // These test whether a subscript is present, not its value, so a zero still prints: AD<0>[1]
      // keeps its <0>.
      if (v.sample) s += "<" + std::to_string(*v.sample) + ">";
      if (v.index) s += "[" + std::to_string(*v.index) + "]";
      return s;
    }
    case 3: {
      const auto& u = boost::get<ast::unary>(o);
      return std::string(u.op_ == ast::op_negative ? "neg(" : "pos(") + dump(u.operand_) + ")";
    }
    default:
      return dump(boost::get<ast::expression>(o));
  }
}

std::string parsed(const std::string& text) {
  ast::expression e;
  if (!parseVariantExpression(text, e)) return "FAIL";
  return dump(e);
}

// A sign written directly against a digit belongs to the number, so "2*-3" holds the literal -3
// and "+2" is just 2. With a space, as in "- 3", or before a name, it becomes a unary node.
TEST(VariantExpressionGrammar, TreeShapes) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"1 + 2 * 3", "{{1} + {2 * 3}}"},
      {"a - b - c", "{{a} - {b} - {c}}"},
      {"2*-x", "{{2 * neg(x)}}"},
      {"2*-3", "{{2 * -3}}"},
      {"- 3", "{{neg(3)}}"},
      {"-(-x)", "{{neg({{neg(x)}})}}"},
      {"AD<0>[1]", "{{AD<0>[1]}}"},
      {"AD < 0 >", "{{AD<0>}}"},
      {" AF [ 2 ] ", "{{AF[2]}}"},
      {"QD*2 + DP<0>/AD<0>[1]", "{{QD * 2} + {DP<0> / AD<0>[1]}}"},
      {"a % b", "{{a % b}}"},
      {".5", "{{0.5}}"},
      {"5.", "{{5}}"},
      {"1e3", "{{1000}}"},
      {"+2", "{{2}}"},
      {"NaN", "{{nan}}"},
      {"Infinity", "{{inf}}"},
      {"_x1", "{{_x1}}"},
      // Names that begin like a literal are names.
      {"info", "{{info}}"},
      {"NanoQ + info_score", "{{NanoQ} + {info_score}}"},
      {"AD[1]<0>", "FAIL"},
      {"DP DP", "FAIL"},
      {"DP)", "FAIL"},
      {"", "FAIL"},
      {"1000G", "FAIL"},
      {"a ^ b", "FAIL"},
      {"D\xc3\xa9P", "FAIL"},
      {"DP\xa0", "FAIL"},
      {"AD[4294967296]", "FAIL"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// Positions count bytes from 1, and the end of the text is its length plus one: "(DP" fails at 4.
// A second sign cannot follow the first directly, so "--DP" stops at 2, although "-(-x)" parses.
TEST(VariantExpressionGrammar, FailuresSayWhereAndWhatWasExpected) {
  const std::string operand = "an operand (a number, a field name or '(')";
  struct Case {
    std::string text, why;
  } cases[] = {
      {"DP<x>", "at position 4 ('x'), expected a whole number"},
      {"(DP", "at position 4 (the end), expected ')'"},
      {"DP +", "at position 5 (the end), expected " + operand},
      {"DP + * 2", "at position 6 ('*'), expected " + operand},
      {"--DP", "at position 2 ('-'), expected " + operand},
      {"AF[1", "at position 5 (the end), expected ']'"},
      {"SB<0", "at position 5 (the end), expected '>'"},
      {"AD[4294967296]", "at position 4 ('4'), expected a whole number"},
      {"DP DP", "at position 4 ('D'), expected an operator (+ - * / %) or the end"},
      {"1000G", "at position 1 ('1'), expected " + operand},
      {"", "at position 1 (the end), expected " + operand},
      {"DP + \xc3\xa9", "at position 6, a byte outside ASCII"},
  };
  for (const Case& c : cases) {
    ast::expression e;
    std::string why;
    EXPECT_FALSE(parseVariantExpression(c.text, e, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  ast::expression e;
  // A successful parse must leave the caller's message alone, hence the marker text.
  std::string why = "untouched";
  EXPECT_TRUE(parseVariantExpression("(DP + 1) * AF[0]", e, &why));
  EXPECT_EQ(why, "untouched");
}

// INFO variables sort by name, then index, with a missing index first. FORMAT variables sort by
// sample before name, which is why B<0> comes ahead of A<1>.
TEST(VariantExpressionGrammar, VariableOrderPutsInfoBeforeFormat) {
  auto var = [](const char* name, int sample, int index) {
    ast::variable v;
    v.name = name;
    if (sample >= 0) v.sample = uint32_t(sample);
    if (index >= 0) v.index = uint32_t(index);
    return v;
  };
  std::vector<ast::variable> sorted = {var("ZZ", -1, -1), var("ZZ", -1, 0), var("ZZZ", -1, -1),
                                       var("B", 0, -1),   var("A", 1, -1),  var("A", 1, 3)};
  // Each neighbouring pair is compared both ways, so an operator that called two different
  // variables equal, or each less than the other, would fail here.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_TRUE(sorted[i] < sorted[i + 1]) << i;
    EXPECT_FALSE(sorted[i + 1] < sorted[i]) << i;
  }
}

// The declarations cover the kinds that binding tells apart: scalars, per-allele lists (AF, AD), a
// fixed count of four (SB), a flag and strings. DP is both INFO and FORMAT, so DP and DP<0> are
// different variables. The order of the addSample calls gives the sample indices 0 and 1.
VCFHeader makeHeader() {
  VCFHeader h;
  h.addInfo("DP", "1", "Integer", "\"d\"");
  h.addInfo("QD", "1", "Float", "\"q\"");
  h.addInfo("AF", "A", "Float", "\"f\"");
  h.addInfo("DB", "0", "Flag", "\"db\"");
  h.addInfo("NAME", "1", "String", "\"n\"");
  h.addFormat("GT", "1", "String", "\"g\"");
  h.addFormat("AD", "R", "Integer", "\"a\"");
  h.addFormat("DP", "1", "Integer", "\"d\"");
  h.addFormat("GQ", "1", "Integer", "\"g\"");
  h.addFormat("SB", "4", "Integer", "\"s\"");
  h.addSample("s0");
  h.addSample("s1");
  return h;
}

// A raw line as the reader caches it: parsed in place from its own buffer.
struct RawLine {
  std::vector<char> buffer;
  VCFLine line;
  explicit RawLine(const std::string& text) : buffer(text.begin(), text.end()) {
    // parse() is given no length, so the text needs its terminating null.
    buffer.push_back('\0');
    EXPECT_EQ(line.parse(buffer.data()), 0) << text;
  }
};

std::vector<double> onLine(const VariantExpression& e, const std::string& text) {
  RawLine raw(text);
  // Starts with a stale value, so an evaluate() that appended instead of replacing would return
  // one element too many and fail the size check in expectValues.
  std::vector<double> out{-1};
  EXPECT_TRUE(e.evaluate(raw.line, out));
  return out;
}

std::vector<double> onRecord(const VariantExpression& e, const VCFRecord& r) {
  std::vector<double> out{-1};
  EXPECT_TRUE(e.evaluate(r, out));
  return out;
}

void expectValues(const std::vector<double>& got, const std::vector<double>& want,
                  const std::string& what) {
  // A fatal failure returns from this helper, which keeps the loop from reading past the end of a
  // shorter result.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    // NaN is unequal to itself, so an expected NaN needs its own test.
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << what << " #" << i << " " << got[i];
    else EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " #" << i;
  }
}

const double NaN = std::nan("");

// A list without an index reads as its sum: AD<0> is 3 + 7 = 10 and AF is 0.25 + 0.5 = 0.75.
// Division by zero gives 0.5, also for 0/0. An absent field or an index past the list gives NaN,
// and NaN carries through arithmetic, as in QD+1. The minus binds before %, so -DP % 7 is -20 % 7
// = -6.
TEST(VariantExpression, ValuesOnRecordsAndRawLines) {
  VCFHeader h = makeHeader();
  VariantExpression e(h, {"DP", "DP*2", "AD<0>[1]/DP<0>", "AD<0>", "DP/0", "0/0", "(QD+1)",
                          "QUAL", "AF[2]", "AF", "AF[1]", "GQ<1>", "-DP % 7", "1 - 2 - 3"});
  VCFRecord r;
  r.info["DP"] = {"20"};
  r.info["AF"] = {"0.25", "0.5"};
  r.format["s0"]["AD"] = {"3", "7"};
  r.format["s0"]["DP"] = {"10"};
  std::vector<double> want = {20, 40, 0.7, 10, 0.5, 0.5, NaN, NaN, NaN, 0.75, 0.5, NaN, -6, -4};
  expectValues(onRecord(e, r), want, "record");
  r.qual = 31.5;
  // Entry 7 is QUAL; a record whose qual was not set gave NaN there.
  want[7] = 31.5;
  expectValues(onRecord(e, r), want, "record with QUAL");

  // The same values from the raw line; QUAL "." reads as 0 there, and the
  // second sample column is absent, so its GQ stays NaN.
  std::string line = "1\t100\t.\tA\tG\t.\tPASS\tDP=20;AF=0.25,0.5;DB\tGT:AD:DP\t0/1:3,7:10";
  want[7] = 0;
  expectValues(onLine(e, line), want, "line");
  // INFO keys come in another order here and the first sample leaves out its trailing GQ, yet of
  // the expected values just QUAL and GQ<1> (entry 11) change.
  line = "1\t100\t.\tA\tG\t31.5\tPASS\tDB;AF=0.25,0.5;DP=20\tGT:AD:DP:GQ\t0/1:3,7:10\t1/1:0,9:9:27";
  want[7] = 31.5;
  want[11] = 27;
  expectValues(onLine(e, line), want, "line with QUAL and a second sample");
}

// An empty value as a whole is NaN, but an empty piece inside a list counts as 0: "AF=,4" sums to
// 4 and has 4 at index 1. A trailing comma adds no element, so AF[1] of "1," is NaN.
TEST(VariantExpression, MissingAndOddValues) {
  VCFHeader h = makeHeader();
  VariantExpression e(h, {"DP", "AF", "AF[1]", "DP<1>", "AD<1>"});
  VCFRecord r;
  r.info["DP"] = {"."};
  r.info["DB"] = {};
  expectValues(onRecord(e, r), {0, NaN, NaN, NaN, NaN}, "'.' reads 0, absent is NaN");
  struct Case {
    const char* info;
    const char* sample1;
    std::vector<double> want;
  } cases[] = {
      {"AF;DP=", "0/1:.:.", {NaN, NaN, NaN, 0, 0}},       // bare flag, empty value
      {"DP=12abc;AF=1,", "0/1:2:5", {12, 1, NaN, 5, 2}},  // prefixes; trailing comma
      {"AF=,4", "0/1::", {NaN, 4, 4, NaN, NaN}},          // empty piece reads 0
  };
  for (const Case& c : cases) {
    // The first sample is filler; the varied column is the second, which DP<1> and AD<1> read.
    // FORMAT has AD before DP, the reverse of the expected values.
    std::string line = std::string("1\t5\t.\tA\tC\t.\t.\t") + c.info + "\tGT:AD:DP\t0/0:1:1\t" + c.sample1;
    expectValues(onLine(e, line), c.want, c.info);
  }
}

// "QD < 2" is no comparison: "<" opens a sample subscript, so the missing ">" is reported at the
// end. The 300 nested parentheses parse but exceed the compiler's nesting limit, so that message
// has no position.
TEST(VariantExpression, ConstructionErrors) {
  VCFHeader h = makeHeader();
  struct Case {
    std::vector<std::string> texts;
    std::string error;
  } cases[] = {
      {{"DP DP"}, "Failed to parse expression DP DP: at position 4 ('D'), expected an operator (+ - * / %) or the end"},
      {{"DP", "1000G"},
       "Failed to parse expression 1000G: at position 1 ('1'), expected an operand (a number, a field name or '(')"},
      {{"DP +"},
       "Failed to parse expression DP +: at position 5 (the end), expected an operand (a number, a field name or '(')"},
      {{"QD < 2"}, "Failed to parse expression QD < 2: at position 7 (the end), expected '>'"},
      {{"DP[0]"}, "Subscript for scalar field DP"},
      {{"SB<0>[4]"}, "Subscript out of bound for array field SB"},
      {{"AD<5>"}, "Invalid sample index 5"},
      {{"FOO"}, "Unknown info field FOO"},
      {{"FOO<0>"}, "Unknown genotype field FOO"},
      {{"GT<0>"}, "Non-numeric field GT"},
      {{"NAME + 1"}, "Non-numeric field NAME"},
      {{"ZZ<0> + YY"}, "Unknown info field YY"},  // INFO variables bind first
      {{std::string(300, '(') + "1" + std::string(300, ')')},
       "Failed to compile expression " + std::string(300, '(') + "1" + std::string(300, ')')},
  };
  for (const Case& c : cases) {
    // The parser library's exception derives from std::runtime_error, so its handler has to come
    // first; otherwise a leaked one would be taken for the class's own error.
    try {
      VariantExpression e(h, c.texts);
      ADD_FAILURE() << c.error << ": constructed";
    } catch (const Failure&) {
      ADD_FAILURE() << c.error << ": the parser library's exception";
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(std::string(err.what()), c.error);
    }
  }
  // SB<0>[3] is the last of four. AF has no fixed count, so AF[9] binds and can be NaN at
  // evaluation. QUAL needs no header entry.
  EXPECT_NO_THROW(VariantExpression(h, {"SB<0>[3]", "AF[9]", "QUAL"}));
}

TEST(VariantExpression, OneSlotPerVariableAndDeepButBoundedNesting) {
  VCFHeader h = makeHeader();
  BoostSpiritEvaluator e(h, {"DP", "DP*2", "QD + DP"});
  // DP occurs in all three texts but takes one slot, and QD the other.
  EXPECT_EQ(e.slotCount(), 2u);
  EXPECT_EQ(e.constants(), std::vector<double>{2});

  // Nesting just within the limit compiles and evaluates.
  int n = BoostSpiritEvaluator::kMaxNesting;
  std::string text;
  // For n = 2 this builds 1+(1+(1)), which is 3, so the expected value is n + 1.
  for (int i = 0; i < n; ++i) text += "1+(";
  text += "1";
  text += std::string(size_t(n), ')');
  VariantExpression deep(h, {text});
  VCFRecord r;
  expectValues(onRecord(deep, r), {double(n + 1)}, "deep");

  // With no expressions, evaluate() still has to empty the caller's vector.
  VariantExpression none(h, {});
  std::vector<double> out{1, 2};
  none.evaluate(r, out);
  EXPECT_TRUE(out.empty());
}

// INFO fields come first in the order asked for, then one block of FORMAT fields per sample: 2 + 2
// * 2 = 6. Unlike in expressions, "." and text with a trailing part such as "12abc" or "3x" give
// NaN, not 0 or the leading number.
TEST(VCFFieldExtractor, LayoutAndValues) {
  VCFHeader h = makeHeader();
  VCFFieldExtractor x(h, {"QD", "DP"}, {"DP", "GQ"});
  ASSERT_EQ(x.size(), 6u);  // QD, DP, DP0, GQ0, DP1, GQ1
  VCFRecord r;
  r.info["DP"] = {"14"};
  r.info["QD"] = {"."};
  r.format["s0"]["DP"] = {"7", "8"};  // the first value of a list is read
  r.format["s1"]["GQ"] = {"3x"};
  std::vector<double> v;
  EXPECT_TRUE(x.extract(r, v));
  expectValues(v, {NaN, 14, 7, NaN, NaN, NaN}, "record");

  struct Case {
    const char* line;
    bool ok;
    std::vector<double> want;
  } cases[] = {
      {"1\t5\t.\tA\tC\t.\t.\tDB;DP=;QD=2.5\tGT:DP:GQ\t0/1::30\t1/1:4:5", true, {2.5, NaN, 0, 30, 4, 5}},
      {"1\t5\t.\tA\tC\t.\t.\tDP=12abc\tGQ:XX:DP\t9:1:2,3", true, {NaN, NaN, NaN, 9, NaN, NaN}},
      {"1\t5\t.\tA\tC\t.\t.\tQD=1;DP=3", true, {1, 3, NaN, NaN, NaN, NaN}},  // no FORMAT
      {"1\t5\t.\tA\tC\t.\t.\tDP=1\tDP\t1\t2\t3", false, {NaN, 1, 1, NaN, 2, NaN}},
  };
  // The vector is reused, so values from the previous line must not show through. In the last case
  // three sample columns meet a header with two: extract() returns false but still fills the
  // values of the known samples.
  for (const Case& c : cases) {
    RawLine raw(c.line);
    EXPECT_EQ(x.extract(raw.line, v), c.ok) << c.line;
    expectValues(v, c.want, c.line);
  }
}

// A field must have Number 1, be numeric and appear once in its list. The same name in both lists
// is allowed, as with DP below.
TEST(VCFFieldExtractor, RefusedFields) {
  VCFHeader h = makeHeader();
  struct Case {
    std::vector<std::string> info, format;
    const char* error;
  } cases[] = {
      {{"AF"}, {}, "Cannot handle array info field AF"},
      {{"DB"}, {}, "Cannot handle array info field DB"},  // Number is tested first
      {{"NAME"}, {}, "Non-numeric info field NAME"},
      {{"XX"}, {}, "Unknown info field XX"},
      {{"DP"}, {"AD"}, "Cannot handle array genotype field AD"},
      {{}, {"GT"}, "Non-numeric genotype field GT"},
      {{}, {"XX"}, "Unknown genotype field XX"},
      {{"DP", "QD", "DP"}, {}, "Duplicate info field DP"},
      {{}, {"GQ", "GQ"}, "Duplicate genotype field GQ"},
  };
  for (const Case& c : cases) {
    try {
      VCFFieldExtractor x(h, c.info, c.format);
      ADD_FAILURE() << c.error << ": constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Without samples in the header the FORMAT field takes no place in the layout, leaving one
  // value. A line that does carry a sample column is refused, while a record is accepted.
  VCFHeader none;
  none.addInfo("DP", "1", "Integer", "\"d\"");
  none.addFormat("DP", "1", "Integer", "\"d\"");
  VCFFieldExtractor x(none, {"DP"}, {"DP"});
  RawLine raw("1\t5\t.\tA\tC\t.\t.\tDP=2\tDP\t4");
  std::vector<double> v;
  EXPECT_FALSE(x.extract(raw.line, v));
  VCFRecord r;
  EXPECT_TRUE(x.extract(r, v));
  EXPECT_EQ(v.size(), 1u);
}

}  // namespace
