// Connections: connecting, listening, and both ends of a connection.

#include "shuffler/message.h"
#include "shuffler/roles.h"
#include "shuffler/run_state.h"
#include "shuffler/send_progress.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/lexical_cast.hpp>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace shuffler {

using boost::asio::ip::tcp;

namespace {

// Cancels a socket's pending operations when it stays silent too long.
// Shared with the timer's handler, so a late handler finds the state alive.
// arm() only moves the deadline; the one timer wait in flight, when it
// expires early, waits again for the rest. A receiver re-arms once per
// message, and restarting the timer each time would cost a timer update
// and a cancelled handler per message.
class watchdog {
 public:
  using clock = boost::asio::deadline_timer::traits_type;
  watchdog(boost::asio::io_context& loop, std::shared_ptr<tcp::socket> socket)
      : s_(std::make_shared<state>(loop, socket)) {}
  ~watchdog() {
    disarm();
    s_->excused = nullptr;
  }
  void arm(int seconds) {
    s_->seconds = seconds;
    s_->since = clock::now();
    s_->deadline = s_->since + boost::posix_time::seconds(seconds);
    s_->armed = true;
    if (!s_->waiting) wait(s_);
    else if (s_->deadline < s_->timer.expires_at()) s_->timer.cancel();  // waits again, sooner
  }
  void disarm() {
    s_->armed = false;
    if (s_->waiting) s_->timer.cancel();
  }
  bool fired() const { return s_->fired; }
  // Whole seconds since the last arm(): how long the peer really gave
  // nothing, excused stretches included, which a message must name rather
  // than the limit.
  int64_t waited() const { return (clock::now() - s_->since).total_seconds(); }
  // While armed, `excused` is asked every kKeepaliveSeconds; true (the
  // silence is not the peer's, or the peer showed otherwise that it is
  // alive) starts the deadline anew. It must not outlive what it uses: the
  // watchdog drops it when destroyed.
  void excuse_when(std::function<bool()> excused) { s_->excused = std::move(excused); }

 private:
  struct state {
    state(boost::asio::io_context& loop, std::shared_ptr<tcp::socket> s) : timer(loop), socket(s) {}
    boost::asio::deadline_timer timer;
    std::weak_ptr<tcp::socket> socket;
    boost::posix_time::ptime deadline;
    boost::posix_time::ptime since;  // of the last arm()
    int seconds = 0;       // of the last arm()
    bool armed = false;    // a deadline is set
    bool waiting = false;  // a timer wait is in flight
    bool fired = false;
    std::function<bool()> excused;
  };
  static void wait(const std::shared_ptr<state>& s) {
    s->waiting = true;
    boost::posix_time::ptime at = s->deadline;
    if (s->excused) at = std::min(at, clock::now() + boost::posix_time::seconds(kKeepaliveSeconds));
    s->timer.expires_at(at);
    s->timer.async_wait([s](const boost::system::error_code& ec) {
      s->waiting = false;
      // Disarmed: done. Cancelled but armed again since, or expired before
      // a deadline that moved on: wait for the current deadline.
      if (!s->armed) return;
      if (ec && ec != boost::asio::error::operation_aborted) return;
      if (!ec && s->excused && s->excused() && s->armed)
        s->deadline = clock::now() + boost::posix_time::seconds(s->seconds);
      if (!s->armed) return;
      if (ec || clock::now() < s->deadline) {
        wait(s);
        return;
      }
      s->fired = true;
      if (auto sock = s->socket.lock()) {
        boost::system::error_code ignored;
        sock->cancel(ignored);
      }
    });
  }
  std::shared_ptr<state> s_;
};

// The frames a receiver sends its sender after its handshake: the
// handshake again, each second in which its output takes data it holds
// (it is alive, though it may leave our writes waiting) and after the end
// of the stream while it finishes its output, then the end mark once its
// output has closed (the acknowledgement). A frame read in part stays for
// the next read.
class receiver_frames {
 public:
  explicit receiver_frames(uint16_t group) : group_(group) {}
  // Takes the frames the socket holds now, without waiting; true when one
  // or more were the receiver's handshake. Throws std::runtime_error for
  // any other frame (an end mark among them: the stream has not ended).
  bool poll(tcp::socket& socket) {
    bool heard = false;
    for (;;) {
      boost::system::error_code ec;
      if (socket.available(ec) == 0 || ec) return heard;
      have_ += socket.read_some(boost::asio::buffer(bytes_ + have_, kHeaderSize - have_), ec);
      if (ec) return heard;  // a broken connection shows on the writes
      if (have_ < kHeaderSize) continue;
      have_ = 0;
      const message_header h = decode_header(bytes_);
      if (is_end_of_stream(h))
        throw std::runtime_error("the receiver acknowledged the end of the stream before it ended");
      check(h);
      heard = true;
    }
  }
  // Waits for the next frame: true for the end mark, false for the
  // handshake. Throws what async_read throws, and std::runtime_error for
  // any other frame.
  bool next(tcp::socket& socket, const yield_context& yield) {
    boost::asio::async_read(socket, boost::asio::buffer(bytes_ + have_, kHeaderSize - have_), yield);
    have_ = 0;
    const message_header h = decode_header(bytes_);
    if (is_end_of_stream(h)) return true;
    check(h);
    return false;
  }

 private:
  void check(const message_header& h) const {
    if (!header_valid(h) || h.length != 0 || h.group_id != group_)
      throw std::runtime_error("not an acknowledgement of the end of the stream");
  }
  char bytes_[kHeaderSize];
  size_t have_ = 0;
  uint16_t group_;
};

// Calls `took` whenever the kernel shows the peer taking data of ours that
// already left the socket's send queue or waits in it (send_progress.h);
// checks a few times a second until stopped or destroyed.
class progress_probe {
 public:
  progress_probe(boost::asio::io_context& loop, const std::shared_ptr<tcp::socket>& socket,
                 std::function<void()> took)
      : s_(std::make_shared<state>(loop, socket, std::move(took))) {
    s_->seen = read_send_progress(socket->native_handle(), &s_->last);
    tick(s_);
  }
  ~progress_probe() { stop(); }
  progress_probe(const progress_probe&) = delete;
  progress_probe& operator=(const progress_probe&) = delete;
  void stop() {
    s_->on = false;
    s_->timer.cancel();
  }
  // The kernel reports the peer's window, so a reader taking data from
  // its own buffers shows.
  bool sees_window() const { return s_->seen && s_->last.has_window; }

 private:
  static constexpr int kProbeMilliseconds = 200;
  struct state {
    state(boost::asio::io_context& loop, std::weak_ptr<tcp::socket> s, std::function<void()> t)
        : timer(loop), socket(std::move(s)), took(std::move(t)) {}
    boost::asio::deadline_timer timer;
    std::weak_ptr<tcp::socket> socket;
    std::function<void()> took;
    send_progress last;
    bool seen = false;
    bool on = true;  // off once stopped: a handler queued before then does nothing
  };
  static void tick(const std::shared_ptr<state>& s) {
    s->timer.expires_from_now(boost::posix_time::milliseconds(kProbeMilliseconds));
    s->timer.async_wait([s](const boost::system::error_code& ec) {
      if (ec || !s->on) return;
      auto sock = s->socket.lock();
      if (!sock || !sock->is_open()) return;
      send_progress now;
      if (read_send_progress(sock->native_handle(), &now)) {
        if (s->seen && took_data(s->last, now)) s->took();
        s->last = now;
        s->seen = true;
      }
      tick(s);
    });
  }
  std::shared_ptr<state> s_;
};

// transfer_all_at_once that counts every partial write as progress: the
// watchdog fires only when the peer takes nothing for `seconds`.
struct transfer_all_watched {
  watchdog* dog;
  int seconds;
  size_t operator()(const boost::system::error_code& ec, size_t done) const {
    // The call with the error of a cancelled write is no progress.
    if (!ec) dog->arm(seconds);
    return transfer_all_at_once{}(ec, done);
  }
};

// The line for a receiver that stopped reading: the sender cannot wait for
// it for ever, and cannot hand its data to anyone else.
std::string stalled_text(int64_t seconds) {
  return "the receiver took no data for " + std::to_string(seconds) +
         " seconds (it stopped reading); the group fails";
}

std::string endpoint_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  return ec ? std::string("unknown peer") : boost::lexical_cast<std::string>(ep);
}

bool is(const boost::system::system_error& e, boost::asio::error::basic_errors code) {
  return e.code() == code;
}
bool is(const boost::system::system_error& e, boost::asio::error::misc_errors code) {
  return e.code() == code;
}

// The peer closed or reset the connection.
bool receiver_gone(const boost::system::system_error& e) {
  return is(e, boost::asio::error::connection_reset) || is(e, boost::asio::error::broken_pipe) ||
         is(e, boost::asio::error::eof);
}

tcp::resolver::results_type resolve_address(const std::string& address, run_context& ctx,
                                            const yield_context& yield) {
  std::string host, port;
  split_address(address, &host, &port);
  // The timer's handler can be queued, already expired, when the look-up
  // returns; it then finds the resolver gone rather than a dead frame.
  auto resolver = std::make_shared<tcp::resolver>(ctx.loop);
  boost::asio::deadline_timer timer(ctx.loop, ctx.deadline.expires_at());
  timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](
                       const boost::system::error_code& ec) {
    if (auto r = weak.lock(); r && !ec) r->cancel();
  });
  auto results = resolver->async_resolve(host, port, tcp::resolver::address_configured, yield);
  timer.cancel();
  return results;
}

// The line for a peer dropped before it showed who it is: `missing` and
// the seconds it had when the wait ran out, else the error (none when the
// end of the run cut the wait short).
void report_dropped(const std::string& peer, const boost::system::system_error& e, bool timed_out,
                    const char* missing, int seconds) {
  if (timed_out)
    report_line(peer, std::string(missing) + " within " + std::to_string(seconds) +
                          " seconds; connection dropped");
  else if (!is(e, boost::asio::error::operation_aborted))
    report_line(peer, std::string(e.what()) + "; connection dropped");
}

// Seconds a connection has to show who it is (a receiver its handshake, a
// sender its greeting): until the run deadline, but at least 1 and at most
// kHandshakeSeconds, so a peer accepted late still gets a moment.
int handshake_seconds(const run_context& ctx) {
  auto left = ctx.deadline.expires_at() - boost::asio::deadline_timer::traits_type::now();
  int64_t ms = left.total_milliseconds();
  int64_t s = ms <= 0 ? 0 : (ms + 999) / 1000;
  return static_cast<int>(std::clamp<int64_t>(s, 1, kHandshakeSeconds));
}

void write_frame(tcp::socket& socket, const message_header& h, const yield_context& yield) {
  char bytes[kHeaderSize];
  encode_header(h, bytes);
  boost::asio::async_write(socket, boost::asio::buffer(bytes), yield);
}

// The sender's end of a finished stream: the end-of-stream mark, then the
// receiver's frames until its acknowledgement. False, with the line
// printed (`peer` names the connection and its group), when it does not
// come.
//
// The last data and the mark may wait in the receiver's kernel buffers,
// where writes that completed say nothing of whether it reads them. Until
// its first frame after the mark (it has read everything then, or its
// output holds data and takes some), the receiver is given the idle limit
// each time to take some of that data, as the kernel sees it (its window
// widening, our bytes acknowledged); from that frame on it sends one every
// kKeepaliveSeconds while its output is alive, until it acknowledges, and
// a silence of the idle limit fails the group. A stopped receiver,
// wherever in the stream it stopped, so fails the group in bounded time.
// Without the window figure a slow reader cannot be told from a stopped
// one before that first frame: the wait is then kAckSeconds.
bool end_stream(const std::shared_ptr<tcp::socket>& shared, receiver_frames& frames,
                const std::string& peer, run_context& ctx, const yield_context& yield) {
  tcp::socket& socket = *shared;
  const int seconds = ctx.idle_seconds;
  watchdog dog(ctx.loop, shared);
  int before_heard = kAckSeconds;  // the limit until the receiver's first frame
  progress_probe probe(ctx.loop, shared, [&dog, &before_heard] { dog.arm(before_heard); });
  if (probe.sees_window()) before_heard = seconds;
  bool marked = false;  // the end mark is written
  bool heard = false;   // a frame of the receiver came after it
  try {
    dog.arm(seconds);
    boost::asio::async_write(socket, boost::asio::buffer(kEndOfStream), yield);
    marked = true;
    for (;;) {
      dog.arm(heard ? seconds : before_heard);
      if (frames.next(socket, yield)) return true;
      if (!heard) probe.stop();
      heard = true;
    }
  } catch (const boost::system::system_error& e) {
    if (dog.fired() && !heard && (!marked || before_heard == seconds))
      report_line(peer, stalled_text(dog.waited()));
    else if (dog.fired() && heard)
      report_line(peer, "the receiver sent nothing for " + std::to_string(dog.waited()) +
                           " seconds before acknowledging the end of the stream (it stopped); "
                           "the group fails");
    else if (dog.fired())
      report_line(peer, "no acknowledgement of the end of the stream within " +
                           std::to_string(kAckSeconds) + " seconds");
    else if (e.code() == boost::asio::error::eof || e.code() == boost::asio::error::connection_reset)
      report_line(peer, "the receiver closed without acknowledging the end of the stream "
                       "(its output did not close cleanly)");
    else
      report_line(peer, e.what());
  } catch (const std::exception& e) {
    report_line(peer, e.what());
  }
  return false;
}

}  // namespace

std::string address_fault(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address[0] == '[' && address.find(']') == std::string::npos)
    return "no ']' after the IPv6 address ([ADDRESS]:PORT)";
  // Without brackets the colons of an IPv6 address cannot be told from the
  // one before the port.
  if (!address.empty() && address[0] != '[' && address.find(':') != address.rfind(':'))
    return "an IPv6 address goes in brackets ([ADDRESS]:PORT)";
  if (!split_address(address, &host, &port)) return "no port in the address (HOST:PORT)";
  // A port that is not a number is a service name, which must be known
  // here: "0x10", "-1" or "80k" would only fail once the run has started.
  if (port.find_first_not_of("0123456789") != std::string::npos)
    return ::getservbyname(port.c_str(), "tcp")
               ? ""
               : "port " + port + " is neither a number from 1 to 65535 nor a known service";
  // split_address has dropped leading zeros: 00048877 is port 48877.
  if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535)
    return "port " + port + " out of range (1 to 65535)";
  return "";
}

bool split_address(const std::string& address, std::string* host, std::string* port) {
  size_t colon = address.find(':');
  if (!address.empty() && address[0] == '[') {
    // [IPv6 address]:PORT
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    *host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    if (colon == std::string::npos) return false;
    *host = address.substr(0, colon);
  }
  if (host->empty()) *host = "localhost";
  size_t next = address.find(':', colon + 1);
  *port = address.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
  if (port->empty()) return false;
  // A number with leading zeros is the number, for the range check and the
  // name look-up alike.
  if (port->find_first_not_of("0123456789") == std::string::npos) {
    size_t digits = port->find_first_not_of('0');
    *port = digits == std::string::npos ? "0" : port->substr(digits);
  }
  return true;
}

void connect_peer(const std::string& address, run_context& ctx, const yield_context& yield) {
  activity connecting(ctx);
  try {
    auto endpoints = resolve_address(address, ctx, yield);
    // Shared with the timer's handler, which may run after this frame ends.
    auto passed = std::make_shared<bool>(ctx.deadline.expires_at() <=
                                         boost::asio::deadline_timer::traits_type::now());
    boost::asio::deadline_timer limit(ctx.loop, ctx.deadline.expires_at());
    limit.async_wait([passed](const boost::system::error_code& ec) {
      if (!ec) *passed = true;
    });
    tcp::socket socket(ctx.loop);
    for (;;) {
      boost::system::error_code ec;
      boost::asio::async_connect(socket, endpoints, yield[ec]);
      if (!ec) {
        limit.cancel();
        shuffle(std::move(socket), ctx, false);
        return;
      }
      bool retry = ec == boost::asio::error::timed_out || ec == boost::asio::error::connection_refused;
      if (retry) {
        socket.close();
        boost::asio::deadline_timer pause(ctx.loop, boost::posix_time::seconds(1));
        pause.async_wait(yield);
      }
      if (!retry || *passed) {
        limit.cancel();
        report_line(address, ec.message());
        stop_run();
        return;
      }
    }
  } catch (const std::exception& e) {
    report_line(address, e.what());
    stop_run();
  }
}

void listen_peers(const std::string& address, run_context& ctx, const yield_context& yield) {
  activity listening(ctx);
  try {
    auto endpoints = resolve_address(address, ctx, yield);
    auto acceptor = std::make_shared<tcp::acceptor>(ctx.loop);
    tcp::endpoint ep = endpoints.begin()->endpoint();
    acceptor->open(ep.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen(128);
    boost::asio::deadline_timer limit(ctx.loop, ctx.deadline.expires_at());
    limit.async_wait([weak = std::weak_ptr<tcp::acceptor>(acceptor)](
                         const boost::system::error_code& ec) {
      if (auto a = weak.lock(); a && !ec) a->cancel();
    });
    for (;;) {
      tcp::socket socket(ctx.loop);
      boost::system::error_code ec;
      acceptor->async_accept(socket, yield[ec]);
      if (!ec) {
        shuffle(std::move(socket), ctx, true);
        continue;
      }
      if (ec == boost::asio::error::interrupted) continue;
      limit.cancel();
      if (ec == boost::asio::error::operation_aborted) return;
      report_line(address, ec.message());
      stop_run();
      return;
    }
  } catch (const boost::system::system_error& e) {
    // The run's deadline cut the look-up short: no receiver can come any
    // more, and the group deadline reports the groups left unattended.
    if (e.code() == boost::asio::error::operation_aborted) return;
    report_line(address, e.what());
    stop_run();
  } catch (const std::exception& e) {
    // Name look-up, bind and listen failures.
    report_line(address, e.what());
    stop_run();
  }
}

void shuffle(tcp::socket socket, run_context& ctx, bool accepted) {
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  run_context* c = &ctx;
  // Counted from here, not from the coroutine's start, so the keepalive
  // timer never sees a gap between the connect and the connection.
  auto act = std::make_shared<activity>(ctx);
  boost::asio::spawn(boost::asio::make_strand(ctx.loop), [sock, c, act, accepted](yield_context y) {
    if (c->group_number < 0) serve_group(sock, *c, *act, y);
    else receive_into(sock, *c, *act, accepted, y);
  });
}

void serve_group(std::shared_ptr<tcp::socket> socket, run_context& ctx, activity& act,
                 const yield_context& yield) {
  std::string peer = endpoint_text(*socket);
  sg_buffer_list list;
  message_header hs;
  {
    // A peer that is not a receiver of ours (a stray connection, a bad
    // handshake, a group we do not have) is dropped and logged; the run
    // goes on.
    watchdog dog(ctx.loop, socket);
    int wait = handshake_seconds(ctx);
    dog.arm(wait);
    try {
      char bytes[kHeaderSize];
      boost::asio::async_read(*socket, boost::asio::buffer(bytes), yield);
      hs = decode_header(bytes);
      check_handshake(hs);
      if (hs.group_id >= ctx.groups.size())
        throw std::runtime_error("Group id exceeds maximum");
    } catch (const boost::system::system_error& e) {
      report_dropped(peer, e, dog.fired(), "no handshake", wait);
      return;
    } catch (const std::exception& e) {
      report_line(peer, std::string(e.what()) + "; connection dropped");
      return;
    }
  }
  const uint16_t id = hs.group_id;
  group& g = *ctx.groups[id];
  g.attended = id;
  peer += ": group " + std::to_string(id);
  bool ended = false;  // the run is over (woken with operation-aborted)
  // Every write must make progress within the idle limit: a receiver that
  // stops reading (stopped, or its output blocked) would otherwise hold
  // this connection, and the run, for ever. The watchdog is off while the
  // connection waits for a message.
  // The receiver's handshakes while our writes wait tell a receiver whose
  // output is slow, but takes data, from a stopped one.
  receiver_frames frames(id);
  bool misspoke = false;
  watchdog stall(ctx.loop, socket);
  stall.excuse_when([&frames, &socket, &peer, &misspoke] {
    if (misspoke) return false;
    try {
      return frames.poll(*socket);
    } catch (const std::exception& e) {
      misspoke = true;
      report_line(peer, e.what());
      stop_run();
      return false;
    }
  });
  const int seconds = ctx.idle_seconds;
  try {
    stall.arm(seconds);
    write_frame(*socket, make_header(0, id), yield);  // the greeting
    for (;;) {
      list.release();
      bool got = true;
      if (g.queued() > 0) {
        g.pop(list, yield);  // does not suspend
      } else {
        // Idle while waiting: the run may end around this connection.
        stall.disarm();
        act.end();
        try {
          got = g.pop_or_wake(list, yield);
        } catch (...) {
          act.begin();
          throw;
        }
        act.begin();
        stall.arm(seconds);
      }
      if (!got) {
        write_frame(*socket, make_header(0, id), yield);  // keepalive
        continue;
      }
      size_t n = boost::asio::async_write(*socket, list.const_buffers(),
                                          transfer_all_watched{&stall, seconds}, yield);
      list.consume(n);
    }
  } catch (const boost::system::system_error& e) {
    if (!stall.fired() && receiver_gone(e)) {
      // A receiver that ends on its own (its output stopped taking data)
      // fails its group as a stopped one does; the others go on.
      report_line(peer, std::string(e.what()) + "; the group fails");
      g.fail();
      return;
    }
    if (!stall.fired() && !is(e, boost::asio::error::operation_aborted)) {
      report_line(peer, e.what());
      stop_run();
      return;
    }
    ended = !stall.fired();
  } catch (const std::exception& e) {
    report_line(peer, e.what());
    stop_run();
    return;
  }
  stall.disarm();
  if (stall.fired()) {
    // The group fails, the run goes on for the others; its exit status
    // tells. Outside the handler: giving the group's chunks back may resume
    // the input.
    report_line(peer, stalled_text(stall.waited()));
    g.fail();
    return;
  }
  // The normal end: a run that did not fail ends the stream and waits for
  // the receiver to say its output is closed; after a failure the receiver
  // sees the stream end without the mark and fails too.
  if (ended && !run_failed && !g.failed() && !end_stream(socket, frames, peer, ctx, yield))
    run_failed = true;
}

namespace {

// How far a receiver's connection has read its stream.
enum class stream_state { reading, ended, failed };

// The receiver's frames to its sender, from the greeting on: each
// kKeepaliveSeconds, while the output took data within this receiver's
// idle limit, its handshake (the output is alive), while the stream is
// read only when the output still
// holds data (the sender's writes may then wait on it) and after the end
// mark also while the output has nothing to write (it waits for other
// connections); once the output has closed, the end mark, acknowledging
// the end of the stream. An output that takes nothing for both idle
// limits, this receiver's and then its sender's, so leaves its sender to
// fail the group. A sender that has
// gone needs none of this, so a failed write ends it quietly.
void tell_sender(const std::shared_ptr<tcp::socket>& socket, run_context& ctx,
                 const std::shared_ptr<const stream_state>& state, const yield_context& yield) {
  const uint16_t id = static_cast<uint16_t>(ctx.group_number);
  uint64_t seen = ctx.output.taken;
  int quiet = 0;  // ticks since the output last took data
  for (;;) {
    boost::system::error_code ec;
    if (!ctx.output_closed) ctx.ack_waiters.wait(yield[ec]);
    if (*state == stream_state::failed || run_failed) return;
    if (ec && ec != boost::asio::error::timed_out) return;
    if (!ec) {  // the output has closed
      if (*state == stream_state::ended)
        boost::asio::async_write(*socket, boost::asio::buffer(kEndOfStream), yield[ec]);
      return;
    }
    const bool holds = ctx.output.writing || ctx.groups[0]->queued() > 0;
    quiet = ctx.output.taken != seen ? 0 : quiet + 1;
    seen = ctx.output.taken;
    // A mapper reads its input in batches, and takes nothing while it maps
    // one: a pause shorter than this receiver's own idle limit is not a stop.
    const bool took = quiet * kKeepaliveSeconds < ctx.idle_seconds;
    if (*state == stream_state::reading ? !(took && holds) : !(took || !holds)) continue;
    write_handshake(*socket, id, yield[ec]);
    if (ec) return;
  }
}

}  // namespace

void receive_into(std::shared_ptr<tcp::socket> socket, run_context& ctx, activity& act,
                  bool accepted, const yield_context& yield) {
  std::string peer = endpoint_text(*socket);
  sg_buffer_list list;
  frame_reader reader;
  watchdog dog(ctx.loop, socket);
  // Waiting for chunks of the pool (the output holds them all) is this
  // receiver's own delay, not a silence of the sender's.
  dog.excuse_when([] { return !the_pool().waiters.empty(); });
  auto state = std::make_shared<stream_state>(stream_state::reading);
  // A connection this receiver accepted counts only once its first frame
  // shows a sender: anything else (a port probe, a stray request, silence)
  // is dropped and logged, and the run goes on.
  bool greeted = !accepted;
  int wait = handshake_seconds(ctx);
  auto speak = [&] {
    boost::asio::spawn(yield, [socket, &ctx, state](yield_context y) {
      tell_sender(socket, ctx, state, y);
    });
  };
  try {
    write_handshake(*socket, static_cast<uint16_t>(ctx.group_number), yield);
    if (greeted) speak();
    for (;;) {
      list.release();
      dog.arm(greeted ? ctx.idle_seconds : wait);
      if (reader.read(*socket, list, yield, true) == frame::end_of_stream) break;
      if (!greeted) speak();
      greeted = true;
      // Greetings and keepalives carry nothing to write.
      if (peek_header(list).length == 0) continue;
      ctx.groups[0]->push(list);
    }
    dog.disarm();
  } catch (const boost::system::system_error& e) {
    *state = stream_state::failed;
    if (!greeted) {
      report_dropped(peer, e, dog.fired(), "no greeting of a sender", wait);
      return;
    }
    if (dog.fired()) {
      report_line(peer, "no data for " + std::to_string(ctx.idle_seconds) + " seconds");
    } else if (is(e, boost::asio::error::eof)) {
      report_line(peer, "connection closed before the end of the stream");
    } else {
      report_line(peer, e.what());
    }
    stop_run();
    return;
  } catch (const std::exception& e) {
    *state = stream_state::failed;
    if (!greeted) {
      report_line(peer, std::string(e.what()) + "; connection dropped");
      return;
    }
    report_line(peer, e.what());
    stop_run();
    return;
  }
  // The stream has ended: the output goes on with what it holds, and the
  // frames to the sender (tell_sender) acknowledge it once it has closed.
  *state = stream_state::ended;
  act.end();
}

}  // namespace shuffler
