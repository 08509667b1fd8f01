#pragma once
// Syntax tree of a variant expression (arithmetic over INFO, FORMAT and
// QUAL values). Plain value types with deep copies; recursion goes through
// heap-owning wrappers.

#include <boost/optional.hpp>
#include <boost/variant/recursive_wrapper.hpp>
#include <boost/variant/variant.hpp>
#include <cstdint>
#include <list>
#include <string>

namespace ast {

struct nil {};

enum optoken {
  op_plus,
  op_minus,
  op_times,
  op_divide,
  op_modulo,
  op_positive,
  op_negative,
};

struct variable {
  std::string name;
  boost::optional<uint32_t> sample;  // FORMAT field of this sample
  boost::optional<uint32_t> index;   // element of a list-valued field

  // INFO variables sort before FORMAT ones; FORMAT ones by sample first.
  bool operator<(const variable& o) const;
  bool operator==(const variable& o) const {
    return name == o.name && sample == o.sample && index == o.index;
  }
};

struct unary;
struct expression;

using operand = boost::variant<nil, double, variable, boost::recursive_wrapper<unary>,
                               boost::recursive_wrapper<expression>>;

struct unary {
  optoken op_;
  operand operand_;
};

struct operation {
  optoken op_;
  operand operand_;
};

struct expression {
  operand first;
  std::list<operation> rest;
};

}  // namespace ast

// Parses one expression text into `out`. False when the text does not
// match, leaves text over or holds a byte outside ASCII; `why` (when given)
// then says where and what was expected there: "at position 5 (the end),
// expected an operand (a number, a field name or '(')", positions 1-based.
bool parseVariantExpression(const std::string& text, ast::expression& out, std::string* why = nullptr);
