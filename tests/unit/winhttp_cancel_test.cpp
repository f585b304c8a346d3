// The fallback download's cancel flag: a download that is moving, and one
// whose server has gone silent, both end promptly with the cancelled error
// once another thread sets the flag, and no further attempt starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/http_client.h"
#include "platform/prefix.h"
#include "support/prefix_fixture.h"
#include "support/range_server.h"

namespace {

namespace wh = platform::winhttp;
using testing_support::ServerFault;

class WinHttpCancelTest : public testing_support::PrefixTest {};

TEST_F(WinHttpCancelTest, CancelEndsAMovingOrStalledDownloadWithoutRetrying) {
  struct Case {
    const char* what;
    bool stall;
  } cases[] = {{"moving", false}, {"stalled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::RangeServer server;
    server.Serve("/f", {std::make_shared<const std::string>(
                            testing_support::PatternBytes(4 * 1024 * 1024)),
                        "\"v\"", "", true, true});
    if (c.stall) {
      ServerFault stall;
      stall.kind = ServerFault::Kind::kStall;
      stall.after_bytes = 1000;
      server.AddFault(stall);
    } else {
      server.SetRateLimit(256 * 1024);
    }
    std::atomic<bool> cancel{false};
    std::atomic<int> reports{0};
    // The flag goes up once the server has the request: the download is
    // in flight (moving, or stalled after its first bytes).
    std::thread canceller([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server.requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel.store(true);
    });
    HttpResponse response = WinHttpDownloadFile(
        server.Url("/f"), L"C:\\comp.7z", [&](double) { ++reports; }, std::nullopt,
        HttpOptions{0, 0, &cancel});
    canceller.join();
    // Not the receive time-out's error (a stall), nor success (a moving
    // download left to finish): the flag ended it.
    EXPECT_EQ(response.error_code, static_cast<int32_t>(wh::kErrorWinHttpOperationCancelled));
    EXPECT_EQ(server.requests().size(), 1u) << "a cancelled download is not tried again";
  }
}

TEST_F(WinHttpCancelTest, AFlagSetBeforehandSendsNothing) {
  testing_support::RangeServer server;
  server.Serve("/f", {std::make_shared<const std::string>("abc"), "", "", true, true});
  std::atomic<bool> cancel{true};
  HttpResponse response =
      WinHttpDownloadFile(server.Url("/f"), L"C:\\comp.7z", nullptr, std::nullopt,
                          HttpOptions{0, 0, &cancel});
  EXPECT_EQ(response.error_code, static_cast<int32_t>(wh::kErrorWinHttpOperationCancelled));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
