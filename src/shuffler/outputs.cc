// The receiver's output: the payloads of the messages of group 0, in the
// order they were queued, to a file or standard output.

#include "shuffler/message.h"
#include "shuffler/roles.h"
#include "shuffler/run_state.h"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <iostream>
#include <iterator>

namespace shuffler {

namespace {
// Chunks gathered into one write at most (what one writev takes here).
constexpr uint64_t kBatchChunks = 64;
}  // namespace

bool plan_output(const settings& s, output_plan& plan) {
  plan.format = s.format.empty() ? "text" : s.format;
  if (plan.format != "text" && plan.format != "fastq" && plan.format != "sam") {
    std::cerr << "Unknown output format " << plan.format << std::endl;
    return false;
  }
  if (s.files.size() > 1) {
    std::cerr << "Too many output files" << std::endl;
    return false;
  }
  if (!s.files.empty()) plan.file = s.files[0];
  return true;
}

void write_output(const output_plan& plan, run_context& ctx, const yield_context& yield) {
  pipe_command out(ctx.loop);
  try {
    if (plan.file.empty()) out.adopt(1);
    else out.open_file_writer(plan.file);
  } catch (const std::exception& e) {
    report_line(plan.file.empty() ? "stdout" : plan.file, e.what());
    stop_run();
    return;
  }
  write_messages(out, *ctx.groups[0], yield);
  out.close();
}

void write_messages(pipe_command& stream, group& source, const yield_context& yield) {
  sg_buffer_list list;
  try {
    for (;;) {
      list.release();
      source.pop(list, yield);
      list.consume(kHeaderSize);
      // Messages already queued (the output fell behind) go out with the
      // same write, in order; popping them does not suspend.
      while (source.queued() > 0 && list.count() < kBatchChunks) {
        sg_buffer& last = list.chunks().back();
        source.pop(list, yield);
        std::next(list.chunks().iterator_to(last))->pos += kHeaderSize;
      }
      size_t n = boost::asio::async_write(stream.stream(), list.const_buffers(),
                                            transfer_all_at_once{}, yield);
      list.consume(n);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return;
    report_line(stream.describe(), e.what());
    stop_run();
  } catch (const std::exception& e) {
    report_line(stream.describe(), e.what());
    stop_run();
  }
}

}  // namespace shuffler
