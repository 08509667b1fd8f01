#include "base/stale_index.h"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/message.h"

namespace {

// What tells one state of a file from another without reading it.
using FileState = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;

bool stateOf(const std::string& path, FileState& s) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  s = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
       st.st_ctim.tv_nsec};
  return true;
}

}  // namespace

bool index_older_than(const std::string& index, const std::string& data) {
  struct stat i, d;
  if (::stat(index.c_str(), &i) != 0 || ::stat(data.c_str(), &d) != 0) return false;
  // Whole seconds: copying a folder writes the index and then its file
  // within one second, and the nanoseconds would call that copy stale.
  return i.st_mtim.tv_sec < d.st_mtim.tv_sec;
}

std::string judge_index(const std::string& index, const std::string& data, const IndexJudgement& j) {
  // Readers open a file once per algo or per thread: a pair found to fit
  // is not looked at again while neither file changes.
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::string, FileState, FileState>> fitting;
  static std::set<std::pair<std::string, std::string>> warned;
  FileState is, ds;
  const bool known = stateOf(index, is) && stateOf(data, ds);
  if (known) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fitting.count({index, data, is, ds})) return "";
  }
  const bool older = index_older_than(index, data);
  const std::string why = j.misfit();
  // Only a refusal or a warning says the command (which looks at the names
  // and PATH).
  auto remakeCommand = [&] { return index_command(j.writes.empty() ? index : j.writes, j.remake); };
  if (!why.empty()) {
    const std::string unsorted = j.unsorted ? j.unsorted() : "";
    if (!unsorted.empty()) {
      const IndexCommand sort = j.sort ? j.sort() : IndexCommand();
      return "Input file " + data + " is not sorted by coordinate (" + unsorted + "), so its index " + index +
             " cannot fit it (" + why + "); " + sort.note + "sort it by coordinate into a new file and index that: " +
             sort.command;
    }
    const IndexCommand remake = remakeCommand();
    return "Stale index for " + j.kind + " file " + data + ": " + index +
           (older ? " is older than the file and does not fit it (" : " does not fit the file (") + why +
           "); " + remake.note + j.lead + remake.command;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (known) fitting.insert({index, data, is, ds});
    if (!older || !warned.emplace(index, data).second) return "";
  }
  const IndexCommand remake = remakeCommand();
  print_message("Warning: index %s is older than %s but fits it, so it is used; if %s changed after the index was "
                "made, %s%s%s\n",
                index.c_str(), data.c_str(), data.c_str(), remake.note.c_str(), j.lead.c_str(), remake.command.c_str());
  return "";
}
