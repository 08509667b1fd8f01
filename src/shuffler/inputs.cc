// The sender's input: framed messages, FASTQ cut into blocks, SAM routed by
// position.

#include "readdata/reference/region.h"
#include "shuffler/message.h"
#include "shuffler/roles.h"
#include "shuffler/run_state.h"

#include <boost/asio/error.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace shuffler {

namespace {

bool is_eof(const boost::system::system_error& e) { return e.code() == boost::asio::error::eof; }
bool is_aborted(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// Guesses the format from the dot-separated endings of a name. A final gz is dropped first, so
// reads.fastq.gz is fastq and reads.gz is gzip. Each test needs at least two fields, so a bare sam
// is message and sam.gz is gzip.
std::string format_of(const std::string& name) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    fields.push_back(name.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string format = "message";
  if (fields.size() >= 2 && fields.back() == "gz") {
    fields.pop_back();
    format = "gzip";
  }
  if (fields.size() >= 2 && (fields.back() == "fastq" || fields.back() == "fq")) return "fastq";
  if (fields.size() >= 2 && fields.back() == "sam") return "sam";
  return format;
}

// How messages name input `index` of `files`: standard input without one.
std::string input_name(const std::vector<std::string>& files, size_t index) {
  return index < files.size() ? files[index] : "stdin";
}

// Why the sender cannot read input `file`, or "" when it can. Looked at
// without opening it: opening and closing a FIFO would end its writer's
// stream.
std::string unreadable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || ::access(file.c_str(), R_OK) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  return std::string();
}

// Opens the stream of an input FILE, or adopts standard input without one.
void open_input(pipe_command& cmd, const std::vector<std::string>& files) {
  if (files.empty()) cmd.adopt(0);
  else open_input_file(cmd, files[0]);
}

}  // namespace

// Settles format, options and files before the run. It returns false after reporting the first
// problem, with plan then only partly filled.
bool plan_input(const settings& s, input_plan& plan) {
  plan.files = s.files;
  plan.format = s.format;
  if (plan.format.empty()) {
    // The count of files matters here only when no format was given: two files mean fastq whatever
    // their names. With fastq named outright, three or more are accepted.
    if (s.files.size() >= 3) {
      report_line("Too many input files");
      return false;
    }
    if (s.files.size() == 2) plan.format = "fastq";
    else if (s.files.size() == 1) plan.format = format_of(s.files[0]);
    else plan.format = "message";
  }
  const std::string& f = plan.format;
  if (f != "message" && f != "gzip" && f != "fastq" && f != "sam") {
    report_line("Unknown input format " + f);
    return false;
  }
  if (f != "fastq" && s.files.size() > 1) {
    report_line("Too many input files");
    return false;
  }
  if (f == "fastq") {
    auto it = s.options.find("blksize");
    if (it != s.options.end()) {
      int64_t v;
      if (!read_decimal(it->second.c_str(), 1, INT64_MAX, &v)) {
        report_line("Invalid blksize " + it->second + " (a whole number of bases, 1 or more)");
        return false;
      }
      plan.blksize = static_cast<uint64_t>(v);
    }
  }
  if (f == "sam") {
    bool any = false;
    for (const auto& [key, value] : s.options) {
      // sK, and what looks like one with a sign before K.
      if (key.size() < 2 || key[0] != 's' || !std::strchr("0123456789+-", key[1])) continue;
      any = true;
      // The whole id, digits only and without a leading zero: "s1x" names
      // no shard 1, and "s01" would be a second key for it.
      int64_t n = 0;
      // Group 0 cannot be named as a shard: s0 fails on its first digit. With max_groups 4, s1 to
      // s3 pass and s4 is out of range.
      if (key[1] == '0' || !read_decimal(key.c_str() + 1, 1, s.max_groups - 1, &n) ||
          key[1] == '+') {
        report_line("Invalid shard id " + key.substr(1) + " (sK: K from 1 to " +
                    std::to_string(s.max_groups - 1) + ", decimal)");
        return false;
      }
      IntervalMap parsed;
      // The parser takes a writable buffer, so it gets a copy and value stays whole for the
      // messages below.
      std::string text = value;
      if (!parseShardList(text.data(), parsed)) {
        report_line("Invalid shard " + value);
        return false;
      }
      // An empty list would route nothing to the shard's workers.
      if (parsed.empty()) {
        report_line("Invalid shard " + key + "=" + value + " (no region)");
        return false;
      }
      // Turns the options round, from intervals by shard to intervals by contig, each tagged with
      // its shard number. A contig named by several shards gathers all their intervals in one
      // list.
      for (const auto& [contig, ivs] : parsed)
        for (const Interval& iv : ivs)
          plan.regions[contig].push_back({static_cast<int>(n), iv.start, iv.end});
      // Gaps count too: with s1 and s5 alone, groups 0 to 5 need a chunk each, six in all.
      plan.highest_shard = std::max(plan.highest_shard, static_cast<int>(n));
    }
    if (!any) {
      report_line("Missing shard options");
      return false;
    }
    // sort_sam builds one message per group at once, each in a chunk of its
    // own: with fewer chunks than groups it would wait for ever.
    uint64_t groups = static_cast<uint64_t>(plan.highest_shard) + 1;
    // Rounds the pool size up to whole arenas before counting chunks: one byte more than an arena
    // counts as two arenas.
    uint64_t chunks = (static_cast<uint64_t>(s.pool_size) + kArenaSize - 1) / kArenaSize *
                      kChunksPerArena;
    if (groups > chunks) {
      report_line("Too many shards for the pool: groups 0 to " +
                  std::to_string(plan.highest_shard) + " need a " +
                  std::to_string(kChunkSize >> 20) + " MiB chunk each, the pool holds " +
                  std::to_string(chunks) + " (raise -S to at least " +
                  std::to_string((groups + kChunksPerArena - 1) / kChunksPerArena *
                                 (kArenaSize >> 20)) +
                  "M)");
      return false;
    }
  }
  // Read only once a receiver has connected, through a child command whose
  // failure would name neither the file nor the fault: checked before the
  // sender listens. A name ending in '|' is a command, run as given.
  for (const std::string& file : s.files) {
    if (!file.empty() && file.back() == '|') continue;
    const std::string why = unreadable(file);
    if (!why.empty()) {
      report_line("Failed to open input " + file + ": " + why);
      return false;
    }
  }
  return true;
}

// Runs the reader for the planned format and returns when the input has ended or failed.
// ctx.input_finished becomes true only after a complete read; a failure is reported and stops the
// run, while an abort ends quietly.
void run_input(const input_plan& plan, run_context& ctx, const yield_context& yield) {
  if (plan.format == "fastq") return dice_fastq(plan, ctx, yield);
  if (plan.format == "sam") return sort_sam(plan, ctx, yield);
  std::unique_ptr<pipe_command> cmd;
  try {
    cmd = std::make_unique<pipe_command>(ctx.loop);
    if (plan.format == "gzip" && !plan.files.empty()) {
      cmd->open({"gzip", "-dc", plan.files[0]}, 'r', "gzip -dc " + plan.files[0]);
    } else if (plan.format == "gzip") {
      cmd->open({"gzip", "-dc"}, 'r', "gzip -dc");
    } else {
      open_input(*cmd, plan.files);
    }
  } catch (const std::exception& e) {
    report_line(plan.files.empty() ? "stdin" : plan.files[0], e.what());
    stop_run();
    return;
  }
  bool whole = read_messages(*cmd, ctx.groups, yield);
  cmd->close();
  ctx.input_finished = whole;
}

// Leaves its loop only by an exception. End of file before a header is the normal end and gives
// true; an abort gives false without a report. Anything else, a stream cut inside a message
// included, is reported, stops the run and gives false.
bool read_messages(pipe_command& stream, group_table& groups, const yield_context& yield) {
  sg_buffer_list list;
  frame_reader reader;
  try {
    for (;;) {
      list.release();
      reader.read(stream.stream(), list, yield);
      if (peek_header(list).group_id >= groups.size())
        throw std::runtime_error("Group id exceeds maximum");
      // Rewritten with the writer's check, so that a header of eight zero
      // bytes never reaches a connection, where it ends the stream.
      finish_message(list);
      groups[peek_header(list).group_id]->push(list);
    }
  } catch (const boost::system::system_error& e) {
    // system_error is itself a std::exception, so this handler must stand ahead of the general
    // one, or the normal end would be reported as a failure.
    if (is_eof(e)) return true;
    if (is_aborted(e)) return false;
    report_line(stream.describe(), e.what());
    stop_run();
  } catch (const std::exception& e) {
    report_line(stream.describe(), e.what());
    stop_run();
  }
  return false;
}

// Cuts FASTQ into blocks for group 0, taking one record from each input per round, so that records
// at the same place in the files stay together in one block.
void dice_fastq(const input_plan& plan, run_context& ctx, const yield_context& yield) {
  std::vector<std::unique_ptr<pipe_stream>> inputs;
  std::vector<std::string> names;
  try {
    if (plan.files.empty()) {
      auto cmd = std::make_unique<pipe_command>(ctx.loop);
      cmd->adopt(0);
      inputs.push_back(std::make_unique<pipe_stream>());
      inputs.back()->attach(std::move(cmd));
      names.push_back("stdin");
    }
    for (const std::string& f : plan.files) {
      auto cmd = std::make_unique<pipe_command>(ctx.loop);
      open_input_file(*cmd, f);
      inputs.push_back(std::make_unique<pipe_stream>());
      inputs.back()->attach(std::move(cmd));
      names.push_back(f);
    }
  } catch (const std::exception& e) {
    // A name is added only after its input has opened, so names.size() is the index of the one
    // that failed: with one name stored, files[1].
    report_line("dice_fastq", input_name(plan.files, names.size()) + ": " + e.what());
    stop_run();
    return;
  }
  sg_buffer_list block;
  int counter = 0;
  try {
    for (;;) {
      start_message(block, 0, yield);
      char tag[32];
      // The tag carries the number of records read before this block, over all inputs, and is
      // passed for each input's first record in it. With two files and a first block of 100 pairs,
      // the second block gets " #200#".
      std::snprintf(tag, sizeof tag, " #%d#", counter);
      uint64_t bases = 0;
      bool first = true;
      bool ended = false;
      // A block closes once it has blksize bases and the running record count is even, so a single
      // interleaved stream keeps its pairs together. With blksize 100 and records of 150 bases,
      // the first record brings enough bases, but the count is 1 and a second is read.
      while (bases < plan.blksize || counter % 2 != 0) {
        // One record of every FILE; all of them must end together.
        size_t got = 0;
        std::string short_one;
        for (size_t i = 0; i < inputs.size(); ++i) {
          try {
            bases += inputs[i]->read_fastq(block, first ? tag : nullptr, yield);
            ++got;
          } catch (const boost::system::system_error& e) {
            if (is_aborted(e)) throw;
            if (!is_eof(e)) throw std::runtime_error(names[i] + ": " + e.what());
            // The end of one input does not break off the round: the others are still read, so
            // that got shows whether all ended together. With files of 3 and 4 records, got is 1
            // in round four and the first file is named.
            if (short_one.empty()) short_one = names[i];
          } catch (const std::runtime_error& e) {
            throw std::runtime_error(names[i] + ": " + e.what());
          }
        }
        if (got != 0 && got != inputs.size())
          throw std::runtime_error("paired FASTQ inputs of unequal length: " + short_one +
                                   " ends first");
        if (got == 0) {
          // The block already begun is still finished and pushed, even when it holds only its
          // header.
          ended = true;
          break;
        }
        first = false;
        counter += static_cast<int>(inputs.size());
      }
      finish_message(block);
      ctx.groups[0]->push(block);
      if (ended) break;
    }
  } catch (const boost::system::system_error& e) {
    if (!is_aborted(e)) {
      report_line("dice_fastq", e.what());
      stop_run();
    }
    return;
  } catch (const std::exception& e) {
    report_line("dice_fastq", e.what());
    stop_run();
    return;
  }
  for (auto& in : inputs) in->command().close();
  ctx.input_finished = true;
}

// Keeps one message open per group from 0 to highest_shard, with lists[g] belonging to group g,
// while dispatch_sam routes the records.
void sort_sam(const input_plan& plan, run_context& ctx, const yield_context& yield) {
  std::deque<sg_buffer_list> lists;
  pipe_stream input;
  const std::string name = input_name(plan.files, 0);
  try {
    try {
      auto cmd = std::make_unique<pipe_command>(ctx.loop);
      open_input(*cmd, plan.files);
      input.attach(std::move(cmd));
    } catch (const boost::system::system_error& e) {
      // Rethrown as a runtime_error to carry the input's name, so it passes the outer system_error
      // handler and is reported by the last one.
      throw std::runtime_error(name + ": " + e.what());
    }
    for (int g = 0; g <= plan.highest_shard; ++g) {
      lists.emplace_back();
      start_message(lists.back(), static_cast<uint16_t>(g), yield);
    }
    try {
      input.dispatch_sam(plan.regions, lists, ctx.groups, yield);
    } catch (const boost::system::system_error& e) {
      if (is_aborted(e)) throw;
      // End of file is the normal end of the input and falls through to the final pushes.
      if (!is_eof(e)) throw std::runtime_error(name + ": " + e.what());
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(name + ": " + e.what());
    }
    // Each group gets a last push, in group order, even when its message is just a header.
    for (int g = 0; g <= plan.highest_shard; ++g) {
      finish_message(lists[g]);
      ctx.groups[g]->push(lists[g]);
    }
  } catch (const boost::system::system_error& e) {
    if (!is_aborted(e)) {
      report_line("sort_sam", e.what());
      stop_run();
    }
    return;
  } catch (const std::exception& e) {
    report_line("sort_sam", e.what());
    stop_run();
    return;
  }
  input.command().close();
  ctx.input_finished = true;
}

}  // namespace shuffler
