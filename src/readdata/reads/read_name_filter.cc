/*
 * Turns an option string into include and exclude name sets, then decides each read by looking its
 * name up in them. parseOptions builds the sets in local lists and hands them to the filter on
 * every exit, so the destructor frees them even after a failure. filter() asks the exclude sets
 * first and consults the include sets only for names none of those hold.
 */
#include "readdata/reads/read_name_filter.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "base/message.h"
#include "base/text_split.h"
#include "readdata/reads/mdb_name_set.h"
#include "readdata/reads/read.h"
#include "readdata/bam/bam_format.h"

namespace {

// The size test comes first because s.size() - n would wrap around for a string shorter than the
// suffix.
bool endsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

ReadNameFilter::ReadNameFilter() { name = "ReadNameFilter"; }

ReadNameFilter::~ReadNameFilter() {
  for (StringSetBase* s : includeSets) delete s;
  for (StringSetBase* s : excludeSets) delete s;
}

bool ReadNameFilter::parseOptions(const char* options) {
  if (!options) return true;
  const char* fname = name.c_str();
  std::vector<StringSetBase*> newSets[2];  // [0] include, [1] exclude
  // At most one hash set per kind is made in a call, on first use; inline names and text files of
  // all groups share it, while each ".db" file gets a set of its own.
  StringHashSet* hashSets[2] = {nullptr, nullptr};
  bool ok = true;

  // Sets made before a failure stay in the filter, which owns them.
  auto adopt = [&] {
    includeSets.insert(includeSets.end(), newSets[0].begin(), newSets[0].end());
    excludeSets.insert(excludeSets.end(), newSets[1].begin(), newSets[1].end());
  };
  std::vector<std::string> groups;
  split(options, ";", groups);
  try {
    for (const std::string& group : groups) {
      std::map<std::string, std::string> kv;
      parse_key_values(group.c_str(), ",", "=", kv);
      int kind = 0;
      // The kind is settled in a pass of its own, before any names are stored. The map yields
      // "exclude" before "include", so "include" assigns last and wins.
      for (const auto& [key, val] : kv) {
        if (key == "include" || key == "exclude") {
          bool isTrue = strcasecmp(val.c_str(), "true") == 0;
          bool isFalse = strcasecmp(val.c_str(), "false") == 0;
          if (!isTrue && !isFalse) {
            print_message("%s: Unknown include val %s\n", fname, val.c_str());
            ok = false;
            continue;
          }
          // exclude=true and include=false both give 1 (exclude); exclude=false and include=true
          // give 0.
          kind = (key == "exclude") == isTrue ? 1 : 0;
        } else if (key == "mark_dup") {
          // Applies to the whole filter, not just this group, and the value is not looked at.
          markFlags = kBamFlagDuplicate;
        }
      }
      for (const auto& [key, val] : kv) {
        if (key == "read_name") {
          std::vector<std::string> items;
          split(val.c_str(), "|", items);
          if (items.empty()) {
            print_message("%s: empty read_name param\n", fname);
            // A refused item only clears ok; parsing goes on so that later mistakes are printed
            // too.
            ok = false;
            continue;
          }
          if (!hashSets[kind]) {
            hashSets[kind] = new StringHashSet();
            newSets[kind].push_back(hashSets[kind]);
          }
          for (const std::string& n : items) hashSets[kind]->insert(n.c_str());
        } else if (key == "read_name_file") {
          std::vector<std::string> files;
          split(val.c_str(), "|", files);
          if (files.empty()) {
            print_message("%s: empty read_name_file param\n", fname);
            ok = false;
            continue;
          }
          for (const std::string& f : files) {
            if (endsWith(f, ".db")) {
              // A missing file is an option error like a missing text file; a
              // file LMDB refuses throws "mdb failed" from the set.
              if (::access(f.c_str(), R_OK) != 0) {
                print_message("%s: Failed to open file %s, %s\n", fname, f.c_str(),
                             std::strerror(errno));
                ok = false;
                break;
              }
              newSets[kind].push_back(new StringMdbSet(f, "r"));
              continue;
            }
            if (!hashSets[kind]) {
              hashSets[kind] = new StringHashSet();
              newSets[kind].push_back(hashSets[kind]);
            }
            // Cleared so that a failed load does not report an error left by an earlier call.
            errno = 0;
            if (!hashSets[kind]->load(f.c_str())) {
              print_message("%s: Failed to open file %s, %s\n", fname, f.c_str(),
                           std::strerror(errno));
              ok = false;
              break;
            }
          }
        } else if (key != "include" && key != "exclude" && key != "mark_dup") {
          print_message("%s: Unknown option %s\n", fname, key.c_str());
          ok = false;
        }
      }
    }
  } catch (...) {
    // A throwing set constructor would otherwise leak the sets already made, as the local vectors
    // hold plain pointers.
    adopt();
    throw;
  }
  adopt();
  return ok;
}

Read* ReadNameFilter::filter(Read* read) {
  for (StringSetBase* s : excludeSets) {
    if (!s->contains(read->name)) continue;
    if (!markFlags) return nullptr;
    BamRecord rec{};
    read->toRecord(rec);
    // OR keeps the other flag bits: 0x10 becomes 0x410. The marked read is returned at once,
    // without having to be in an include set.
    rec.flag |= static_cast<uint16_t>(markFlags);
    Read* marked = new BAMRead(rec, read->readGroup, false, read->inputIndex);
    bam_record_free_data(rec);
    return marked;
  }
  // Without include sets every name not excluded passes; one include set, even an empty one, makes
  // membership required.
  if (includeSets.empty()) return read;
  for (StringSetBase* s : includeSets)
    if (s->contains(read->name)) return read;
  return nullptr;
}
