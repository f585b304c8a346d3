// Per-call bounds of both HTTP stacks against servers that never finish: one
// that trickles a byte now and then (the silence limits accept it), one that
// floods an endless answer, one that announces a huge one.  Each call must end
// with its bound's error and hold no more of the answer than its cap.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "platform/prefix.h"
#include "support/prefix_fixture.h"

namespace {

namespace wh = platform::winhttp;

// Picks how Serve feeds the body once the head is out; each case below pairs one flow with the
// bound it expects to end the call.
enum class Flow { kTrickle, kFlood, kAnnounceHuge };

// Answers every request on 127.0.0.1 with 200 and a body that does not end:
// kTrickle sends one byte every 100 ms, kFlood 64 KiB chunks as fast as the
// client takes them, kAnnounceHuge announces 1 GiB and then floods.  A
// connection ends when the client closes it or the server is destroyed.
class EndlessServer {
 public:
  // sin_port stays zero, so bind lets the kernel choose a free loopback port, which getsockname
  // then reads back into port_ for Url(). The acceptor thread starts last, once the socket is
  // already listening.
  explicit EndlessServer(Flow flow) : flow_(flow) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. stop_ goes up first, so a connection accepted from here on is closed
  // unserved. Shutting and closing the listening socket makes accept fail, so Accept returns.
  // Joining it before taking the lock means clients_ and threads_ stop growing. Shutting each
  // client down releases a Serve blocked in recv or send. Client sockets are closed only after
  // their threads are joined, so no thread still uses a closed descriptor.
  ~EndlessServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int c : clients_) shutdown(c, SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    for (int c : clients_) close(c);
  }
  // Serve never reads the path, so "/x" carries no meaning beyond making a valid URL.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Counts requests whose headers were read in full; the tests use it to show that a call was not
  // retried, or that nothing was sent at all.
  int requests() const { return requests_.load(); }

 private:
  // Runs on acceptor_ until accept fails, which happens once the destructor closes fd_. mutex_
  // guards clients_ and threads_, which the destructor walks after this loop has ended.
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) {
        close(c);
        return;
      }
      clients_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }
  // One thread per connection. The head carries Connection: close and, for two of the flows, no
  // length, so the body can end only when the socket closes. Chunks then go out until stop_ is set
  // or a send fails because the client went away.
  void Serve(int c) {
    // The request: headers, then a body this small test never needs to parse.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buffer, sizeof buffer, 0);
      // A peer that closes or fails before the blank line ends this thread without counting a
      // request.
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Counted before any answer byte, so a client that gives up during the body still shows
    // exactly one request.
    ++requests_;
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    // 1073741824 bytes is 1 GiB, far above kCap, so this flow states in its head alone that the
    // answer cannot fit.
    if (flow_ == Flow::kAnnounceHuge) head += "Content-Length: 1073741824\r\n";
    head += "\r\n";
    if (!Send(c, head)) return;
    // One byte for the trickle, 65536 bytes otherwise; the trickle then waits 100 ms after each
    // byte, which comes to about 10 bytes a second.
    const std::string chunk(flow_ == Flow::kTrickle ? 1 : 64 * 1024, 'a');
    // stop_ is read only between chunks; a send stuck on a full socket is released by the
    // destructor's shutdown instead.
    while (!stop_) {
      if (!Send(c, chunk)) return;
      if (flow_ == Flow::kTrickle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed
  // peer into an error return instead of SIGPIPE, which would end the test process.
  static bool Send(int c, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t n = send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  Flow flow_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  // Written by the destructor while the acceptor and the Serve threads read it, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
};

// Resets the curl limits both before and after each test, so values set by one test do not reach
// the next.
class HttpBoundsTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    SetCurlLimitsForTesting({});
  }
  void TearDown() override {
    SetCurlLimitsForTesting({});
    PrefixTest::TearDown();
  }
  // Maps a Windows path to its host path and returns the file's size, or -1 when the path does not
  // map or stat fails.
  off_t FileSize(const std::wstring& path) const {
    std::optional<std::string> host = platform::ToHostPath(path);
    struct stat st {};
    return host && stat(host->c_str(), &st) == 0 ? st.st_size : -1;
  }
};

// 300 KiB, that is 307200 bytes. It serves both as the cap handed to the calls and as the upper
// bound checked on the body and the file.
constexpr uint64_t kCap = 300 * 1024;
// Total time for the quick cases; the elapsed-time check in the loop allows ten times this.
constexpr int64_t kQuickTotalMs = 1000;
constexpr int32_t kCurlTimedOut = 28;        // CURLE_OPERATION_TIMEDOUT
constexpr int32_t kCurlOverCap = 63;         // CURLE_FILESIZE_EXCEEDED
constexpr int32_t kCurlCancelled = 42;       // CURLE_ABORTED_BY_CALLBACK
constexpr int32_t kWinTimedOut = static_cast<int32_t>(wh::kErrorWinHttpTimeout);
constexpr int32_t kWinOverCap = static_cast<int32_t>(wh::kErrorWinHttpResponseDrainOverflow);
constexpr int32_t kWinCancelled = static_cast<int32_t>(wh::kErrorWinHttpOperationCancelled);

TEST_F(HttpBoundsTest, EachBoundEndsAnAnswerThatNeverFinishes) {
  const HttpOptions quick{kQuickTotalMs};
  const HttpOptions capped{0, kCap};
  // Sets only the last two fields. The case that uses it expects a trickle of about 10 bytes a
  // second to end with the time-out error.
  const HttpOptions slow_is_stalled{0, 0, nullptr, 1024, 1};
  // Every download case writes this same target, and FileSize reads it right after each call.
  const std::wstring file = L"C:\\answer.bin";
  struct Case {
    const char* name;
    Flow flow;
    std::function<HttpResponse(const std::string& url)> call;
    int32_t error;
    bool to_file;
  };
  // Trickle cases are ended by the 1 s total, or by the low-speed option. Flood and announced-huge
  // cases are ended by the cap. to_file adds a check of the size left on disk.
  const Case cases[] = {
      {"curl post, trickle, total time-out", Flow::kTrickle,
       [&](auto& url) { return CurlPost(url, "{}", quick); }, kCurlTimedOut, false},
      {"curl post, flood, cap", Flow::kFlood,
       [&](auto& url) { return CurlPost(url, "{}", capped); }, kCurlOverCap, false},
      {"curl post, huge announced, cap", Flow::kAnnounceHuge,
       [&](auto& url) { return CurlPost(url, "{}", capped); }, kCurlOverCap, false},
      {"curl download, trickle, total time-out", Flow::kTrickle,
       [&](auto& url) { return CurlDownloadFile(url, file, quick); }, kCurlTimedOut, true},
      {"curl download, flood, cap", Flow::kFlood,
       [&](auto& url) { return CurlDownloadFile(url, file, capped); }, kCurlOverCap, true},
      {"winhttp post, trickle, total time-out", Flow::kTrickle,
       [&](auto& url) { return WinHttpPost(url, "{}", "", quick); }, kWinTimedOut, false},
      {"winhttp post, flood, cap", Flow::kFlood,
       [&](auto& url) { return WinHttpPost(url, "{}", "", capped); }, kWinOverCap, false},
      {"winhttp post, huge announced, cap", Flow::kAnnounceHuge,
       [&](auto& url) { return WinHttpPost(url, "{}", "", capped); }, kWinOverCap, false},
      {"winhttp download, trickle, total time-out", Flow::kTrickle,
       [&](auto& url) { return WinHttpDownloadFile(url, file, nullptr, std::nullopt, quick); },
       kWinTimedOut, true},
      {"winhttp download, trickle, low-speed limit", Flow::kTrickle,
       [&](auto& url) {
         return WinHttpDownloadFile(url, file, nullptr, std::nullopt, slow_is_stalled);
       },
       kWinTimedOut, true},
      {"winhttp download, flood, cap", Flow::kFlood,
       [&](auto& url) { return WinHttpDownloadFile(url, file, nullptr, std::nullopt, capped); },
       kWinOverCap, true},
  };
  // A fresh server per case, so requests() counts only this case's call, and its threads are gone
  // before the next case starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessServer server(c.flow);
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r = c.call(server.Url());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.error_code, c.error);
    EXPECT_LE(r.body.size(), kCap);
    if (c.to_file) {
      EXPECT_LE(FileSize(file), static_cast<off_t>(kCap));
    }
    // The bounds under test are 1 s; the stacks' own silence limits are 30 s.
    EXPECT_LT(took, std::chrono::seconds(10));
    // Neither stack tries again once a bound has ended the call.
    EXPECT_EQ(server.requests(), 1);
  }
}

// No options at all: both posts must still stop a flood with the over-cap error and keep at most
// kServiceAnswerMaxBytes of it.
TEST_F(HttpBoundsTest, ServiceRequestsAreCappedByDefault) {
  for (bool curl : {true, false}) {
    SCOPED_TRACE(curl ? "curl" : "winhttp");
    EndlessServer server(Flow::kFlood);
    HttpResponse r = curl ? CurlPost(server.Url(), "{}") : WinHttpPost(server.Url(), "{}", "");
    EXPECT_EQ(r.error_code, curl ? kCurlOverCap : kWinOverCap);
    EXPECT_LE(r.body.size(), kServiceAnswerMaxBytes);
  }
}

// The trickle keeps the call going, since its silence limits accept it, so it is the flag that has
// to end it.
TEST_F(HttpBoundsTest, CancelEndsACallAndAFlagSetBeforehandSendsNothing) {
  struct Case {
    const char* name;
    bool curl;
    bool set_before;
  } cases[] = {{"curl, during", true, false},
               {"curl, before", true, true},
               {"winhttp, during", false, false},
               {"winhttp, before", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessServer server(Flow::kTrickle);
    // Starts raised in the "before" cases, so the call sees it set from its very start.
    std::atomic<bool> cancel{c.set_before};
    std::atomic<bool> returned{false};
    const HttpOptions options{0, 0, &cancel};
    std::thread canceller;
    if (!c.set_before) {
      // Checking returned lets this thread stop waiting if the call ends before the server counts
      // the request, so the join below cannot hang.
      canceller = std::thread([&] {
        // Cancel once the request is on the server, not on a timer.
        while (server.requests() == 0 && !returned) std::this_thread::yield();
        cancel.store(true);
      });
    }
    HttpResponse r = c.curl ? CurlDownloadFile(server.Url(), L"C:\\c.bin", options)
                            : WinHttpDownloadFile(server.Url(), L"C:\\c.bin", nullptr,
                                                  std::nullopt, options);
    // Releases the canceller if it is still waiting.
    returned = true;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.error_code, c.curl ? kCurlCancelled : kWinCancelled);
    // A flag raised beforehand must stop the call before its request reaches the server. A flag
    // raised during the call comes after exactly one request.
    EXPECT_EQ(server.requests(), c.set_before ? 0 : 1);
  }
}

}  // namespace
