/*
 * Supplies the behaviour an analysis inherits unless it overrides it, and the naming of temporary
 * files. The constructor enables plain traversal, a derived class may add bits to `modes`, and
 * init() tests the context's run mode against them. An engine's begin() copies the current shard's
 * bounds into its span, and its tempfile() puts the shard number into a name before Algo::tempfile
 * creates the file.
 */
#include "algo/algo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "base/error.h"
#include "base/one_line_text.h"
#include "base/own_files.h"
#include "base/path_names.h"

const char* runModeName(int32_t mode) {
  switch (mode) {
    case kModeTraversal: return "traversal";
    case kModeShardedTraversal: return "sharded traversal";
    case kModeNonTraversal: return "non-traversal";
    default: return nullptr;
  }
}

Algo::Algo(AlgoContext* context, const char* name)
    : context(context), name(name ? name : ""), modes(1u << kModeTraversal) {}

Algo::~Algo() = default;

std::string recordedCommandLine(const std::string& driverLine, int32_t argc, char** argv) {
  std::string line = driverLine + " --algo";
  for (int32_t i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
  // Cleaning the joined line rather than each word covers the driver's words too.
  return one_line_text(line);
}

void Algo::init() {
  int32_t mode = context->mode;
  // The remainder keeps the shift below 32 for any mode, a negative one included. With the default
  // mask of 1, mode 1 tests the value 2 and goes on to the error.
  if (modes & (1u << (static_cast<uint32_t>(mode) % 32))) return;
  char msg[256];
  // The cast turns negative modes into large values, so they land here too. runModeName() has no
  // name for these modes, and its null must not reach a %s.
  if (static_cast<uint32_t>(mode) > kModeNonTraversal)
    snprintf(msg, sizeof msg, "Algo %s unknown mode %d", name.c_str(), mode);
  else
    snprintf(msg, sizeof msg, "Algo %s does not support %s mode", name.c_str(),
             runModeName(mode));
  throw ComponentError(ErrorKind::usage, name, msg);
}

// Matches a newEngine() that allocates with plain new; an algo that obtains its engines otherwise
// has to override this.
void Algo::releaseEngine(Engine* engine, int32_t) { delete engine; }
bool Algo::skipNoCoor() { return true; }
void Algo::done() {}
void Algo::summary(RunSummary&) {}
int32_t Algo::exitStatus() const { return 0; }

std::string Algo::tempfile(const std::string& dir, const std::string& name,
                           int32_t suffix_len) {
  if (dir.empty()) return name;
  const std::string base = baseNameOf(name);
  if (suffix_len < 0 || base.size() <= static_cast<size_t>(suffix_len))
    throw std::invalid_argument("Temporary file name " + name + " is not longer than its suffix");
  // For "out/calls.vcf.gz" and suffix_len 7 the base is "calls" and the suffix ".vcf.gz", so the
  // unique part leaves the extension intact.
  OwnName own;
  own.base = base.substr(0, base.size() - suffix_len);
  own.infix = "_";
  own.suffix = base.substr(base.size() - suffix_len);
  own.room = kTempfileRoom;
  const OwnMade made = makeOwn(OwnKind::file, dir, own);
  if (made.path.empty()) {
    // Never fall back to the bare name: a predictable path in a shared
    // directory could be pre-created or linked by someone else.
    int err = errno;
    throw ComponentError(ErrorKind::output, "Algo",
                         "Failed to create temporary file " + ownNamePattern(dir, own) + ": " + strerror(err));
  }
  return made.path;
}

Algo::Engine::Engine(EngineContext* context, Algo* algo)
    : context(context), algo(algo) {}

Algo::Engine::~Engine() = default;

// Needed anew for each shard, because an earlier process() may have raised span_begin.
void Algo::Engine::begin() {
  span_begin = context->shard.begin;
  span_end = context->shard.end;
}

void Algo::Engine::processNoCoor() {}

std::string Algo::Engine::tempfile(const std::string& file,
                                   int32_t suffix_len) const {
  if (suffix_len < 0 || file.size() <= static_cast<size_t>(suffix_len))
    throw std::invalid_argument("Temporary file name " + file +
                                " is not longer than its suffix");
  std::string named = file;
  // In shard 12, "calls.vcf.gz" with suffix_len 7 becomes "calls_12.vcf.gz". Without a temp dir
  // this is the final name, and the number alone keeps shards apart.
  named.insert(named.size() - suffix_len,
               "_" + std::to_string(context->shard.shard_number));
  return Algo::tempfile(algo->context->temp_dir, named, suffix_len);
}

Algo::Result::~Result() = default;
uint64_t Algo::Result::size() const { return 1024; }
