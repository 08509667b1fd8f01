#pragma once
// What the kernel knows of a peer taking the data this side sent: once a
// sender's last bytes have left its socket, its writes no longer show
// whether the receiver reads them, but these figures do.

#include <cstdint>

namespace shuffler {

struct send_progress {
  uint64_t unacked = 0;      // bytes of ours in the socket the peer has not acknowledged
  uint32_t peer_window = 0;  // the peer's advertised receive window, in bytes
  bool has_window = false;   // the kernel reports the window (newer kernels do)
};

// Reads the figures of the connected TCP socket `fd`; false when the
// kernel gives neither.
bool read_send_progress(int fd, send_progress* out);

// True when `now` shows the peer took data since `before`: fewer bytes
// unacknowledged, or a wider window (the window only shrinks as our data
// arrives, and widens as the peer's reader takes it).
inline bool took_data(const send_progress& before, const send_progress& now) {
  return now.unacked < before.unacked || (now.has_window && before.has_window && now.peer_window > before.peer_window);
}

}  // namespace shuffler
