#pragma once
// One shuffler run: set-up, the event loop with its roles, teardown, the
// timing report and the exit status.

#include "shuffler/command_line.h"
#include "shuffler/group.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>

namespace shuffler {

// What a receiver's output has done, for its connections to tell their
// senders it is alive while it holds data they are kept waiting for.
// The run's keepalive tick also ends a write that makes no progress for the
// receiver's idle limit: a stopped reader of the output would otherwise
// hold the receiver for ever.
struct output_progress {
  uint64_t taken = 0;    // bytes the output has taken so far
  bool writing = false;  // a write of the output is under way
  // When the output last took data, or the write under way began.
  boost::posix_time::ptime moved;
  // Cancels the write under way (set while the output is open).
  std::function<void()> cancel_write;
  bool stalled = false;  // a write was cancelled for making no progress
};

// What every role of a run shares. Lives for the whole run.
struct run_context {
  boost::asio::io_context& loop;
  boost::asio::deadline_timer& deadline;  // the run deadline
  group_table& groups;
  int group_number;  // negative: sender; N >= 0: receiver of group N
  int idle_seconds;  // a receiver gives up on a connection silent this long

  // Activities that can still bring work to the connections: connect
  // attempts, the listener, connections that are handshaking, receiving or
  // writing (a sender's connection waiting for a message is idle). The
  // keepalive timer runs while any is left (and, for a sender, until the
  // deadline and while its input reads), so that the loop still ends by
  // running out of work.
  int active = 0;
  bool deadline_passed = false;  // sender: the run deadline has expired
  bool input_finished = false;   // sender: the input was read to its end
  // Receiver: each connection's writer of frames to its sender, woken with
  // timed-out every kKeepaliveSeconds (to tell the sender the output is
  // alive) and without an error once the output has closed (to
  // acknowledge the end of the stream); `output_closed` is set then, for a
  // writer busy with a frame at that moment.
  wait_queue ack_waiters{};
  bool output_closed = false;
  output_progress output{};
};

// Counts one activity of run_context::active while it is on: from its
// construction to end() or its destruction, and again after begin().
class activity {
 public:
  explicit activity(run_context& ctx) : ctx_(ctx) { begin(); }
  activity(const activity&) = delete;
  activity& operator=(const activity&) = delete;
  ~activity() { end(); }
  void begin() {
    if (!on_) ++ctx_.active;
    on_ = true;
  }
  void end() {
    if (on_) --ctx_.active;
    on_ = false;
  }

 private:
  run_context& ctx_;
  bool on_ = false;
};

// The sender's group timer: marks every unclaimed group unattended and
// fails the run ("Unattended group N") for each that holds a message.
void on_group_deadline(group_table& groups, const boost::system::error_code& ec);

// Runs the roles the settings ask for; returns the exit status (0, 1 for a
// role whose configuration is unusable, 255 after a run-time failure).
int run(const settings& s);

}  // namespace shuffler
