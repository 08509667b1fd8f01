/*
 * Exercises the header parser and editor through its C-style functions. Header text goes into
 * sam_header_parse, and the tests read the parsed contigs, read groups and programs back through
 * accessors, then compare the rebuilt text with the expected one. Edits go to the parsed lines, so
 * the text is compared after a rebuild. The Model helper holds one parsed header for the length of
 * a test and releases it at the end. Strings the library returns as char* for a line or for joined
 * words are freed by the caller.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "readdata/cram/sam_header.h"
#include "test_support.h"

namespace {

// Owns the parsed header: the destructor releases h, so tests release by hand only what they get
// from elsewhere, such as a duplicate.
struct Model {
  sam_header* h;
  explicit Model(const std::string& text) : h(sam_header_parse(text.c_str(), text.size())) {}
  ~Model() { sam_header_release(h); }
  std::string rebuilt() {
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns a string.
    EXPECT_EQ(sam_header_rebuild(h), 0);
    return sam_header_text(h);
  }
};

TEST(SamHeader, ParsesSqIntoContigsAndBamHeader) {
  std::string text = "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:2147483647";
  Model m(text);
  ASSERT_NE(m.h, nullptr);
  ASSERT_EQ(sam_header_nref(m.h), 2);
  EXPECT_STREQ(sam_header_refs(m.h)[0].name, "chr1");
  EXPECT_EQ(sam_header_refs(m.h)[1].len, 2147483647u);  // last line without newline
  BamHeaderPtr b(sam_header_to_bam_header(m.h));
  ASSERT_EQ(b->targetCount, 2);
  EXPECT_STREQ(b->targetNames[0], "chr1");
  EXPECT_EQ(b->targetLengths[0], 1000u);
  // The BAM header's text is taken with its explicit length, so the comparison also fails when
  // textLength is off by one.
  EXPECT_EQ(std::string(b->text, b->textLength), text);
}

TEST(SamHeader, ParseErrorsNameMessageAndLine) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"@HD\tVN:1.5\n@SQ SN:x\tLN:1\n", "Missing tab at line 2: \"@SQ SN:x\tLN:1\"\n"},
      {"@HD\tVN:1.5\n@SQ", "Missing tab at line 2: \"@SQ\"\n"},
      {"@CO no tab\n", "Missing tab at line 1: \"@CO no tab\"\n"},
      {"@HD\tVN:1.5\n\n@SQ\tSN:x\t\tLN:1\n", "Header line does not start with '@' at line 2: \"\"\n"},
      {"@SQ\tSN:x\t\tLN:1\n", "Malformed key:value pair at line 1: \"@SQ\tSN:x\t\tLN:1\"\n"},
      {"@SQ\tSN:x\tLN:1\t\n", "Malformed key:value pair at line 1: \"@SQ\tSN:x\tLN:1\t\"\n"},
      {"@RG\tID=x\n", "Malformed key:value pair at line 1: \"@RG\tID=x\"\n"},
      {"SQ\tSN:x\tLN:1\n", "Header line does not start with '@' at line 1: \"SQ\tSN:x\tLN:1\"\n"},
      {"@HD\tVN:1\n@S1\tSN:x\n", "Header line does not have a two character key at line 2: \"@S1\tSN:x\"\n"},
      {"@S\n", "Header line does not have a two character key at line 1: \"@S\"\n"},
      // Contigs must have a name and a length that fits the BAM header.
      {"@SQ\tLN:10\n", "Reference line without SN or LN at line 1: \"@SQ\tLN:10\"\n"},
      {"@SQ\tSN:c\n", "Reference line without SN or LN at line 1: \"@SQ\tSN:c\"\n"},
      {"@SQ\tSN:c\tLN:2147483648\n",
       "Reference length is not a number from 0 to 2147483647 at line 1: \"@SQ\tSN:c\tLN:2147483648\"\n"},
      {"@SQ\tSN:c\tLN:12x\n", "Reference length is not a number from 0 to 2147483647 at line 1: \"@SQ\tSN:c\tLN:12x\"\n"},
  };
  for (const Case& c : cases) {
    // Starts as a non-null dummy, so that finding nullptr afterwards proves the parser returned
    // it.
    sam_header* h = reinterpret_cast<sam_header*>(1);
    std::string err = stderrOf([&] { h = sam_header_parse(c.text.c_str(), c.text.size()); });
    EXPECT_EQ(h, nullptr) << c.text;
    // Compared whole, so a second message or a different line number fails the case too.
    EXPECT_EQ(err, c.message);
  }
  // A bare type followed by a newline makes no line.
  Model bare("@HD\tVN:1\n@SQ\n@SQ\tSN:a\tLN:5\n");
  ASSERT_NE(bare.h, nullptr);
  // Contig a is the one counted. The same bare @SQ as the very last thing in the text, with no
  // newline after it, is an error in the table above.
  EXPECT_EQ(sam_header_nref(bare.h), 1);
}

TEST(SamHeader, RebuildOrderFollowsTypeTable) {
  struct Case {
    std::string in, out;
  };
  // Lines come out grouped by type, and keep their input order within a type: a stays before b
  // although @RG and @PG stood between them. The order of the types is neither the input order nor
  // a fixed ranking: @PG comes before @SQ in the second case and after it in the third.
  const Case cases[] = {
      {"@HD\tVN:1\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n", "@HD\tVN:1\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n"},
      {"@HD\tVN:1\n@SQ\tSN:a\tLN:1\n@RG\tID:r\n@PG\tID:p\n@SQ\tSN:b\tLN:2\n",
       "@HD\tVN:1\n@PG\tID:p\n@SQ\tSN:a\tLN:1\n@SQ\tSN:b\tLN:2\n@RG\tID:r\n"},
      {"@HD\tVN:1\n@SQ\tSN:a\tLN:1\n@PG\tID:p\n@CO\tfree\ttext:with tabs\n",
       "@HD\tVN:1\n@CO\tfree\ttext:with tabs\n@SQ\tSN:a\tLN:1\n@PG\tID:p\n"},
      // Only the first @HD line survives a rebuild.
      {"@HD\tVN:1\n@HD\tVN:2\n", "@HD\tVN:1\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Model m(c.in);
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(m.rebuilt(), c.out);
  }
}

TEST(SamHeader, SetTagsAppendsAndReplaces) {
  Model m("@HD\tVN:1\n@SQ\tSN:a\tLN:1\n@SQ\tSN:a\tLN:7\n");
  sam_header_line* l = sam_header_find_line(m.h, "SQ", "SN", "a");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->order, 1);  // the second line took the name over
  EXPECT_EQ(sam_header_nref(m.h), 2);
  // LN exists and is changed in place, while M5 is new and goes to the end. The line therefore
  // reads LN:8 and then M5:abc, although M5 was passed first.
  ASSERT_EQ(sam_header_set_tags(m.h, l, {{"M5", "abc"}, {"LN", "8"}}), 0);
  EXPECT_EQ(m.rebuilt(), "@HD\tVN:1\n@SQ\tSN:a\tLN:1\n@SQ\tSN:a\tLN:8\tM5:abc\n");
  // On a miss, prev is left at the line's last tag, the one a new tag would follow.
  sam_header_tag* prev = nullptr;
  EXPECT_EQ(sam_header_find_tag(m.h, l, "UR", &prev), nullptr);
  EXPECT_STREQ(prev->str, "M5:abc");
  // A null key and value ask for the first line of the type, here the one with LN:1.
  EXPECT_EQ(sam_header_find_line(m.h, "SQ", "LN", "1"), sam_header_find_line(m.h, "SQ", nullptr, nullptr));
  EXPECT_EQ(sam_header_find_line(m.h, "RG", nullptr, nullptr), nullptr);
  char* line = sam_header_line_text(m.h, "HD", nullptr, nullptr);
  EXPECT_STREQ(line, "@HD\tVN:1");
  std::free(line);
}

TEST(SamHeader, ProgramChainsAndUniqueIds) {
  Model m("@PG\tID:a\n@PG\tID:b\tPP:a\n");
  const sam_header_pg* pg = sam_header_pgs(m.h);
  // prev_id is the index of the program that PP names, or -1 when the line has no PP.
  EXPECT_EQ(pg[1].prev_id, 0);
  EXPECT_EQ(pg[0].prev_id, -1);
  // A chain end is a program that no other line names in PP: b names a, so index 1 remains.
  EXPECT_EQ(sam_header_pg_ends(m.h), std::vector<int>{1});
  // PP naming a later line is linked after the whole text.
  Model later("@PG\tID:b\tPP:a\n@PG\tID:a\n");
  EXPECT_EQ(sam_header_pgs(later.h)[0].prev_id, 1);
  EXPECT_EQ(sam_header_link_pg(later.h), 0);
  EXPECT_EQ(sam_header_pg_ends(later.h), std::vector<int>{0});
  Model dangling("@PG\tID:b\tPP:zz\n");
  // Parsing accepts a PP that matches no ID; the link call is what reports it.
  EXPECT_EQ(sam_header_link_pg(dangling.h), -1);

  Model ids("@PG\tID:aln\n");
  EXPECT_STREQ(sam_header_unique_pg_id(ids.h, "bwa"), "bwa");
  // A free name comes back as it is, and a taken one gets a numbered suffix. Asking does not
  // reserve the result: aln.1 becomes a program when the next line adds it.
  EXPECT_STREQ(sam_header_unique_pg_id(ids.h, "aln"), "aln.1");
  ASSERT_GE(sam_header_add_line(ids.h, "PG", {{"ID", "aln.1"}}), 0);
  EXPECT_STREQ(sam_header_unique_pg_id(ids.h, "aln"), "aln.2");
  ASSERT_EQ(sam_header_add_pg(ids.h, "aln", {{"VN", "9"}}), 0);
  // One new line per chain end (aln and aln.1), each taking its place; the
  // counter goes on from the calls before.
  EXPECT_EQ(sam_header_npg(ids.h), 4);
  EXPECT_EQ(sam_header_pgs(ids.h)[2].prev_id, 0);
  EXPECT_EQ(sam_header_pgs(ids.h)[3].prev_id, 1);
  EXPECT_EQ(sam_header_pg_ends(ids.h), (std::vector<int>{2, 3}));
  EXPECT_EQ(ids.rebuilt(),
            "@PG\tID:aln\n@PG\tID:aln.1\n@PG\tID:aln.3\tPN:aln\tPP:aln\tVN:9\n"
            "@PG\tID:aln.4\tPN:aln\tPP:aln.1\tVN:9\n");
}

TEST(SamHeader, DumpAndJoinWords) {
  Model m("@HD\tVN:1\n@PG\tID:a\n@PG\tID:b\tPP:a\n");
  // The dump writes to stdout, so stdout is pointed at the capture file for the call. The flush
  // has to come before stdout is put back, while it still names that file.
  std::string out = test_support::outputOf([&](FILE* f) {
    FILE* saved = stdout;
    stdout = f;
    sam_header_dump(m.h);
    std::fflush(stdout);
    stdout = saved;
  });
  // A chain is printed from its end back to its root, as index(ID): program 1, b, follows program
  // 0, a.
  EXPECT_EQ(out,
            "===DUMP===\nType HD, count 1\n>>>0 \"VN\":\"1\"\t\nType PG, count 2\n>>>0 \"ID\":\"a\"\t\n"
            ">>>1 \"ID\":\"b\"\t\"PP\":\"a\"\t\n\n@PG chains:\n  0: 1(b)->0(a)\n===END DUMP===\n");
  const char* words[] = {"bwa\tmem", "-t", "4"};
  char* joined = sam_header_join_words(3, words);
  // The tab inside the first word becomes a space, as a tab would start a new tag in a header
  // line. A space follows each word, the last one included.
  EXPECT_STREQ(joined, "bwa mem -t 4 ");
  std::free(joined);
  joined = sam_header_join_words(0, nullptr);
  EXPECT_STREQ(joined, "");
  std::free(joined);
}

TEST(SamHeader, ReadGroupsAndDupAndAppendf) {
  Model m("@RG\tID:r1\tSM:s\n@RG\tID:r2\n");
  ASSERT_NE(sam_header_find_rg(m.h, "r2"), nullptr);
  EXPECT_EQ(sam_header_find_rg(m.h, "r2")->id, 1);
  EXPECT_EQ(sam_header_find_rg(m.h, "r3"), nullptr);
  sam_header* d = sam_header_dup(m.h);
  EXPECT_EQ(sam_header_nrg(d), 2);
  std::string longText(5000, 'x');
  // The return value is the number of bytes added: 4 for "@CO" and its tab, 5000 for the text and
  // 1 for the newline.
  EXPECT_EQ(sam_header_appendf(d, "@CO\t%s\n", longText.c_str()), 5005);
  EXPECT_EQ(sam_header_length(d), std::strlen(sam_header_text(d)));
  // The duplicate has its own lifetime, apart from the header that m releases.
  sam_header_release(d);
}

}  // namespace
