#pragma once
// The framed message: an 8-byte little-endian header, then the payload.
//
//   offset 0  u32 length    payload bytes that follow the header
//   offset 4  u16 group_id  the group the message is meant for
//   offset 6  u16 check     (length mod 65535 + group_id + check) mod 65535 == 0
//
// The modulus is 65535. Writers store 65535 - ((length mod 65535 + group_id)
// mod 65535); where that sum is a multiple of 65535 readers accept 0 too.
// The first thing on every connection is the receiver's handshake, a header
// with length 0 naming the group it wants. A connection ends with
// kEndOfStream (eight zero bytes), which writers never produce as a message
// header (they write 65535 there), so a sender that dies before it, or a
// stream cut inside a message, is told from a finished one.
//
// The frames of one connection, in order:
//   receiver -> sender  handshake {0, group, check}
//   sender -> receiver  an empty message {0, group, check}: the greeting,
//                       sent at once, so a listening receiver can tell a
//                       sender from a stray peer
//   sender -> receiver  messages, and an empty message whenever the
//                       connection had nothing to send for
//                       kKeepaliveSeconds (a receiver's idle limit counts
//                       from the last frame); receivers write empty
//                       messages as nothing
//   receiver -> sender  its handshake again, at most every
//                       kKeepaliveSeconds, while its output holds data and
//                       took some within the receiver's idle limit: the
//                       output is alive, though it may
//                       leave the sender's writes waiting for long
//   sender -> receiver  kEndOfStream
//   receiver -> sender  its handshake again every kKeepaliveSeconds while
//                       its output took data within its idle limit or has none left to
//                       write (it finishes its output), then kEndOfStream
//                       once the output closed cleanly: the
//                       acknowledgement. A sender reports success for a
//                       group only after it.
// The handshakes before the end mark are the frames a sender already took
// after it, so a sender that reads nothing before its end mark reads them
// there, as a receiver finishing its output.
// Empty messages were always valid frames that write nothing, so a receiver
// that predates the greeting and keepalives reads them unharmed.

#include "shuffler/buffer_pool.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace shuffler {

inline constexpr uint64_t kHeaderSize = 8;

// Seconds between keepalive frames on a connection with nothing to send.
inline constexpr int kKeepaliveSeconds = 1;
// Seconds a sender waits for the first frame of a receiver after the end
// of the stream when the kernel does not report the receiver's window (so
// a receiver still reading the data ahead of the end mark cannot be told
// from a stopped one). A receiver that died is seen at once (its
// connection closes); this bounds only one that hangs. It is long because
// a receiver whose output is slow reads the end mark (and starts its
// keepalives) only after the data still in the kernel's buffers ahead of
// it. Where the window is reported, the run's idle limit applies instead.
inline constexpr int kAckSeconds = 300;

struct message_header {
  uint32_t length = 0;
  uint16_t group_id = 0;
  uint16_t check = 0;
};

// The check a writer stores for `length` and `group`.
uint16_t header_check(uint32_t length, uint16_t group);
bool header_valid(const message_header& h);
void encode_header(const message_header& h, char* out);
message_header decode_header(const char* in);
inline message_header make_header(uint32_t length, uint16_t group) {
  return {length, group, header_check(length, group)};
}

inline constexpr std::array<char, 8> kEndOfStream{};
inline bool is_end_of_stream(const message_header& h) {
  return h.length == 0 && h.group_id == 0 && h.check == 0;
}

// The header at the read position of the list's first chunk.
message_header peek_header(const sg_buffer_list& list);

// reserve(8), a header {0, group, 0} at the write position, commit(8).
void start_message(sg_buffer_list& list, uint16_t group, const yield_context& yield);
// Sets length = data_size() - 8 and the writer's check in place.
void finish_message(sg_buffer_list& list);

// Throws std::runtime_error "Bad handshake message" unless the check holds
// and length is 0.
void check_handshake(const message_header& h);

// Reads exactly n bytes into the free space of `list` without committing
// them; any error, among them the end of the stream before n bytes, is
// thrown as boost::system::system_error (end of stream: value 2).
template <typename Stream>
uint64_t read_exactly(Stream& stream, sg_buffer_list& list, uint64_t n, const yield_context& yield) {
  return boost::asio::async_read(stream, list.mutable_buffers(), transfer_exactly_at_once{n}, yield);
}

// What read_message found.
enum class frame { message, end_of_stream };

// Checks the header at the front of `list`; returns the frame when the
// header alone makes it (an end-of-stream header with `allow_end`, the list
// then emptied, or a message without payload), nothing when a payload
// follows. Throws std::runtime_error "Bad message header" on a failing check.
inline std::optional<frame> frame_of_header(sg_buffer_list& list, const message_header& h,
                                            bool allow_end) {
  if (!header_valid(h)) throw std::runtime_error("Bad message header");
  if (allow_end && is_end_of_stream(h)) {
    list.release();
    return frame::end_of_stream;
  }
  if (h.length == 0) return frame::message;
  return std::nullopt;
}

// Reads one message (header kept) into the empty `list`. The end of the
// stream before a header is the end-of-file error (value 2), thrown as
// boost::system::system_error; an end inside a header or payload throws
// std::runtime_error "End of file inside a message ..." and delivers
// nothing. Also throws std::runtime_error "Bad message header" for a
// failing check and "message too large: ..." for a payload the whole pool
// cannot hold. With `allow_end` set, an end-of-stream header is returned as
// such (the list left empty); otherwise it reads as an empty message.
template <typename Stream>
frame read_message(Stream& stream, sg_buffer_list& list, const yield_context& yield,
                   bool allow_end = false) {
  list.reserve(kHeaderSize, yield);
  boost::system::error_code ec;
  uint64_t n = boost::asio::async_read(stream, list.mutable_buffers(),
                                       transfer_exactly_at_once{kHeaderSize}, yield[ec]);
  list.commit(n);
  if (ec == boost::asio::error::eof && n > 0)
    throw std::runtime_error("End of file inside a message header");
  if (ec) throw boost::system::system_error(ec);
  const message_header h = peek_header(list);
  if (std::optional<frame> done = frame_of_header(list, h, allow_end)) return *done;
  list.reserve(kHeaderSize + h.length, yield);
  n = boost::asio::async_read(stream, list.mutable_buffers(),
                              transfer_exactly_at_once{h.length}, yield[ec]);
  list.commit(n);
  if (ec == boost::asio::error::eof)
    throw std::runtime_error("End of file inside a message: " + std::to_string(n) + " of " +
                             std::to_string(h.length) + " payload bytes");
  if (ec) throw boost::system::system_error(ec);
  return frame::message;
}

// Reads the framed messages of one stream, as read_message does, but with
// one read-ahead buffer: each system call takes what the stream has ready
// (up to the buffer's size), and the messages found there are copied out of
// it. A stream of small messages then costs one read per buffer rather
// than two per message; a payload larger than what is buffered is read
// straight into its chunks. Bytes read ahead belong to the reader: use one
// reader per stream for all of its messages.
class frame_reader {
 public:
  static constexpr size_t kReadAhead = 65536;
  explicit frame_reader(size_t capacity = kReadAhead)
      : buf_(new char[std::max<size_t>(capacity, kHeaderSize)]),
        capacity_(std::max<size_t>(capacity, kHeaderSize)) {}

  // The contract of read_message, errors and texts included.
  template <typename Stream>
  frame read(Stream& stream, sg_buffer_list& list, const yield_context& yield,
             bool allow_end = false);

  size_t buffered() const { return end_ - begin_; }

 private:
  // Copies n buffered bytes into the free space of `list` and commits them.
  void take(sg_buffer_list& list, uint64_t n) {
    boost::asio::buffer_copy(list.mutable_buffers(), boost::asio::buffer(buf_.get() + begin_, n));
    list.commit(n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

template <typename Stream>
frame frame_reader::read(Stream& stream, sg_buffer_list& list, const yield_context& yield,
                         bool allow_end) {
  list.reserve(kHeaderSize, yield);
  boost::system::error_code ec;
  while (buffered() < kHeaderSize) {
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    end_ += stream.async_read_some(boost::asio::buffer(buf_.get() + end_, capacity_ - end_),
                                   yield[ec]);
    if (ec == boost::asio::error::eof && buffered() > 0)
      throw std::runtime_error("End of file inside a message header");
    if (ec) throw boost::system::system_error(ec);
  }
  take(list, kHeaderSize);
  const message_header h = peek_header(list);
  if (std::optional<frame> done = frame_of_header(list, h, allow_end)) return *done;
  list.reserve(kHeaderSize + h.length, yield);
  uint64_t have = std::min<uint64_t>(h.length, buffered());
  take(list, have);
  if (have == h.length) return frame::message;
  uint64_t n = boost::asio::async_read(stream, list.mutable_buffers(),
                                       transfer_exactly_at_once{h.length - have}, yield[ec]);
  list.commit(n);
  if (ec == boost::asio::error::eof)
    throw std::runtime_error("End of file inside a message: " + std::to_string(have + n) +
                             " of " + std::to_string(h.length) + " payload bytes");
  if (ec) throw boost::system::system_error(ec);
  return frame::message;
}

// Writes the handshake {0, group, check} with one write.
void write_handshake(boost::asio::ip::tcp::socket& socket, uint16_t group, const yield_context& yield);

}  // namespace shuffler
