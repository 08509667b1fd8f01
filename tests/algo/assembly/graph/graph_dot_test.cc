/*
 * Checks that the graph writers produce well-formed DOT text. A small recursive-descent recogniser
 * walks the text with one cursor shared by its methods, and the test feeds it each writer's
 * output, captured in memory, for a k-mer graph and a sequence graph. Where the dot program is
 * installed, it parses the same text as a second opinion.
 */
#include "algo/assembly/graph/graph_dot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "algo/assembly/readthreading/kmer_graph_builder.h"
#include "algo/assembly/graph/graph_test_support.h"
#include "test_support.h"

using namespace GRAPH;

namespace {

// A recogniser for the subset of the DOT language the writers use:
//   graph := "digraph" ID "{" stmt* "}"
//   stmt  := ID ("->" ID)? ("[" attr ("," attr)* "]")? ";"?
//   attr  := ID "=" (ID | quoted string)
// IDs are [A-Za-z_][A-Za-z0-9_]* or numerals. Returns "" when `text` is
// valid, else where it stopped.
class DotChecker {
 public:
  explicit DotChecker(const std::string& t) : s(t) {}
  std::string check() {
    if (!word("digraph") || !id() || !sym('{')) return fail();
    // Each accepted statement consumes at least one ID, and at the end of the text the statement
    // fails, so the loop ends even without a closing brace.
    while (true) {
      skip();
      if (p < s.size() && s[p] == '}') break;
      if (!stmt()) return fail();
    }
    ++p;
    skip();
    return p == s.size() ? "" : fail();
  }

 private:
  std::string fail() { return "invalid at " + std::to_string(p) + ": " + s.substr(p, 40); }
  void skip() {
    while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
  }
  // A failed match moves the cursor past blanks only, so the caller can try another token at the
  // same place.
  bool sym(char c) {
    skip();
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    skip();
    size_t n = std::char_traits<char>::length(w);
    if (s.compare(p, n, w) != 0) return false;
    p += n;
    return true;
  }
  bool id() {
    skip();
    size_t q = p;
    if (q < s.size() && (std::isalpha(static_cast<unsigned char>(s[q])) || s[q] == '_')) {
      while (q < s.size() && (std::isalnum(static_cast<unsigned char>(s[q])) || s[q] == '_')) ++q;
    } else {
      while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
    }
    if (q == p) return false;
    p = q;
    return true;
  }
  bool quoted() {
    skip();
    if (p >= s.size() || s[p] != '"') return false;
    for (size_t q = p + 1; q < s.size(); ++q) {
      if (s[q] == '\\') {
        // Together with the loop's own step this passes over the escaped character, so an escaped
        // quote does not close the string.
        ++q;
        continue;
      }
      if (s[q] == '"') {
        p = q + 1;
        return true;
      }
    }
    return false;
  }
  bool attr() { return id() && sym('=') && (quoted() || id()); }
  bool stmt() {
    if (!id()) return false;
    skip();
    if (s.compare(p, 2, "->") == 0) {
      p += 2;
      if (!id()) return false;
    }
    if (sym('[')) {
      if (!attr()) return false;
      while (sym(','))
        if (!attr()) return false;
      if (!sym(']')) return false;
    }
    sym(';');
    return true;
  }
  // Held by reference, so the text must outlive the checker; a temporary lasts long enough only
  // when check() is called in the same expression.
  const std::string& s;
  // Never exceeds s.size(), which compare and substr need, as they throw beyond it.
  size_t p = 0;
};

std::string captured(const std::function<void(FILE*)>& write) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  write(out);
  // Closing the stream brings text and size up to date, so it must come before they are read. The
  // buffer is then the caller's to free.
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

}  // namespace

TEST(GraphvizOutput, BothGraphKindsAreValidDot) {
  std::string ref = "ACGTTGCAAC", read = "ACGTAGCAAC";
  std::vector<uint8_t> q(10, 30);
  AssemblyReadSet set(4, 10);
  set.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, 10, 1, true);
  set.addRead(10, read.data(), q.data(), "r", "S");
  KMerFactory table;
  int counter = 0;
  KmerGraphBuilder b(4, 1, table, set);
  std::unique_ptr<SeqKmerGraph> kg(b.build(&counter, 0));
  ASSERT_TRUE(kg);
  int seqIds = 0;
  // A diamond with an empty sequence and an edge of weight 0 on its non-reference side, so the
  // writers meet both edge cases.
  auto sg = asmtest::makeSeqGraph(&seqIds, {"ACG", "T", "", "CA"},
                                  {{0, 1, 3, true}, {1, 3, 1, true}, {0, 2, 0, false}, {2, 3, 2, false}});
  sg->firstVertex()->data.info = '+';

  // The list writer gets the same graph twice and must still form one digraph, since the checker
  // rejects anything after the closing brace.
  std::vector<std::pair<const char*, std::string>> texts = {
      {"kmer dump", captured([&](FILE* f) { writeKmerGraphDot(*kg, f); })},
      {"kmer graphviz", captured([&](FILE* f) { writeGraphviz(*kg, f, 2, true); })},
      {"sequence graphviz", captured([&](FILE* f) { writeGraphviz(*sg, f, 2, true); })},
      {"list", captured([&](FILE* f) { writeGraphvizList({sg.get(), sg.get()}, f, 2); })},
  };
  TempDir dir;
  bool haveDot = std::system("command -v dot >/dev/null 2>&1") == 0;
  for (const auto& [what, text] : texts) {
    EXPECT_EQ(DotChecker(text).check(), "") << what << "\n" << text;
    if (haveDot) {
      std::string path = dir.write("g.dot", text);
      // The output of dot itself is discarded, so the exit status printed by echo is all that is
      // compared.
      std::string status = test_support::runCommand("dot -Tcanon " + path + " >/dev/null 2>&1; echo -n $?");
      EXPECT_EQ(status, "0") << what;
    }
  }
  // The recogniser itself rejects broken text.
  EXPECT_NE(DotChecker("digraph g { a -> [label=\"x\"]; }").check(), "");
  EXPECT_NE(DotChecker("digraph g { a [label=\"x]; }").check(), "");
}
