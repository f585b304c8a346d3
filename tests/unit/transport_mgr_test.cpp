// The analytics transport: the worker's passes driven by hand against a
// scripted uploader (room in flight, quick retries with "report_count", the
// return to the store, the verdicts, no key, the HTTP uploader), a drain at
// stop, and the TCP uploader against the report host stand-in.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report/transport_mgr.h"
#include "report/utils/log/log.h"
#include "report/vireon_client.h"
#include "support/prefix_fixture.h"
#include "support/report_host_standin.h"
#include "support/vireon_answer.h"

namespace {

using namespace Vireon;
using testing_support::MakeVireonAnswer;

// An uploader that answers as the test says and can hold uploads until the
// test releases them (each held upload gives up after 10 s).
class ScriptedUploader : public VireonUploader {
 public:
  bool Upload(const std::string&, uint16_t, const std::string& payload, std::string* answer,
              bool) override {
    std::unique_lock<std::mutex> lock(mutex_);
    payloads_.push_back(payload);
    ++active_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_ || releases_ > 0; });
    if (hold_ && releases_ > 0) --releases_;
    --active_;
    *answer = answer_;
    return result_;
  }

  void Script(bool result, std::string answer, bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    answer_ = std::move(answer);
    hold_ = hold;
  }
  void Release(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    releases_ += n;
    changed_.notify_all();
  }
  bool WaitActive(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return active_ == n; });
  }
  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool result_ = true;
  std::string answer_;
  bool hold_ = false;
  int releases_ = 0;
  int active_ = 0;
  std::vector<std::string> payloads_;
};

// A seam that starts nothing, so that VireonClient::InitSDK only stores the
// configuration the requests read.
class IdleSeam : public TransportSeam {
 public:
  bool HandOver(PreparedEvent) override { return true; }
  void Start() override {}
  void Stop() override {}
};

class TransportTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    std::filesystem::create_directories(prefix() + "/drive_c/store");
    key_path_ = scratch() + "/host_public.pem";
    testing_support::WriteRsaPublicKey(key_path_);
    setenv("PELORIS_REPORT_PUBLIC_KEY", key_path_.c_str(), 1);
    ResetSessionKeyForTesting();
    SetTransportForTesting(&idle_);
    Configure(1);
    uploader_ = std::make_shared<ScriptedUploader>();
    SetUploaderForTesting(uploader_);
  }
  void TearDown() override {
    manager_.reset();
    SetUploaderForTesting(nullptr);
    SetTransportForTesting(nullptr);
    unsetenv("PELORIS_REPORT_PUBLIC_KEY");
    ResetSessionKeyForTesting();
    PrefixTest::TearDown();
  }

  void Configure(int32_t transport_type) {
    settings_.config.app_key = "TESTKEY";
    settings_.config.db_path = "C:\\store";
    settings_.config.transport_type = transport_type;
    settings_.config.uninit_timeout_ms = 5000;
    settings_.report_host = "127.0.0.1";
    settings_.report_port = 9;
    VireonClient::InitSDK(settings_.config);
  }

  // A manager on its own pool of `n` threads whose worker is the test.
  TransportMgr& ManualManager(size_t n) {
    pool_ = std::make_unique<ThreadPool>(n);
    manager_ = std::make_unique<TransportMgr>(*pool_);
    manager_->StartWith(settings_, /*run_worker=*/false);
    manager_->InitDB();
    EXPECT_NE(manager_->storage(), nullptr);
    return *manager_;
  }

  // Runs posted outcomes as they arrive until `n` have run.
  void SettleOutcomes(TransportMgr& manager, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t settled = 0;
    while (settled < n && std::chrono::steady_clock::now() < deadline) {
      settled += manager.RunCallbacks();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(settled, n);
  }

  PreparedEvent Event(const std::string& code, int n) {
    PreparedEvent event;
    event.event_code = code;
    event.params = {{"n", std::to_string(n)}, {"report_count", "0"}};
    event.event_time_ms = 1700000000000 + n;
    return event;
  }

  int Rows(const std::string& where) {
    SQLite::Database db(prefix() + "/drive_c/store/vy_TESTKEY_0e.db");
    return db.execAndGet("SELECT COUNT(*) FROM vireon_events WHERE " + where).getInt();
  }

  // The event parameters inside a payload, opened with the session key.
  EventParams ParamsOf(const std::string& payload) {
    EventParams out;
    const SessionKey* key = GetSessionKey();
    Stream* in = InputStream_new();
    SocketRequestPackage* outer = SocketRequestPackage_new();
    RequestPackage* request = RequestPackage_new();
    EventRecord* event = EventRecord_new();
    std::string plain, padded;
    InputStream_setBuffer(in, payload.data() + 2, static_cast<int32_t>(payload.size() - 4));
    if (key && SocketRequestPackage_read(outer, in) == 0 &&
        DecryptAndDecompress(outer->body->data, outer->body->length, *key, &plain) &&
        InputStream_setBuffer(in, plain.data(), static_cast<int32_t>(plain.size())) == 0 &&
        RequestPackage_read(request, in) == 0 && request->events->count == 1) {
      const uint8_t* element = nullptr;
      int32_t length = 0;
      StringVector_get(request->events, 0, &element, &length);
      InputStream_setBuffer(in, element, length);
      if (InputStream_readStruct(in, &event->head, 0) == 0) {
        for (int32_t i = 0; i < VectorMap_size(event->params); ++i) {
          const uint8_t *k = nullptr, *v = nullptr;
          int32_t kn = 0, vn = 0;
          StringVector_get(event->params->keys, i, &k, &kn);
          StringVector_get(event->params->values, i, &v, &vn);
          // Read string maps keep whole fields: a 2-byte head and length.
          out[std::string(reinterpret_cast<const char*>(k) + 2, kn - 2)] =
              std::string(reinterpret_cast<const char*>(v) + 2, vn - 2);
        }
      }
    }
    EventRecord_free(event);
    RequestPackage_free(request);
    SocketRequestPackage_free(outer);
    InputStream_free(in);
    return out;
  }

  std::string key_path_;
  IdleSeam idle_;
  TransportSettings settings_;
  std::shared_ptr<ScriptedUploader> uploader_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<TransportMgr> manager_;
};

TEST_F(TransportTest, AtMostNInFlightAndEachSettledUploadMakesRoom) {
  TransportMgr& manager = ManualManager(2);
  uploader_->Script(true, "", /*hold=*/true);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(manager.HandOver(Event("dt_imp", n)));

  manager.RunPass();
  EXPECT_EQ(manager.in_flight_count(), 2u);
  EXPECT_EQ(manager.pending_count(), 3u);
  EXPECT_EQ(Rows("running = 1"), 5);
  ASSERT_TRUE(uploader_->WaitActive(2));

  uploader_->Release(1);
  SettleOutcomes(manager, 1);
  EXPECT_EQ(manager.in_flight_count(), 1u);
  EXPECT_EQ(Rows("1"), 4);  // the accepted event's row is gone
  manager.RunPass();
  EXPECT_EQ(manager.in_flight_count(), 2u);
  EXPECT_EQ(manager.pending_count(), 2u);

  uploader_->Script(true, "", /*hold=*/false);
  uploader_->Release(2);
  for (int pass = 0; pass < 500 && (manager.in_flight_count() || manager.pending_count()); ++pass) {
    manager.RunPass();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(manager.in_flight_count() + manager.pending_count(), 0u);
  EXPECT_EQ(Rows("1"), 0);
  EXPECT_EQ(uploader_->payloads().size(), 5u);
}

TEST_F(TransportTest, ThreeQuickAttemptsCarryTheirCountThenTheStoreKeepsIt) {
  TransportMgr& manager = ManualManager(2);
  const SessionKey* key = GetSessionKey();
  ASSERT_NE(key, nullptr);
  uploader_->Script(true, MakeVireonAnswer(*key, -1), /*hold=*/false);  // refused every time
  ASSERT_TRUE(manager.HandOver(Event("dt_imp", 7)));
  manager.RunPass();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SettleOutcomes(manager, 1);
    EXPECT_EQ(Rows("report_count = " + std::to_string(attempt)), 1) << attempt;
  }
  EXPECT_EQ(manager.in_flight_count(), 0u);
  EXPECT_EQ(Rows("report_count = 3 AND running = 0 AND last_upload_failed_time > 0"), 1);

  const std::vector<std::string> payloads = uploader_->payloads();
  ASSERT_EQ(payloads.size(), 3u);
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(ParamsOf(payloads[attempt])["report_count"], std::to_string(attempt)) << attempt;
}

TEST_F(TransportTest, VerdictsOfAnswers) {
  const SessionKey* key = GetSessionKey();
  ASSERT_NE(key, nullptr);
  struct Case {
    const char* what;
    std::string answer;
    bool accepted;
  } cases[] = {
      {"zero bytes", "", true},
      {"accepted", MakeVireonAnswer(*key, 0), true},
      {"other result", MakeVireonAnswer(*key, 5), true},
      {"refused", MakeVireonAnswer(*key, -1), false},
      {"cannot be opened", std::string(40, 'g'), true},
      {"no detail", MakeVireonAnswer(*key, -1, "nodetail"), true},
  };
  VireonRequest request("dt_imp", {});
  for (const Case& c : cases) EXPECT_EQ(request.CheckResponse(c.answer), c.accepted) << c.what;
}

TEST_F(TransportTest, HttpTransportFailsEveryAttemptAndEventsStayStored) {
  SetUploaderForTesting(nullptr);
  Configure(2);
  TransportMgr& manager = ManualManager(2);
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(manager.HandOver(Event("dt_imp", n)));
  manager.RunPass();
  SettleOutcomes(manager, 6);  // three quick attempts each
  EXPECT_EQ(manager.in_flight_count(), 0u);
  EXPECT_EQ(Rows("report_count = 3 AND running = 0"), 2);
}

TEST_F(TransportTest, WithoutAKeyEventsAreStoredAndPackedOnceOneIsSet) {
  unsetenv("PELORIS_REPORT_PUBLIC_KEY");
  ResetSessionKeyForTesting();
  TransportMgr& manager = ManualManager(2);
  ASSERT_TRUE(manager.HandOver(Event("dt_imp", 1)));
  manager.RunPass();
  SettleOutcomes(manager, 3);
  EXPECT_TRUE(uploader_->payloads().empty());  // nothing without a payload goes out
  EXPECT_EQ(Rows("report_count = 3 AND running = 0"), 1);

  setenv("PELORIS_REPORT_PUBLIC_KEY", key_path_.c_str(), 1);
  std::vector<std::shared_ptr<VireonRequest>> loaded;
  manager.storage()->LoadPendingRequests(&loaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0]->payload.empty());
  EXPECT_EQ(ParamsOf(loaded[0]->payload)["n"], "1");
}

TEST_F(TransportTest, StopDrainsWhatWasHandedInBeforeItReturns) {
  pool_ = std::make_unique<ThreadPool>(2);
  manager_ = std::make_unique<TransportMgr>(*pool_);
  uploader_->Script(true, "", /*hold=*/false);
  manager_->StartWith(settings_);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(manager_->HandOver(Event("dt_imp", n)));
  manager_->Stop();
  EXPECT_EQ(uploader_->payloads().size(), 4u);
  EXPECT_EQ(Rows("1"), 0);
  manager_->Stop();  // a second stop does nothing
}

// ---- the TCP uploader against the stand-in ----

class TcpUploaderTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    SetUploaderForTesting(nullptr);
    saved_ = platform::TcpSyscallsHooks();
  }
  void TearDown() override {
    platform::TcpSyscallsHooks() = saved_;
    host_.reset();
    TransportTest::TearDown();
  }
  std::string Payload() {
    std::string payload;
    EXPECT_TRUE(PackEventPayload("dt_imp", {{"k", "v"}}, "TESTKEY", &payload));
    return payload;
  }
  // Starts the report host stand-in as the report host; a payload for it.
  std::string StartHost() {
    host_ = std::make_unique<testing_support::ReportHostStandin>(scratch() + "/host");
    EXPECT_TRUE(host_->ok());
    host_->UseAsReportHost();
    ResetSessionKeyForTesting();
    return Payload();
  }
  uint16_t host_port() const { return static_cast<uint16_t>(host_->port()); }
  platform::TcpSyscalls saved_{};
  std::unique_ptr<testing_support::ReportHostStandin> host_;
};

ssize_t SendOneByte(int fd, const void* data, size_t length, int flags) {
  return ::send(fd, data, length > 0 ? 1 : 0, flags);
}

TEST_F(TcpUploaderTest, ShortSendsStillDeliverTheWholeFrame) {
  const std::string payload = StartHost();
  platform::TcpSyscallsHooks().send = SendOneByte;
  TcpUploader uploader;
  std::string answer;
  ASSERT_TRUE(uploader.Upload("127.0.0.1", host_port(), payload, &answer, false));
  VireonRequest request("dt_imp", {});
  EXPECT_TRUE(request.CheckResponse(answer));
  ASSERT_TRUE(host_->WaitForEvents(1));
  EXPECT_EQ(host_->Events()[0]["params"]["k"], "v");
}

int g_connects = 0;
int CountConnect(int fd, const struct sockaddr* address, unsigned int length) {
  ++g_connects;
  return ::connect(fd, address, length);
}

TEST_F(TcpUploaderTest, FailuresOfTheConnectionFailTheUpload) {
  const std::string payload = Payload();
  TcpUploader uploader;
  std::string answer;

  // A name that does not resolve is never a connection to 0.0.0.0.
  g_connects = 0;
  platform::TcpSyscallsHooks().connect = CountConnect;
  EXPECT_FALSE(uploader.Upload("no-such-host.invalid", 8081, payload, &answer, false));
  EXPECT_EQ(g_connects, 0);

  // Nobody listening.
  testing_support::ReportHostStandin gone(scratch() + "/gone");
  const uint16_t closed_port = static_cast<uint16_t>(gone.port());
  gone.Stop();
  EXPECT_FALSE(uploader.Upload("127.0.0.1", closed_port, payload, &answer, false));
  EXPECT_EQ(g_connects, 1);

  // An empty payload is never sent.
  EXPECT_FALSE(uploader.Upload("127.0.0.1", closed_port, "", &answer, false));

  // A host that never answers: the receive time-out (short during a stop).
  testing_support::ReportHostStandin stall(scratch() + "/stall", "stall");
  stall.UseAsReportHost();
  ResetSessionKeyForTesting();
  const std::string for_stall = Payload();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(uploader.Upload("127.0.0.1", static_cast<uint16_t>(stall.port()), for_stall, &answer, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "recv failed with error: 10060\n");

  // A reset after the request: the receive fails too.
  testing_support::ReportHostStandin reset(scratch() + "/reset", "reset");
  reset.UseAsReportHost();
  ResetSessionKeyForTesting();
  const std::string for_reset = Payload();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(uploader.Upload("127.0.0.1", static_cast<uint16_t>(reset.port()), for_reset, &answer, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "recv failed with error: 10054\n");
}

// A host that never stops sending: one byte per receive, until released.
std::atomic<bool> g_trickle_released{false};
ssize_t TrickleRecv(int, void* data, size_t length, int) {
  if (g_trickle_released.load() || length == 0) return 0;
  // A slow peer on purpose, not an order: a byte every 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  static_cast<char*>(data)[0] = 'x';
  return 1;
}

TEST_F(TcpUploaderTest, AnAnswerThatNeverEndsFailsWithinItsTimeOuts) {
  const std::string payload = StartHost();
  g_trickle_released = false;
  platform::TcpSyscallsHooks().recv = TrickleRecv;
  TcpUploader uploader;
  std::string answer;
  testing::internal::CaptureStdout();
  auto upload = std::async(std::launch::async, [&] {
    return uploader.Upload("127.0.0.1", host_port(), payload, &answer, true);
  });
  const bool ended = upload.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  g_trickle_released = true;  // lets a hanging upload end, so the test does not
  EXPECT_TRUE(ended) << "the upload is still reading after 5 s";
  EXPECT_FALSE(upload.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "recv failed with error: 10060\n");
}

// A host that answers more than the answer's bound: 2 MiB at once, then the end.
constexpr size_t kFloodBytes = 2u << 20;
std::atomic<size_t> g_flood_sent{0};
ssize_t FloodRecv(int, void* data, size_t length, int) {
  const size_t n = std::min(length, kFloodBytes - g_flood_sent.load());
  std::memset(data, 'x', n);
  g_flood_sent += n;
  return static_cast<ssize_t>(n);
}

// The SDK's debug log from byte `from` on (the file is shared with the other
// test programs beside this one), once it holds `text` or a minute has passed.
std::string DebugLogOnceItHolds(const std::string& path, size_t from, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string tail;
  do {
    const std::string log = testing_support::ReadFileText(path);
    tail = log.size() >= from ? log.substr(from) : log;  // rotated meanwhile: all of the new one
    if (tail.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return tail;
}

TEST_F(TcpUploaderTest, AnAnswerOverItsBoundFailsAndIsNotHeld) {
  const std::string payload = StartHost();
  // The line goes to the debug log, which a debug run has on.
  const bool logging = LoggingEnabled();
  SetLoggingOff(false);
  const std::string log_path = Logger::Instance().path();
  const size_t log_from = testing_support::ReadFileText(log_path).size();
  g_flood_sent = 0;
  platform::TcpSyscallsHooks().recv = FloodRecv;
  TcpUploader uploader;
  std::string answer;
  const bool uploaded =
      uploader.Upload("127.0.0.1", host_port(), payload, &answer, false);
  SetLoggingOff(!logging);  // what was logged is written all the same
  EXPECT_LE(answer.size(), kMaxAnswerBytes) << "at most the bound is held";
  EXPECT_LT(g_flood_sent.load(), kFloodBytes) << "reading stops at the bound";
  ASSERT_FALSE(uploaded) << "an answer over the bound is taken";
  const std::string line = "answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
  EXPECT_NE(DebugLogOnceItHolds(log_path, log_from, line).find(line), std::string::npos);
}

}  // namespace
