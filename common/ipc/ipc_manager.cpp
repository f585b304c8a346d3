/*
 * Runs one receiving thread per process on a channel named after the process's own client type,
 * and has it connect again whenever that channel's objects fail or are damaged. Received bytes are
 * parsed into packets and filtered. Packets that survive go either to a registered message handler
 * or, when they carry a reply channel, to a query responder, each on a detached thread whose count
 * is capped. Sending and querying each open a short-lived channel end per call. IpcManager is a
 * process-wide object that is never freed, and dropped packets are logged at a limited rate.
 */
#include "common/ipc/ipc_manager.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "common/log_writer.h"
#include "common/utils.h"
#include "platform/module.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Log lines about dropped packets: at most kBurst per kWindow, then one line
// saying how many were not logged.
class DropLog {
 public:
  // The count of suppressed lines is printed only when a later call opens a new window. With 15
  // drops in one minute, 10 lines are logged, and the next drop after the minute prints "5 more"
  // before its own line.
  void Log(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    if (now - window_start_ > kWindow) {
      if (suppressed_ > 0) PLOG("ipc: {} more dropped packets were not logged", suppressed_);
      window_start_ = now;
      logged_ = 0;
      suppressed_ = 0;
    }
    if (logged_ < kBurst) {
      ++logged_;
      PLOG("ipc packet dropped: {}", what);
    } else {
      ++suppressed_;
    }
  }

 private:
  static constexpr int kBurst = 10;
  static constexpr std::chrono::seconds kWindow{60};
  std::mutex mutex_;
  Clock::time_point window_start_{};
  int logged_ = 0;
  int suppressed_ = 0;
};

// Allocated and never deleted, so detached handler threads still running at exit can log after
// static destructors have run.
DropLog& Drops() {
  static DropLog* log = new DropLog();
  return *log;
}

// Messages the channel dropped whole because a piece of them could not be
// trusted.
void LogChannelDrops(const recv_outcome& outcome) {
  if (outcome.dropped > 0) Drops().Log(fmt::format("{} message(s) the channel could not trust", outcome.dropped));
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsExeNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A query: answered on its reply channel by a thread of its own.
void Respond(std::shared_ptr<IpcPacket> packet) {
  // A query must be an object with an integer query_id and a data member; anything else is logged
  // and ignored.
  const nlohmann::json& envelope = packet->data;
  if (!envelope.is_object() || !envelope.contains("query_id") || !envelope["query_id"].is_number_integer() ||
      !envelope.contains("data")) {
    Drops().Log(fmt::format("query without a valid envelope from {}", packet->from));
    return;
  }
  // DispatchPacket calls Respond only when response_channel is set and non-empty, so the
  // dereference is guarded there.
  if (!IsValidResponseChannel(*packet->response_channel)) {
    Drops().Log(fmt::format("query with a bad reply channel from {}", packet->from));
    return;
  }
  const int64_t query_id = envelope["query_id"].get<int64_t>();
  IpcManager& manager = IpcManager::Instance();
  auto responder = manager.responder();
  // The responder lock is held while the entry is looked up; the lambda takes its own copy of the
  // entry, so the handler thread never touches the table.
  std::lock_guard<std::mutex> lock(responder->mutex());
  // An id outside the int32 range is ignored without a log line, as is an id with no registered
  // entry.
  if (query_id < INT32_MIN || query_id > INT32_MAX) return;
  auto entry = responder->Find(static_cast<int32_t>(query_id));
  if (!entry) return;
  nlohmann::json request = envelope["data"];
  const bool started = manager.StartHandlerThread([entry = *entry, packet, request = std::move(request)] {
    // A reply with no uac field goes to the global name space.
    ChannelEnd reply(*packet->response_channel, packet->uac.value_or(true), kSender);
    // Stop is tested after the end is opened, so a stop set while connecting still keeps the
    // answer from being sent.
    if (IpcManager::Instance().stopped()) return;
    reply.SendText(DumpCompact(entry.fn(request)));
  });
  if (!started) Drops().Log(fmt::format("no thread free for query {}", query_id));
}

}  // namespace

// ---------------------------------------------------------------------------
// ChannelEnd

ChannelEnd::ChannelEnd(const std::string& name, bool global, unsigned mode) : global_(global), mode_(mode) {
  // With an empty name no connect is tried and the handle stays empty.
  if (!name.empty()) connected_ = connect(handle_, name, global, mode);
}

ChannelEnd::~ChannelEnd() { destroy(handle_); }

// The terminating NUL is sent too (size + 1). A time-out of 0 means a sender waits kForceAfterMs
// for a slot before it forces one.
bool ChannelEnd::SendText(const std::string& text) { return send(handle_, text.c_str(), text.size() + 1, 0); }

// ---------------------------------------------------------------------------
// IpcReceiver

IpcReceiver::~IpcReceiver() {
  // quit_ is set before the wake so that Run's Ended() test, made after it is woken, sees it; then
  // the receiving task is joined.
  quit_.store(true);
  Wake();
  if (task_.valid()) task_.wait();
}

// stop_waiting cuts short a recv blocked on the end, and notify_all cuts short the reconnection
// pause. end_mutex_ keeps Run from swapping end_ in between.
void IpcReceiver::Wake() {
  std::lock_guard<std::mutex> lock(end_mutex_);
  if (end_) stop_waiting(end_->handle());
  woken_.notify_all();
}

bool IpcReceiver::Ended() const { return quit_.load() || IpcManager::Instance().stopped(); }

// For the "UNKNOWN" client type no receiver runs; task_ stays invalid, so Wait returns true at
// once.
void IpcReceiver::Start() {
  const std::string name = ClientTypeName(IpcManager::Instance().own());
  if (name == "UNKNOWN") return;
  end_ = std::make_unique<ChannelEnd>(name, ProcessIsElevated(), kReceiver);
  task_ = std::async(std::launch::async, [this] { Run(); });
}

bool IpcReceiver::Wait(std::chrono::milliseconds timeout) {
  if (!task_.valid()) return true;
  return task_.wait_for(timeout) == std::future_status::ready;
}

void IpcReceiver::Run() {
  IpcManager& manager = IpcManager::Instance();
  const std::string name = ClientTypeName(manager.own());
  const bool global = ProcessIsElevated();
  bool down = false;  // the line saying so is logged; the one saying it is back is not yet
  for (;;) {
    // A record that failed to connect, or whose objects went bad, is thrown away and rebuilt
    // rather than reused.
    if (!end_ || !end_->connected() || !healthy(end_->handle())) {
      if (!down) {
        PLOG("ipc: receiver of {} is down: an object of its channel could not be opened or was damaged; "
             "it tries again every {} ms",
             name, kReceiveSliceMs);
        down = true;
      }
      // The end is let go first: when nobody else holds a damaged object,
      // its name is free for the next try.  Its destruction may wait on the
      // objects' locks (each wait bounded), so not under end_mutex_, which
      // Wake takes.
      std::unique_ptr<ChannelEnd> dropped;
      {
        std::lock_guard<std::mutex> lock(end_mutex_);
        dropped = std::move(end_);
      }
      dropped.reset();
      std::unique_lock<std::mutex> lock(end_mutex_);
      // The pause lasts up to kReceiveSliceMs and ends early only when Wake reports an end.
      woken_.wait_for(lock, std::chrono::milliseconds(kReceiveSliceMs), [this] { return Ended(); });
      if (Ended()) return;
      // While a damaged file stays at its name a connect would only fail on
      // it again: that is seen without opening anything, so a try costs no
      // line.
      if (!objects_refused(name, global)) end_ = std::make_unique<ChannelEnd>(name, global, kReceiver);
      // A wake-up between the test and the new connection is not lost.
      if (Ended()) return;
      // A new end that failed to connect is dropped again on the next pass.
      continue;
    }
    if (down) {
      PLOG("ipc: receiver of {} is back", name);
      down = false;
    }
    recv_outcome outcome;
    // The bounded slice lets Ended() be checked at least once per kReceiveSliceMs even when no
    // stop_waiting arrives.
    recv_buffer message = recv(end_->handle(), kReceiveSliceMs, &outcome);
    LogChannelDrops(outcome);
    // A message received after a stop is discarded, not dispatched.
    if (Ended()) {
      PLOG("ipc: receiver ended{}", outcome.stopped ? ", woken by the stop" : " at the end of its receive slice");
      return;
    }
    if (message.empty()) continue;
    std::shared_ptr<IpcPacket> packet = ReadPacket(message.data(), message.size());
    // The copy is freed before dispatch; the packet holds what it needs. A null packet was already
    // logged by ReadPacket.
    message.reset();
    if (packet) DispatchPacket(manager.handler(), std::move(packet));
  }
}

// ---------------------------------------------------------------------------
// IpcManager

IpcManager::IpcManager()
    : handler_(std::make_shared<IpcMsgHandler>()), responder_(std::make_shared<IpcQueryResponser>()) {}

IpcManager& IpcManager::Instance() {
  static IpcManager* manager = new IpcManager();
  return *manager;
}

// The old receiver's destructor joins its task before the identity changes. The identity is set
// before Start because Start names the channel from own().
void IpcManager::Init(int32_t own) {
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  receiver_.reset();  // an earlier receiver ends first
  SetOwnIdentity(own);
  stop_.store(false);
  receiver_ = std::make_unique<IpcReceiver>();
  receiver_->Start();
}

// The exchange makes only the first caller wake the receiver; the earlier value is returned.
bool IpcManager::SetStop() {
  const bool was = stop_.exchange(true);
  if (!was) {
    std::lock_guard<std::mutex> lock(receiver_mutex_);
    if (receiver_) receiver_->Wake();
  }
  return was;
}

bool IpcManager::WaitReceiver(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  return !receiver_ || receiver_->Wait(timeout);
}

// The receiver is taken out under the lock but destroyed outside it, so a concurrent SetStop or
// WaitReceiver is not held while the destructor waits for the task.
void IpcManager::DestroyReceiver() {
  std::unique_ptr<IpcReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(receiver_mutex_);
    receiver = std::move(receiver_);
  }
  receiver.reset();
  if (!WaitHandlers(std::chrono::milliseconds(kHandlerDrainMs))) {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    PLOG("ipc: {} handler threads still running at shut-down", threads_);
  }
}

bool IpcManager::WaitHandlers(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(threads_mutex_);
  return threads_done_.wait_for(lock, timeout, [this] { return threads_ == 0; });
}

bool IpcManager::StartHandlerThread(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  // The count is raised before the thread exists and lowered when creation throws, so it never
  // falls below the number of running handlers.
  if (stop_.load() || threads_ >= kMaxHandlerThreads) return false;
  ++threads_;
  try {
    std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        PLOG("ipc handler failed: {}", e.what());
      }
      // The decrement and notify happen under threads_mutex_, so WaitHandlers cannot miss the last
      // one.
      std::lock_guard<std::mutex> done(threads_mutex_);
      --threads_;
      threads_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    --threads_;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sending, filtering, dispatching

std::shared_ptr<IpcPacket> ReadPacket(const void* data, size_t size) {
  std::string error;
  auto json = ParseMessage(data, size, &error);
  if (!json) {
    Drops().Log(error);
    return nullptr;
  }
  auto packet = std::make_shared<IpcPacket>();
  try {
    *packet = json->get<IpcPacket>();
  } catch (const std::exception& e) {
    Drops().Log(std::string("not a packet: ") + e.what());
    return nullptr;
  }
  return packet;
}

// Each packet opens its own sender end on the channel of the target's client type; the end is
// destroyed on return.
bool SendPacket(std::shared_ptr<IpcPacket> packet, bool global) {
  if (!packet) return false;
  ChannelEnd end(ClientTypeName(packet->to), global, kSender);
  if (IpcManager::Instance().stopped()) return false;
  return end.SendText(packet->Dump());
}

// Returns the reason from the first check that refuses the packet, or nullopt to accept it. A
// to_process_id of 0 matches any process, and a missing one matches none. Packets from this
// process are skipped unless handle_self_ipc is set.
std::optional<std::string> Filtered(const std::shared_ptr<IpcPacket>& packet) {
  using Check = std::function<std::optional<std::string>(const std::shared_ptr<IpcPacket>&)>;
  static const std::vector<Check>* checks = new std::vector<Check>{
      [](const std::shared_ptr<IpcPacket>& p) -> std::optional<std::string> {
        if (p->to != IpcManager::Instance().own()) return "Target client not matched.";
        return std::nullopt;
      },
      [](const std::shared_ptr<IpcPacket>& p) -> std::optional<std::string> {
        if (!p->to_process_id || (*p->to_process_id != 0 && *p->to_process_id != platform::CurrentProcessId()))
          return "Target pid not matched.";
        return std::nullopt;
      },
      [](const std::shared_ptr<IpcPacket>& p) -> std::optional<std::string> {
        if (!p->handle_self_ipc.value_or(false) && p->from_process_id &&
            *p->from_process_id == platform::CurrentProcessId())
          return "Skip self ipc message.";
        return std::nullopt;
      },
  };
  for (const auto& check : *checks) {
    if (auto reason = check(packet)) return reason;
  }
  return std::nullopt;
}

void DispatchPacket(const std::shared_ptr<IpcMsgHandler>& handler, std::shared_ptr<IpcPacket> packet) {
  // Filtered packets are dropped without a log line.
  if (!packet || Filtered(packet)) return;
  // A packet with a reply channel is answered as a query whatever its msg_id.
  if (packet->response_channel && !packet->response_channel->empty()) {
    Respond(std::move(packet));
    return;
  }
  std::lock_guard<std::mutex> lock(handler->mutex());
  auto entry = handler->Find(packet->msg_id);
  if (!entry) return;
  const int32_t msg_id = packet->msg_id;
  if (!IpcManager::Instance().StartHandlerThread([fn = entry->fn, packet] { fn(packet); }))
    Drops().Log(fmt::format("no thread free for message {}", msg_id));
}

std::string MakeResponseChannelName() {
  // The executable's file name, as the process knows it.
  const std::string& path = platform::ExecutableHostPath();
  // Without a '/', find_last_of gives npos and npos + 1 wraps to 0, so the whole path is used.
  const std::string exe = path.substr(path.find_last_of('/') + 1);
  return fmt::format("{}-{}", exe, utils::NewGuidString());
}

// The name must be 1 to 64 characters from IsExeNameChar, then '-', then 36 characters with dashes
// at offsets 8, 13, 18 and 23 and hex digits elsewhere. "a-" plus a GUID is the shortest at 38
// characters, with the dash at index 1.
bool IsValidResponseChannel(const std::string& name) {
  constexpr size_t kGuid = 36;
  if (name.size() < kGuid + 2 || name.size() > kGuid + 1 + 64) return false;
  const size_t dash = name.size() - kGuid - 1;
  if (name[dash] != '-') return false;
  for (size_t i = 0; i < dash; ++i)
    if (!IsExeNameChar(name[i])) return false;
  for (size_t i = 0; i < kGuid; ++i) {
    const char c = name[dash + 1 + i];
    const bool want_dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (want_dash ? c != '-' : !IsHex(c)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// IpcQuerier

std::future<std::optional<nlohmann::json>> IpcQuerier::Query(int32_t target, QueryId id, nlohmann::json request,
                                                             uint64_t timeout_ms, bool global) {
  // The reply end connects before the query is sent, because a receiver only gets messages put in
  // while it is connected.
  return std::async(std::launch::async, [=]() -> std::optional<nlohmann::json> {
    nlohmann::json envelope = {{"query_id", static_cast<int32_t>(id)}, {"data", request}};
    auto packet = std::make_shared<IpcPacket>(target, kMsgQuery, std::move(envelope), false);
    packet->response_channel = MakeResponseChannelName();
    ChannelEnd reply(*packet->response_channel, ProcessIsElevated(), kReceiver);
    // A failed send or connect yields a JSON null value; nullopt is kept for an answer that
    // arrives but does not parse.
    if (!SendPacket(packet, global) || !reply.connected()) return nlohmann::json(nullptr);
    // Each recv can run a full slice, so the deadline may be passed by up to kReceiveSliceMs
    // before the query gives up.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      recv_outcome outcome;
      recv_buffer answer = recv(reply.handle(), kReceiveSliceMs, &outcome);
      LogChannelDrops(outcome);
      if (IpcManager::Instance().stopped()) return nlohmann::json(nullptr);
      if (answer.empty()) {
        // A reply end whose objects were damaged gets no answer any more,
        // and would fail each receive at once.
        if (!healthy(reply.handle()) || Clock::now() > deadline) return nlohmann::json(nullptr);
        continue;
      }
      std::string error;
      auto json = ParseMessage(answer.data(), answer.size(), &error);
      if (!json) {
        Drops().Log("answer to query " + std::to_string(static_cast<int32_t>(id)) + ": " + error);
        return std::nullopt;
      }
      return json;
    }
  });
}

}  // namespace ipc
