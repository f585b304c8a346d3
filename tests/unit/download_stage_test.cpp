// The download stage: component choice, the archive cache, downloads with
// the kit and the fallback, MD5 checks, progress, user control, the stop
// query and the waiting for files.  Archives come from a local range server;
// the update info from a stubbed service or the OEM cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/ipc/ipc_manager.h"
#include "common/utils.h"
#include "platform/digest.h"
#include "platform/download_kit.h"
#include "platform/download_state.h"
#include "platform/named_objects.h"
#include "platform/prefix.h"
#include "platform/winhttp.h"
#include "support/components.h"
#include "support/engine_fixture.h"
#include "support/ipc_peer.h"
#include "support/range_server.h"
#include "support/store_standin.h"

namespace {

using testing_support::PatternBytes;
using testing_support::RangeServer;
using testing_support::ReadFileText;
using testing_support::RecordingFrontEnd;
using testing_support::ServedFile;
using testing_support::ServerFault;

using testing_support::Md5Upper;

// A component for `body` at `url`, with its size and (lower-case) MD5.
data::Component MakeComponent(const std::string& name, ComponentType type, const std::string& body,
                              const std::string& url) {
  data::Component c = testing_support::MakeComponent(name, static_cast<int32_t>(type),
                                                     platform::Md5HexLower(body), url);
  c.size = body.size();
  return c;
}

// The engine with the client-update service replaced by a fixed answer, and
// the install stage left out (every run here is download-only unless a test
// says otherwise).
class StageInstall : public Install {
 public:
  StageInstall(std::shared_ptr<IInstallNotify> notify, std::optional<ClientUpdateInfo> answer)
      : Install(std::move(notify)), answer_(std::move(answer)) {}

  int service_calls() const { return service_calls_; }
  // Runs on the install task while the update info is asked for.
  std::function<void()> before_answer;
  uint64_t total_bytes() const { return total_bytes_; }
  bool from_cache() const { return from_cache_; }
  void EnterState(int32_t state) { SetState(state); }
  void Progress(double percent, uint64_t size, ComponentType type) {
    OnDownloadProgress(percent, size, type);
  }

 protected:
  std::optional<ClientUpdateInfo> RequestServiceUpdateInfo() override {
    ++service_calls_;
    if (before_answer) before_answer();
    if (!answer_) g_global_config->SetExitCode(kInstRequestCompInfoFail);
    return answer_;
  }
  InstErrorCode InstallStage() override {
    SetBeginInstall();
    SetInstalled();
    return kInstSuccess;
  }

 private:
  std::optional<ClientUpdateInfo> answer_;
  int service_calls_ = 0;
};

class DownloadStageTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    front_ = std::make_shared<RecordingFrontEnd>();
    config().install_action = InstallAction::kDownloadOnly;
    config().component_dir = L"C:\\PelorisData\\Component";
    dir_ = prefix() + "/drive_c/PelorisData/Component";
  }
  void TearDown() override {
    // The run must be over before the front end goes: the engine's thread
    // must not hold its last reference.
    if (front_) front_->Stop();
    front_.reset();
    SetDownloaderExitWaitForTesting(std::chrono::milliseconds(0));
    EngineTest::TearDown();
  }

  // Serves `body` at /<name>.7z and gives the component for it.
  data::Component Serve(const std::string& name, ComponentType type, const std::string& body) {
    server_.Serve("/" + name + ".7z", {std::make_shared<const std::string>(body), "\"" + name + "\"",
                                       "", true, true});
    return MakeComponent(name, type, body, server_.Url("/" + name + ".7z"));
  }
  StageInstall* Attach(std::vector<data::Component> components) {
    ClientUpdateInfo info;
    info.version = "2.5.0.1";
    info.components = std::move(components);
    return Attach(std::optional<ClientUpdateInfo>(info));
  }
  StageInstall* Attach(std::optional<ClientUpdateInfo> info) {
    auto engine = std::make_unique<StageInstall>(front_, std::move(info));
    StageInstall* raw = engine.get();
    front_->SetEngine(std::move(engine));
    return raw;
  }
  std::string Archive(const std::string& name) const { return dir_ + "/" + name + ".7z"; }
  void PutArchive(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(dir_);
    testing_support::WriteFileText(Archive(name), body);
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  size_t Gets() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == "GET" ? 1 : 0;
    return n;
  }
  int Count(int32_t state) const {
    int n = 0;
    for (int32_t s : front_->states()) n += s == state ? 1 : 0;
    return n;
  }

  RangeServer server_;
  std::shared_ptr<RecordingFrontEnd> front_;
  std::string dir_;
};

// Rates per connection at which an archive of 2 MiB takes a minute to come
// over the kit's connections (it cuts no slice under 1 MiB: two at most) or
// over the fallback's one.  A stop ends such a transfer in well under a
// second; one that waited for its end would take the rest of the minute: a
// third of it lies between them.
constexpr uint64_t kKitMinuteRate = 16 * 1024, kFallbackMinuteRate = 32 * 1024;
constexpr std::chrono::seconds kPromptEnd{20};

// --- component choice and update info ----------------------------------------

TEST(FilterComponentsTest, KeepsWhatTheMachineNeeds) {
  using T = ComponentType;
  const std::vector<T> all{T::kOther, T::kClient, T::kBox, T::kImage, T::kOmvexRuntime,
                           T::kNxGamer, T::kKxApplet, T::kHybridCloudRuntime};
  struct Case {
    int32_t engine_type, client_type;
    std::vector<T> kept;
  } cases[] = {
      {0, 0, {T::kClient}},
      {1, 0, {T::kClient, T::kBox, T::kImage}},
      {2, 0, {T::kClient, T::kOmvexRuntime}},
      {0, 4, {T::kClient, T::kOmvexRuntime}},
      {1, 4, {T::kClient, T::kBox, T::kImage, T::kOmvexRuntime}},
      {3, -1, {T::kClient}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "engine " << c.engine_type << " client " << c.client_type);
    std::vector<data::Component> list;
    for (T t : all) list.push_back(MakeComponent("c" + std::to_string(static_cast<int>(t)), t, "", ""));
    EXPECT_EQ(Install::FilterComponents(list, c.engine_type, c.client_type), all.size() - c.kept.size());
    std::vector<T> kept;
    for (const auto& comp : list) kept.push_back(comp.type);
    EXPECT_EQ(kept, c.kept) << "kept in their order";
  }
}

TEST_F(DownloadStageTest, RequestCompInfoByState) {
  const data::Component client = MakeComponent("client", ComponentType::kClient, "aaaa", "https://h/a");
  const data::Component box = MakeComponent("box", ComponentType::kBox, "bbbbbb", "https://h/b");
  ClientUpdateInfo info{"3.1.0.0", std::nullopt, {client, box}};

  // State 2: the service answers; the filter keeps the client alone.
  StageInstall* engine = Attach(info);
  engine->EnterState(kStateUpdateInfo);
  ASSERT_TRUE(engine->RequestCompInfo());
  EXPECT_EQ(engine->components().size(), 1u);
  EXPECT_EQ(engine->total_bytes(), 4u);
  EXPECT_EQ(*config().install.peloris_main_version, "3.1.0.0");
  EXPECT_FALSE(engine->from_cache());
  EXPECT_TRUE(engine->RequestCompInfo()) << "a filled list is kept";
  EXPECT_EQ(engine->service_calls(), 1);

  // The full-install switch keeps everything.
  config().full_install = true;
  engine = Attach(info);
  engine->EnterState(kStateUpdateInfo);
  ASSERT_TRUE(engine->RequestCompInfo());
  EXPECT_EQ(engine->components().size(), 2u);
  EXPECT_EQ(engine->total_bytes(), 10u);

  // State 5 reads the OEM cache alone, and only with an SDK product.
  engine = Attach(info);
  engine->EnterState(kStateBeginInstall);
  EXPECT_FALSE(engine->RequestCompInfo()) << "no SDK product";
  config().sdk_product = "sdkprod";
  EXPECT_FALSE(engine->RequestCompInfo()) << "nothing cached yet";
  EXPECT_EQ(engine->service_calls(), 0);

  // An SDK run in state 2 asks the service once and caches the answer ...
  engine = Attach(info);
  engine->EnterState(kStateUpdateInfo);
  ASSERT_TRUE(engine->RequestCompInfo());
  EXPECT_EQ(engine->service_calls(), 1);
  EXPECT_FALSE(engine->from_cache()) << "not set on the download road";
  // ... which the next run takes from the cache, without the service.
  engine = Attach(std::optional<ClientUpdateInfo>());
  engine->EnterState(kStateUpdateInfo);
  ASSERT_TRUE(engine->RequestCompInfo());
  EXPECT_EQ(engine->service_calls(), 0);
  engine = Attach(std::optional<ClientUpdateInfo>());
  engine->EnterState(kStateBeginInstall);
  ASSERT_TRUE(engine->RequestCompInfo());
  EXPECT_TRUE(engine->from_cache());

  engine = Attach(info);
  engine->EnterState(kStateDownloading);
  EXPECT_FALSE(engine->RequestCompInfo()) << "any other state";
}

TEST_F(DownloadStageTest, NoUpdateInfoFailsTheStage) {
  Attach(std::optional<ClientUpdateInfo>());
  front_->Exec();
  EXPECT_EQ(front_->states(), (std::vector<int32_t>{kStateBegin, kStateError}));
  EXPECT_EQ(config().exit_code(), kInstRequestCompInfoFail);
  EXPECT_NE(log_capture().Take().find("request compinfo fail"), std::string::npos);
}

// --- the cache and the downloads ----------------------------------------------

TEST_F(DownloadStageTest, ArchivesOnDiskWithTheirMd5AreNotFetched) {
  const std::string a = PatternBytes(3000, 1), b = PatternBytes(5000, 2);
  StageInstall* engine = Attach({Serve("a", ComponentType::kClient, a), Serve("b", ComponentType::kClient, b)});
  PutArchive("a", a);
  PutArchive("b", b);
  front_->Exec();
  EXPECT_EQ(front_->states(), (std::vector<int32_t>{kStateBegin, kStateFinished}))
      << "state 2 then 4, no progress";
  EXPECT_EQ(engine->state(), kStateFinished);
  EXPECT_EQ(Gets(), 0u);
  EXPECT_EQ(config().exit_code(), 0);
  const std::string log = log_capture().Take();
  EXPECT_NE(log.find("a.7z already download md5 " + Md5Upper(a)), std::string::npos) << log;
  EXPECT_NE(log.find("download success"), std::string::npos);
}

TEST_F(DownloadStageTest, WrongArchiveIsDeletedAndFetchedAgainOthersCountAtOnce) {
  const std::string a = PatternBytes(2 * 1024 * 1024, 1), b = PatternBytes(700 * 1024, 2),
                    c = PatternBytes(4000, 3);
  Attach({Serve("a", ComponentType::kClient, a), Serve("b", ComponentType::kClient, b),
          Serve("c", ComponentType::kClient, c)});
  PutArchive("a", a);
  PutArchive("b", "not the archive");
  PutArchive("c", c);
  front_->Exec();
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_EQ(front_->states().back(), kStateFinished);
  EXPECT_TRUE(ReadFileText(Archive("b")) == b);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/b.7z") << "only b is fetched";
  EXPECT_FALSE(Exists(Archive("b") + ".part"));
  EXPECT_FALSE(Exists(Archive("b") + ".state"));
  EXPECT_EQ(config().result().current_component, "") << "cleared at the end";
}

TEST_F(DownloadStageTest, FreshDownloadsInSlicesCheckTheirMd5) {
  const std::string a = PatternBytes(3 * 1024 * 1024, 4), b = PatternBytes(123457, 5);
  Attach({Serve("a", ComponentType::kClient, a), Serve("b", ComponentType::kClient, b)});
  server_.SetRateLimit(256 * 1024);  // a second or two: progress shows
  front_->Exec();
  ASSERT_EQ(config().exit_code(), 0);
  EXPECT_TRUE(ReadFileText(Archive("a")) == a);
  EXPECT_TRUE(ReadFileText(Archive("b")) == b);
  EXPECT_GE(Count(kStateDownloading), 1);
  for (const InstallNotifyInfo& info : front_->infos()) {
    if (info.state != kStateDownloading) continue;
    EXPECT_EQ(info.type, ComponentType::kClient);
    EXPECT_GE(*info.percent, 0.0);
    EXPECT_LE(*info.percent, 100.0);
  }
  EXPECT_GE(Gets(), 3u) << "the larger archive came in slices";
  const std::string log = log_capture().Take();
  EXPECT_NE(log.find("start download a"), std::string::npos);
  EXPECT_NE(log.find("download success b"), std::string::npos);
}

TEST_F(DownloadStageTest, Md5MismatchAfterDownloadIsCode7AndTheArchiveGoes) {
  data::Component a = Serve("a", ComponentType::kClient, PatternBytes(10000, 6));
  a.md5 = std::string(32, 'f');
  Attach({a});
  front_->Exec();
  const InstallResult result = config().result();
  EXPECT_EQ(result.exit_code, kInstMd5Mismatch);
  EXPECT_EQ(result.detail_code_0, 1) << "the archive existed";
  EXPECT_EQ(result.error_message, a.url);
  EXPECT_EQ(result.error_message_1, Md5Upper(PatternBytes(10000, 6)));
  EXPECT_EQ(front_->states().back(), kStateError);
  EXPECT_FALSE(Exists(Archive("a"))) << "deleted once recorded";
  EXPECT_NE(log_capture().Take().find("compare md5 fail, local md5 "), std::string::npos);
}

// The kit's requests carry a Range; the fallback's do not.  A 404 on ranged
// requests fails the kit alone.
struct FallbackCase {
  const char* what;
  bool fallback_fails;
  bool wrong_md5 = false;  // the announced MD5 is not the body's
  // Bytes per second of every answer (0: no limit): below the fallback's
  // speed limit, which the row shortens to a second.
  uint64_t rate = 0;
  // When the fallback fails: its error and the answer's status.
  int32_t fallback_error = 0;
  int32_t fallback_status = 404;
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.what; }

class DownloadStageFallbackTest : public DownloadStageTest, public ::testing::WithParamInterface<FallbackCase> {
 protected:
  void TearDown() override {
    SetFallbackSpeedLimitsForTesting({});
    DownloadStageTest::TearDown();
  }
};

TEST_P(DownloadStageFallbackTest, FailingKitFallsBackToTheSecondStack) {
  const FallbackCase& c = GetParam();
  // A trickle that would take seconds to finish, had nothing ended it.
  const std::string body = PatternBytes(c.rate > 0 ? 2 * 1024 : 200 * 1024, 7);
  data::Component a = Serve("a", ComponentType::kClient, body);
  ServerFault ranged{ServerFault::Kind::kStatus, "/a.7z", uint64_t{0}, 0, 404, 1000};
  server_.AddFault(ranged);
  if (c.fallback_fails && c.rate == 0)
    server_.AddFault({ServerFault::Kind::kStatus, "/a.7z", std::nullopt, 0, 404, 1000});
  if (c.wrong_md5) a.md5 = std::string(32, 'f');
  if (c.rate > 0) {
    server_.SetRateLimit(c.rate);
    SetFallbackSpeedLimitsForTesting({1024, 1});
  }
  Attach({a});
  front_->Exec();
  const InstallResult result = config().result();
  if (c.wrong_md5) {
    // The digest the fallback took while writing reaches the check.
    EXPECT_EQ(result.exit_code, kInstMd5Mismatch);
    EXPECT_EQ(result.error_message_1, Md5Upper(body));
    EXPECT_FALSE(Exists(Archive("a")));
    EXPECT_NE(log_capture().Take().find("compare md5 fail, local md5 " + Md5Upper(body)),
              std::string::npos);
    return;
  }
  if (!c.fallback_fails) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.detail_code_0, 0);
    EXPECT_TRUE(ReadFileText(Archive("a")) == body);
    EXPECT_FALSE(Exists(Archive("a") + ".part")) << "the kit's leftovers go";
    EXPECT_EQ(front_->states().back(), kStateFinished);
  } else {
    EXPECT_EQ(result.exit_code, kInstDownloadFail);
    EXPECT_EQ(result.detail_code_0, 22) << "the kit's result";
    EXPECT_EQ(result.detail_code_1, c.fallback_error) << "the fallback's error";
    EXPECT_EQ(result.detail_code_2, c.fallback_status);
    EXPECT_FALSE(Exists(Archive("a"))) << "nothing the fallback got is left as an archive";
    EXPECT_FALSE(Exists(Archive("a") + ".part")) << "nor an empty part file";
    EXPECT_EQ(front_->states().back(), kStateError);
  }
  const std::string log = log_capture().Take();
  // The library's own text beside the code.
  EXPECT_NE(log.find("curl download error, code: 22, HTTP response code said error"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(fmt::format("winhttp download error, httpcode {}, errorcode {}",
                                 c.fallback_status, c.fallback_error)) != std::string::npos,
            c.fallback_fails)
      << log;
}

const FallbackCase kDownloadStageFallbackTestCases[] = {
    {"fallback succeeds", false},
    {"fallback answers 404", true},
    {"fallback archive does not match", false, true},
    // A server that sends a little now and then must not hold the install.
    {"fallback answer trickles", true, false, 256,
     static_cast<int32_t>(platform::winhttp::kErrorWinHttpTimeout), 200},
};
INSTANTIATE_TEST_SUITE_P(, DownloadStageFallbackTest, ::testing::ValuesIn(kDownloadStageFallbackTestCases),
                         [](const auto& info) { return testing_support::ParamName(info.param.what); });

// The update info announces each archive's size: a server that sends more
// fails both stacks, and nothing of the oversized body stays.
TEST_F(DownloadStageTest, ABodyLongerThanAnnouncedFailsBothStacks) {
  data::Component a = Serve("a", ComponentType::kClient, PatternBytes(400 * 1024, 4));
  a.size = 100 * 1024;
  Attach({a});
  front_->Exec();
  const InstallResult result = config().result();
  EXPECT_EQ(result.exit_code, kInstDownloadFail);
  EXPECT_EQ(result.detail_code_0, 63) << "the kit's result";
  EXPECT_EQ(result.detail_code_1, 12184) << "the fallback's error";
  EXPECT_FALSE(Exists(Archive("a")));
  if (Exists(Archive("a") + ".part")) {
    EXPECT_LE(std::filesystem::file_size(Archive("a") + ".part"), a.size);
  }
  EXPECT_FALSE(Exists(Archive("a") + ".state"));
}

// --- user control -------------------------------------------------------------

TEST_F(DownloadStageTest, StopWhilePausedBetweenComponentsNeverStartsTheKit) {
  StageInstall* engine = Attach({Serve("a", ComponentType::kClient, PatternBytes(1000, 1))});
  engine->before_answer = [engine] { engine->Pause(); };
  ASSERT_TRUE(front_->Start());
  // Paused before the answer, the stage reaches the component and holds.
  ASSERT_TRUE(log_capture().WaitFor("start download a"));
  front_->engine()->Stop();
  ASSERT_TRUE(front_->WaitForState(kStateRemoved));
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_EQ(Gets(), 0u);
  EXPECT_NE(log_capture().Take().find("start download a"), std::string::npos);
}

TEST_F(DownloadStageTest, PauseResumeAndStopReachTheRunningTransfer) {
  const std::string a = PatternBytes(2 * 1024 * 1024, 8);
  Attach({Serve("a", ComponentType::kClient, a)});
  server_.SetRateLimit(kKitMinuteRate);
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(front_->WaitForState(kStateDownloading));
  front_->engine()->Pause();
  ASSERT_TRUE(log_capture().WaitFor("a.7z paused")) << "the kit holds its transfer";
  const int reports = Count(kStateDownloading);
  // A window to watch, not an order: no progress may arrive in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_LE(Count(kStateDownloading), reports + 1) << "no progress while paused";
  front_->engine()->Resume();
  ASSERT_TRUE(front_->WaitForState(kStateDownloading));
  // The stop returns once the transfer has ended: at once when it ends the
  // transfer, after the rest of the minute when it waits for it.
  const auto asked = std::chrono::steady_clock::now();
  front_->engine()->Stop();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, kPromptEnd) << "a prompt end, not "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_TRUE(front_->WaitForState(kStateRemoved, kPromptEnd));
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_FALSE(Exists(Archive("a")));
  EXPECT_TRUE(Exists(Archive("a") + ".state")) << "kept for a later run to resume";

  // The next run resumes: it asks only for what the stopped one lacked.
  auto state = platform::DecodeDownloadState(ReadFileText(Archive("a") + ".state"));
  ASSERT_TRUE(state);
  config().UpdateResult([](InstallResult& r) { r = InstallResult(); });
  const size_t before = server_.requests().size();
  server_.SetRateLimit(0);
  front_->Stop();
  front_ = std::make_shared<RecordingFrontEnd>();
  Attach({Serve("a", ComponentType::kClient, a)});
  front_->Exec();
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_TRUE(ReadFileText(Archive("a")) == a);
  EXPECT_FALSE(Exists(Archive("a") + ".state"));
  const auto requests = server_.requests();
  ASSERT_GT(requests.size(), before);
  for (size_t i = before; i < requests.size(); ++i)
    EXPECT_TRUE(testing_support::StartsInsideMissing(requests[i].first, state->missing)) << requests[i].range;
}

TEST_F(DownloadStageTest, StopReachesTheFallbackDownload) {
  data::Component a = Serve("a", ComponentType::kClient, PatternBytes(2 * 1024 * 1024, 9));
  server_.AddFault({ServerFault::Kind::kStatus, "/a.7z", uint64_t{0}, 0, 404, 1000});
  server_.SetRateLimit(kFallbackMinuteRate);
  Attach({a});
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(front_->WaitForState(kStateDownloading)) << "the fallback reports progress";
  front_->engine()->Stop();
  ASSERT_TRUE(front_->WaitForState(kStateRemoved, kPromptEnd)) << "the fallback's transfer went on";
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_FALSE(Exists(Archive("a")));
}

// True once this process has `path` open (the MD5 check reading it).
bool OpenHere(const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// A stop reaches the MD5 check of a cached archive: the run ends as stopped
// without waiting for the whole file, and the archive, never judged, stays.
TEST_F(DownloadStageTest, StopEndsTheCacheCheckAndLeavesTheArchive) {
  std::filesystem::create_directories(dir_);
  { std::ofstream touch(Archive("big")); }
  // Sparse: checking it takes minutes, keeping it costs no disk.
  std::filesystem::resize_file(Archive("big"), uint64_t{64} << 30);
  data::Component big = MakeComponent("big", ComponentType::kClient, "", server_.Url("/big.7z"));
  big.size = uint64_t{64} << 30;
  Attach({big});
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return OpenHere(Archive("big")); }))
      << "the cache check never opened the archive";
  front_->engine()->Stop();
  ASSERT_TRUE(front_->WaitForState(kStateRemoved, std::chrono::seconds(20)));
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_TRUE(Exists(Archive("big")));
  EXPECT_EQ(Gets(), 0u);
}

// A pause must not hold the fallback's connection open (a server that gives
// up on a silent client would fail the install): the transfer ends at the
// pause and the archive comes again once resumed.
TEST_F(DownloadStageTest, PauseEndsTheFallbackTransferAndResumeFetchesAgain) {
  const std::string body = PatternBytes(2 * 1024 * 1024, 10);
  data::Component a = Serve("a", ComponentType::kClient, body);
  server_.AddFault({ServerFault::Kind::kStatus, "/a.7z", uint64_t{0}, 0, 404, 1000});
  server_.SetRateLimit(kFallbackMinuteRate);
  Attach({a});
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(front_->WaitForState(kStateDownloading)) << "the fallback reports progress";
  // The fallback's connection, beside any the failed kit keeps idle.
  const int open = server_.open_connections();
  front_->engine()->Pause();
  // Both waits can run out, one after the other.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return server_.open_connections() < open; },
                                         std::chrono::seconds(30)))
      << "the connection stays open while paused";
  const size_t gets = Gets();
  server_.SetRateLimit(0);
  front_->engine()->Resume();
  ASSERT_TRUE(front_->WaitForState(kStateFinished, std::chrono::seconds(45)));
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_TRUE(ReadFileText(Archive("a")) == body);
  EXPECT_GT(Gets(), gets) << "fetched again after the resume";
}

// --- progress -----------------------------------------------------------------

TEST(ProgressThrottleTest, AtMostEveryHalfSecondAndNeverAtTheFirstCall) {
  ProgressThrottle throttle;
  const int64_t ms = 10000;  // ticks of 100 ns
  struct Step {
    int64_t at_ms;
    bool due;
  } steps[] = {{0, false}, {100, false}, {499, false}, {500, true}, {600, false},
               {999, false}, {1000, true}, {2600, true}, {3000, false}, {3100, true}};
  for (const Step& s : steps) EXPECT_EQ(throttle.Due(1000000 + s.at_ms * ms), s.due) << s.at_ms;
}

TEST_F(DownloadStageTest, ProgressSetsState3AtEveryCallAndReportsTheOverallShare) {
  config().full_install = true;
  StageInstall* engine = Attach(std::vector<data::Component>{
      MakeComponent("a", ComponentType::kBox, std::string(1000, 'a'), "https://h/a"),
      MakeComponent("b", ComponentType::kBox, std::string(3000, 'b'), "https://h/b")});
  engine->EnterState(kStateUpdateInfo);
  ASSERT_TRUE(engine->RequestCompInfo());
  // Calls 0.1 s apart on the first of the two (a quarter of the bytes): one
  // report per 0.5 s, each the overall share.  A busy machine stretches the
  // sleeps, so the bound comes from the time the calls really took: the
  // first call reports nothing, each report needs 0.5 s since the last.
  const auto first_call = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    engine->Progress(10.0 * i, 1000, ComponentType::kBox);
    EXPECT_EQ(engine->state(), kStateDownloading);
    if (i < 11) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto span = std::chrono::steady_clock::now() - first_call;
  const int reports = Count(kStateDownloading);
  EXPECT_GE(reports, 1) << "the calls spanned at least 1.1 s";
  EXPECT_LE(reports, span / std::chrono::milliseconds(500));
  for (const InstallNotifyInfo& info : front_->infos()) {
    ASSERT_EQ(info.state, kStateDownloading);
    EXPECT_EQ(info.type, ComponentType::kBox);
    EXPECT_GT(*info.percent, 0.0);
    // 110 % of a quarter, computed in doubles, may land a rounding step above 27.5.
    EXPECT_LE(*info.percent, 27.5 + 1e-9) << "at most 110 % of a quarter";
  }
}

TEST(DownloadPiecesTest, DisplayNamesAndThreadCounts) {
  EXPECT_STREQ(ComponentTypeDisplayName(ComponentType::kOther), L"Other");
  EXPECT_STREQ(ComponentTypeDisplayName(ComponentType::kImage), L"Android子系统");
  EXPECT_STREQ(ComponentTypeDisplayName(ComponentType::kKxApplet), L"KX小程序组件");
  EXPECT_STREQ(ComponentTypeDisplayName(ComponentType::kHybridCloudRuntime), L"Other") << "outside the table";
  EXPECT_STREQ(ComponentTypeDisplayName(static_cast<ComponentType>(-3)), L"Other");
  struct Case {
    int64_t hardware;
    int current, expected;
  } cases[] = {{0, 1, 1}, {-1, 1, 1}, {1, 5, 1}, {8, 1, 8}, {100, 1, 100}, {101, 1, 1}, {4096, 7, 7}};
  for (const Case& c : cases) EXPECT_EQ(DownloadThreadCount(c.hardware, c.current), c.expected) << c.hardware;
}

// --- waiting for files --------------------------------------------------------

// The waits between the looks, as WaitForFileLanded asked for them; the first
// one lets the late file land.
std::vector<std::chrono::milliseconds> g_landed_waits;
std::string g_late_file;
void RecordLandedWait(std::chrono::milliseconds time) {
  g_landed_waits.push_back(time);
  if (!g_late_file.empty()) testing_support::WriteFileText(g_late_file, "x");
}

TEST_F(DownloadStageTest, WaitForFileLandedGivesAFileAboutFiveSeconds) {
  SetFileLandedSleepForTesting(RecordLandedWait);
  const std::string host = prefix() + "/drive_c";
  testing_support::WriteFileText(host + "/here.bin", "x");
  g_landed_waits.clear();
  EXPECT_TRUE(WaitForFileLanded({L"C:\\here.bin"}));
  EXPECT_TRUE(g_landed_waits.empty()) << "no wait for a file that is there";

  g_late_file = host + "/late.bin";
  EXPECT_TRUE(WaitForFileLanded({L"C:\\here.bin", L"C:\\late.bin"}));
  EXPECT_EQ(g_landed_waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  g_late_file.clear();

  g_landed_waits.clear();
  EXPECT_FALSE(WaitForFileLanded({L"C:\\here.bin", L"C:\\sub\\never.bin", L"C:\\also_never.bin"}));
  EXPECT_EQ(g_landed_waits, std::vector<std::chrono::milliseconds>(5, std::chrono::seconds(1)))
      << "five looks a second apart, then the last";
  SetFileLandedSleepForTesting(nullptr);
  const InstallResult result = config().result();
  EXPECT_EQ(result.exit_code, kInstFileMissing);
  EXPECT_EQ(result.error_message, "never.bin") << "the first missing file";
  EXPECT_NE(log_capture().Take().find("[WaitForFileLanded]: file not found, C:\\sub\\never.bin"), std::string::npos);
}

struct StopQueryCase {
  const char* name;
  int32_t action;
  const char* sdk_product;
};
void PrintTo(const StopQueryCase& c, std::ostream* os) { *os << c.name; }

class DownloadStageStopQueryTest : public DownloadStageTest, public ::testing::WithParamInterface<StopQueryCase> {};

TEST_P(DownloadStageStopQueryTest, NoStopQueryWithoutSdkProductOrInADownloadOnlyRun) {
  const StopQueryCase& c = GetParam();
  const std::string a = PatternBytes(5000, 10);
  config().install_action = c.action;
  config().sdk_product = c.sdk_product;
  Attach({Serve("a", ComponentType::kClient, a)});
  PutArchive("a", a);
  // A held name would make the stage wait out its bound if it asked, and
  // say so.
  SetDownloaderExitWaitForTesting(std::chrono::milliseconds(100));
  platform::NamedMutex name;
  ASSERT_EQ(name.Create("Global\\PelorisInstaller.exe-2000", false), platform::kErrorSuccess);
  front_->Exec();
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_EQ(log_capture().Take().find("still running after the stop query"), std::string::npos);
}

const StopQueryCase kDownloadStageStopQueryTestCases[] = {
    {"no sdk product", InstallAction::kDownloadAndInstall, ""},
    {"download only run", InstallAction::kDownloadOnly, "sdkprod"}};
INSTANTIATE_TEST_SUITE_P(, DownloadStageStopQueryTest, ::testing::ValuesIn(kDownloadStageStopQueryTestCases),
                         [](const auto& info) { return testing_support::ParamName(info.param.name); });

// --- control from another process ---------------------------------------------

constexpr char kAppId[] = "com.quendar.game";
constexpr char kSdk[] = "sdkA";

class DownloadStageIpcTest : public DownloadStageTest {
 protected:
  void SetUp() override {
    DownloadStageTest::SetUp();
    config().install.app_id = kAppId;
    config().sdk_product = kSdk;
    ipc::IpcManager::Instance().Init(ipc::kClientInstaller);
    testing_support::ForwardingFrontEnd::Get().SetTarget(front_);
    testing_support::ForwardingFrontEnd::Get().InitIpc();
  }
  void TearDown() override {
    if (front_) front_->Stop();
    testing_support::ForwardingFrontEnd::Get().SetTarget(nullptr);
    auto& manager = ipc::IpcManager::Instance();
    manager.SetStop();
    manager.WaitReceiver(std::chrono::milliseconds(4000));
    manager.DestroyReceiver();
    DownloadStageTest::TearDown();
  }
  // One install-control message (50002) from the store client stand-in.
  static ::testing::AssertionResult SendControl(int code) {
    return testing_support::SendFromStore(50002, nlohmann::json{{"code", code}, {"app_id", kAppId}, {"source", kSdk}}.dump());
  }
};

TEST_F(DownloadStageIpcTest, PauseResumeAndStopFromThePeerDuringADownload) {
  const std::string a = PatternBytes(2 * 1024 * 1024, 12);
  Attach({Serve("a", ComponentType::kClient, a)});
  server_.SetRateLimit(kKitMinuteRate);
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(front_->WaitForState(kStateDownloading));

  ASSERT_TRUE(SendControl(kCtrlPause));
  ASSERT_TRUE(front_->WaitForControls(1));
  EXPECT_EQ(front_->engine()->user_control(), kUserPaused);
  ASSERT_TRUE(log_capture().WaitFor("a.7z paused")) << "the kit holds its transfer";
  const int reports = Count(kStateDownloading);
  // A window to watch, not an order: no progress may arrive in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(Count(kStateDownloading), reports) << "the transfer holds while paused";

  ASSERT_TRUE(SendControl(kCtrlResume));
  ASSERT_TRUE(front_->WaitForControls(2));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Count(kStateDownloading) > reports; }))
      << "and goes on after a resume";

  ASSERT_TRUE(SendControl(kCtrlStop));
  ASSERT_TRUE(front_->WaitForState(kStateRemoved, kPromptEnd)) << "the transfer went on";
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_FALSE(Exists(Archive("a")));
  EXPECT_TRUE(Exists(Archive("a") + ".state")) << "resumable";
}

// --- the stop query -------------------------------------------------------------

// A full run with an SDK product asks the download-only installer of its
// channel to stop, then waits until that installer has let go of its
// single-instance name before it looks at the archives: what the stopped
// installer finished writing is then not fetched again.
TEST_F(DownloadStageIpcTest, FullSdkRunStopsTheDownloaderAndWaitsForItToGo) {
  config().install_action = InstallAction::kDownloadAndInstall;
  const std::string a = PatternBytes(5000, 10);
  Attach({Serve("a", ComponentType::kClient, a)});

  testing_support::IpcPeer downloader_peer(
      {"--as", "10011", "--ns", "global", "--listen", "--answer", "50001=null"});
  ASSERT_TRUE(downloader_peer.WaitReady());

  // The "downloader": holds the name; told to stop, it finishes the archive,
  // then lets go.
  platform::NamedMutex name;
  ASSERT_EQ(name.Create("Global\\PelorisInstaller.exe-2000", false), platform::kErrorSuccess);
  std::optional<nlohmann::json> query;
  std::thread downloader([&] {
    query = downloader_peer.NextLine(10000);
    PutArchive("a", a);
    name.Close();
  });
  front_->Exec();
  downloader.join();
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_EQ(Gets(), 0u) << "the archive the downloader wrote was used";
  EXPECT_EQ(log_capture().Take().find("still running after the stop query"), std::string::npos)
      << "the stage went on once the name was free, not at the bound";
  ASSERT_TRUE(query);
  const nlohmann::json& packet = (*query)["packet"];
  EXPECT_EQ(packet["to"], ipc::kClientInstallerDownloader) << packet.dump();
  EXPECT_EQ(packet["data"]["query_id"], 50001) << packet.dump();
  EXPECT_EQ(packet["data"]["data"], nlohmann::json({{"channel_id", 2000}})) << packet.dump();
}

}  // namespace
