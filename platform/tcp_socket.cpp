/*
 * Wraps one IPv4 TCP socket with blocking sends and receives, a connect bounded by a poll and
 * errno values mapped to Winsock codes. connect, send and recv go through the replaceable
 * g_syscalls table, while socket, options, poll, shutdown and close call the OS directly. Each
 * failure stores its Winsock code in last_error_; Connect clears it on success, while a successful
 * Send or Receive leaves it as it was.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

int SysConnect(int fd, const struct sockaddr* address, unsigned int length) {
  return ::connect(fd, address, length);
}
ssize_t SysSend(int fd, const void* data, size_t length, int flags) {
  return ::send(fd, data, length, flags);
}
ssize_t SysRecv(int fd, void* data, size_t length, int flags) {
  return ::recv(fd, data, length, flags);
}

// Starts with the real calls; TcpSyscallsHooks hands out this single table by reference, so a swap
// affects every socket.
TcpSyscalls g_syscalls = {SysConnect, SysSend, SysRecv};

uint32_t WinsockError(int err) {
  switch (err) {
    // EAGAIN is what a blocking receive returns when SO_RCVTIMEO expires, hence the time-out code.
    case EAGAIN: case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnRefused;
    case ECONNRESET: return kWsaConnReset;
    case EPIPE: case ESHUTDOWN: return 10058;    // WSAESHUTDOWN
    case ENETUNREACH: return 10051;
    case EHOSTUNREACH: return 10065;
    case ECONNABORTED: return 10053;
    case EINPROGRESS: return 10036;
    case ENOTCONN: return 10057;
    case EMFILE: case ENFILE: return 10024;
    case ENOBUFS: case ENOMEM: return 10055;
    // Other errno values are offset by 10000, so errno 13 becomes 10013.
    default: return 10000 + static_cast<uint32_t>(err);
  }
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

TcpSyscalls& TcpSyscallsHooks() { return g_syscalls; }

bool ResolveIpv4(const std::string& host, uint32_t* address) {
  if (host.empty()) return false;
  in_addr dotted{};
  // A dotted address is used without any lookup; a name takes the first IPv4 result of
  // getaddrinfo.
  if (::inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
    *address = dotted.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return true;
}

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_), last_error_(other.last_error_) {
  // The source is left closed so only one object closes the descriptor; its last_error_ is copied,
  // not cleared.
  other.fd_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    last_error_ = other.last_error_;
    other.fd_ = -1;
  }
  return *this;
}

bool TcpSocket::Connect(uint32_t address, uint16_t port, int64_t connect_wait_us,
                        uint32_t receive_timeout_ms, int buffer_bytes) {
  // Drops any earlier connection first, and fail closes too, so a failed Connect always leaves the
  // object closed.
  Close();
  auto fail = [this](int err) {
    last_error_ = WinsockError(err);
    Close();
    return false;
  };
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) return fail(errno);
  timeval timeout{static_cast<time_t>(receive_timeout_ms / 1000),
                  static_cast<suseconds_t>(receive_timeout_ms % 1000 * 1000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes)) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes)) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
      !SetBlocking(fd_, false))
    return fail(errno);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  if (g_syscalls.connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0 &&
      errno != EINPROGRESS)
    return fail(errno);
  // Blocking mode is restored before the wait, so later Send and Receive block, bounded only by
  // the receive time-out.
  if (!SetBlocking(fd_, true)) return fail(errno);
  pollfd p{fd_, POLLOUT, 0};
  // Microseconds are rounded up to whole milliseconds: 1500 us waits 2 ms.
  const int wait_ms = static_cast<int>((connect_wait_us + 999) / 1000);
  int ready;
  do ready = ::poll(&p, 1, wait_ms);
  while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail(errno);
  if (ready == 0) return fail(ETIMEDOUT);
  int so_error = 0;
  socklen_t length = sizeof(so_error);
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return fail(errno);
  // Writability alone does not mean connected: SO_ERROR carries a refused or unreachable result,
  // and a poll that woke without POLLOUT counts as refused.
  if (so_error != 0 || !(p.revents & POLLOUT)) return fail(so_error ? so_error : ECONNREFUSED);
  last_error_ = 0;
  return true;
}

ssize_t TcpSocket::Send(const void* data, size_t length) {
  ssize_t n;
  // MSG_NOSIGNAL turns a send to a closed peer into EPIPE (10058) instead of raising SIGPIPE.
  do n = g_syscalls.send(fd_, data, length, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) last_error_ = WinsockError(errno);
  return n;
}

bool TcpSocket::ShutdownSend() {
  if (::shutdown(fd_, SHUT_WR) == 0) return true;
  last_error_ = WinsockError(errno);
  return false;
}

ssize_t TcpSocket::Receive(void* data, size_t length) {
  ssize_t n;
  do n = g_syscalls.recv(fd_, data, length, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) last_error_ = WinsockError(errno);
  return n;
}

void TcpSocket::Close() {
  // Calling it again does nothing, since fd_ is then -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
