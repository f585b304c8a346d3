// A one-shot loopback HTTP server for tests that need the exact bytes of a
// request on the wire (header names, order, empty values): it accepts one
// connection on 127.0.0.1, keeps the request (headers and a Content-Length
// body) and answers "200 ok".  Bounded: it gives up after 10 s without a
// client and 5 s of silence.
#pragma once
#include <string>
#include <thread>

namespace testing_support {

class RawCapture {
 public:
  RawCapture();
  ~RawCapture();
  RawCapture(const RawCapture&) = delete;
  RawCapture& operator=(const RawCapture&) = delete;

  std::string Url(const std::string& path) const;
  // "Host: 127.0.0.1:<port>\r\n"
  std::string HostLine() const;
  // The request bytes, once the exchange has ended.
  std::string Take();

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

}  // namespace testing_support
