// The Mutaris command line: value faults and their texts, the detector and
// run-mode checks, the kmer list, the mapping-quality floors, the synthetic
// mode and its thresholds, repeatable lists and the defaults an option can
// take back.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/mutaris/mutaris.h"
#include "base/error.h"
#include "support/files.h"

namespace {

// Keeps the options and the context together for one parse. The tests build a new one for each
// command line, so values from an earlier parse cannot show up as defaults.
struct CommandLine {
  MutarisOptions opt;
  AlgoContext ctx;
  // The mode is fixed before read, because the same words can pass in one mode and be refused in
  // another.
  explicit CommandLine(int mode = kModeNonTraversal) { ctx.mode = mode; }
  // Reads "Mutaris <words...>".
  bool read(std::vector<std::string> words) {
    words.insert(words.begin(), "Mutaris");
    // The pointers refer to the strings in words, so they are collected after the insertion above,
    // which may move them. The closing null is left out of the argument count.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return opt.read(&ctx, "Mutaris", int32_t(words.size()), argv.data());
  }
};

// The text a command line fails with, or "" when it passes.
std::string failure(std::vector<std::string> words, int mode = kModeNonTraversal, const char* syndbg = nullptr,
                    bool* runtime = nullptr) {
  CommandLine r(mode);
  // Has to be in place before read, which checks it and derives the synthetic mode from it.
  r.opt.syndbgmode = syndbg;
  try {
    r.read(std::move(words));
  } catch (const std::runtime_error& e) {
    // The two exception types do not derive from one another, so the flag tells exactly which was
    // thrown. Any other type escapes and fails the test.
    if (runtime) *runtime = true;
    return e.what();
  } catch (const std::invalid_argument& e) {
    if (runtime) *runtime = false;
    return e.what();
  }
  // Leaves *runtime as the caller set it, so the flag means something only when a text came back.
  return "";
}

TEST(MutarisOptions, FaultTexts) {
  const int sharded = kModeShardedTraversal;
  // A setting with a floor alone names the floor, not the largest double.
  const std::string atLeastZero = " is out of range: must be at least 0";
  // Each row is one full command line with its exact message. Several rows break more than one
  // rule and so pin the order of the checks: sharded mode with --sv_solver must report the
  // conflict, not the missing outputs.
  struct Case {
    std::vector<std::string> words;
    // Changes the outcome for equal words: o.vcf alone passes in traversal mode, but in sharded
    // mode it lacks the three SV outputs.
    int mode;
    // Null leaves the setting unset. It is text like an option value, and 7 is refused against the
    // range 0 to 4.
    const char* syndbg;
    std::string text;
    // True for numbers that do not parse or are out of range, false for faults in names, lists and
    // combinations of options.
    bool runtime;
  } cases[] = {
      {{"--max_normal_alt_frac", "x", "o.vcf"}, kModeNonTraversal, nullptr, "Mutaris: Invalid max_normal_alt_frac value x", true},
      {{"--min_base_qual", "300", "o.vcf"}, kModeNonTraversal, nullptr,
       "Mutaris: min_base_qual val 300 is out of range [0, 255]", true},
      {{"--max_normal_alt_frac", "2", "o.vcf"}, kModeNonTraversal, nullptr,
       "Mutaris: max_normal_alt_frac val 2 is out of range [0.000000, 1.000000]", true},
      {{"o.vcf"}, kModeNonTraversal, "7", "Mutaris: syndbgmode val 7 is out of range [0, 4]", true},
      {{"--min_tumor_lod", "-1", "o.vcf"}, kModeNonTraversal, nullptr, "Mutaris: min_tumor_lod val -1" + atLeastZero,
       true},
      {{"--max_error_per_read", "-0.5", "o.vcf"}, kModeNonTraversal, nullptr,
       "Mutaris: max_error_per_read val -0.5" + atLeastZero, true},
      {{"--syn_mode", "--snv:syn_max_pv", "-1", "o.vcf"}, kModeNonTraversal, nullptr,
       "Mutaris: snv:syn_max_pv val -1" + atLeastZero, true},
      {{"--disable_detector", "indel", "o.vcf"}, kModeNonTraversal, nullptr, "Mutaris: Unknown detector indel", false},
      {{"--disable_detector", "sv,snv_indel", "o.vcf"}, kModeNonTraversal, nullptr,
       "Mutaris: sv and snv_indel detectors cannot be both disabled", false},
      {{"--disable_detector", "sv", "--sv_solver", "o.vcf"}, kModeNonTraversal, nullptr,
       "Mutaris: Cannot run --sv_solver when --disable_sv is on", false},
      // checked before the required options
      {{"--sv_solver", "o.vcf"}, sharded, nullptr, "Mutaris: --sv_solver and sharded mode are exclusive", false},
      {{"--sv_solver", "o.vcf"}, kModeNonTraversal, nullptr,
       "Mutaris: --sv_solver requires options --pre_output --sv_data_tmp_output --sv_bam_tmp_output "
       "--sv_mate_tmp_output",
       false},
      {{"--disable_detector", "sv", "--pre_output", "p.vcf", "o.vcf"}, sharded, nullptr,
       "Mutaris: sharded mode doesn't need --pre_output", false},
      {{"o.vcf"}, sharded, nullptr,
       "Mutaris: sharded mode requires options --sv_data_tmp_output --sv_bam_tmp_output --sv_mate_tmp_output", false},
      {{"--detect_pon", "o.vcf"}, kModeNonTraversal, nullptr, "Mutaris: unknown option ", false},
      {{"--kmer_sizes", "10;25", "o.vcf"}, kModeNonTraversal, nullptr, "Mutaris: kmer size list 10;25", false},
      {{"--kmer_sizes", "+2", "o.vcf"}, kModeNonTraversal, nullptr, "Mutaris: kmer size list 2", false},
      {{"--resample_read_len", "0", "o.vcf"}, kModeNonTraversal, nullptr,
       "Mutaris: resample_read_len val 0 is out of range [1, 2147483647]", true},
      {{"--pcr_indel_model", "wild", "o.vcf"}, kModeNonTraversal, nullptr, "Mutaris: invalid PCR indel model wild", false},
      {{}, kModeNonTraversal, nullptr, "Mutaris: missing output file", false},
      {{"a.vcf", "b.vcf"}, kModeNonTraversal, nullptr, "Mutaris: extra argument after output", false},
      {{"--merge", "a.vcf"}, kModeNonTraversal, nullptr, "Mutaris: no partial files for merge", false},
      {{"--merge", "a.vcf", "b.vcf"}, kModeTraversal, nullptr,
       "Mutaris: --merge must not have input reference or bam files", false},
      // a non-sharded traversal with the SV detector on calls and merges
      {{"o.vcf"}, kModeTraversal, nullptr, "", false},
      {{"--disable_detector", "sv", "o.vcf"}, sharded, nullptr, "", false},
      {{"--disable_detector", "SV", "--enable_detector", "sv", "--sv_data_tmp_output", "d", "--sv_bam_tmp_output",
        "b", "--sv_mate_tmp_output", "m", "o.vcf"},
       sharded, nullptr, "", false},
  };
  for (const Case& c : cases) {
    bool runtime = false;
    const std::string got = failure(c.words, c.mode, c.syndbg, &runtime);
    // The row with no words has no first word to print, hence the guard in the message.
    EXPECT_EQ(got, c.text) << c.words.size() << " words, first " << (c.words.empty() ? "" : c.words[0]);
    // Skipped for passing rows, where nothing was thrown and the flag says nothing.
    if (!c.text.empty()) EXPECT_EQ(runtime, c.runtime) << c.text;
  }
}

TEST(MutarisOptions, GivenSwitchesSvOffBeforeTheDetectorCheck) {
  // With nothing left to call, the run is refused instead of ending with
  // status 0 and no calls.
  // The input check refuses a file that is not there before any value.
  TempDir dir;
  const std::string given = dir.write("g.vcf", "x");
  // The words disable snv_indel alone. The refusal shows that --given had already switched sv off
  // when the detector check ran.
  EXPECT_EQ(failure({"--given", given, "--disable_detector", "snv_indel", "o.vcf"}),
            "Mutaris: sv and snv_indel detectors cannot be both disabled");
  CommandLine r;
  // With snv_indel left on, the same file is accepted, and the SV detector ends up off without
  // being named.
  r.read({"--given", given, "o.vcf"});
  EXPECT_TRUE(r.opt.svDisabled);
  EXPECT_EQ(r.opt.names.given, given);
}

TEST(MutarisOptions, ValuesAndDefaults) {
  {
    CommandLine r;
    // An ASSERT, since the values below mean nothing if the command line was not read.
    ASSERT_TRUE(r.read({"o.vcf.gz"}));
    const MutarisOptions& o = r.opt;
    EXPECT_EQ(o.param.synMode, 0);
    EXPECT_EQ(o.svMaskExt, 0);
    // The suffix is added to the full output name and no extension is stripped, so o.vcf.gz
    // becomes o.vcf.gz_pre.vcf.gz. The SV data name is formed the same way.
    EXPECT_EQ(o.names.preVcfName, "o.vcf.gz_pre.vcf.gz");
    EXPECT_EQ(o.svNames.output, "o.vcf.gz_sv.data");
    EXPECT_EQ(o.param.pcr_indel_model, 3);
    EXPECT_FALSE(o.param.filter_str_contraction);
    EXPECT_TRUE(o.param.perSampleRankSums);
    EXPECT_DOUBLE_EQ(o.param.filter_t_alt_frac, 0.015);
    EXPECT_EQ(o.svParam.MinGap, -500);
    EXPECT_EQ(o.svParam.min_mapQ, 6);
    EXPECT_FALSE(o.svParam.min_mapQ_given);
  }
  {
    CommandLine r;
    // A leading plus adds to the default sizes 10 and 25, giving 10, 25, 31. Without it the list
    // replaces them.
    r.read({"--kmer_sizes", "+31", "o.vcf"});
    EXPECT_EQ(r.opt.param.kmer_sizes, (std::vector<int>{10, 25, 31}));
    CommandLine s;
    // Hexadecimal is accepted: 0x19 is 25.
    s.read({"--kmer_sizes", "15,0x19", "o.vcf"});
    EXPECT_EQ(s.opt.param.kmer_sizes, (std::vector<int>{15, 25}));
  }
  {
    CommandLine r;
    // The general floor of 30 reaches the foreground and active-region floors too, while the SV
    // floor keeps the 10 from its own option.
    r.read({"--min_map_qual", "30", "--min_maq_sv", "10", "o.vcf"});
    EXPECT_EQ(r.opt.param.min_map_qual, 30);
    EXPECT_EQ(r.opt.param.fg_min_map_qual, 30);
    EXPECT_EQ(r.opt.param.active_min_map_qual, 30);
    EXPECT_EQ(r.opt.svParam.min_mapQ, 10);
    EXPECT_TRUE(r.opt.svParam.min_mapQ_given);
    CommandLine s;
    s.read({"--min_maq_sv", "10", "o.vcf"});
    // The flag follows --min_map_qual, not the SV option: setting the SV floor to 10 directly
    // leaves it false, whereas the run above, which gave both, has it true.
    EXPECT_FALSE(s.opt.svParam.min_mapQ_given);
  }
  {
    // Which value wins does not depend on where an option stands.
    CommandLine r;
    // Specific options stand before the general ones that would also set them. The foreground base
    // quality must stay 20 despite the later 12, and --syn_mode at the end must not replace the
    // 2.5 or the hostile model with its own 3.0 and 0.
    r.read({"--min_maq_sv", "10", "--min_map_qual", "30", "--fg_min_base_qual", "20", "--min_base_qual", "12",
            "--max_error_per_read", "2.5", "--pcr_indel_model", "hostile", "--syn_mode", "o.vcf"});
    EXPECT_EQ(r.opt.svParam.min_mapQ, 10);
    EXPECT_EQ(r.opt.param.min_map_qual, 30);
    EXPECT_EQ(r.opt.param.fg_min_base_qual, 20);
    EXPECT_EQ(r.opt.param.min_base_qual, 12);
    EXPECT_DOUBLE_EQ(r.opt.param.max_error_per_read, 2.5);
    EXPECT_EQ(r.opt.param.pcr_indel_model, 1);
    // Not given on the command line, so the synthetic mode's value applies even though other
    // settings above were kept.
    EXPECT_EQ(r.opt.param.assemble_mode, 4);
    CommandLine s;
    s.read({"--min_base_qual", "12", "o.vcf"});
    // Without an option of its own, the foreground floor takes the general value of 12.
    EXPECT_EQ(s.opt.param.fg_min_base_qual, 12);
  }
  {
    // numbers are read whole: trailing text is refused, naming the text
    EXPECT_EQ(failure({"--min_base_qual", "12abc", "o.vcf"}), "Mutaris: Invalid min_base_qual value 12abc");
    // A leading plus is part of a number here, unlike in the kmer list, where it means adding to
    // the defaults.
    EXPECT_EQ(failure({"--min_base_qual", "+12", "o.vcf"}), "");
  }
  {
    // every file of a repeated list is used
    TempDir dir;
    // The files must exist, because input paths are checked before values; their contents are not
    // looked at by this test.
    const std::string c1 = dir.write("c1.vcf", "x"), c2 = dir.write("c2.vcf", "x"), p1 = dir.write("p1.vcf", "x"),
                      p2 = dir.write("p2.vcf", "x");
    CommandLine r;
    r.read({"--cosmic", c1, "--cosmic", c2, "--pon", p1, "--pon", p2, "o.vcf"});
    EXPECT_EQ(r.opt.names.cosmic, (std::vector<std::string>{c1, c2}));
    EXPECT_EQ(r.opt.names.pon, (std::vector<std::string>{p1, p2}));
  }
  {
    // the defaults lie inside the options' ranges, so each can be given
    // back
    CommandLine r;
    r.read({"o.vcf"});
    // Takes the defaults from a real parse instead of repeating them, so the check follows along
    // when a default changes.
    const int thresh = r.opt.param.fg_extend_softclip_thresh, isize = r.opt.svParam.MinGap,
              active = r.opt.param.max_normalAlt_active;
    CommandLine s;
    // The -500 is a separate word starting with a dash, so it also shows that the parser takes it
    // as the value of --min_isize and not as another option.
    EXPECT_NO_THROW(s.read({"--fg_extend_softclip_thresh", std::to_string(thresh), "--min_isize",
                            std::to_string(isize), "--max_normalAlt_active", std::to_string(active), "o.vcf"}));
    EXPECT_EQ(s.opt.svParam.MinGap, -500);
  }
}

TEST(MutarisOptions, SyntheticMode) {
  {
    CommandLine r;
    r.read({"--syn_mode", "o.vcf"});
    const MutarisOptions& o = r.opt;
    EXPECT_EQ(o.param.synMode, 4);
    // The mask extension is what makes the merge drop small calls near SV calls. Outside this mode
    // it is 0, which keeps them.
    EXPECT_EQ(o.svMaskExt, 1000);
    EXPECT_EQ(o.svParam.syn_mode, 1);
    EXPECT_EQ(o.param.min_map_qual, 6);
    // Differs from the ordinary default of 3, and gives way to an explicit --pcr_indel_model.
    EXPECT_EQ(o.param.pcr_indel_model, 0);
    EXPECT_DOUBLE_EQ(o.param.max_error_per_read, 3.0);
    EXPECT_EQ(o.param.assemble_mode, 4);
    EXPECT_TRUE(o.param.no_mapq_cap);
    EXPECT_TRUE(o.param.ignore_normal_lod_loc);
  }
  {
    CommandLine r;
    r.read({"--syn_mode", "--min_map_qual", "20", "o.vcf"});
    EXPECT_EQ(r.opt.param.min_map_qual, 20);
    // The 20 replaces the mode's floor of 6 for small variants and, with no --min_maq_sv given,
    // carries over to the SV detector.
    EXPECT_EQ(r.opt.svParam.min_mapQ, 20);
  }
  {
    // syndbgmode 2: the synthetic values and options, no mask default
    CommandLine r;
    // Stands in for --syn_mode, which is absent from the words: the setting alone turns the
    // synthetic values on.
    r.opt.syndbgmode = "2";
    r.read({"--snv:syn_max_pv", "0.02", "o.vcf"});
    EXPECT_EQ(r.opt.param.synMode, 2);
    EXPECT_EQ(r.opt.svMaskExt, 0);
    EXPECT_EQ(r.opt.param.min_map_qual, 6);
    // The given threshold takes effect here because a synthetic mode is active; the two blocks
    // below give the same option without one.
    EXPECT_DOUBLE_EQ(r.opt.synThresholds.synSnv[SynThresholds::max_pv], 0.02);
  }
  {
    // syndbgmode 0 switches syn_mode off
    CommandLine r;
    // The setting wins over --syn_mode on the command line, so the mode ends at 0.
    r.opt.syndbgmode = "0";
    r.read({"--syn_mode", "--snv:syn_max_pv", "0.02", "o.vcf"});
    EXPECT_EQ(r.opt.param.synMode, 0);
    EXPECT_EQ(r.opt.svMaskExt, 0);
    // The threshold option is accepted without an error but has no effect, and the value stays at
    // its default of 0.0075.
    EXPECT_DOUBLE_EQ(r.opt.synThresholds.synSnv[SynThresholds::max_pv], 0.0075);
  }
  {
    CommandLine r;
    r.read({"--snv:syn_max_pv", "0.02", "o.vcf"});
    EXPECT_DOUBLE_EQ(r.opt.synThresholds.synSnv[SynThresholds::max_pv], 0.0075);
  }
  {
    // Each caller holds its own thresholds: a second group's values do not
    // reach the first.
    CommandLine a, b;
    a.read({"--syn_mode", "--indel:chrx:syn_cluster_min_ed", "3", "o.vcf"});
    b.read({"--syn_mode", "--indel:chrx:syn_cluster_min_ed", "9", "p.vcf"});
    // Checked after b has been read: if the thresholds were shared, the 9 would have replaced this
    // 3.
    EXPECT_DOUBLE_EQ(a.opt.synThresholds.synIndelChrX[SynThresholds::cluster_min_ed], 3);
    EXPECT_DOUBLE_EQ(b.opt.synThresholds.synIndelChrX[SynThresholds::cluster_min_ed], 9);
  }
}

TEST(MutarisOptions, RunPaths) {
  {
    CommandLine r(kModeShardedTraversal);
    // Sharded mode asks for the three SV outputs only while the SV detector is on, so with it off
    // the bare output is enough.
    ASSERT_TRUE(r.read({"--disable_detector", "sv", "o.vcf"}));
    EXPECT_EQ(r.opt.names.output, "o.vcf");
    // Calls go straight to the named output in this mode, so no intermediate name may be made up.
    // That matches the refusal of --pre_output in sharded mode.
    EXPECT_TRUE(r.opt.names.preVcfName.empty());
  }
  {
    CommandLine r(kModeShardedTraversal);
    // With the detector on, all three names must be given, and they are kept exactly as written.
    r.read({"--sv_data_tmp_output", "d", "--sv_bam_tmp_output", "b", "--sv_mate_tmp_output", "m", "o.vcf"});
    EXPECT_EQ(r.opt.svNames.data, "d");
    EXPECT_EQ(r.opt.svNames.bam, "b");
    EXPECT_EQ(r.opt.svNames.mate, "m");
    EXPECT_EQ(r.opt.names.output, "o.vcf");
  }
  {
    CommandLine r(kModeTraversal);
    // With the SV detector off there is no second call set to merge, so the small calls go
    // directly to the final path. The option itself is accepted here, unlike in sharded mode.
    r.read({"--disable_detector", "sv", "--pre_output", "p.vcf", "o.vcf"});
    EXPECT_EQ(r.opt.names.output, "o.vcf");  // pre_output replaced
  }
}

}  // namespace
