// A small HTTP/1.1 file server on 127.0.0.1 for download tests: byte ranges,
// ETag / Last-Modified with If-Range, a per-connection rate limit, and
// faults a test arms per request (stall, dropped connection, error status,
// a range answered from the byte after the one asked for).
// It records every request so tests can say what was fetched.
//
// One thread per connection; keep-alive as HTTP/1.1 does.  The destructor
// closes every connection (a stalled answer ends at once) and joins them.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/download_state.h"

namespace testing_support {

struct ServedFile {
  std::shared_ptr<const std::string> body;
  std::string etag;           // sent as is ("\"v1\""); empty: none
  std::string last_modified;  // empty: none
  bool ranges = true;         // false: Range is ignored, always 200
  bool content_length = true; // false: the body ends when the connection closes
};

struct ServerFault {
  // kShiftedRange: a range request from byte p > 0 is answered 206 from byte
  // p + 1, its Content-Range saying so (requests from byte 0 pass by it).
  enum class Kind { kStall, kDrop, kStatus, kShiftedRange };
  Kind kind = Kind::kDrop;
  std::string path;                    // empty: any path
  std::optional<uint64_t> range_start; // the Range's first byte; nothing: any request
  uint64_t after_bytes = 0;            // body bytes sent before the fault (stall, drop)
  int status = 500;                    // kStatus
  int times = 1;                       // requests it hits before it is spent
};

struct ServedRequest {
  std::string method, path, range, if_range;
  int status = 0;
  uint64_t first = 0;       // first body byte of the answer
  uint64_t body_bytes = 0;  // body bytes handed to the socket
};

class RangeServer {
 public:
  RangeServer();
  ~RangeServer();

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;

  void Serve(const std::string& path, ServedFile file);
  void AddFault(ServerFault fault);
  // Bytes per second per connection, sent in pieces about every eighth of a
  // second (at most 16 KiB each); 0: no limit.
  void SetRateLimit(uint64_t bytes_per_second);

  std::vector<ServedRequest> requests() const;
  uint64_t body_bytes_sent() const;
  // Connections open at this moment.
  int open_connections() const { return open_connections_.load(); }

 private:
  void AcceptLoop();
  void Connection(int fd);
  bool Answer(int fd, const std::string& method, const std::string& path,
              const std::map<std::string, std::string>& headers);
  bool SendAll(int fd, const char* data, size_t size);
  // Waits up to `ms` or until shutdown; true when shutting down.
  bool WaitShutdown(long ms);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable shutdown_cv_;
  bool shutdown_ = false;
  std::map<std::string, ServedFile> files_;
  std::vector<ServerFault> faults_;
  uint64_t rate_ = 0;
  std::vector<ServedRequest> log_;
  std::vector<int> client_fds_;
  std::vector<std::thread> clients_;
  std::atomic<int> open_connections_{0};
};

// Deterministic pseudo-random bytes (a fixed generator seeded by `seed`).
std::string PatternBytes(size_t size, uint32_t seed = 1);

// The MD5 of `bytes` in the form the program compares and logs: 32
// upper-case hexadecimal digits.
std::string Md5Upper(const std::string& bytes);

// Whether a resumed download's request for byte `first` on asks for bytes a
// state file listed as `missing` (never for bytes already on disk).
::testing::AssertionResult StartsInsideMissing(uint64_t first,
                                               const std::vector<platform::ByteRange>& missing);

}  // namespace testing_support
