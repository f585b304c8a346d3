// One IPv4 TCP connection, as the analytics uploader uses Winsock: a
// connect bounded by a wait for writability, a receive time-out, sends of
// what is left, a shut-down of the sending side.
//
// Errors are Winsock codes (10060 time-out, 10061 refused, 10054 reset ...),
// as WSAGetLastError reports them.  The OS calls that fail in the field go
// through TcpSyscallsHooks(), which tests swap to simulate refused, short or
// failing transfers.  Move-only; the destructor closes.  One object is used
// by one thread at a time.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr;

namespace platform {

constexpr uint32_t kWsaTimedOut = 10060;
constexpr uint32_t kWsaConnRefused = 10061;
constexpr uint32_t kWsaConnReset = 10054;
constexpr uint32_t kWsaHostNotFound = 11001;

struct TcpSyscalls {
  int (*connect)(int fd, const struct sockaddr* address, unsigned int length);
  ssize_t (*send)(int fd, const void* data, size_t length, int flags);
  ssize_t (*recv)(int fd, void* data, size_t length, int flags);
};
TcpSyscalls& TcpSyscallsHooks();

// The first IPv4 address of `host` (dotted or a name), in network byte
// order; false when it does not resolve.
bool ResolveIpv4(const std::string& host, uint32_t* address);

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Makes the socket (receive and send buffers of `buffer_bytes`, receive
  // time-out `receive_timeout_ms`), connects without blocking and waits at
  // most `connect_wait_us` for it to become writable.  False, with the
  // socket closed and last_error() set, on any failure.
  bool Connect(uint32_t address, uint16_t port, int64_t connect_wait_us, uint32_t receive_timeout_ms,
               int buffer_bytes);
  // One send call: the bytes sent, or -1 (last_error() set).
  ssize_t Send(const void* data, size_t length);
  bool ShutdownSend();
  // One receive call: the bytes received, 0 when the peer closed, -1 on an
  // error or the receive time-out (last_error() 10060).
  ssize_t Receive(void* data, size_t length);
  void Close();

  bool is_open() const { return fd_ >= 0; }
  uint32_t last_error() const { return last_error_; }

 private:
  int fd_ = -1;
  uint32_t last_error_ = 0;
};

}  // namespace platform
