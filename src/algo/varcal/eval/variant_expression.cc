/*
 * Compiles arithmetic texts over VCF fields into one shared instruction list and runs it once per
 * record. The constructor parses each text to a tree, which Compiler flattens to postfix code
 * while giving each distinct variable a numbered slot; the slots are then checked against the
 * header and grouped by field name. An evaluate call fills a slot vector from a parsed record or a
 * raw line, and runAll executes every text's code over that same vector. After construction the
 * members are only read, and the working buffers are local or per thread. The header is held by
 * reference and must outlive the evaluator.
 */
#include "algo/varcal/eval/variant_expression.h"

#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/varcal/eval/variant_expression_ast.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
enum { kColQual = 3, kColInfo = 5, kColFormat = 6, kColSample = 7 };

// Deepest bracket nesting of a text; the parser recurses once per level.
int nestingDepth(const std::string& text) {
  // Unmatched closing brackets never push the depth below zero, so ")((" still counts as 2.
  // Whether the brackets balance is left to the parser.
  int depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '(') deepest = std::max(deepest, ++depth);
    else if (c == ')' && depth > 0) --depth;
  }
  return deepest;
}

// Appends the code of one operand and tracks how deep the stack grows.
class Compiler : public boost::static_visitor<bool> {
 public:
  // The three containers belong to the caller and grow across all texts, so a variable used in two
  // texts gets one slot and is read once per record. The depth counters start anew with each
  // Compiler, one per text.
  Compiler(std::vector<uint32_t>& code, std::vector<double>& constants,
           std::map<ast::variable, uint32_t>& slots)
      : code_(code), constants_(constants), slots_(slots) {}

  size_t deepest() const { return deepest_; }

  // An empty operand has no code; returning false makes the enclosing calls give up too, so the
  // whole text is refused.
  bool operator()(const ast::nil&) { return false; }
  // The instruction takes two words, the opcode and the position in constants_. Equal constants
  // are not merged.
  bool operator()(double value) {
    code_.push_back(BoostSpiritEvaluator::code_const);
    code_.push_back(static_cast<uint32_t>(constants_.size()));
    constants_.push_back(value);
    push();
    return true;
  }
  bool operator()(const ast::variable& v) {
    auto it = slots_.find(v);
    // A new variable takes the current map size as its number, so slots run 0, 1, 2 and so on
    // without gaps, in order of first use.
    if (it == slots_.end()) it = slots_.emplace(v, static_cast<uint32_t>(slots_.size())).first;
    code_.push_back(BoostSpiritEvaluator::code_load);
    code_.push_back(it->second);
    push();
    return true;
  }
  // Operand first, then the operator. Negation replaces the top value in place, so the tracked
  // depth stays the same; a plus sign emits nothing.
  bool operator()(const ast::unary& u) {
    if (!boost::apply_visitor(*this, u.operand_)) return false;
    switch (u.op_) {
      case ast::op_positive:
        return true;
      case ast::op_negative:
        code_.push_back(BoostSpiritEvaluator::code_neg);
        return true;
      default:
        return false;
    }
  }
  // Emits the first operand, then each further operand followed by its operator, which makes
  // chains left-associative: "a-b-c" becomes a b sub c sub. Precedence is already in the tree,
  // since a product arrives as a nested expression.
  bool operator()(const ast::expression& e) {
    if (!boost::apply_visitor(*this, e.first)) return false;
    for (const ast::operation& op : e.rest) {
      if (!boost::apply_visitor(*this, op.operand_)) return false;
      uint32_t code;
      switch (op.op_) {
        case ast::op_plus: code = BoostSpiritEvaluator::code_add; break;
        case ast::op_minus: code = BoostSpiritEvaluator::code_sub; break;
        case ast::op_times: code = BoostSpiritEvaluator::code_mul; break;
        case ast::op_divide: code = BoostSpiritEvaluator::code_div; break;
        case ast::op_modulo: code = BoostSpiritEvaluator::code_mod; break;
        default: return false;
      }
      code_.push_back(code);
      // A binary operator takes two values and leaves one. "a+b*c" reaches depth 3 before the
      // multiplication, while "a+b+c" never needs more than 2.
      --depth_;
    }
    return true;
  }

 private:
  void push() { deepest_ = std::max(deepest_, ++depth_); }

  std::vector<uint32_t>& code_;
  std::vector<double>& constants_;
  std::map<ast::variable, uint32_t>& slots_;
  size_t depth_ = 0;
  size_t deepest_ = 0;
};

// strtod of [p, end): the longest numeric prefix, 0 when there is none. A
// number never spans a separator, so only leading white space could carry
// strtod past the end; such a piece holds no number of its own.
double readValue(const char* p, const char* end) {
  if (p >= end) return 0.0;
  char* stop;
  double v = std::strtod(p, &stop);
  return stop > end ? 0.0 : v;
}

// The slot value of one binding from the comma-separated value text
// [p, end): the sum of the pieces, or the piece the subscript names.
double listValue(const char* p, const char* end, int64_t index) {
  // For the text "3,.,5", index -1 gives 3+0+5 = 8, index 1 gives 0, index 2 gives 5 and index 3
  // gives NaN.
  double sum = 0.0;
  int64_t k = 0;
  bool any = false;
  const char* piece = p;
  while (piece < end) {
    const char* comma = static_cast<const char*>(std::memchr(piece, ',', size_t(end - piece)));
    const char* stop = comma ? comma : end;
    double v = readValue(piece, stop);
    if (index < 0) sum += v;
    else if (k == index) return v;
    any = true;
    ++k;
    if (!comma) break;
    piece = comma + 1;
  }
  // Reached with a subscript only when the list was too short. Without one, an empty text yields
  // NaN rather than a sum of 0.
  return index < 0 && any ? sum : kNaN;
}

// The same rules for a parsed record, whose values are already split; no values at all means the
// field is absent and gives NaN.
double listValue(const VCFRecord::Values& values, int64_t index) {
  if (values.empty()) return kNaN;
  if (index >= 0) {
    if (static_cast<size_t>(index) >= values.size()) return kNaN;
    const std::string& s = values[static_cast<size_t>(index)];
    return readValue(s.data(), s.data() + s.size());
  }
  double sum = 0.0;
  for (const std::string& s : values) sum += readValue(s.data(), s.data() + s.size());
  return sum;
}

bool isNumericType(const char* type) {
  return type && (std::strcmp(type, "Integer") == 0 || std::strcmp(type, "Float") == 0);
}

}  // namespace

VariantExpression::VariantExpression(const VCFHeader& header, const std::vector<std::string>& texts)
    : evaluator_(std::make_unique<BoostSpiritEvaluator>(header, texts)) {}

VariantExpression::~VariantExpression() = default;

BoostSpiritEvaluator::~BoostSpiritEvaluator() = default;

BoostSpiritEvaluator::BoostSpiritEvaluator(const VCFHeader& header,
                                           const std::vector<std::string>& texts)
    : header_(header) {
  std::map<ast::variable, uint32_t> slots;
  for (const std::string& text : texts) {
    // Must come before parseVariantExpression, whose recursion follows the bracket depth.
    if (nestingDepth(text) > kMaxNesting)
      throw std::runtime_error("Failed to compile expression " + text);
    ast::expression tree;
    std::string why;
    if (!parseVariantExpression(text, tree, &why))
      throw std::runtime_error("Failed to parse expression " + text + ": " + why);
    // The code size before compiling is also the entry point of this text's program.
    const size_t codeSize = code_.size(), constSize = constants_.size();
    const uint32_t slotCount = static_cast<uint32_t>(slots.size());
    Compiler compiler(code_, constants_, slots);
    if (!compiler(tree) || compiler.deepest() > kStackSize) {
      code_.resize(codeSize);
      constants_.resize(constSize);
      for (auto it = slots.begin(); it != slots.end();)
        it = it->second >= slotCount ? slots.erase(it) : std::next(it);
      throw std::runtime_error("Failed to compile expression " + text);
    }
    // One scratch stack serves every text, so it is sized for the deepest of them.
    stackNeed_ = std::max(stackNeed_, compiler.deepest());
    // Programs lie back to back in code_; without this end mark, run would continue into the next
    // text's code.
    code_.push_back(code_return);
    entries_.push_back(static_cast<uint32_t>(codeSize));
  }
  slotCount_ = slots.size();

  const size_t sampleCount = header.getSamples().size();
  // Checks each distinct variable once, after all texts are compiled, and records where its slot
  // gets its value.
  for (const auto& [v, slot] : slots) {
    const char *number, *type, *description;
    if (v.sample) {
      if (!header.getFormat(v.name.c_str(), number, type, description))
        throw std::runtime_error("Unknown genotype field " + v.name);
      // Sample indices are zero-based: with two samples, <0> and <1> pass and <2> is refused.
      if (*v.sample >= sampleCount)
        throw std::runtime_error("Invalid sample index " + std::to_string(*v.sample));
    } else if (v.name == "QUAL") {
      // Plain QUAL is the record's own column and needs no header entry, so it hides an INFO field
      // of that name. QUAL with a sample is looked up as a FORMAT field above.
      qualSlots_.push_back(slot);
      continue;
    } else if (!header.getInfo(v.name.c_str(), number, type, description)) {
      throw std::runtime_error("Unknown info field " + v.name);
    }
    if (!isNumericType(type)) throw std::runtime_error("Non-numeric field " + v.name);
    if (v.index && number) {
      // A field declared with one value accepts no subscript, not even [0]. A declared count of 2
      // accepts [0] and [1]. Counts that do not start with a digit cannot be checked here; an
      // element beyond the list then reads as NaN.
      if (std::strcmp(number, "1") == 0)
        throw std::runtime_error("Subscript for scalar field " + v.name);
      if (*number >= '0' && *number <= '9' && *v.index >= std::strtoull(number, nullptr, 10))
        throw std::runtime_error("Subscript out of bound for array field " + v.name);
    }
    if (v.sample) maxSample_ = std::max(maxSample_, int64_t(*v.sample));
    // INFO and FORMAT uses of one name share an entry and differ only by sample: DP and DP<0> give
    // two bindings under "DP", with samples -1 and 0.
    fields_[v.name].push_back(
        Binding{slot, v.sample ? int64_t(*v.sample) : -1, v.index ? int64_t(*v.index) : -1});
  }
}

// Executes from entry to the next code_return. "QD*2" as the first text is load 0, const 0, mul,
// return: the slot value is pushed, then 2, and mul leaves the product as the result. The stack
// must hold at least stackNeed_ values.
double BoostSpiritEvaluator::run(uint32_t entry, const double* slots, double* stack) const {
  size_t top = 0;  // values on the stack
  const size_t n = code_.size();
  for (size_t pc = entry; pc < n; ++pc) {
    switch (code_[pc]) {
      case code_neg:
        stack[top - 1] = -stack[top - 1];
        break;
      case code_add:
        --top;
        stack[top - 1] += stack[top];
        break;
      case code_sub:
        // The right operand was pushed last, so it is on top; the left one below it receives the
        // result.
        --top;
        stack[top - 1] -= stack[top];
        break;
      case code_mul:
        --top;
        stack[top - 1] *= stack[top];
        break;
      case code_div: {
        --top;
        double b = stack[top];
        // A zero denominator gives an uninformative middle value, not inf.
        stack[top - 1] = b == 0.0 ? 0.5 : stack[top - 1] / b;
        break;
      }
      case code_mod:
        --top;
        // The result takes the sign of the left operand, so -5 % 3 is -2; a zero divisor gives
        // NaN.
        stack[top - 1] = std::fmod(stack[top - 1], stack[top]);
        break;
      case code_const:
        // The pre-increment steps onto the operand word, so the loop never takes that word for an
        // opcode.
        stack[top++] = constants_[code_[++pc]];
        break;
      case code_load:
        stack[top++] = slots[code_[++pc]];
        break;
      case code_return:
        return top ? stack[top - 1] : kNaN;
      default:
        break;
    }
  }
  return top ? stack[top - 1] : kNaN;
}

void BoostSpiritEvaluator::runAll(const std::vector<double>& slots,
                                  std::vector<double>& results) const {
  results.clear();
  // Per-thread scratch keeps evaluation free of allocations and safe to
  // share between threads.
  thread_local std::vector<double> stack;
  // Old contents do not matter: each run starts with an empty stack and writes a position before
  // reading it.
  stack.resize(stackNeed_ + 1);
  for (uint32_t entry : entries_) results.push_back(run(entry, slots.data(), stack.data()));
}

bool BoostSpiritEvaluator::evaluate(const VCFRecord& record, std::vector<double>& results) const {
  // NaN marks every slot as absent until a value is found, and arithmetic carries it into the
  // results.
  std::vector<double> slots(slotCount_, kNaN);
  for (uint32_t s : qualSlots_) slots[s] = record.qual;
  const auto& samples = header_.getSamples();
  for (const auto& [name, bindings] : fields_) {
    for (const Binding& b : bindings) {
      const VCFRecord::Values& values =
          b.sample < 0 ? record.getInfo(name.c_str())
                       : record.getFormat(samples[size_t(b.sample)].c_str(), name.c_str());
      slots[b.slot] = listValue(values, b.index);
    }
  }
  runAll(slots, results);
  return true;
}

bool BoostSpiritEvaluator::evaluate(const VCFLine& line, std::vector<double>& results) const {
  thread_local std::vector<double> slots;
  // The buffer keeps the previous record's values on this thread, so it must be reset in full
  // before each line.
  slots.assign(slotCount_, kNaN);
  if (!qualSlots_.empty()) {
    double q = std::strtod(line.column(kColQual), nullptr);
    for (uint32_t s : qualSlots_) slots[s] = q;
  }
  // Only QUAL and constants are used, so scanning the INFO and sample columns can be skipped.
  if (fields_.empty()) {
    runAll(slots, results);
    return true;
  }

  // INFO entries: key=value with at least one value character.
  const char* p = line.column(kColInfo);
  while (*p) {
    const char* end = p;
    while (*end && *end != ';') ++end;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(end - p)));
    // Flags without "=" and entries such as "DP=" are passed over, leaving their slots NaN.
    if (eq && eq + 1 < end) {
      auto it = fields_.find(std::string_view(p, size_t(eq - p)));
      if (it != fields_.end())
        for (const Binding& b : it->second)
          if (b.sample < 0) slots[b.slot] = listValue(eq + 1, end, b.index);
    }
    p = *end ? end + 1 : end;
  }

  if (line.hasSamples()) {
    // One element per FORMAT key in column order, null where no expression uses the key, so the
    // names are looked up once and not again for each sample.
    thread_local std::vector<const std::vector<Binding>*> keys;
    keys.clear();
    for (const char* k = line.column(kColFormat); *k;) {
      const char* end = k;
      while (*end && *end != ':') ++end;
      auto it = fields_.find(std::string_view(k, size_t(end - k)));
      keys.push_back(it == fields_.end() ? nullptr : &it->second);
      k = *end ? end + 1 : end;
    }
    const char* col = line.column(kColSample);
    // Columns beyond the highest sample used are not scanned; when only INFO fields are used
    // maxSample_ is -1 and the loop does not run.
    for (int64_t sample = 0; sample <= maxSample_; ++sample) {
      const char* colEnd = col;
      while (*colEnd && *colEnd != '\t') ++colEnd;
      const char* v = col;
      // A sample may drop trailing values. With keys GT:AD:DP and the column "0/1:3,5", AD<0>[1]
      // reads 5, then v moves past colEnd and DP<0> stays NaN.
      for (size_t k = 0; k < keys.size() && v <= colEnd; ++k) {
        const char* vEnd = static_cast<const char*>(std::memchr(v, ':', size_t(colEnd - v)));
        if (!vEnd) vEnd = colEnd;
        if (keys[k])
          for (const Binding& b : *keys[k])
            if (b.sample == sample) slots[b.slot] = listValue(v, vEnd, b.index);
        v = vEnd + 1;
      }
      // The line ends here; slots of samples without a column keep NaN.
      if (!*colEnd) break;
      col = colEnd + 1;
    }
  }
  runAll(slots, results);
  return true;
}
