#include "app/utils/socket_util.h"

#include <cerrno>

#ifdef _WIN32
#include "app/utils/win32_posix.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace obrelin::sockets {

#ifdef _WIN32
namespace {

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

int open_socket(int family, int type, int protocol) {
  if (!winsock_ready()) return -1;
  // WSA_FLAG_NO_HANDLE_INHERIT: a command started meanwhile must not keep it.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  return static_cast<int>(s);
}

void close_socket(int fd) {
  if (fd >= 0) ::closesocket(static_cast<SOCKET>(fd));
}

bool set_nonblocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on) == 0;
}

int last_error() {
  switch (const int e = ::WSAGetLastError()) {
    case 0: return errno;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEINTR: return EINTR;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET:
      // What a UDP socket gets for an ICMP port-unreachable answer, which
      // POSIX reports as a refused connection.
      return ECONNREFUSED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEMSGSIZE: return EMSGSIZE;
    default: return e;
  }
}

int poll_one(int fd, short events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(fd);
  p.events = events;
  const int rc = ::WSAPoll(&p, 1, timeout_ms);
  if (rc <= 0) return rc;
  // A refused connection shows as an error, not as writable: report it as
  // ready, and the socket's own error says what happened.
  return p.revents != 0 ? p.revents : rc;
}
#else
int open_socket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

void close_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int last_error() { return errno; }

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return p.revents != 0 ? p.revents : rc;
  }
}
#endif

}  // namespace obrelin::sockets
