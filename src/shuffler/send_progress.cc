// Only the kernel's header declares the peer's window in tcp_info; it
// cannot share a file with the C library's <netinet/tcp.h>.
#include "shuffler/send_progress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace shuffler {

bool read_send_progress(int fd, send_progress* out) {
  int queued = 0;
  const bool have_queue = ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0;
  out->unacked = have_queue ? static_cast<uint64_t>(queued) : 0;
  tcp_info info = {};
  socklen_t len = sizeof info;
  out->has_window = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                    len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  out->peer_window = out->has_window ? info.tcpi_snd_wnd : 0;
  return have_queue || out->has_window;
}

}  // namespace shuffler
