#pragma once
// The coroutines of a run: connections (connect, listen, both ends of a
// connection), the sender's input and the receiver's output.

#include "shuffler/command_line.h"
#include "shuffler/pipe_command.h"
#include "shuffler/run.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace shuffler {

// A new connection has until the run deadline, but at least 1 and at most
// this many seconds, to show who it is; a silent peer is dropped so that it
// cannot keep the run alive.
inline constexpr int kHandshakeSeconds = 10;

// HOST:PORT split at ':', or [ADDRESS]:PORT for an IPv6 address (an empty
// host is "localhost"; a numeric port loses its leading zeros). False when
// there is no port field.
bool split_address(const std::string& address, std::string* host, std::string* port);
// Why `address` cannot be used (no port; an IPv6 address without its
// brackets; a numeric port outside 1-65535; a port that is neither a
// number nor a service known to this machine), or an empty text.
std::string address_fault(const std::string& address);

void connect_peer(const std::string& address, run_context& ctx, const yield_context& yield);
void listen_peers(const std::string& address, run_context& ctx, const yield_context& yield);
// Starts the coroutine of one connection, which takes the socket over;
// `accepted`: the connection came to our listener (a stray peer there is
// dropped, where a peer we connected to is one we were told to use).
void shuffle(boost::asio::ip::tcp::socket socket, run_context& ctx, bool accepted);
// The two ends of a connection; `act` is the connection's activity, off
// while it is idle.
void serve_group(std::shared_ptr<boost::asio::ip::tcp::socket> socket, run_context& ctx,
                 activity& act, const yield_context& yield);
void receive_into(std::shared_ptr<boost::asio::ip::tcp::socket> socket, run_context& ctx,
                  activity& act, bool accepted, const yield_context& yield);

// The sender's input, decided before the loop starts.
struct input_plan {
  std::string format;  // "message", "gzip", "fastq" or "sam"
  std::vector<std::string> files;
  uint64_t blksize = 10000000;
  region_table regions;
  int highest_shard = 0;
};
// Chooses the format and checks the options; prints the role's line and
// returns false when they are unusable. Each producer sets
// run_context::input_finished once it has read its input to the end.
bool plan_input(const settings& s, input_plan& plan);
void run_input(const input_plan& plan, run_context& ctx, const yield_context& yield);

// True when the stream was read to its end; false after a failure (printed,
// the run stopped) or when the end of the run cut it short.
bool read_messages(pipe_command& stream, group_table& groups, const yield_context& yield);
void dice_fastq(const input_plan& plan, run_context& ctx, const yield_context& yield);
void sort_sam(const input_plan& plan, run_context& ctx, const yield_context& yield);

// The receiver's output.
struct output_plan {
  std::string format;  // "text", "fastq" or "sam"
  std::string file;    // empty: standard output
};
bool plan_output(const settings& s, output_plan& plan);
void write_output(const output_plan& plan, run_context& ctx, const yield_context& yield);
// Writes the payloads of `source`'s messages to `stream` until the wait for
// one is cancelled; counts what the stream takes in `progress` when given.
void write_messages(pipe_command& stream, group& source, const yield_context& yield,
                    output_progress* progress = nullptr);

}  // namespace shuffler
