// The expression grammar. Kept in its own file: the parser library is
// heavy to compile and nothing else needs its headers.

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/qi.hpp>

#include "algo/varcal/eval/variant_expression_ast.h"

BOOST_FUSION_ADAPT_STRUCT(ast::variable, name, sample, index)
BOOST_FUSION_ADAPT_STRUCT(ast::unary, op_, operand_)
BOOST_FUSION_ADAPT_STRUCT(ast::operation, op_, operand_)
BOOST_FUSION_ADAPT_STRUCT(ast::expression, first, rest)

bool ast::variable::operator<(const variable& o) const {
  if (sample.has_value() != o.sample.has_value()) return !sample.has_value();
  if (sample && *sample != *o.sample) return *sample < *o.sample;
  if (name != o.name) return name < o.name;
  if (index.has_value() != o.index.has_value()) return !index.has_value();
  if (index && *index != *o.index) return *index < *o.index;
  return false;
}

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;
using Iterator = std::string::const_iterator;

struct AdditiveOps : qi::symbols<char, ast::optoken> {
  AdditiveOps() { add("+", ast::op_plus)("-", ast::op_minus); }
};
struct MultiplicativeOps : qi::symbols<char, ast::optoken> {
  MultiplicativeOps() { add("*", ast::op_times)("/", ast::op_divide)("%", ast::op_modulo); }
};
struct UnaryOps : qi::symbols<char, ast::optoken> {
  UnaryOps() { add("+", ast::op_positive)("-", ast::op_negative); }
};

constexpr const char* kOperand = "an operand (a number, a field name or '(')";

struct ExpressionGrammar : qi::grammar<Iterator, ast::expression(), ascii::space_type> {
  ExpressionGrammar() : ExpressionGrammar::base_type(expression) {
    using qi::alnum;
    using qi::alpha;
    using qi::char_;
    using qi::double_;
    using qi::lexeme;
    using qi::lit;
    using qi::uint_;

    expression = additive.alias();
    additive = multiplicative >> *(additive_op > multiplicative);
    multiplicative = unary >> *(multiplicative_op > unary);
    unary = primary | signed_primary;
    signed_primary = unary_op > primary;
    // A literal directly followed by a name character is not a literal:
    // "info" and "NanoQ" are field names, not inf and NaN with text left.
    primary = lexeme[double_ >> !(alnum | char_('_'))] | variable |
              (lit('(') > expression > lit(')'));
    variable = identifier >> -(lit('<') > uint_ > lit('>')) >> -(lit('[') > uint_ > lit(']'));
    identifier = (alpha | char_('_')) >> *(alnum | char_('_'));
    // The names a failed expectation reports (see expectedText).
    expression.name(kOperand);
    multiplicative.name(kOperand);
    unary.name(kOperand);
    primary.name(kOperand);
  }

  qi::rule<Iterator, ast::expression(), ascii::space_type> expression, additive, multiplicative;
  qi::rule<Iterator, ast::operand(), ascii::space_type> unary, primary;
  qi::rule<Iterator, ast::unary(), ascii::space_type> signed_primary;
  qi::rule<Iterator, ast::variable(), ascii::space_type> variable;
  qi::rule<Iterator, std::string()> identifier;
  AdditiveOps additive_op;
  MultiplicativeOps multiplicative_op;
  UnaryOps unary_op;
};

// What a failed expectation wanted, in words.
std::string expectedText(const boost::spirit::info& what) {
  if (what.tag == "literal-char") {
    if (const std::string* c = boost::get<std::string>(&what.value)) return "'" + *c + "'";
  }
  if (what.tag == "unsigned-integer") return "a whole number";
  return what.tag;
}

// "at position P (C), expected W": P 1-based, C the character there or
// "the end".
std::string failureText(const std::string& text, Iterator at, const std::string& expected) {
  // The parser stops before the blanks it would skip.
  while (at != text.end() && (*at == ' ' || (*at >= '\t' && *at <= '\r'))) ++at;
  const size_t pos = static_cast<size_t>(at - text.begin());
  const std::string here = pos < text.size() ? "'" + std::string(1, text[pos]) + "'" : "the end";
  return "at position " + std::to_string(pos + 1) + " (" + here + "), expected " + expected;
}

}  // namespace

bool parseVariantExpression(const std::string& text, ast::expression& out, std::string* why) {
  // The character classes are defined for ASCII only (the parser library
  // asserts on other bytes); no token holds one anyway.
  for (size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      if (why) *why = "at position " + std::to_string(i + 1) + ", a byte outside ASCII";
      return false;
    }
  ExpressionGrammar grammar;
  Iterator it = text.begin();
  const Iterator end = text.end();
  try {
    const bool ok = qi::phrase_parse(it, end, grammar, ascii::space, out);
    if (ok && it == end) return true;
    // Nothing matched at the start, or a whole expression was followed by
    // more text.
    if (why) *why = failureText(text, it, ok ? "an operator (+ - * / %) or the end" : kOperand);
  } catch (const qi::expectation_failure<Iterator>& failure) {
    if (why) *why = failureText(text, failure.first, expectedText(failure.what_));
  }
  return false;
}
