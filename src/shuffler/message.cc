/*
 * Builds, parses and checks the header in front of each message. A message is built in place:
 * start_message writes a header with length and check 0, the caller appends the payload, and
 * finish_message goes back to fill in both. The list must not be consumed in between, as the
 * header is sought at the first chunk's read position.
 */
#include "shuffler/message.h"

#include <boost/asio/write.hpp>

#include <string>

namespace shuffler {

// Gives 1 to 65535, never 0. For length 70000 and group 3 the sum is 4465 + 3 = 4468 and the check
// 61067.
uint16_t header_check(uint32_t length, uint16_t group) {
  return static_cast<uint16_t>(65535 - (length % 65535 + group) % 65535);
}

bool header_valid(const message_header& h) {
  return (h.length % 65535u + h.group_id + h.check) % 65535u == 0;
}

void encode_header(const message_header& h, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(h.length >> (8 * i));
  out[4] = static_cast<char>(h.group_id);
  out[5] = static_cast<char>(h.group_id >> 8);
  out[6] = static_cast<char>(h.check);
  out[7] = static_cast<char>(h.check >> 8);
}

message_header decode_header(const char* in) {
  // The cast to unsigned char keeps a byte of 0x80 or more from spreading its sign over the higher
  // bits.
  auto b = [in](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  message_header h;
  h.length = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  h.group_id = static_cast<uint16_t>(b(4) | b(5) << 8);
  h.check = static_cast<uint16_t>(b(6) | b(7) << 8);
  return h;
}

message_header peek_header(const sg_buffer_list& list) {
  const sg_buffer& first = list.chunks().front();
  return decode_header(first.data + first.pos);
}

void start_message(sg_buffer_list& list, uint16_t group, const yield_context& yield) {
  list.reserve(kHeaderSize, yield);
  sg_buffer& first = list.chunks().front();
  encode_header({0, group, 0}, first.data + first.used);
  list.commit(kHeaderSize);
}

void finish_message(sg_buffer_list& list) {
  sg_buffer& first = list.chunks().front();
  message_header h = decode_header(first.data + first.pos);
  // The list must hold at least the header, or this unsigned difference wraps round to a huge
  // length.
  uint64_t length = list.data_size() - kHeaderSize;
  if (length > UINT32_MAX)
    throw std::runtime_error("message too large: " + std::to_string(length) + " bytes");
  h.length = static_cast<uint32_t>(length);
  h.check = header_check(h.length, h.group_id);
  encode_header(h, first.data + first.pos);
}

void check_handshake(const message_header& h) {
  if (!header_valid(h) || h.length != 0) throw std::runtime_error("Bad handshake message");
}

void write_handshake(boost::asio::ip::tcp::socket& socket, uint16_t group, const yield_context& yield) {
  char bytes[kHeaderSize];
  encode_header(make_header(0, group), bytes);
  // The local bytes stay valid, since the coroutine resumes only once the write has ended.
  boost::asio::async_write(socket, boost::asio::buffer(bytes), yield);
}

}  // namespace shuffler
