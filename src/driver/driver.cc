#include "driver/driver.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <system_error>

#include "algo/algo_builder.h"
#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "algo/output/failure_scratch.h"
#include "algo/output/output_messages.h"
#include "algo/output/run_declarations.h"
#include "algo/output/run_output_set.h"
#include "algo/unknown_algo.h"
#include "base/coop.h"
#include "base/crash.h"
#include "base/env_tunables.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/message.h"
#include "base/own_files.h"
#include "base/profile.h"
#include "base/sysutil.h"
#include "driver/command_line.h"
#include "driver/execute_stage.h"
#include "driver/run_inputs.h"
#include "driver/run_state.h"
#include "driver/stage_tasks.h"

RunState::RunState() = default;
RunState::~RunState() = default;

std::vector<Algo*> RunState::algoList() const {
  std::vector<Algo*> list;
  for (const auto& algo : algos) list.push_back(algo.get());
  return list;
}

namespace {

// The job directory this run made, while it exists. A failed or stopped
// run takes it with what it holds (failure scratch), unless an algo keeps
// files in it on purpose.
std::mutex jobDirMutex;
std::string jobDir;

void setJobDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(jobDirMutex);
  jobDir = dir;
}

// Makes the job directory, job<pid>_XXXXXX in `parent` under a name no
// other run holds (runs in containers sharing a scratch folder all have
// pid 1), and records it in one step: a stop signal that came between the
// two left the directory behind. In a folder someone else owns or may
// write (not sticky) it is held open and reached through its descriptor,
// and where no /proc lets it be held nothing is made (createScratchFolder).
// Its path, or "" with `why` saying what was found.
std::string makeJobDir(const std::string& parent, std::string& why) {
  std::lock_guard<std::mutex> lock(jobDirMutex);
  const std::string prefix = "job" + std::to_string(getpid()) + "_";
  OwnName name;
  name.prefix = prefix;
  jobDir = createScratchFolder(parent, name, why);
  return jobDir;
}

// What a stop signal removes: everything the run created, the job dir
// with it (it is failure scratch), but for a folder in it that an algo
// keeps on purpose and says it keeps. Threads still run meanwhile: what
// one of them makes while the scratch goes is removed by the second pass.
void removeRunScratch() {
  removeFailureScratch();
  removeFailureScratch();
}

// For a run refused before its stages: it made its job dir for a merge's
// output, and leaves nothing of it.
void removeJobDir() {
  std::lock_guard<std::mutex> lock(jobDirMutex);
  if (jobDir.empty()) return;
  removeScratchTree(jobDir);
  dropFailureScratch(jobDir);
  jobDir.clear();
}

}  // namespace

void startThreads(int count, const std::function<void()>& start) {
  try {
    start();
  } catch (const std::system_error& e) {
    print_message("Cannot start %d threads (-t %d): %s\n", count, count,
                  e.code().message().c_str());
    // The run has done no work worth a look: its job directory goes too.
    removeRunScratch();
    exitWhileThreadsRun(1);
  }
}

void exitWhileThreadsRun(int status) {
  // A stop signal's thread ends the process with the signal's status.
  await_interrupt_end();
  removeFailureScratch();
  fflush(stdout);
  fflush(message_stream());
  _exit(status);
}

namespace {

// Every algo is done: the run's outputs go into place together. A signal
// that came while they were renamed is honoured once they all are; a stop
// under way, or one held when a rename fails, ends the run with the
// signal's status.
void putOutputsInPlace() {
  try {
    if (!putRunOutputsInPlace()) await_interrupt_end();
  } catch (const std::exception& e) {
    report_error(e, message_stream());
    exitWhileThreadsRun(-1);
  }
}

int onlineProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Help mode: every named algo prints its own usage. The algos see the
// --interval given, so that one refusing intervals says so here too.
// Returns the status.
int printAlgoHelp(const WordGroups& words, char** argv, const OptionParser& parser, IntervalList* intervals) {
  if (words.groups.empty()) {
    printUsage(argv[0], parser);
    return 0;
  }
  AlgoContext help_context;
  help_context.mode = kModeHelp;
  help_context.intervals = intervals;
  bool first = true;
  for (const AlgoGroup& group : words.groups) {
    if (!first) print_message("\n");
    first = false;
    if (group.wordCount() < 2) {
      print_message("Missing algo name\n");
      continue;
    }
    char** algo_words = argv + group.first + 1;
    auto it = algoRegistry().find(algo_words[0]);
    if (it == algoRegistry().end()) {
      print_message("%s\n", unknownAlgoText(algo_words[0]).c_str());
      continue;
    }
    optind = 1;
    try {
      delete it->second->create(&help_context, group.wordCount() - 1, algo_words);
    } catch (const std::exception& e) {
      report_error(e, message_stream());
      return 1;
    }
  }
  return 0;
}

// Creates the algos in command-line order, naming each in the run log.
// Returns -1 when all were created, else the exit status.
int createAlgos(RunState& run, const WordGroups& words, char** argv) {
  run.log << "algo:";
  for (const AlgoGroup& group : words.groups) {
    if (group.wordCount() < 2) {
      print_message("Missing algo name\n");
      return 1;
    }
    optind = 1;
    Algo* algo = createAlgo(&run.context, group.wordCount() - 1, argv + group.first + 1);
    if (!algo) return 1;
    run.algos.emplace_back(algo);
    run.log << " " << algo->name;
  }
  run.log << "\n";
  return -1;
}

// Everything the run reads, indexes included, so that no algo output is
// one of them. An --interval that is no file names nothing.
void declareDriverInputs(const DriverSettings& s) {
  for (const std::string& path : s.input_paths) declareRunAlignmentInput(path);
  if (!s.reference_path.empty()) declareRunReferenceInput(s.reference_path);
  for (const std::string& path : s.table_paths) declareRunInput(path);
  // Also the tables QualCalFilter named.
  for (const auto& table : s.tables) declareRunInput(table->path());
  for (const std::string& text : s.interval_texts) declareRunInput(text);
}

// Run set-up between parsing and the init stage. Returns -1 when the run
// goes on, else the exit status.
int setUpRun(RunState& run, const WordGroups& words, char** argv) {
  DriverSettings& s = run.settings;
  run.log << "sw version: " << kDriverVersion << "\n";
  if (const char* info = sysinfo_text()) run.log << info;
  run.log << "threads: " << s.thread_count << " max " << onlineProcessors() << "\n";
  if (const char* tag = startup_env_tunables().korvanta_job_tag.get()) run.log << "job tag: " << tag << "\n";

  run.pool = std::make_unique<thread_coop>(profile_get("idle"));
  run.context.mode = s.mode;
  run.context.command_line = s.command_line;
  run.context.pool = run.pool.get();
  if (!s.table_paths.empty()) run.context.read_options.push_back("-q");
  if (!s.read_filters.empty()) run.context.read_options.push_back("--read_filter");

  // Before the algos are made: a merge writes while its options are read,
  // and an output through a descriptor is kept in the job dir until the
  // run's files are in place.
  if (!s.temp_dir.empty()) {
    std::string why;
    const std::string job = makeJobDir(s.temp_dir, why);
    if (job.empty()) {
      print_message("Failed to create temporary directory %s/job%d_XXXXXX: %s\n", s.temp_dir.c_str(),
                    static_cast<int>(getpid()), why.c_str());
      return 1;
    }
    s.temp_dir = job;
    setOutputScratchDir(s.temp_dir);
  }
  run.context.temp_dir = s.temp_dir;
  try {
    // Before anything is written, a merge's output included.
    checkCommitSignalHook();
    int status = openRunInputs(run);
    if (status >= 0) return status;
    declareDriverInputs(s);
    status = createAlgos(run, words, argv);
    if (status >= 0) return status;
    // A bad phmm engine name would otherwise surface only in the first
    // window that scores reads, deep inside the run.
    if (startup_env_tunables().phmm_set) checkPairHMMEngineSetting();
    // Before the init stage opens any output.
    checkRunFiles();
    long reads = indexedReadCount(run);
    if (reads >= 0) run.log << "reads: " << reads << "\n";
    // Above 10 the per-shard lines leave out the read counts; a level
    // already there stays (and cannot overflow).
    else if (s.debug > 0 && s.debug <= 10) s.debug += 10;
  } catch (const std::exception& e) {
    report_error(e, message_stream());
    return 1;
  }

  print_message("%s", run.log.str().c_str());
  run.log.str("");
  return -1;
}

void waitAll(std::vector<std::future<void>>& futures) {
  // get() rethrows what a task stored: only exceptions outside
  // std::exception get that far, and they go on to the terminate handler.
  for (auto& f : futures) f.get();
  futures.clear();
}

void runStages(RunState& run) {
  std::vector<Algo*> algos = run.algoList();
  if (run.settings.mode == kModeNonTraversal) {
    {
      PROFILE_SCOPE(init_timer, "init");
      for (Algo* algo : algos) runAlgoInit(algo);
    }
    PROFILE_SCOPE(done_timer, "done");
    for (Algo* algo : algos) runAlgoDone(algo);
    return;
  }

  thread_coop* pool = run.pool.get();
  std::vector<std::future<void>> futures;
  {
    PROFILE_SCOPE(init_timer, "init");
    coop_run_flag = 1;
    startThreads(run.settings.thread_count, [&run, pool, algos] {
      for (int i = 0; i < run.settings.thread_count; ++i)
        pool->add_thread([pool, algos] { workerLoop(pool, algos); });
    });
    for (Algo* algo : algos) futures.push_back(pool->submit([algo] { runAlgoInit(algo); }));
    waitAll(futures);
  }
  {
    PROFILE_SCOPE(execute_timer, "execute");
    runExecuteStage(run);
  }
  PROFILE_SCOPE(done_timer, "done");
  for (Algo* algo : algos) futures.push_back(pool->submit([algo] { runAlgoDone(algo); }));
  waitAll(futures);
  coop_run_flag = 0;
  pool->join();
}

// Returns the run's exit status: the first non-zero one an algo asks for.
int shutDown(RunState& run) {
  int status = 0;
  for (auto& algo : run.algos) {
    if (status == 0) status = algo->exitStatus();
    algo->summary(run.summary);
    algo.reset();
  }
  run.algos.clear();
  closeRunInputs(run);
  if (!run.settings.temp_dir.empty() && removeEmptyScratchFolder(run.settings.temp_dir)) setJobDir("");
  for (const auto& [key, values] : run.summary) {
    print_message("%s:", key.c_str());
    for (const std::string& value : values) print_message(" %s", value.c_str());
    print_message("\n");
  }
  profile_report(run.log, false);
  print_message("%s", run.log.str().c_str());
  return status;
}

}  // namespace

int driverMain(int argc, char** argv) {
  install_crash_handlers();
  // Before any other thread, so that all of them leave the stop signals to
  // the thread that cleans up.
  install_interrupt_handling(removeRunScratch);
  // Past a file-size limit a write must fail with EFBIG and be reported,
  // not end the process silently.
  signal(SIGXFSZ, SIG_IGN);
  // A failure names the outputs as the user gave them, not the temporary
  // names and parts they are written under.
  set_report_filter(withOutputsAsGiven);
  OptionParser parser;
  parser.add(kDriverOptions);
  if (argc < 2) {
    printUsage(argv[0], parser);
    return 0;
  }
  WordGroups words = splitWordGroups(argc, argv);
  clearRunFiles();

  RunState run;
  DriverSettings& s = run.settings;
  s.thread_count = std::min(onlineProcessors(), kMaxThreadCount);
  if (const char* dir = startup_env_tunables().korvanta_tmpdir.get()) s.temp_dir = dir;
  s.command_line = argv[0];
  for (int i = 1; i <= words.driver_words; ++i) s.command_line += std::string(" ") + argv[i];

  int status = parseDriverOptions(parser, argc, argv, words.driver_words, s);
  if (status >= 0) return status;

  if (s.mode == kModeHelp) return printAlgoHelp(words, argv, parser, s.interval_list.get());
  if (words.groups.empty()) {
    print_message("Please specify at least one algo.\n");
    printUsage(argv[0], parser);
    return 1;
  }
  if (refuseDriverInputs(s)) return 1;

  // Every output of the run waits, complete, until the whole run is: a stop
  // or a failure before then leaves every output old.
  gatherRunOutputs();
  status = setUpRun(run, words, argv);
  if (status >= 0) {
    discardRunOutputs();
    removeJobDir();
    return status;
  }
  runStages(run);
  putOutputsInPlace();
  return shutDown(run);
}
