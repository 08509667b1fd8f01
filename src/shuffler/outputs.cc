// The receiver's output: the payloads of the messages of group 0, in the
// order they were queued, to a file or standard output.

#include "shuffler/message.h"
#include "shuffler/roles.h"
#include "shuffler/run_state.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include <cerrno>
#include <iterator>

namespace shuffler {

namespace {
// Chunks gathered into one write at most (what one writev takes here).
constexpr uint64_t kBatchChunks = 64;

// transfer_all_at_once that counts in `p` what each system call took.
struct transfer_all_counted {
  output_progress* p;
  uint64_t before;
  size_t operator()(const boost::system::error_code& ec, size_t done) const {
    if (p) {
      p->taken = before + done;
      // The call with the error of a cancelled write is no progress.
      if (!ec) p->moved = boost::asio::deadline_timer::traits_type::now();
    }
    return transfer_all_at_once{}(ec, done);
  }
};
}  // namespace

bool plan_output(const settings& s, output_plan& plan) {
  plan.format = s.format.empty() ? "text" : s.format;
  if (plan.format != "text" && plan.format != "fastq" && plan.format != "sam") {
    report_line("Unknown output format " + plan.format);
    return false;
  }
  if (s.files.size() > 1) {
    report_line("Too many output files");
    return false;
  }
  if (!s.files.empty()) plan.file = s.files[0];
  return true;
}

namespace {

// Opens the output FILE in this process, so a failure names the file at
// once and a FIFO never blocks anyone: it is opened non-blocking and, while
// it has no reader (ENXIO), tried again on the loop until the run
// deadline. Returns the descriptor; throws boost::system::system_error.
int open_output(const std::string& path, run_context& ctx, const yield_context& yield) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != ENXIO) throw boost::system::system_error(errno, boost::system::system_category());
    if (ctx.deadline.expires_at() <= boost::asio::deadline_timer::traits_type::now())
      throw std::runtime_error("no reader opened the FIFO before the run deadline");
    boost::asio::deadline_timer pause(ctx.loop, boost::posix_time::milliseconds(100));
    pause.async_wait(yield);
  }
}

}  // namespace

void write_output(const output_plan& plan, run_context& ctx, const yield_context& yield) {
  pipe_command out(ctx.loop);
  try {
    if (plan.file.empty()) out.adopt(1);
    else out.write_to(open_output(plan.file, ctx, yield), plan.file);
  } catch (const std::exception& e) {
    report_line(plan.file.empty() ? "stdout" : plan.file, e.what());
    stop_run();
    return;
  }
  output_progress& progress = ctx.output;
  progress.cancel_write = [&out] {
    boost::system::error_code ignored;
    out.stream().cancel(ignored);
  };
  write_messages(out, *ctx.groups[0], yield, &progress);
  progress.cancel_write = nullptr;
  if (progress.stalled) {
    // The reader of the output stopped: what it has not taken cannot be
    // delivered, and waiting on it would hold this receiver and its sender
    // for ever.
    auto still = boost::asio::deadline_timer::traits_type::now() - progress.moved;
    report_line(out.describe(), "the output took no data for " +
                                    std::to_string(still.total_seconds()) +
                                    " seconds (its reader stopped); the receiver fails");
    out.abandon();
    stop_run();
    return;
  }
  out.close();
}

void write_messages(pipe_command& stream, group& source, const yield_context& yield,
                    output_progress* progress) {
  sg_buffer_list list;
  output_progress unused;
  output_progress& p = progress ? *progress : unused;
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
      p.writing = true;
      p.moved = boost::asio::deadline_timer::traits_type::now();
      size_t n = boost::asio::async_write(stream.stream(), list.const_buffers(),
                                          transfer_all_counted{&p, p.taken}, yield);
      p.writing = false;
      list.consume(n);
    }
  } catch (const boost::system::system_error& e) {
    p.writing = false;
    if (e.code() == boost::asio::error::operation_aborted) return;
    report_line(stream.describe(), e.what());
    stop_run();
  } catch (const std::exception& e) {
    p.writing = false;
    report_line(stream.describe(), e.what());
    stop_run();
  }
}

}  // namespace shuffler
