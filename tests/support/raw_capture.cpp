/*
 * Listens on a loopback port that the kernel picks, and a background thread started by the
 * constructor accepts a single connection, collects one HTTP request into request_ and answers
 * with a fixed 200 reply. Take and the destructor both join that thread, so request_ is read only
 * after Serve has returned.
 */
#include "support/raw_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

RawCapture::RawCapture() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one so
  // that Url and HostLine can name it.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen(fd_, 1);
  thread_ = std::thread([this] { Serve(); });
}

RawCapture::~RawCapture() {
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

std::string RawCapture::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RawCapture::HostLine() const {
  return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
}

std::string RawCapture::Take() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

void RawCapture::Serve() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return;
  int c = accept(fd_, nullptr, nullptr);
  if (c < 0) return;
  char buf[4096];
  size_t need = std::string::npos;
  // Reads until the blank line ending the headers is seen, then until need bytes are held; only a
  // Content-Length that appears before that blank line counts. For example, headers ending at
  // offset 100 with Content-Length: 5 give need = 100 + 4 + 5 = 109.
  while (need == std::string::npos || request_.size() < need) {
    pollfd q{c, POLLIN, 0};
    if (poll(&q, 1, 5000) != 1) break;
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    request_.append(buf, static_cast<size_t>(n));
    const size_t end = request_.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      size_t length = 0;
      const size_t cl = request_.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(request_.substr(cl + 16));
      need = end + 4 + length;
    }
  }
  const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
  close(c);
}

}  // namespace testing_support
