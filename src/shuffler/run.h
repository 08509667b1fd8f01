#pragma once
// One shuffler run: set-up, the event loop with its roles, teardown, the
// timing report and the exit status.

#include "shuffler/command_line.h"
#include "shuffler/group.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

namespace shuffler {

// What every role of a run shares. Lives for the whole run.
struct run_context {
  boost::asio::io_context& loop;
  boost::asio::deadline_timer& deadline;  // the run deadline
  group_table& groups;
  int group_number;  // negative: sender; N >= 0: receiver of group N
  int idle_seconds;  // a receiver gives up on a connection silent this long
};

// The sender's group timer: marks every unclaimed group unattended and
// fails the run ("Unattended group N") for each that holds a message.
void on_group_deadline(group_table& groups, const boost::system::error_code& ec);

// Runs the roles the settings ask for; returns the exit status (0, 1 for a
// role whose configuration is unusable, 255 after a run-time failure).
int run(const settings& s);

}  // namespace shuffler
