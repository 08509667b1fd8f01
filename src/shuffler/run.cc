#include "shuffler/run.h"

#include "shuffler/message.h"
#include "shuffler/roles.h"
#include "shuffler/run_state.h"

#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <sstream>
#include <new>

namespace shuffler {

void on_group_deadline(group_table& groups, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  for (size_t i = 0; i < groups.size(); ++i) {
    group& g = *groups[i];
    if (g.attended >= 0) continue;
    g.attended = -2 - static_cast<int>(i);
    if (g.queued() > 0) {
      report_line("Unattended group " + std::to_string(i));
      stop_run();
    }
  }
}

namespace {

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; }

void print_timing(const timeval& start) {
  timeval end;
  gettimeofday(&end, nullptr);
  rusage self, children;
  if (getrusage(RUSAGE_SELF, &self) == 0) {
    double real = (end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) * 1e-6;
    std::ostringstream line;
    line << "real " << real << " user " << seconds(self.ru_utime) << " sys "
         << seconds(self.ru_stime);
    report_line(line.str());
  }
  if (getrusage(RUSAGE_CHILDREN, &children) == 0) {
    std::ostringstream line;
    line << "children user " << seconds(children.ru_utime) << " sys " << seconds(children.ru_stime);
    report_line(line.str());
  }
}

// Starts `body` as a coroutine on a strand of its own.
template <typename Body>
void start(boost::asio::io_context& loop, Body body) {
  boost::asio::spawn(boost::asio::make_strand(loop), std::move(body));
}

// Whether the run still has work that may come to its connections; when it
// has none, the keepalive timer stops and the loop ends.
bool run_goes_on(const run_context& ctx) {
  if (ctx.active > 0) return true;
  if (ctx.group_number < 0) {
    // A sender's input that waits for chunks only goes on once a
    // connection writes, which counts as active.
    bool input_reads = !ctx.input_finished && the_pool().waiters.empty();
    return !ctx.deadline_passed || input_reads;
  }
  // A receiver's output is idle while it waits for a message.
  return ctx.groups[0]->waiters.empty();
}

// A receiver's output whose write took nothing for the idle limit has a
// reader that stopped: the write is cancelled, and write_output fails the
// run.
void check_output(run_context& ctx) {
  output_progress& out = ctx.output;
  if (!out.writing || out.stalled || !out.cancel_write) return;
  auto still = boost::asio::deadline_timer::traits_type::now() - out.moved;
  if (still < boost::posix_time::seconds(ctx.idle_seconds)) return;
  out.stalled = true;
  out.cancel_write();
}

// Every kKeepaliveSeconds: wakes the idle connections, which then send a
// keepalive frame; a receiver also checks that its output takes data.
void keepalive_tick(run_context& ctx, boost::asio::deadline_timer& timer) {
  timer.expires_from_now(boost::posix_time::seconds(kKeepaliveSeconds));
  timer.async_wait([&ctx, &timer](const boost::system::error_code& ec) {
    if (ec || !run_goes_on(ctx)) return;
    if (ctx.group_number < 0)
      for (auto& g : ctx.groups) g->wake_idle();
    else {
      check_output(ctx);
      ctx.ack_waiters.resume_all(boost::asio::error::timed_out);
    }
    keepalive_tick(ctx, timer);
  });
}

}  // namespace

int run(const settings& s) {
  // A peer or an output command that goes away shows as EPIPE on the write,
  // which is reported, rather than a silent death by signal.
  signal(SIGPIPE, SIG_IGN);

  // Unusable role settings end the run before anything starts.
  bool sender = s.groupid < 0;
  input_plan in;
  output_plan out;
  std::vector<std::string> addresses = s.connect;
  if (!s.listen.empty()) addresses.push_back(s.listen);
  for (const std::string& a : addresses)
    if (std::string fault = address_fault(a); !fault.empty()) {
      report_line(a, fault);
      return 1;
    }
  if (sender ? !plan_input(s, in) : !plan_output(s, out)) return 1;

  timeval start_time;
  gettimeofday(&start_time, nullptr);
  run_failed = false;
  group_table groups;
  {
    boost::asio::io_context loop;
    set_run_loop(&loop);
    boost::asio::deadline_timer deadline(loop);
    deadline.expires_from_now(boost::posix_time::microseconds(int64_t{s.timeout} * 1000000));
    try {
      the_pool().expand(static_cast<uint64_t>(s.pool_size));
    } catch (const std::bad_alloc&) {
      report_line("Bad pool size " + std::to_string(s.pool_size) + " (cannot allocate)");
      return 1;
    }
    groups = make_groups(s.max_groups);
    run_context ctx{loop, deadline, groups, s.groupid, s.timeout > 1 ? s.timeout : 1};

    if (sender)
      deadline.async_wait([&ctx](const boost::system::error_code& ec) {
        if (!ec) ctx.deadline_passed = true;
        on_group_deadline(ctx.groups, ec);
      });
    boost::asio::deadline_timer keepalive(loop);
    keepalive_tick(ctx, keepalive);
    for (const std::string& a : s.connect)
      start(loop, [a, &ctx](yield_context y) { connect_peer(a, ctx, y); });
    if (!s.listen.empty())
      start(loop, [a = s.listen, &ctx](yield_context y) { listen_peers(a, ctx, y); });
    if (sender) start(loop, [&in, &ctx](yield_context y) { run_input(in, ctx, y); });
    else start(loop, [&out, &ctx](yield_context y) { write_output(out, ctx, y); });

    loop.run();

    // The loop has run out of work (or a failure stopped it). Whatever the
    // input still holds would be lost without a word: fail instead.
    if (sender && !run_failed && !ctx.input_finished) {
      report_line(in.files.empty() ? "stdin" : in.files[0],
                  "the input was not read to its end (its reader waits for chunks of the pool)");
      run_failed = true;
    }
    // Ending the streams: a sender's idle connections are woken with
    // operation-aborted and, when nothing failed, write the end-of-stream
    // mark and wait for its acknowledgement; a receiver's output is closed
    // (waiting for its command), and only then do its connections
    // acknowledge. That second stretch runs the loop again, but never after
    // a failure stopped it with operations pending.
    for (auto& g : groups) g->waiters.cancel_all();
    if (!sender) {
      if (run_failed) {
        ctx.ack_waiters.cancel_all();
      } else {
        ctx.output_closed = true;
        ctx.ack_waiters.resume_all({});
      }
    }
    if (!run_failed) {
      keepalive.cancel();
      loop.restart();
      loop.run();
    }
    // A group whose receiver stopped taking data has failed; the others
    // have ended their streams by now.
    for (auto& g : groups)
      if (g->failed()) run_failed = true;

    // Teardown: the takers still waiting for chunks are woken with
    // operation-aborted; only then are the groups destroyed and their
    // queued chunks returned, so that no woken producer pushes into a group
    // being destroyed.
    for (auto& g : groups) g->waiters.cancel_all();
    ctx.ack_waiters.cancel_all();
    the_pool().waiters.cancel_all();
    for (auto& g : groups) g.reset();
    deadline.cancel();
    keepalive.cancel();
    set_run_loop(nullptr);
    // Leaving the scope destroys the loop: coroutines it abandoned unwind
    // and close their sockets and commands.
  }
  print_timing(start_time);
  return run_failed ? 255 : 0;
}

}  // namespace shuffler
