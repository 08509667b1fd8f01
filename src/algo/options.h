#pragma once
// Option tables. OptionParser: rows of long name, argument kind, short
// letter and help, parsed with getopt_long and printed as the options
// section of a usage text (help text from column 24); the driver's own
// options use it. AlgoOptions: an algo's rows bound to the variables they
// set, with its usage text and the checks every algo shares.

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/input_file.h"
#include "readdata/reference/part_stamp.h"

struct option;

// One row; a table is a static array ended by a row whose name is null.
struct OptionEntry {
  const char* name;     // long name without "--"; null ends a table
  int32_t has_arg;      // 0 none, 1 required, 2 optional (getopt_long's)
  char short_letter;    // 0 when the option has no short form
  const char* help;     // may hold '\n'; null hides the row from usage()
  // The option may be given again, each time adding values (-i, a list of
  // files). Any other option that takes a value is refused when given
  // twice, naming both values: keeping one silently loses the other.
  bool repeats = false;
};

class OptionParser {
 public:
  OptionParser();
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // Appends every row of `table` and drops the built getopt tables.
  OptionParser& add(const OptionEntry* table);

  // The next getopt_long result over argv: the short letter of a matched
  // row; 0 for a row without one, with its position (in add order) stored
  // through `index`; '?' for an unknown option or missing argument; -1 at
  // the end. The argument is in optarg. The first call after the tables
  // are (re)built restarts the scan from argv[1]. Main thread only:
  // getopt's state is process-global.
  int parse(int argc, char** argv, int* index);

  // Scans argv as parse() would, silently, and returns the option a value
  // is missing for ("--name" with its row's full name, or "-x"), or "" when
  // every option that takes a value has one or an unknown option comes
  // first. getopt_long's own report of a missing value, followed by an
  // unknown-option text, would name a known option as unknown. Leaves the
  // scanner to restart on the next parse(). Main thread only.
  std::string missingArgument(int argc, char** argv);

  // Scans argv as parse() would, silently, and returns the refusal of the
  // first option that takes one value given twice (repeatedOptionText), or
  // "" when there is none. Leaves the scanner to restart on the next
  // parse(). Main thread only.
  std::string repeatedOption(int argc, char** argv);

  // Prints `header` (when not null) and every row that has help.
  void usage(FILE* out, const char* header) const;

  // Drops the built getopt tables; the next parse rebuilds them.
  void reset();

  const std::vector<OptionEntry>& rows() const { return rows_; }

 private:
  void build();

  std::vector<OptionEntry> rows_;
  std::string short_options_;
  option* long_options_ = nullptr;
};

class Algo;
struct AlgoContext;

// An algo's option rows, each bound to the variable (or callback) that
// takes its value, with the algo's command-line forms for its usage text.
// One object per algo construction:
//
//   AlgoOptions options(*this);
//   options.usage("-i input.bam", "[algo_options] output.bam");
//   options.integer("min_map_qual", &minMapQual, 20, 0, 255).help("...");
//   if (!options.parse(argc, argv)) return;  // help printed
//   outputPath = options.output();
//
// Rows keep their declaration order: it is the order of the usage text and
// the order getopt_long tries abbreviations in (an abbreviation shared by
// rows of the same kind takes the first). Values are applied in
// command-line order, each read strictly (base/parse.h's parse_whole_*:
// the number must fill the text) and checked against its row's range; the
// first bad value throws std::invalid_argument. Borrowed targets must
// outlive parse().
class AlgoOptions {
 public:
  // What a numeric value that fails to read or lies outside its row's
  // range throws, unless badValue() gives a handler instead.
  enum class RangeFault {
    // "<algo>: Invalid <option> value <text>" for a text holding no number;
    // "<algo>: <option> val <text> is out of range [<low>, <high>]" for one
    // outside the range (an overflow of the type included).
    outOfRange,
    // As outOfRange, but a number that does not fit the row's type at all
    // is "Invalid", and only one that fits is checked against the range.
    overflowInvalid,
    // As outOfRange, with the range left out of the text:
    // "<algo>: <option> val <text> is out of range".
    outOfRangeUnbounded,
  };

  class Row {
   public:
    // Shown in the usage text, from column 24 ('\n' continues on the next
    // line at that column). Every row has help or is hidden().
    Row& help(const char* text) { entry_.help = text; return *this; }
    // As help(const char*), for a text built at run time (a default printed
    // from the setting's constant); the row keeps it.
    Row& help(std::string text) {
      own_help_ = std::move(text);
      entry_.help = own_help_.c_str();
      return *this;
    }
    // Accepted but kept out of the usage text on purpose; the family's
    // page of the manual names it. In help mode parse() refuses a table
    // with a row that has neither help nor this mark, so that no option is
    // left out of the usage text by accident.
    Row& hidden() { hidden_ = true; return *this; }
    // The one-letter form ("-d").
    Row& letter(char c) { entry_.short_letter = c; return *this; }
    // How a --shard part records the row, which is how a merge compares
    // parts: every row declares one of value (the typed rows do by
    // themselves; a callback row through shows()), inputFile() or
    // unrecorded(). In help mode parse() refuses a row that declares none,
    // so that no option reaches a part's stamp as typed by accident.
    //
    // The value names an output file: two parts of one run may differ in
    // it, so it stays out of the options that change records.
    Row& outputPath() { stamp_ = Stamp::none; return *this; }
    // The value cannot change the records of a part (a compression level,
    // a batch size, a command a --shard run never starts): a part leaves
    // it out, so that parts of one job run with other values merge.
    Row& unrecorded() { stamp_ = Stamp::none; return *this; }
    // The value names a file the algo reads: a --shard part records the
    // file's content fingerprint, not its path, so that parts of one job
    // whose copies of the file sit at other paths merge. A path that is
    // no regular file (a FIFO, a device) is never opened for it: the part
    // records that its content could not be fingerprinted. Each file
    // given is also declared an input of the run (run_declarations.h),
    // with the indexes a reader takes beside it, as the row is read: an
    // output of the same name is refused before the run.
    //
    // `how` is how the row's reader reads the file. Before any value is
    // applied, each file given goes through the input check with it
    // (optionInputFault, as "<algo>: --<option> <path>..."): a path that
    // is missing, unreadable, a link to nowhere or a loop of links, a
    // stream or descriptor name where the reader seeks, a directory, and
    // a regular file without a byte unless emptyMeansNone(), are refused
    // before the run: no reader of a row opens a FIFO it would wait on
    // for ever, takes a directory or a missing write for a file of
    // nothing, or finds its file gone once the run has started.
    Row& inputFile(InputRead how) {
      return inputFile([how](const std::string&) { return how; });
    }
    // As inputFile(InputRead), for a row whose reader depends on the
    // file's name.
    Row& inputFile(std::function<InputRead(const std::string& path)> how) {
      stamp_ = Stamp::file;
      reads_ = std::move(how);
      return *this;
    }
    // An empty file is a valid value of this file row (a list of no names,
    // as a run that found none writes it): it passes the input check.
    Row& emptyMeansNone() { empty_means_none_ = true; return *this; }
    // The option may be given again, each time adding values (texts() and
    // integers() rows do by themselves). parse() refuses any other row
    // that takes a value given twice, naming both values.
    Row& repeats() { entry_.repeats = true; return *this; }
    // The order of the row's values does not change records (files of
    // known sites, panels, a set of names): a part records them sorted, so
    // that parts given them in another order merge.
    Row& anyOrder() { any_order_ = true; return *this; }
    // The row changes records only while `inEffect` holds once the settle()
    // rules have run (a setting of a detector the run may switch off);
    // otherwise a part records the row's default, as if it were not given,
    // so that parts that agree in every setting in effect merge.
    Row& countsWhen(std::function<bool()> inEffect) {
      in_effect_ = std::move(inEffect);
      return *this;
    }
    // The setting keeps a float's precision (its default is a float): a
    // value is rounded to float as read and recorded as the float's
    // shortest text, so that the default typed as the help text shows it
    // ("2.2") is the default. Real rows only.
    Row& floatPrecision() { float_precision_ = float_target_ = true; return *this; }
    // For a custom() or callback row: the value the row left once parsed,
    // its default filled in when not given, as a --shard part records it.
    // The text must read back as the same value, so that a default stated
    // is the default.
    Row& shows(std::function<std::string()> show) {
      showsValues([show = std::move(show)] { return std::vector<std::string>{show()}; });
      list_ = false;
      return *this;
    }
    // The value is a text taken as it is (a name, a label, a parameter
    // list read later): a part records each value as given. Numbers of a
    // callback row are recorded as read ("30" for "30.0").
    Row& recordsText() { if (stamp_ == Stamp::undeclared) stamp_ = Stamp::value; return *this; }
    // As shows(), for a row that holds a list (none when not given).
    Row& showsValues(std::function<std::vector<std::string>()> show) {
      show_ = std::move(show);
      list_ = true;
      if (stamp_ == Stamp::undeclared) stamp_ = Stamp::value;
      return *this;
    }
    Row& fault(RangeFault f) { fault_ = f; return *this; }
    // The range's bounds as the out-of-range text shows them, in place of
    // the numbers; a null side keeps its number.
    Row& bounds(const char* low, const char* high) {
      low_text_ = low;
      high_text_ = high;
      return *this;
    }
    // Any bad value (no number, or out of range) throws
    // "<algo>: <text><value>" instead of the fault texts.
    Row& refusal(std::string text) {
      refusal_ = std::move(text);
      return *this;
    }

   private:
    friend class AlgoOptions;
    // How a part records the row (see outputPath() and the rows after it).
    enum class Stamp { undeclared, value, file, none };
    OptionEntry entry_{};
    std::string own_help_;
    std::string refusal_;
    bool hidden_ = false;
    Stamp stamp_ = Stamp::undeclared;
    bool any_order_ = false;
    bool list_ = false;  // the row may hold several values (as HelpRow::list)
    bool float_precision_ = false;
    std::function<InputRead(const std::string&)> reads_;  // a file row's reader
    bool empty_means_none_ = false;
    std::function<bool()> in_effect_;
    mutable std::vector<std::string> default_values_;  // the record before parse() applied any value
    mutable bool given_ = false;  // set by parse()
    // The values a part records: from the target once parsed, or, for a
    // row without one, each value as given (numbers as read).
    std::function<std::vector<std::string>()> show_;
    mutable std::vector<std::string> given_values_;
    std::function<void(const char* value)> apply_;
    RangeFault fault_ = RangeFault::outOfRange;
    const char* kind_ = "text";  // as HelpRow::kind
    bool floor_only_ = false;  // atLeast(): the high bound is the type's limit
    // The value lands in a float: a number beyond the float's range is out
    // of range whatever the row's bounds, as no float holds it.
    bool float_target_ = false;
    std::string range_low_, range_high_;  // as HelpRow::low and high
    const char* low_text_ = nullptr;
    const char* high_text_ = nullptr;
  };

  // A bad numeric value, as a family's own texts need it: the bounds are
  // the texts the message shows (bounds() applied).
  struct ValueFault {
    enum class Kind {
      invalid,     // the text holds no number (or, with overflowInvalid, none that fits)
      outOfRange,  // a number outside [low, high]
      unbounded,   // as outOfRange, for a row whose text leaves the range out
      belowFloor,  // a number below low on an atLeast() row (high is empty)
    };
    Kind kind;
    const char* option;
    const char* text;
    std::string low, high;
  };
  // The shared texts of a fault under `algo`'s name (see RangeFault); a
  // belowFloor fault is "<algo>: <option> val <text> is out of range: must
  // be at least <low>".
  static std::string faultText(const std::string& algo, const ValueFault& fault);

  // `algo` names the messages (its name) and takes the help mode.
  explicit AlgoOptions(Algo& algo);
  // For a command line read apart from an algo (help mode is only
  // reported, by parse() returning false).
  AlgoOptions(AlgoContext* context, std::string name);
  ~AlgoOptions();
  AlgoOptions(const AlgoOptions&) = delete;
  AlgoOptions& operator=(const AlgoOptions&) = delete;

  // ---- rows

  // No argument: sets *target to true (or to `value`).
  Row& flag(const char* name, bool* target);
  Row& flag(const char* name, int32_t* target, int32_t value = 1);
  // *target = `initial` now; a value replaces it, within [low, high].
  Row& integer(const char* name, int32_t* target, int32_t initial, int32_t low = INT32_MIN,
               int32_t high = INT32_MAX);
  Row& integer64(const char* name, int64_t* target, int64_t initial, int64_t low = INT64_MIN,
                 int64_t high = INT64_MAX);
  // As integer(), handing each value to `take` (which may refuse it).
  Row& integer(const char* name, std::function<void(int32_t)> take, int32_t low = INT32_MIN,
               int32_t high = INT32_MAX);
  // Every value, in command-line order, each read as integer() reads one.
  Row& integers(const char* name, std::vector<int32_t>* target, int32_t low = INT32_MIN,
                int32_t high = INT32_MAX);
  // Range bounds are shown with %g (%f after fixedBounds()).
  Row& real(const char* name, double* target, double initial, double low = -DBL_MAX,
            double high = DBL_MAX);
  // As real(), handing each value to `take` (which may refuse it).
  Row& real(const char* name, std::function<void(double)> take, double low = -DBL_MAX,
            double high = DBL_MAX);
  // ---- typed rows: each keeps *target's value as the default, so a
  // setting's default is written once, where its variable is initialised.

  // A whole number of the type's whole range.
  Row& integer(const char* name, int32_t* target);
  // A number of the type's whole range; one beyond the type is out of range
  // with no range in the text (RangeFault::outOfRangeUnbounded).
  Row& unbounded(const char* name, int32_t* target);
  Row& unbounded(const char* name, double* target);
  // A whole number in [low, INT32_MAX].
  Row& count(const char* name, int32_t* target, int32_t low = 0);
  // A base or mapping quality, 0 to 255.
  Row& quality(const char* name, int32_t* target);
  Row& quality(const char* name, std::function<void(int32_t)> take);
  // A 0/1 switch: 0 sets false, 1 true.
  Row& onOff(const char* name, bool* target);
  // A real in [low, high]; a float target takes the value rounded.
  Row& bounded(const char* name, double* target, double low, double high);
  Row& bounded(const char* name, float* target, double low, double high);
  // A real with a floor and no ceiling of its own. A value below `low` is
  // refused as "... is out of range: must be at least <low>" (low with %g,
  // whatever fixedBounds() says); a number above `limit`, the most the
  // target holds, as "... is out of range" with no range, since the limit
  // is no bound of the setting.
  Row& atLeast(const char* name, double* target, double low);
  Row& atLeast(const char* name, float* target, double low, double limit = DBL_MAX);
  // A real in [0, 1], whose range always shows as [0.000000, 1.000000].
  Row& fraction(const char* name, double* target);
  Row& fraction(const char* name, float* target);

  // The value as given (given once).
  Row& text(const char* name, std::string* target);
  // Every value, in command-line order.
  Row& texts(const char* name, std::vector<std::string>* target);
  // One of `words` (compared without regard to case when `caseless`): sets
  // *target to the word's position. Another text throws "<algo>: <refusal><text>".
  Row& choice(const char* name, int32_t* target, std::vector<const char*> words, bool caseless,
              const char* refusal);
  // Anything else: `apply` receives the value (null for a row without an
  // argument) and throws what the option's faults need.
  Row& custom(const char* name, int32_t has_arg, std::function<void(const char* value)> apply);

  // ---- the checks around the rows

  // A command-line form for the usage text: `inputs` before the driver
  // options, `operands` after "--algo <name>"; a form with null `inputs`
  // is "driver --algo <name> <operands>". Forms after the first are printed
  // after a `separator` line.
  AlgoOptions& usage(const char* inputs, const char* operands, const char* separator = "Or,");
  // Words after "Usage for <name>" in the usage's first line, such as
  // " (calibration mode)".
  AlgoOptions& usageTitle(const char* title);
  // A usage text of the algo's own, printed verbatim in place of the title,
  // the forms and the "Options for" line; the rows with help follow.
  AlgoOptions& usageText(std::string text);
  // The text thrown (after "<algo>") for an unknown option or a missing
  // argument; default ": unknown option".
  AlgoOptions& unknownText(const char* text);
  // Stop at the first unknown option, applying each value as soon as it is
  // read, instead of reading every word first and refusing the unknown
  // ones before any value is applied.
  AlgoOptions& stopAtFirstFault();
  // Called with the scanner's reply ('?') for an unknown option or a
  // missing argument, before the unknown-option text is thrown.
  AlgoOptions& unknownNote(std::function<void(int reply)> note);
  // Numeric rows hand every bad value to `handler` (which throws) instead
  // of their RangeFault texts.
  AlgoOptions& badValue(std::function<void(const char* option, const char* text)> handler);
  // Numeric rows hand every bad value to `handler` (which throws), with
  // the fault's kind and bounds, so a family can word it its own way.
  AlgoOptions& valueFaults(std::function<void(const ValueFault& fault)> handler);
  // Real rows show their bounds with %f ("0.000000") instead of %g.
  AlgoOptions& fixedBounds();
  // output() also refuses an operand starting with '-' (an option the algo
  // does not know that would become the output's name):
  // "<algo>: invalid option <word>".
  AlgoOptions& refuseDashOperands();
  // In a sharded traversal parse() sets `*target` to the options that
  // change records, as it sets the algo's recordSettings with
  // AlgoOptions(Algo&).
  AlgoOptions& recordInto(std::vector<PartSetting>* target) {
    record_settings_ = target;
    return *this;
  }
  // Rules that settle what the run uses from the values as read: a setting
  // that follows whether a row was given, a mode, or another row. parse()
  // runs them once every value is applied and before a --shard part
  // records the rows, so that the rows' show functions see the settings in
  // effect: two parts that run alike record alike, however their options
  // were typed, and parts that run otherwise record otherwise. Rules may
  // throw (as a bad value does); they run in the order added and never in
  // help mode.
  AlgoOptions& settle(std::function<void()> rules) {
    settle_rules_.push_back(std::move(rules));
    return *this;
  }
  // A setting from the environment that changes records: `name` as the
  // environment names it (no leading '-'), `show` its values as the run
  // takes them, none where the setting changes no record (unset, or a
  // value whose records equal the default's). A part records it after the
  // rows, and only when it has values, so that parts run without it and
  // parts of builds before it read alike.
  AlgoOptions& environmentSetting(std::string name, std::function<std::vector<std::string>()> show) {
    environment_.emplace_back(std::move(name), std::move(show));
    return *this;
  }


  // In help mode: throws std::logic_error "<algo>: option --<name> has no
  // help text and is not hidden" for a row without either; else allows
  // the algo the help mode, prints the usage text on
  // stderr and returns false. Otherwise parses argv[1..argc) (argv[0] is
  // the algo name) and returns true; an algo without rows takes every word
  // as an operand. Throws std::invalid_argument for an
  // unknown option, for bad values and for a row that takes one value given
  // twice ("<algo>: " and repeatedOptionText). Runs the settle() rules after the
  // values are applied. In a sharded traversal whose context has
  // recorded_settings, appends the record there after the rules and
  // returns false. Main thread only (getopt's state
  // is process-global); getopt_long may reorder argv.
  bool parse(int32_t argc, char** argv);

  // The algo name the messages start with.
  const std::string& name() const { return name_; }
  // Whether the command line gave the row `name` (valid after parse()).
  bool given(const char* name) const;
  // Reads `text` as an integer row `option` in [low, high] would, throwing
  // its fault texts; for a value that comes from elsewhere than argv.
  int32_t readInteger(const char* option, const char* text, int32_t low, int32_t high) const;

  // The rows' values once parsed and the environment's settings, as a
  // --shard part records them (valid after parse(); parse() takes it
  // itself in a sharded traversal). Fingerprints every file row's files.
  std::vector<PartSetting> recordSettings() const;

  // The words that are no options, in order (valid after parse()).
  const std::vector<const char*>& operands() const { return operands_; }
  // The first operand, the output. Throws "<algo>: missing output file"
  // when there is none, "<algo>: extra argument after output" when more
  // follow and `extrasAllowed` is false, and "<algo>: output name is empty"
  // for an empty word.
  const char* output(bool extrasAllowed = false) const;

  // The usage text as parse() prints it in help mode: "Usage for <name>"
  // and the command-line forms (a blank line after them), then the rows
  // that have help under "Options for <name>:" when there are rows.
  void printUsage(FILE* out) const;

 private:
  Row& add(const char* name, int32_t has_arg, std::function<void(const char*)> apply);
  template <class T>
  Row& numberRow(const char* name, std::function<void(T)> take, T low, T high);
  template <class T>
  T readValue(const Row& row, const char* text, T low, T high) const;
  // Throws the texts of `row`'s RangeFault for a parse_whole_* code; an
  // atLeast() row names its floor when `belowFloor`.
  // Declares the file a file row's `value` names an input of the run
  // (inputFile()), with the indexes a reader takes beside it, before the
  // value is applied (a row may load its file as it takes it), so that an
  // output of the same name is refused before anything is written.
  void declareFile(const Row& row, const char* value) const;
  [[noreturn]] void refuse(const Row& row, const char* text, int code, const std::string& low,
                           const std::string& high, bool belowFloor = false) const;

  std::string name_;
  AlgoContext* context_;
  uint32_t* modes_ = nullptr;
  std::vector<PartSetting>* record_settings_ = nullptr;
  std::vector<std::function<void()>> settle_rules_;
  std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> environment_;
  std::function<void(const ValueFault&)> value_faults_;
  bool fixed_bounds_ = false;
  std::deque<Row> rows_;
  struct UsageForm {
    const char* inputs;
    const char* operands;
    const char* separator;
  };
  std::vector<UsageForm> forms_;
  const char* usage_title_ = "";
  std::string usage_text_;
  const char* unknown_text_ = ": unknown option";
  bool stop_at_first_fault_ = false;
  std::function<void(int)> unknown_note_;
  bool refuse_dash_operands_ = false;
  std::function<void(const char*, const char*)> bad_value_;
  std::vector<const char*> operands_;
};

// The content fingerprints of `paths` as a --shard part records its input
// files (kUnreadableFile for one that cannot be read; empty paths left
// out): two windows of each file are read.
std::vector<std::string> fileFingerprints(const std::vector<std::string>& paths);

// The shortest text that reads back as `value`, as a part records a real
// ("30" for 30.0 and 3e1).
std::string recordedNumber(double value);

// `values` joined by commas ("10,25"), as a row holding a list of numbers
// records it.
std::string commaList(const std::vector<int32_t>& values);

// "--<name> (-<letter>) is given twice: <first>, then <second>; it takes
// one value", the refusal of a row that does not repeat given again (the
// letter's part only for a row that has one; values cut and printable).
std::string repeatedOptionText(const OptionEntry& row, const std::string& first, const std::string& second);

// Throws std::invalid_argument "<algo>: Invalid <option> value <text>"
// (the registered text, without its trailing newline).
[[noreturn]] void throwInvalidOptionValue(const std::string& algo, const char* option,
                                          const char* text);
// As above, followed by ": --<option> takes <accepted>" (the words the
// option reads), the text cut and printable.
[[noreturn]] void throwInvalidOptionValue(const std::string& algo, const char* option, const char* text,
                                          const char* accepted);
// `text` without one trailing newline: registered formats end with one, a
// thrown message is printed with its own.
std::string withoutNewline(std::string text);
