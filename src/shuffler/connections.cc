// Connections: connecting, listening, and both ends of a connection.

#include "shuffler/message.h"
#include "shuffler/roles.h"
#include "shuffler/run_state.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cerrno>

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
  ~watchdog() { disarm(); }
  void arm(int seconds) {
    s_->deadline = clock::now() + boost::posix_time::seconds(seconds);
    s_->armed = true;
    if (!s_->waiting) wait(s_);
    else if (s_->deadline < s_->timer.expires_at()) s_->timer.cancel();  // waits again, sooner
  }
  void disarm() {
    s_->armed = false;
    if (s_->waiting) s_->timer.cancel();
  }
  bool fired() const { return s_->fired; }

 private:
  struct state {
    state(boost::asio::io_context& loop, std::shared_ptr<tcp::socket> s) : timer(loop), socket(s) {}
    boost::asio::deadline_timer timer;
    std::weak_ptr<tcp::socket> socket;
    boost::posix_time::ptime deadline;
    bool armed = false;    // a deadline is set
    bool waiting = false;  // a timer wait is in flight
    bool fired = false;
  };
  static void wait(const std::shared_ptr<state>& s) {
    s->waiting = true;
    s->timer.expires_at(s->deadline);
    s->timer.async_wait([s](const boost::system::error_code& ec) {
      s->waiting = false;
      // Disarmed: done. Cancelled but armed again since, or expired before
      // a deadline that moved on: wait for the current deadline.
      if (!s->armed) return;
      if (ec && ec != boost::asio::error::operation_aborted) return;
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

}  // namespace

bool split_address(const std::string& address, std::string* host, std::string* port) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  if (host->empty()) *host = "localhost";
  size_t next = address.find(':', colon + 1);
  *port = address.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
  return !port->empty();
}

void connect_peer(const std::string& address, run_context& ctx, const yield_context& yield) {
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
        shuffle(std::move(socket), ctx);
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
        shuffle(std::move(socket), ctx);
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

void shuffle(tcp::socket socket, run_context& ctx) {
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  run_context* c = &ctx;
  boost::asio::spawn(boost::asio::make_strand(ctx.loop), [sock, c](yield_context y) {
    if (c->group_number < 0) serve_group(sock, *c, y);
    else receive_into(sock, *c, y);
  });
}

void serve_group(std::shared_ptr<tcp::socket> socket, run_context& ctx, const yield_context& yield) {
  std::string peer = endpoint_text(*socket);
  sg_buffer_list list;
  message_header hs;
  {
    // A peer that is not a receiver of ours (a stray connection, a bad
    // handshake, a group we do not have) is dropped and logged; the run
    // goes on.
    watchdog dog(ctx.loop, socket);
    int wait = std::clamp(ctx.idle_seconds, 1, kHandshakeSeconds);
    dog.arm(wait);
    try {
      char bytes[kHeaderSize];
      boost::asio::async_read(*socket, boost::asio::buffer(bytes), yield);
      hs = decode_header(bytes);
      check_handshake(hs);
      if (hs.group_id >= ctx.groups.size())
        throw std::runtime_error("Group id exceeds maximum");
    } catch (const boost::system::system_error& e) {
      if (dog.fired())
        report_line(peer, "no handshake within " + std::to_string(wait) +
                              " seconds; connection dropped");
      else if (!is(e, boost::asio::error::operation_aborted))
        report_line(peer, std::string(e.what()) + "; connection dropped");
      return;
    } catch (const std::exception& e) {
      report_line(peer, std::string(e.what()) + "; connection dropped");
      return;
    }
  }
  group& g = *ctx.groups[hs.group_id];
  g.attended = hs.group_id;
  try {
    for (;;) {
      list.release();
      g.pop(list, yield);
      size_t n = boost::asio::async_write(*socket, list.const_buffers(), transfer_all_at_once{}, yield);
      list.consume(n);
    }
  } catch (const boost::system::system_error& e) {
    if (!is(e, boost::asio::error::operation_aborted)) {
      report_line(peer, e.what());
      stop_run();
      return;
    }
    // The normal end: the run is over. A run that did not fail tells the
    // receiver so; after a failure the receiver sees the stream end without
    // the marker and fails too.
    if (!run_failed) {
      boost::system::error_code ec;
      boost::asio::write(*socket, boost::asio::buffer(kEndOfStream), ec);
      if (ec) {
        report_line(peer, ec.message());
        run_failed = true;
      }
    }
  } catch (const std::exception& e) {
    report_line(peer, e.what());
    stop_run();
  }
}

void receive_into(std::shared_ptr<tcp::socket> socket, run_context& ctx, const yield_context& yield) {
  std::string peer = endpoint_text(*socket);
  sg_buffer_list list;
  frame_reader reader;
  watchdog dog(ctx.loop, socket);
  try {
    write_handshake(*socket, static_cast<uint16_t>(ctx.group_number), yield);
    for (;;) {
      list.release();
      dog.arm(ctx.idle_seconds);
      if (reader.read(*socket, list, yield, true) == frame::end_of_stream) break;
      ctx.groups[0]->push(list);
    }
    dog.disarm();
  } catch (const boost::system::system_error& e) {
    if (dog.fired()) {
      report_line(peer, "no data for " + std::to_string(ctx.idle_seconds) + " seconds");
    } else if (is(e, boost::asio::error::eof)) {
      report_line(peer, "connection closed before the end of the stream");
    } else {
      report_line(peer, e.what());
    }
    stop_run();
  } catch (const std::exception& e) {
    report_line(peer, e.what());
    stop_run();
  }
}

}  // namespace shuffler
