#include "shuffler/run.h"

#include "shuffler/roles.h"
#include "shuffler/run_state.h"

#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <iostream>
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
    std::cerr << "real " << real << " user " << seconds(self.ru_utime) << " sys "
              << seconds(self.ru_stime) << "\n";
  }
  if (getrusage(RUSAGE_CHILDREN, &children) == 0)
    std::cerr << "children user " << seconds(children.ru_utime) << " sys "
              << seconds(children.ru_stime) << "\n";
  std::cerr.flush();
}

// Starts `body` as a coroutine on a strand of its own.
template <typename Body>
void start(boost::asio::io_context& loop, Body body) {
  boost::asio::spawn(boost::asio::make_strand(loop), std::move(body));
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
  std::string host, port;
  for (const std::string& a : s.connect)
    if (!split_address(a, &host, &port)) {
      std::cerr << a << ": no port in the address (HOST:PORT)" << std::endl;
      return 1;
    }
  if (!s.listen.empty() && !split_address(s.listen, &host, &port)) {
    std::cerr << s.listen << ": no port in the address (HOST:PORT)" << std::endl;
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
      std::cerr << "Bad pool size " << s.pool_size << " (cannot allocate)" << std::endl;
      return 1;
    }
    groups = make_groups(s.max_groups);
    run_context ctx{loop, deadline, groups, s.groupid, s.timeout > 1 ? s.timeout : 1};

    if (sender)
      deadline.async_wait(
          [&groups](const boost::system::error_code& ec) { on_group_deadline(groups, ec); });
    for (const std::string& a : s.connect)
      start(loop, [a, &ctx](yield_context y) { connect_peer(a, ctx, y); });
    if (!s.listen.empty())
      start(loop, [a = s.listen, &ctx](yield_context y) { listen_peers(a, ctx, y); });
    if (sender) start(loop, [&in, &ctx](yield_context y) { run_input(in, ctx, y); });
    else start(loop, [&out, &ctx](yield_context y) { write_output(out, ctx, y); });

    loop.run();

    // Teardown: waiting consumers are woken with operation-aborted and end
    // (closing what they own); then the takers still waiting for chunks are
    // woken the same way; only then are the groups destroyed and their
    // queued chunks returned, so that no woken producer pushes into a group
    // being destroyed.
    for (auto& g : groups) g->waiters.cancel_all();
    the_pool().waiters.cancel_all();
    for (auto& g : groups) g.reset();
    deadline.cancel();
    set_run_loop(nullptr);
    // Leaving the scope destroys the loop: coroutines it abandoned unwind
    // and close their sockets and commands.
  }
  print_timing(start_time);
  return run_failed ? 255 : 0;
}

}  // namespace shuffler
