// IPC messaging: JSON packets between the processes of the family over the
// shared-memory channels.
//
// Each process has an identity (ClientType) and listens on the channel named
// after it, in the "Global" name space when it runs elevated, else "Local".
// Incoming packets pass three filters (target identity, target process id,
// own packets) and then go to a message handler (by msg_id, each on a thread
// of its own) or, when they carry a response_channel, to a query responder,
// which answers with bare JSON + NUL on that channel.
//
// Threads: the receiver task (2000 ms receive slices; the stop wakes it out
// of its slice at once; an end that could not connect, or one of whose
// objects another process damaged, is dropped and tried again once per
// slice, with one log line when it goes down and one when it is back, and
// nothing opened while a damaged object's file stays at its name); one
// thread per handled packet and per answered query, at most
// kMaxHandlerThreads at once (a packet beyond that is dropped and logged);
// one asynchronous task per query asked.  The map mutexes are held during
// lookup and thread start, never while a handler runs.  After the stop flag
// is set no handler or responder starts, SendPacket returns false, queries
// answer null and responders send nothing.
//
// Malformed, truncated and refused packets are dropped with a rate-limited
// log line; filtered packets are dropped silently.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/ipc/channel.h"
#include "common/ipc/ipc_packet.h"

namespace ipc {

constexpr uint32_t kReceiveSliceMs = 2000;
constexpr int kMaxHandlerThreads = 16;

// One end of a channel, used by one thread at a time.  A non-empty name
// connects at construction; destruction disconnects and destroys the record.
class ChannelEnd {
 public:
  ChannelEnd(const std::string& name, bool global, unsigned mode);
  ~ChannelEnd();
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;

  bool connected() const { return connected_; }
  bool global() const { return global_; }
  channel_handle handle() const { return handle_; }
  // Sends text with its terminating NUL (time-out 0: a full ring is forced).
  bool SendText(const std::string& text);

 private:
  channel_handle handle_ = nullptr;
  bool global_;
  unsigned mode_;
  bool connected_ = false;
};

using MsgHandlerFn = std::function<bool(std::shared_ptr<IpcPacket>)>;
using QueryHandlerFn = std::function<nlohmann::json(const nlohmann::json&)>;

// A sorted map from id to {id, function} under a mutex: the handlers by
// message id and the query responders by query id.
template <typename Fn>
class IdHandlers {
 public:
  struct Entry {
    int32_t id;
    Fn fn;
  };
  // Adds the entry when `id` has none yet; false (the first one kept) else.
  bool Register(int32_t id, Fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.emplace(id, Entry{id, std::move(fn)}).second;
  }
  // A copy of the entry; the caller holds mutex().
  std::optional<Entry> Find(int32_t id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::mutex& mutex() { return mutex_; }
  // Drops every entry, for a test that checks what a front end registers
  // in a process where others registered before it.
  void ClearForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<int32_t, Entry> entries_;
};

class IpcMsgHandler : public IdHandlers<MsgHandlerFn> {};

class IpcQueryResponser : public IdHandlers<QueryHandlerFn> {
 public:
  using IdHandlers<QueryHandlerFn>::Register;
  bool Register(QueryId id, QueryHandlerFn fn) { return Register(static_cast<int32_t>(id), std::move(fn)); }
};

// The receiving end of this process and its task.
class IpcReceiver {
 public:
  IpcReceiver() = default;
  // Ends the task and waits for it.
  ~IpcReceiver();
  // Connects to the channel of the own identity and starts Run; nothing for
  // an identity outside the table ("UNKNOWN").
  void Start();
  // True when the task has ended (or never started) within `timeout`.
  bool Wait(std::chrono::milliseconds timeout);
  // Any thread: the task leaves its receive wait (or its pause before
  // connecting again) at once, to find the stop or quit flag set.  It logs
  // "ipc: receiver ended, woken by the stop" when it left a receive that
  // way, "ipc: receiver ended at the end of its receive slice" otherwise.
  void Wake();

 private:
  void Run();

  bool Ended() const;

  std::mutex end_mutex_;  // end_ replaced against Wake
  std::condition_variable woken_;
  std::unique_ptr<ChannelEnd> end_;
  std::atomic<bool> quit_{false};  // this receiver is being replaced or destroyed
  std::future<void> task_;
};

class IpcManager {
 public:
  // The one manager: built on first use, never destroyed.
  static IpcManager& Instance();

  // Sets the identity, clears stop, replaces the receiver with a new one and
  // starts it.  Main thread.
  void Init(int32_t own);
  int32_t own() const { return OwnIdentity(); }

  // Shut-down, in this order: SetStop (atomic exchange, returns the old
  // value; the first wakes the receive task); WaitReceiver (at most `timeout` for the receive task; true when
  // it has ended or there is none); DestroyReceiver (waits for the task,
  // then at most kHandlerDrainMs for handler and responder threads that are
  // still running).
  bool SetStop();
  bool stopped() const { return stop_.load(); }
  bool WaitReceiver(std::chrono::milliseconds timeout);
  void DestroyReceiver();

  std::shared_ptr<IpcMsgHandler> handler() const { return handler_; }
  std::shared_ptr<IpcQueryResponser> responder() const { return responder_; }

  // Handler threads: Start runs `fn` on a detached thread unless stopped or
  // kMaxHandlerThreads are busy (false then).
  bool StartHandlerThread(std::function<void()> fn);
  // True when no handler or responder thread runs, or none is left within
  // `timeout`.
  bool WaitHandlers(std::chrono::milliseconds timeout);
  static constexpr int kHandlerDrainMs = 5000;

 private:
  IpcManager();

  std::atomic<bool> stop_{false};
  std::shared_ptr<IpcMsgHandler> handler_;
  std::shared_ptr<IpcQueryResponser> responder_;
  std::mutex receiver_mutex_;
  std::unique_ptr<IpcReceiver> receiver_;

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  int threads_ = 0;
};

// Sends the packet to the channel of `to` in the given name space, through
// a connection of its own.  False after stop, when nobody listens there, or
// when the send fails.  Any thread.
bool SendPacket(std::shared_ptr<IpcPacket> packet, bool global);

// Received message bytes as a packet (the text up to the first NUL, as
// JSON); null, with a rate-limited log line, when they are no packet.
std::shared_ptr<IpcPacket> ReadPacket(const void* data, size_t size);
// The reason a packet is not for this process, or nothing.
std::optional<std::string> Filtered(const std::shared_ptr<IpcPacket>& packet);
// Filters, then hands a query to the responder and any other packet to its
// message handler.
void DispatchPacket(const std::shared_ptr<IpcMsgHandler>& handler, std::shared_ptr<IpcPacket> packet);

// "<exe name>-<GUID>": the reply channel of one query.
std::string MakeResponseChannelName();
// True for a reply-channel name of that form (an executable file name of
// [A-Za-z0-9._-]{1,64}, a dash, a GUID).
bool IsValidResponseChannel(const std::string& name);

class IpcQuerier {
 public:
  // Asks `target` and waits for the answer on a reply channel of its own, on
  // an asynchronous task.  The value is the answer, JSON null when nothing
  // came within `timeout_ms` (tested after each empty receive slice), when
  // the send failed, when the reply end is no longer healthy, or after stop;
  // empty when the answer was no JSON.
  static std::future<std::optional<nlohmann::json>> Query(int32_t target, QueryId id, nlohmann::json request,
                                                          uint64_t timeout_ms, bool global);
};

}  // namespace ipc
