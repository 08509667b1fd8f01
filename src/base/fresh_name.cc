/*
 * Picks unused file names for commands shown to the user, and wraps those commands so that they
 * clear a link first or clean up after a failure. fresh_file_name splits off the extension and
 * leaves the numbering to fresh_file_stem, which also rejects a name when one of its index names
 * exists. index_command looks at what stands at the index path and adds the warnings of
 * fix_obstacles, which reads the command's words to find its programs. The commands are only
 * composed as text here, not run; the file system is queried but not changed.
 */
#include "base/fresh_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/env_tunables.h"
#include "base/shell_quote.h"

namespace {

// The text must be longer than the ending, so a bare ".bam" does not match and cutting off the
// extension cannot leave an empty name.
bool endsWith(const std::string& s, const char* end) {
  const std::string e(end);
  return s.size() > e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Where the extension of the last component of `path` starts (a
// compressed file's holds its format's too: ".vcf.gz"); npos without one.
size_t extensionAt(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot in a folder name, as in "d.1/x", or one that opens the last component starts no
  // extension.
  if (dot == std::string::npos || dot <= base) return std::string::npos;
  if (path.compare(dot, std::string::npos, ".gz") == 0) {
    // For "x.vcf.gz" dot moves from 5 to 1, giving ".vcf.gz"; for ".x.gz" the inner dot opens the
    // name, so the extension stays ".gz".
    const size_t inner = path.rfind('.', dot - 1);
    if (inner != std::string::npos && inner > base) dot = inner;
  }
  return dot;
}

bool taken(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> index_names_of(const std::string& path) {
  auto less = [&](size_t n) { return path.substr(0, path.size() - n); };
  // "x.bam" gives x.bam.bai, x.bai, x.bam.csi and x.csi.
  if (endsWith(path, ".bam")) return {path + ".bai", less(4) + ".bai", path + ".csi", less(4) + ".csi"};
  if (endsWith(path, ".cram")) return {path + ".crai", path + ".bai"};
  if (endsWith(path, ".gz")) return {path + ".tbi", path + ".csi"};
  if (endsWith(path, ".vcf")) return {path + ".idx"};
  for (const char* ext : {".fa", ".fasta", ".fna"})
    if (endsWith(path, ext)) return {path + ".fai", less(std::string(ext).size()) + ".fai"};
  return {};
}

std::string fresh_file_stem(const std::string& stem, const std::vector<std::string>& suffixes) {
  // Index names count as well, since an old index beside a new file could be taken for that file's
  // own.
  auto free = [&suffixes](const std::string& candidate) {
    for (const std::string& suffix : suffixes) {
      if (taken(candidate + suffix)) return false;
      for (const std::string& index : index_names_of(candidate + suffix))
        if (taken(index)) return false;
    }
    return true;
  };
  if (free(stem)) return stem;
  for (int n = 2;; ++n) {
    const std::string candidate = stem + "-" + std::to_string(n);
    if (free(candidate)) return candidate;
  }
}

// "x.vcf.gz" with besides ".tbi" asks for the stem "x" with the suffixes ".vcf.gz" and
// ".vcf.gz.tbi"; if either is taken, "x-2" is tried next and the result is "x-2.vcf.gz".
std::string fresh_file_name(const std::string& wanted, const std::vector<std::string>& besides) {
  const size_t dot = extensionAt(wanted);
  const std::string ext = dot == std::string::npos ? "" : wanted.substr(dot);
  std::vector<std::string> suffixes = {ext};
  for (const std::string& b : besides) suffixes.push_back(ext + b);
  return fresh_file_stem(wanted.substr(0, wanted.size() - ext.size()), suffixes) + ext;
}

IndexCommand index_command(const std::string& index, const std::string& command) {
  struct stat st;
  if (::lstat(index.c_str(), &st) != 0) return {command, fix_obstacles(command, index)};
  // A file of other names too (a hard link): a tool rewrites it in place,
  // so every name of it would get this file's index.
  if (!S_ISLNK(st.st_mode) && st.st_nlink > 1)
    return {"rm -- " + shell_quote(index) + " && " + command,
            index + " is a hard link shared with other names (link count " + std::to_string(st.st_nlink) +
                "), which stay as they are; " + fix_obstacles(command, index)};
  if (!S_ISLNK(st.st_mode)) return {command, fix_obstacles(command, index)};
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(index.c_str(), target.data(), target.size());
  // readlink adds no terminating null, so its return value sets the length; a failure gives an
  // empty target.
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // stat follows the link, where lstat above did not, so it fails when the target is missing.
  const bool dangling = ::stat(index.c_str(), &st) != 0;
  // The && runs the command only once the link is gone. fix_obstacles gets the command without the
  // rm, so only the command's own programs are looked up.
  return {"rm -- " + shell_quote(index) + " && " + command,
          index + (dangling ? " is a dangling link to " + target + "; "
                            : " is a link to " + target + ", which stays as it is; ") +
              fix_obstacles(command, index)};
}

std::string fix_obstacles(const std::string& command, const std::string& written) {
  // The programs the command runs: the first word of each simple command,
  // after a variable setting ("LC_ALL=C awk"); the words are split as the
  // shell splits them, so a quoted name holding "&&" is one word.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (char c : command) {
    // A quote switches the state and is dropped, and it marks a word as begun, so '' still yields
    // an empty word.
    if (c == '\'') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  std::vector<std::string> tools;
  // True while the next word may name a program. A setting such as LC_ALL=C leaves it true, so the
  // word after it is taken. "{ samtools index x; } || { rm -f y; false; }" gives samtools and rm:
  // the ';' ending "x;" and "y;" sets it again, and the closing brace and false are passed over.
  bool start = true;
  for (const std::string& w : words) {
    if (w == "&&" || w == "||" || w == "{" || w == ";" || w == "|") {
      start = true;
    } else if (start && w.find('=') == std::string::npos) {
      const std::string name = w.ends_with(";") ? w.substr(0, w.size() - 1) : w;
      if (name != "}" && name != "false" && name != "true" && std::find(tools.begin(), tools.end(), name) == tools.end())
        tools.push_back(name);
      start = w.ends_with(";");
    } else if (w.ends_with(";")) {
      start = true;
    }
  }
  std::string note;
  const char* path = startup_env_tunables().path.get();
  for (const std::string& tool : tools) {
    bool found = false;
    const std::string dirs = path ? path : "";
    // The <= lets a trailing colon count as one more, empty entry. An empty entry means the
    // current folder, as in the shell, and so does an unset PATH here.
    for (size_t at = 0; !found && at <= dirs.size();) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      const std::string dir = end == at ? "." : dirs.substr(at, end - at);
      found = ::access((dir + "/" + tool).c_str(), X_OK) == 0;
      at = end + 1;
    }
    if (!found) note += tool + " is not found on PATH, so this fix fails until it is installed; ";
  }
  // A file there that can be written is rewritten in place: its folder
  // does not matter then.
  const size_t slash = written.rfind('/');
  // A slash at position 0 needs its own case, since substr would give an empty folder name instead
  // of "/".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : written.substr(0, slash);
  struct stat st;
  // lstat reports a link as a link, not a regular file, so for a link the folder is checked:
  // replacing it needs write access there.
  const bool inPlace = ::lstat(written.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(written.c_str(), W_OK) == 0;
  if (!written.empty() && !inPlace && ::access(folder.c_str(), W_OK) != 0)
    note += "the folder " + folder + " cannot be written, so this fix fails there; ";
  return note;
}

std::string undone_on_failure(const std::string& command, const std::vector<std::string>& made) {
  std::string names;
  for (const std::string& m : made) names += " " + shell_quote(m);
  // The braces make || act on the outcome of the whole command. rm -f normally succeeds, so the
  // closing false is what keeps the failure visible to the caller.
  return "{ " + command + "; } || { rm -f --" + names + "; false; }";
}
