// IPC messaging: the packet's wire form, the filters, handlers and queries,
// between this process and the ipc_peer tool.
#include "common/ipc/ipc_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/named_objects.h"
#include "platform/thread.h"
#include "support/ipc_peer.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"
#include "support/store_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing_support::CountOf;
using testing_support::IpcPeer;
using testing_support::RunIpcPeer;

// What the registered handlers saw.  Handlers stay registered for the life
// of the process, so they only touch this process-wide record.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<ipc::IpcPacket>> packets;
  int running = 0;
  int max_running = 0;
  bool hold = false;  // handlers wait until two run at once (or 3 s)

  static Seen& Get() {
    static Seen* seen = new Seen();
    return *seen;
  }
  bool Handle(std::shared_ptr<ipc::IpcPacket> p) {
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    max_running = std::max(max_running, running);
    changed.notify_all();
    if (hold) changed.wait_for(lock, std::chrono::seconds(3), [this] { return max_running >= 2; });
    packets.push_back(std::move(p));
    --running;
    changed.notify_all();
    return true;
  }
  std::shared_ptr<ipc::IpcPacket> Next(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !packets.empty(); }))
      return nullptr;
    auto p = packets.front();
    packets.pop_front();
    return p;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    packets.clear();
    running = max_running = 0;
    hold = false;
  }
};

class IpcManagerTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    testing_support::PrefixTest::SetUp();
    Seen::Get().Reset();
    auto handler = ipc::IpcManager::Instance().handler();
    handler->Register(ipc::kMsgAppInstallState, [](auto p) { return Seen::Get().Handle(p); });
    handler->Register(ipc::kMsgInstallCtrl, [](auto p) { return Seen::Get().Handle(p); });
  }
  void TearDown() override {
    auto& manager = ipc::IpcManager::Instance();
    manager.SetStop();
    manager.WaitReceiver(std::chrono::milliseconds(4000));
    manager.DestroyReceiver();
    testing_support::PrefixTest::TearDown();
  }
  // Starts this process as the installer (listening in Global: tests run as
  // the administrator).
  void StartInstaller(int32_t identity = ipc::kClientInstaller) {
    ASSERT_TRUE(ipc::ProcessIsElevated()) << "these tests run as root";
    ipc::IpcManager::Instance().Init(identity);
  }
  // Sends raw bytes on a channel, as any peer could.
  static bool SendRaw(const std::string& channel, const std::string& bytes) {
    ipc::ChannelEnd end(channel, true, ipc::kSender);
    return ipc::send(end.handle(), bytes.data(), bytes.size(), 0);
  }
  static json PacketJson(int32_t to, int32_t msg_id, json data, std::optional<uint64_t> to_pid = 0) {
    json j = {{"from", 10001}, {"to", to}, {"msg_id", msg_id}, {"data", data}, {"from_process_id", 1}};
    if (to_pid) j["to_process_id"] = *to_pid;
    return j;
  }
};

TEST_F(IpcManagerTest, PacketWireForm) {
  ipc::IpcPacket p;
  p.from = 10008;
  p.to = 20001;
  p.msg_id = 80001;
  p.data = json::parse(R"({"b":"\u00fc","a":[1,{"y":null,"x":true}]})");
  p.uac = true;
  p.handle_self_ipc = false;
  p.unique_id = "G";
  p.from_process_id = 5;
  p.to_process_id = 0;
  EXPECT_EQ(p.Dump(),
            "{\"data\":{\"a\":[1,{\"x\":true,\"y\":null}],\"b\":\"\xc3\xbc\"},\"from\":10008,\"from_process_id\":5,"
            "\"handle_self_ipc\":false,\"msg_id\":80001,\"to\":20001,\"to_process_id\":0,\"uac\":true,"
            "\"unique_id\":\"G\"}");
  // Optional keys appear only when engaged.
  ipc::IpcPacket bare;
  bare.from = 1;
  EXPECT_EQ(bare.Dump(), "{\"data\":null,\"from\":1,\"msg_id\":0,\"to\":0}");

  // A packet built by this program.
  StartInstaller();
  ipc::IpcPacket made(20001, 80001, json{{"k", 1}}, false);
  EXPECT_EQ(made.from, ipc::kClientInstaller);
  EXPECT_EQ(made.uac, true);
  EXPECT_EQ(made.handle_self_ipc, false);
  ASSERT_TRUE(made.unique_id.has_value());
  EXPECT_EQ(made.unique_id->size(), 36u);
  EXPECT_EQ(made.from_process_id, platform::CurrentProcessId());
  EXPECT_EQ(made.to_process_id, 0u);
  EXPECT_FALSE(made.response_channel.has_value());
}

TEST_F(IpcManagerTest, ReadingPackets) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"from":1,"to":2,"msg_id":3,"data":null})", true},
      {R"({"from":1,"to":2,"msg_id":3,"data":{},"extra":[1]})", true},
      {R"({"from":-1,"to":2147483647,"msg_id":3,"data":1,"uac":false,"to_process_id":0})", true},
      {R"({"to":2,"msg_id":3,"data":null})", false},                        // no from
      {R"({"from":1,"to":2,"msg_id":3})", false},                           // no data
      {R"({"from":"1","to":2,"msg_id":3,"data":null})", false},             // from is text
      {R"({"from":1.5,"to":2,"msg_id":3,"data":null})", false},             // no integer
      {R"({"from":1,"to":2147483648,"msg_id":3,"data":null})", false},      // beyond int32
      {R"({"from":1,"to":2,"msg_id":3,"data":null,"uac":1})", false},       // uac no boolean
      {R"({"from":1,"to":2,"msg_id":3,"data":null,"unique_id":5})", false}, // no string
      {R"({"from":1,"to":2,"msg_id":3,"data":null,"to_process_id":-1})", false},
      {R"({"from":1,"to":2,"msg_id":3,"data":null,"response_channel":null})", false},
      {R"([1,2,3])", false},
  };
  for (const auto& tc : cases) {
    ipc::IpcPacket p;
    bool ok = true;
    try {
      p = json::parse(tc.text).get<ipc::IpcPacket>();
    } catch (const json::exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, tc.valid) << tc.text;
  }

  // Received bytes: the text up to the first NUL.
  std::string error;
  const std::string with_tail = std::string("{\"a\":1}") + '\0' + "garbage";
  auto j = ipc::ParseMessage(with_tail.data(), with_tail.size(), &error);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"], 1);
  EXPECT_FALSE(ipc::ParseMessage("{\"a\":1}", 7, &error).has_value());
  EXPECT_NE(error.find("truncated"), std::string::npos);
  const std::string bad = std::string("{\"a\":") + '\0';
  EXPECT_FALSE(ipc::ParseMessage(bad.data(), bad.size(), &error).has_value());
  EXPECT_NE(error.find("malformed"), std::string::npos);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']') + '\0';
  EXPECT_FALSE(ipc::ParseMessage(deep.data(), deep.size(), &error).has_value());
  const std::string fine = std::string(100, '[') + std::string(100, ']') + '\0';
  EXPECT_TRUE(ipc::ParseMessage(fine.data(), fine.size(), &error).has_value());
}

TEST_F(IpcManagerTest, NamesFiltersAndRegistration) {
  const std::pair<int32_t, const char*> names[] = {
      {0, "UNKNOWN"},         {10001, "AppStore"},  {10007, "UNKNOWN"},          {10008, "Installer"},
      {10011, "InstallerDownloader"}, {20001, "ZevudUda"}, {70001, "Vozoda"}, {12345, "UNKNOWN"}, {-1, "UNKNOWN"},
  };
  for (const auto& [type, name] : names) EXPECT_STREQ(ipc::ClientTypeName(type), name) << type;

  StartInstaller(ipc::kClientInstallerDownloader);
  const uint64_t me = platform::CurrentProcessId();
  struct Case {
    int32_t to;
    std::optional<uint64_t> to_pid;
    std::optional<uint64_t> from_pid;
    std::optional<bool> self;
    const char* reason;  // nullptr: passes
  } cases[] = {
      {10011, 0, 1, std::nullopt, nullptr},
      {10008, 0, 1, std::nullopt, "Target client not matched."},
      {10011, std::nullopt, 1, std::nullopt, "Target pid not matched."},
      {10011, me + 1, 1, std::nullopt, "Target pid not matched."},
      {10011, me, 1, std::nullopt, nullptr},
      {10011, 0, me, std::nullopt, "Skip self ipc message."},
      {10011, 0, me, false, "Skip self ipc message."},
      {10011, 0, me, true, nullptr},
      {10011, 0, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& tc : cases) {
    auto p = std::make_shared<ipc::IpcPacket>();
    p->to = tc.to;
    p->to_process_id = tc.to_pid;
    p->from_process_id = tc.from_pid;
    p->handle_self_ipc = tc.self;
    auto reason = ipc::Filtered(p);
    EXPECT_EQ(reason.value_or(""), tc.reason ? tc.reason : "") << tc.to << " " << tc.to_pid.value_or(99);
  }

  // A second handler for an id keeps the first.
  auto handler = ipc::IpcManager::Instance().handler();
  EXPECT_FALSE(handler->Register(ipc::kMsgInstallCtrl, [](auto) { return false; }));
  EXPECT_TRUE(handler->Register(424242, [](auto) { return true; }));
  auto responder = ipc::IpcManager::Instance().responder();
  EXPECT_TRUE(responder->Register(777, [](const json&) { return json(1); }));
  EXPECT_FALSE(responder->Register(777, [](const json&) { return json(2); }));
  EXPECT_EQ(responder->Find(777)->fn(json()), json(1));

  // Reply-channel names.
  const std::string guid = "0123ABCD-89ab-CDEF-0123-456789ABCDEF";
  struct Name {
    std::string name;
    bool valid;
  } reply_names[] = {
      {"PelorisInstaller.exe-" + guid, true},
      {"a-" + guid, true},
      {"my-tool_1.exe-" + guid, true},
      {std::string(64, 'x') + "-" + guid, true},
      {std::string(65, 'x') + "-" + guid, false},
      {"-" + guid, false},
      {"../x-" + guid, false},
      {"a b-" + guid, false},
      {"a-" + guid.substr(1), false},
      {"a-0123ABCD-89ab-CDEF-0123-456789ABCDEG", false},
      {"a_" + guid, false},
      {"Installer", false},
  };
  for (const auto& tc : reply_names) EXPECT_EQ(ipc::IsValidResponseChannel(tc.name), tc.valid) << tc.name;
  EXPECT_TRUE(ipc::IsValidResponseChannel(ipc::MakeResponseChannelName()));
}

TEST_F(IpcManagerTest, PacketsBetweenTwoProcesses) {
  StartInstaller();
  // The store client stand-in sends install control to any installer.
  ASSERT_TRUE(testing_support::SendFromStore(50002, R"({"ctrl":1})"));
  auto got = Seen::Get().Next(5000);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->from, 10001);
  EXPECT_EQ(got->msg_id, 50002);
  EXPECT_EQ(got->data, json({{"ctrl", 1}}));

  // Filtered on the way: another process id, another target identity on this
  // channel, no to_process_id.  A packet for this pid passes.
  const uint64_t me = platform::CurrentProcessId();
  ASSERT_TRUE(SendRaw("Installer", PacketJson(10008, 50002, {{"n", 1}}, me + 1).dump() + '\0'));
  ASSERT_TRUE(SendRaw("Installer", PacketJson(10011, 50002, {{"n", 2}}).dump() + '\0'));
  ASSERT_TRUE(SendRaw("Installer", PacketJson(10008, 50002, {{"n", 3}}, std::nullopt).dump() + '\0'));
  ASSERT_TRUE(SendRaw("Installer", PacketJson(10008, 50002, {{"n", 4}}, me).dump() + '\0'));
  got = Seen::Get().Next(5000);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data, json({{"n", 4}}));
  EXPECT_EQ(Seen::Get().Next(300), nullptr);

  // This process sends to a peer listening in both name spaces.
  IpcPeer sdk({"--as", "20001", "--listen"});
  ASSERT_TRUE(sdk.WaitReady());
  for (bool global : {true, false}) {
    auto p = std::make_shared<ipc::IpcPacket>(ipc::kClientZevudUda, ipc::kMsgInstallState, json{{"state", 3}}, false);
    EXPECT_TRUE(ipc::SendPacket(p, global));
  }
  std::set<bool> spaces;  // the two listeners print in either order
  for (int n = 0; n < 2; ++n) {
    auto line = sdk.NextLine(5000);
    ASSERT_TRUE(line.has_value());
    spaces.insert((*line)["global"].get<bool>());
    EXPECT_EQ((*line)["packet"]["msg_id"], 80001);
    EXPECT_EQ((*line)["packet"]["from"], 10008);
    EXPECT_EQ((*line)["packet"]["data"], json({{"state", 3}}));
  }
  EXPECT_EQ(spaces.size(), 2u);
  // Nobody listens on an identity outside the table.
  auto stray = std::make_shared<ipc::IpcPacket>(12345, 1, json(), false);
  EXPECT_FALSE(ipc::SendPacket(stray, true));
}

TEST_F(IpcManagerTest, HandlersOfConsecutivePacketsRunAtOnce) {
  StartInstaller();
  Seen::Get().hold = true;
  const uint64_t me = platform::CurrentProcessId();
  ASSERT_TRUE(SendRaw("Installer", PacketJson(10008, 50001, {{"a", 1}}, me).dump() + '\0'));
  ASSERT_TRUE(SendRaw("Installer", PacketJson(10008, 50002, {{"c", 1}}, me).dump() + '\0'));
  ASSERT_NE(Seen::Get().Next(5000), nullptr);
  ASSERT_NE(Seen::Get().Next(5000), nullptr);
  EXPECT_EQ(Seen::Get().max_running, 2);
}

TEST_F(IpcManagerTest, QueriesAnsweredTimedOutAndRefused) {
  StartInstaller();
  {
    // A download-only installer stand-in answers the stop-download query.
    IpcPeer downloader({"--as", "10011", "--ns", "global", "--listen", "--answer", R"(50001={"stopped":true})"});
    ASSERT_TRUE(downloader.WaitReady());
    auto answer = ipc::IpcQuerier::Query(ipc::kClientInstallerDownloader, ipc::QueryId::kStopDownload,
                                         json{{"channel_id", 5}}, 5000, true)
                      .get();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, json({{"stopped", true}}));
    auto line = downloader.NextLine(5000);
    ASSERT_TRUE(line.has_value());
    const json& q = (*line)["packet"];
    EXPECT_EQ(q["msg_id"], 9999);
    EXPECT_EQ(q["data"], json({{"data", {{"channel_id", 5}}}, {"query_id", 50001}}));
    EXPECT_EQ(q["handle_self_ipc"], false);
    EXPECT_TRUE(ipc::IsValidResponseChannel(q["response_channel"].get<std::string>()));
  }
  {
    // A peer that does not answer: null after the time-out and at most one
    // more receive slice.
    IpcPeer silent({"--as", "10011", "--ns", "global", "--listen"});
    ASSERT_TRUE(silent.WaitReady());
    const auto start = Clock::now();
    auto answer =
        ipc::IpcQuerier::Query(ipc::kClientInstallerDownloader, ipc::QueryId::kStopDownload, json(), 300, true).get();
    const auto took = Clock::now() - start;
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(300 + ipc::kReceiveSliceMs + 1500));
  }
  // Nobody running: null at once, not after the time-out (five times the
  // bound, so that a loaded machine does not look like a wait).
  const auto start = Clock::now();
  auto answer =
      ipc::IpcQuerier::Query(ipc::kClientInstallerDownloader, ipc::QueryId::kStopDownload, json(), 30000, true).get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(6000));
}

TEST_F(IpcManagerTest, ThisProcessAnswersQueries) {
  ipc::IpcManager::Instance().responder()->Register(ipc::QueryId::kStopDownload, [](const json& request) {
    return json{{"stopping", request.value("channel_id", 0)}};
  });
  StartInstaller(ipc::kClientInstallerDownloader);
  int code = -1;
  auto lines = RunIpcPeer({"--as", "10008", "--ns", "global", "--ask", "10011", "--query", "50001", "--request",
                           R"({"channel_id":7})"},
                          &code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], json({{"answer", {{"stopping", 7}}}}));
  // A query with a reply channel of another form is dropped.
  IpcPeer odd({"--as", "10008", "--ns", "global", "--listen"});
  json q = PacketJson(10011, 9999, {{"query_id", 50001}, {"data", nullptr}});
  q["response_channel"] = "Installer";
  ASSERT_TRUE(SendRaw("InstallerDownloader", q.dump() + '\0'));
  ASSERT_TRUE(odd.WaitReady());
  EXPECT_FALSE(odd.NextLine(500).has_value());
}

TEST_F(IpcManagerTest, BadBytesAreDroppedAndLogged) {
  testing_support::LogCapture capture("ipc_test");
  StartInstaller();
  const uint64_t me = platform::CurrentProcessId();
  ASSERT_TRUE(SendRaw("Installer", std::string("not json") + '\0'));
  ASSERT_TRUE(SendRaw("Installer", "{\"from\":1}"));  // no NUL
  ASSERT_TRUE(SendRaw("Installer", std::string("{\"from\":1}") + '\0'));
  ASSERT_TRUE(SendRaw("Installer", PacketJson(10008, 50002, {{"ok", 1}}, me).dump() + '\0'));
  auto got = Seen::Get().Next(5000);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data, json({{"ok", 1}}));
  const std::string log = capture.Take();
  EXPECT_NE(log.find("ipc packet dropped: malformed JSON"), std::string::npos) << log;
  EXPECT_NE(log.find("ipc packet dropped: truncated"), std::string::npos) << log;
  EXPECT_NE(log.find("ipc packet dropped: not a packet"), std::string::npos) << log;
}

// The desktop user shrinks the receiver's waiter lock.  The receiver meets
// it at its next wait, goes down with one log line, and tries again once
// per receive slice.  With nobody else holding the file, the first try
// makes the name anew and the next message arrives.  While another holder
// keeps the short file at its name, the tries open nothing and print
// nothing; the first try after it lets go brings the receiver back.
TEST_F(IpcManagerTest, ReceiverWhoseWaiterLockIsShrunkIsBackAtTheNextTry) {
  testing_support::LogCapture capture("ipc_test");
  StartInstaller();
  const std::string lock = "_waiter_lock___RD_CONN__Installer";
  const std::string file = "/dev/shm" + platform::NamedObjectPosixName(lock);
  const uint64_t me = platform::CurrentProcessId();
  int n = 0;
  // Sends until a packet arrives: how long that took.
  auto deliver = [&]() -> std::optional<Clock::duration> {
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(10)) {
      SendRaw("Installer", PacketJson(10008, 50002, {{"n", ++n}}, me).dump() + '\0');
      if (Seen::Get().Next(100)) return Clock::now() - start;
    }
    return std::nullopt;
  };
  const auto one_try = std::chrono::milliseconds(ipc::kReceiveSliceMs + 1500);
  ASSERT_TRUE(deliver());

  testing::internal::CaptureStderr();
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  auto took = deliver();
  const std::string alone = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(took.has_value()) << alone;
  EXPECT_LT(*took, one_try);
  EXPECT_LE(CountOf(alone, "WaitForSingleObject") + CountOf(alone, "CreateMutex"), 2u) << alone.substr(0, 2000);

  std::string log = capture.Take();
  platform::NamedMutex holder;
  ASSERT_EQ(holder.Open(lock), platform::kErrorSuccess);
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool met = capture.WaitFor("ipc: receiver of Installer is down");  // the receiver met it,
  std::this_thread::sleep_for(one_try);                                    // and tried once since
  const std::string held = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_TRUE(met);
  EXPECT_EQ(held, "fail WaitForSingleObject[6]: 0xFFFFFFFF\n");
  holder.Close();
  took = deliver();
  ASSERT_TRUE(took.has_value());
  EXPECT_LT(*took, one_try);

  log += capture.Take();
  EXPECT_EQ(CountOf(log, "ipc: receiver of Installer is down"), 2u) << log;
  EXPECT_EQ(CountOf(log, "ipc: receiver of Installer is back"), 2u) << log;
}

// A query whose reply end is damaged while it waits for the answer ends
// with no answer, instead of failing each receive at once until its
// time-out.
TEST_F(IpcManagerTest, QueryWhoseReplyEndBreaksEndsWithoutAnAnswer) {
  StartInstaller();
  IpcPeer silent({"--as", "10011", "--ns", "global", "--listen"});
  ASSERT_TRUE(silent.WaitReady());
  const std::string reply = ipc::MakeResponseChannelName();
  // The reply channel's waiter lock: the name up to the GUID.
  const std::string lock =
      platform::NamedObjectPosixName("_waiter_lock___RD_CONN__" + reply.substr(0, reply.size() - 36)).substr(1);
  const auto start = Clock::now();
  auto answer = ipc::IpcQuerier::Query(ipc::kClientInstallerDownloader, ipc::QueryId::kStopDownload, json(), 30000,
                                       true);
  bool shrunk = false;
  for (int i = 0; i < 500 && !shrunk; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      if (entry.path().filename().string().compare(0, lock.size(), lock) != 0) continue;
      shrunk = truncate(entry.path().c_str(), 0) == 0;
    }
    if (!shrunk) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(shrunk);
  // It ends within five times the bound of one receive slice, well within
  // its time-out; one that does not is ended by the stop, not waited out.
  const bool ended =
      answer.wait_until(start + std::chrono::milliseconds(5 * ipc::kReceiveSliceMs)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the query still waits for its answer";
  if (!ended) ipc::IpcManager::Instance().SetStop();
  auto got = answer.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is_null());
}

TEST_F(IpcManagerTest, StopEndsReceivingSendingAndAsking) {
  testing_support::LogCapture capture("ipc_test");
  StartInstaller();
  IpcPeer sdk({"--as", "20001", "--ns", "global", "--listen"});
  ASSERT_TRUE(sdk.WaitReady());
  auto& manager = ipc::IpcManager::Instance();
  EXPECT_FALSE(manager.SetStop());
  EXPECT_TRUE(manager.stopped());
  // The stop wakes the receive task out of its receive wait (not the end of
  // its 2000 ms slice): it ends well within one slice, and its log line says
  // so from what the receive reported.
  EXPECT_TRUE(manager.WaitReceiver(std::chrono::milliseconds(500)));
  const std::string log = capture.Take();
  EXPECT_NE(log.find("ipc: receiver ended, woken by the stop"), std::string::npos) << log;
  EXPECT_EQ(log.find("at the end of its receive slice"), std::string::npos) << log;
  manager.DestroyReceiver();
  auto p = std::make_shared<ipc::IpcPacket>(ipc::kClientZevudUda, ipc::kMsgInstallState, json(), false);
  EXPECT_FALSE(ipc::SendPacket(p, true));
  auto answer = ipc::IpcQuerier::Query(ipc::kClientZevudUda, ipc::QueryId::kStopDownload, json(), 100, true).get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());

  // Identities 0 and 10007 start no receiver.
  for (int32_t identity : {0, 10007}) {
    manager.Init(identity);
    EXPECT_TRUE(manager.WaitReceiver(std::chrono::milliseconds(0)));
  }
}

}  // namespace
