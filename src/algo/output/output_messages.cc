// Messages name the outputs as the user gave them: the names the run wrote
// an output under (temporary names, indexes, parts) are registered as its
// aliases, and a message is rewritten through them and given the name of
// the algo whose output it names.

#include "algo/output/output_messages.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "algo/output/output_names.h"
#include "algo/output/run_files_registry.h"
#include "base/error.h"
#include "base/path_names.h"

using run_files_internal::declarationOf;
using run_files_internal::Output;
using run_files_internal::outputScratchDir;
using run_files_internal::outputScratchDirSetting;
using run_files_internal::Registry;
using run_files_internal::registry;

void addOutputAlias(const std::string& written, const std::string& output, bool directory) {
  if (written.empty() || written == output) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A name through a descriptor's number is another once the number is
  // used again: the latest holds.
  std::erase_if(r.aliases, [&](const Registry::Alias& a) { return a.written == written; });
  r.aliases.push_back(Registry::Alias{written, output, directory});
}

namespace {

// Where a file name in a message ends: it is followed by the error text
// (", ..." or ": ...") or by the rest of a sentence.
bool endsName(const std::string& text, size_t at) {
  return at >= text.size() || std::strchr(",: \n\t'\")", text[at]) != nullptr;
}
bool startsName(const std::string& text, size_t at) {
  return at == 0 || std::strchr(" \t'\"(=", text[at - 1]) != nullptr;
}
size_t nameEnd(const std::string& text, size_t at) {
  while (!endsName(text, at)) ++at;
  return at;
}
// Where `name` first stands whole in `text`, npos for nowhere; "-" only
// where a file's error follows it, as a dash is punctuation too.
size_t wholeNameAt(const std::string& text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (!startsName(text, at) || !endsName(text, at + name.size())) continue;
    if (name != "-" || (at > 0 && text[at - 1] == ' ' &&
                        (text.compare(at + 1, 2, ", ") == 0 || text.compare(at + 1, 2, ": ") == 0)))
      return at;
  }
  return std::string::npos;
}
bool namesWhole(const std::string& text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
    if (startsName(text, at) && endsName(text, at + name.size())) return true;
  return false;
}

// The output `name` is written for, through every alias that begins it
// (a file in a scratch directory made for an output is written for that
// output too); "" when none does. Caller holds the mutex.
std::string outputOf(const Registry& r, std::string name) {
  std::string output;
  for (int depth = 0; depth < 8; ++depth) {
    // The longest alias that begins the name (a writer's own side file,
    // such as a header written apart, takes its file's name and a suffix),
    // for a directory as a folder of it: an index's temporary name is
    // longer than its output's.
    const Registry::Alias* best = nullptr;
    for (const Registry::Alias& a : r.aliases) {
      const bool match = name.starts_with(a.written) &&
                         (!a.directory || (name.size() > a.written.size() && name[a.written.size()] == '/'));
      if (match && (!best || a.written.size() > best->written.size())) best = &a;
    }
    if (!best) break;
    output = name = best->output;
  }
  return output;
}

}  // namespace

std::string withOutputsAsGiven(const std::string& message) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The temp folder a file lies in, "" when it lies elsewhere: the run's
  // temp folder, or the system's that an output that is no regular file
  // keeps its scratch in.
  const std::string given = run_files_internal::realPathOf(r, outputScratchDirSetting()), system = outputScratchDir();
  // Without a temp folder given, what an output that is no regular file
  // writes in the system's (its temporary name, its parts) lies there.
  auto tempFolderOf = [&](const std::string& written, const std::string& output) {
    const std::string file = run_files_internal::realPathOf(r, written);
    if (!given.empty()) return file.starts_with(given + "/") ? given : std::string();
    return file.starts_with(system + "/") && !isRegularFileOutput(output) ? system : std::string();
  };
  std::string text = message;
  std::string named;  // the first output named in place of another file
  size_t at = 0;
  while (at < text.size()) {
    // A name registered here is matched whole, whatever it holds (a blank,
    // a comma, a colon, a parenthesis): only what follows it is read up to
    // the text after the name.
    const Registry::Alias* best = nullptr;
    if (startsName(text, at))
      for (const Registry::Alias& a : r.aliases)
        if (text.compare(at, a.written.size(), a.written) == 0 && (!best || a.written.size() > best->written.size()))
          best = &a;
    if (!best) {
      ++at;
      continue;
    }
    size_t end = at + best->written.size();
    if (best->directory) {
      if (end >= text.size() || text[end] != '/') {
        at = end;
        continue;
      }
      // The files in a part or scratch directory take the output's name.
      const std::string base = baseNameOf(best->output);
      if (text.compare(++end, base.size(), base) == 0) end += base.size();
    }
    end = nameEnd(text, end);
    const std::string written = text.substr(at, end - at);
    const std::string output = outputOf(r, written);
    if (output.empty() || namesWhole(message, output)) {
      at = end;
      continue;
    }
    if (named.empty()) named = output;
    // Where the bytes went, when that is the temp folder (an output that is
    // no regular file, or any with a temp folder given): it is that folder
    // that filled.
    const std::string folder = tempFolderOf(written, output);
    const std::string said = folder.empty() ? output : output + " (written first in the temp folder " + folder + ")";
    text.replace(at, end - at, said);
    at += said.size();
  }
  // A message that names a declared output as given (an index too) is about
  // that output: it begins with its algo's name.
  // "-" only where a file's error follows it: a dash is punctuation too.
  auto namesOutput = [&](const std::string& path) {
    if (path != "-") return namesWhole(text, path);
    return text.find(" -, ") != std::string::npos || text.find(" -: ") != std::string::npos;
  };
  if (named.empty())
    for (const Output& o : r.outputs)
      if (namesOutput(o.path)) {
        named = o.path;
        break;
      }
  // A descriptor output named as given in a failure for want of room
  // while its bytes lay in a temp folder (a writer names the output, not
  // its scratch): that folder filled. Also one no algo declared yet (a
  // merge's, written while its options are read).
  const bool noRoom = text.find(errno_text(ENOSPC)) != std::string::npos ||
                      text.find(errno_text(EFBIG)) != std::string::npos ||
                      text.find(errno_text(EDQUOT)) != std::string::npos;
  for (const auto& [output, folder] : r.inTempFolder) {
    if (!noRoom || text.find("(written first in the temp folder ") != std::string::npos) break;
    const size_t at = wholeNameAt(text, output);
    if (at == std::string::npos) continue;
    text.insert(at + output.size(), " (written first in the temp folder " + folder + ")");
    if (named.empty()) named = output;
  }
  if (named.empty()) return text;
  // One that begins with an algo's name is that algo's already, also when
  // it names another's output (a clash between the two).
  for (const Output& o : r.outputs)
    if (text.starts_with(o.algo + ":")) return text;
  const Output* declared = declarationOf(r, named);
  return declared ? declared->algo + ": " + text : text;
}

namespace run_files_internal {

void noteInTempFolder(const std::string& output, const std::string& folder) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.inTempFolder[output] = realPathOf(r, folder);
}

void forgetInTempFolder(const std::string& output) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.inTempFolder.erase(output);
}

}  // namespace run_files_internal
