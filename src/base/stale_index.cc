#include "base/stale_index.h"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <utility>

#include "base/message.h"

bool index_older_than(const std::string& index, const std::string& data) {
  struct stat i, d;
  if (::stat(index.c_str(), &i) != 0 || ::stat(data.c_str(), &d) != 0) return false;
  // Whole seconds: copying a folder writes the index and then its file
  // within one second, and the nanoseconds would call that copy stale.
  return i.st_mtim.tv_sec < d.st_mtim.tv_sec;
}

std::string judge_older_index(const std::string& index, const std::string& data, const std::string& kind,
                              const std::string& remake, const std::function<std::string()>& misfit) {
  if (!index_older_than(index, data)) return "";
  const std::string why = misfit();
  if (!why.empty())
    return "Stale index for " + kind + " file " + data + ": " + index + " is older than the file and does not fit it (" +
           why + "); remake it with: " + remake;
  // Readers open a file once per algo or per thread; one line says it.
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> warned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!warned.emplace(index, data).second) return "";
  }
  print_message("Warning: index %s is older than %s but fits it, so it is used; if %s changed after the index was "
                "made, remake it with: %s\n",
                index.c_str(), data.c_str(), data.c_str(), remake.c_str());
  return "";
}
