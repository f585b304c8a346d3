#include "support/range_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/digest.h"

namespace testing_support {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  // Trailing '\r' is trimmed as well as blanks.
  size_t e = text.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// "bytes=a-b" or "bytes=a-"; false for anything else (suffix and multiple
// ranges are not needed here).
bool ParseRange(const std::string& value, uint64_t size, uint64_t* first, uint64_t* last) {
  // For size 100: "bytes=10-19" gives 10..19; "bytes=90-" gives 90..99; "bytes=50-500" clamps to
  // 50..99; "bytes=150-" returns true with first >= size, which Answer turns into 416;
  // "bytes=20-10" returns false. For size 0, size - 1 wraps, and first >= 0 gives 416.
  if (value.rfind("bytes=", 0) != 0) return false;
  std::string spec = value.substr(6);
  size_t dash = spec.find('-');
  // A dash at index 0 is a suffix range such as "-500", which is rejected, as are lists.
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return false;
  try {
    *first = std::stoull(spec.substr(0, dash));
    std::string tail = spec.substr(dash + 1);
    *last = tail.empty() ? size - 1 : std::min<uint64_t>(std::stoull(tail), size - 1);
  } catch (const std::exception&) {
    return false;
  }
  return *first <= *last || *first >= size;
}

}  // namespace

std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // The multiply-and-add means seed 0 starts from 1 rather than 0, the state a xorshift never
  // leaves. The same size and seed always give the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each xorshift32 step (13, 17, 5) gives one output byte, its low 8 bits.
    out[i] = static_cast<char>(x);
  }
  return out;
}

std::string Md5Upper(const std::string& bytes) {
  std::string hex = platform::Md5HexLower(bytes);
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hex;
}

RangeServer::RangeServer() {
  // SOCK_CLOEXEC keeps the listening socket out of programs the test starts.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // addr's port is still 0, so the kernel picks a free port, and getsockname below reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("range server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts only after port_ is known.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RangeServer::~RangeServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    // Shutting down each client socket makes its blocked recv return and its sends fail, so every
    // Connection thread heads to its end.
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // This wakes answers waiting in WaitShutdown, whether stalled or paced.
  shutdown_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each Connection takes the mutex on its way out, so the threads are joined with the lock
    // released. The acceptor has already been joined, so no thread can be added after the swap.
    clients.swap(clients_);
  }
  for (auto& t : clients) t.join();
}

std::string RangeServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RangeServer::Serve(const std::string& path, ServedFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Serving a path again replaces its file; answers already under way keep their own copy.
  files_[path] = std::move(file);
}

void RangeServer::AddFault(ServerFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Faults are tried in the order they were added.
  faults_.push_back(std::move(fault));
}

void RangeServer::SetRateLimit(uint64_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mutex_);
  rate_ = bytes_per_second;
}

std::vector<ServedRequest> RangeServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

uint64_t RangeServer::body_bytes_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t sum = 0;
  for (const auto& r : log_) sum += r.body_bytes;
  return sum;
}

void RangeServer::AcceptLoop() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR ends the loop; this is how the destructor's shutdown stops it.
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is checked under the same lock the destructor sets it with, so a socket accepted
    // after shutdown is closed rather than given a thread nobody would shut down.
    if (shutdown_) {
      ::close(fd);
      return;
    }
    client_fds_.push_back(fd);
    clients_.emplace_back([this, fd] { Connection(fd); });
  }
}

bool RangeServer::WaitShutdown(long ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a shutdown set before the wait starts. The result is true on shutdown and
  // false on timeout.
  return shutdown_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return shutdown_; });
}

bool RangeServer::SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void RangeServer::Connection(int fd) {
  ++open_connections_;
  std::string buffer;
  char chunk[4096];
  while (true) {
    size_t end;
    // Bytes after the blank line stay in `buffer` as the start of the next request on this
    // keep-alive connection.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // EOF, an error or the destructor's shutdown all end the connection.
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    {
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      std::map<std::string, std::string> headers;
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
          headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
        pos = next + 2;
      }
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.find(' ', sp1 + 1);
      // A request line without two spaces ends the connection without an answer.
      if (sp1 == std::string::npos || sp2 == std::string::npos) break;
      if (!Answer(fd, request_line.substr(0, sp1), request_line.substr(sp1 + 1, sp2 - sp1 - 1),
                  headers))
        break;
    }
  }
done:
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The socket is dropped from the list before it is closed, so the destructor never shuts down
    // a number that was closed and then reused.
    client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
  }
  ::close(fd);
  --open_connections_;
}

bool RangeServer::Answer(int fd, const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& headers) {
  auto header = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  ServedRequest record{method, path, header("range"), header("if-range")};
  ServedFile file;
  std::optional<ServerFault> fault;
  uint64_t rate;
  bool found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(path);
    found = it != files_.end();
    // Copying the ServedFile shares its body pointer, so the body outlives a later Serve of the
    // same path.
    if (found) file = it->second;
    rate = rate_;
  }
  const uint64_t size = found ? file.body->size() : 0;
  uint64_t first = 0, last = size ? size - 1 : 0;
  bool partial = false;
  int status = found ? 200 : 404;
  if (found && file.ranges && !record.range.empty()) {
    // If-Range passes when it is absent, equal to a strong (non-"W/") ETag, or equal to
    // Last-Modified. Otherwise the full body goes out with 200.
    bool if_range_ok = record.if_range.empty() ||
                       (!file.etag.empty() && record.if_range == file.etag &&
                        record.if_range.rfind("W/", 0) != 0) ||
                       (!file.last_modified.empty() && record.if_range == file.last_modified);
    if (if_range_ok && ParseRange(record.range, size, &first, &last)) {
      if (first >= size) {
        status = 416;
      } else {
        partial = true;
        status = 206;
      }
    } else {
      // The bounds are reset because ParseRange may have written them before it failed.
      first = 0;
      last = size ? size - 1 : 0;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : faults_) {
      if (f.times <= 0 || (!f.path.empty() && f.path != path)) continue;
      if (f.range_start && (!partial || *f.range_start != first)) continue;
      // A shifted range needs a partial answer from byte > 0 that is more than one byte long, so
      // first + 1 stays within last.
      if (f.kind == ServerFault::Kind::kShiftedRange && (!partial || first == 0 || first == last)) continue;
      --f.times;
      // The fault is copied after its count drops; one that reaches 0 times is skipped from then
      // on.
      fault = f;
      break;
    }
  }
  if (fault && fault->kind == ServerFault::Kind::kStatus) status = fault->status;
  // A request for 10-19 is answered 206 with "Content-Range: bytes 11-19", 9 bytes.
  if (fault && fault->kind == ServerFault::Kind::kShiftedRange) ++first;
  // Stalls and drops cut the body after `after_bytes`.
  const bool cut =
      fault && (fault->kind == ServerFault::Kind::kStall || fault->kind == ServerFault::Kind::kDrop);
  record.status = status;
  record.first = first;

  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  // A fault status such as 500 sends a head with no body.
  bool body = status == 200 || status == 206;
  // For bytes 10-19 the length is 10; 404 and 416 have length 0.
  uint64_t length = body && size ? last - first + 1 : 0;
  if (found && !file.etag.empty()) head += "ETag: " + file.etag + "\r\n";
  if (found && !file.last_modified.empty()) head += "Last-Modified: " + file.last_modified + "\r\n";
  if (found && file.ranges) head += "Accept-Ranges: bytes\r\n";
  if (status == 206)
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
            std::to_string(size) + "\r\n";
  if (status == 416) head += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
  // Without Content-Length the body is delimited by closing the connection, which the false return
  // below brings about.
  bool close_after = body && !file.content_length;
  if (close_after)
    head += "Connection: close\r\n";
  else
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "\r\n";

  size_t index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is logged before anything is sent, so requests() shows answers still in flight.
    // The index stays valid because the log only grows.
    index = log_.size();
    log_.push_back(record);
  }
  auto log = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    log_[index].body_bytes = record.body_bytes;
  };
  if (!SendAll(fd, head.data(), head.size())) {
    log();
    return false;
  }
  // HEAD gets the full head, Content-Length included, but no body, and the connection stays open.
  if (method == "HEAD" || !body) {
    log();
    return true;
  }

  const char* data = file.body->data() + first;
  uint64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  while (sent < length) {
    if (cut && sent >= fault->after_bytes) {
      // A stall holds the connection silent for up to 60 s or until the destructor; a drop cuts it
      // at once.
      if (fault->kind == ServerFault::Kind::kStall) WaitShutdown(60000);
      ok = false;
      break;
    }
    // A limited answer goes out about every eighth of a second, so a slow
    // rate trickles rather than bursting and falling silent.
    const uint64_t most = rate > 0 ? std::clamp<uint64_t>(rate / 8, 1, 16384) : 16384;
    uint64_t piece = std::min<uint64_t>(length - sent, most);
    if (cut) piece = std::min<uint64_t>(piece, fault->after_bytes - sent);
    if (rate > 0) {
      // A piece is due when the bytes already sent would have taken that long at the rate: after
      // 40000 bytes at 80000 B/s, 0.5 s after start. The +1 ms makes up for the truncation to
      // milliseconds.
      auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
      auto now = std::chrono::steady_clock::now();
      if (due > now &&
          WaitShutdown(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1)) {
        ok = false;
        break;
      }
    }
    if (!SendAll(fd, data + sent, piece)) {
      ok = false;
      break;
    }
    sent += piece;
    record.body_bytes = sent;
  }
  log();
  // Shutting the socket down after a cut or failure tells the client the body ended early.
  if (!ok) ::shutdown(fd, SHUT_RDWR);
  return ok && !close_after;
}

::testing::AssertionResult StartsInsideMissing(uint64_t first,
                                               const std::vector<platform::ByteRange>& missing) {
  std::string listed;
  for (const platform::ByteRange& m : missing) {
    // The ranges are half-open: with [100, 200) missing, 199 passes and 200 fails, listing the
    // ranges.
    if (first >= m.begin && first < m.end) return ::testing::AssertionSuccess();
    listed += " [" + std::to_string(m.begin) + ", " + std::to_string(m.end) + ")";
  }
  return ::testing::AssertionFailure() << "byte " << first
                                       << " was on disk already; missing were:" << listed;
}

}  // namespace testing_support
