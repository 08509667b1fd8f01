#pragma once
// Arithmetic over the numeric fields of VCF records, e.g.
// "QD*2 + DP<0>/AD<0>[1]": the texts are parsed, checked against a header
// and compiled once into one small stack program, then evaluated on any
// number of parsed records or raw cached lines, one double per text.
//
// Values: a field absent from a record leaves NaN; a list-valued field
// without subscript is the sum of its values, with a subscript the element
// (NaN past the end); value texts read as their longest numeric prefix, so
// "." reads 0. Division by zero gives 0.5; "%" is fmod.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class VCFHeader;
class VCFRecord;
struct VCFLine;

class VariantExpression {
 public:
  class Evaluator {
   public:
    virtual bool evaluate(const VCFLine& line, std::vector<double>& results) const = 0;
    virtual bool evaluate(const VCFRecord& record, std::vector<double>& results) const = 0;
    virtual ~Evaluator() = default;
  };

  // Throws std::runtime_error for a text that does not parse (the text
  // says where and what was expected) or compile, or names a field the
  // header cannot serve.
  VariantExpression(const VCFHeader& header, const std::vector<std::string>& texts);
  virtual ~VariantExpression();

  bool evaluate(const VCFLine& line, std::vector<double>& results) const {
    return evaluator_->evaluate(line, results);
  }
  bool evaluate(const VCFRecord& record, std::vector<double>& results) const {
    return evaluator_->evaluate(record, results);
  }

 private:
  std::unique_ptr<Evaluator> evaluator_;
};

namespace ast {
struct variable;
}

class BoostSpiritEvaluator : public VariantExpression::Evaluator {
 public:
  enum Code : uint32_t {
    code_neg,
    code_add,
    code_sub,
    code_mul,
    code_div,
    code_mod,
    code_const,
    code_load,
    code_return,
  };
  static constexpr size_t kStackSize = 4096;
  // Deeper nesting is refused before parsing: the parser recurses once per
  // level and would otherwise run off the thread's stack.
  static constexpr int kMaxNesting = 256;

  BoostSpiritEvaluator(const VCFHeader& header, const std::vector<std::string>& texts);
  ~BoostSpiritEvaluator() override;

  bool evaluate(const VCFLine& line, std::vector<double>& results) const override;
  bool evaluate(const VCFRecord& record, std::vector<double>& results) const override;

  // The compiled program, for tests.
  const std::vector<uint32_t>& code() const { return code_; }
  const std::vector<double>& constants() const { return constants_; }
  size_t slotCount() const { return slotCount_; }

 private:
  // One use of a field: which slot it fills, for which sample (-1: an INFO
  // field) and which element (-1: the sum of the list).
  struct Binding {
    uint32_t slot;
    int64_t sample;
    int64_t index;
  };
  using FieldMap = std::map<std::string, std::vector<Binding>, std::less<>>;

  double run(uint32_t entry, const double* slots, double* stack) const;
  void runAll(const std::vector<double>& slots, std::vector<double>& results) const;

  const VCFHeader& header_;
  std::vector<uint32_t> code_;
  std::vector<double> constants_;
  std::vector<uint32_t> entries_;
  size_t slotCount_ = 0;
  FieldMap fields_;
  std::vector<uint32_t> qualSlots_;  // variables named QUAL without sample
  size_t stackNeed_ = 0;             // deepest stack any expression needs
  int64_t maxSample_ = -1;           // highest sample column any variable reads
};
