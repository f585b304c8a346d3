// The analytics transport: moves events from VireonClient::Report to the
// report host.
//
// One worker thread owns everything below except the incoming list and the
// callbacks list: it records new requests in the event store (running = 1),
// loads stored requests that are due again (at most every 5 s, a test
// setting may shorten it, and only when the pool has room), and hands requests to the upload pool, at most N
// (the pool's size) in flight.  Pool threads upload and post each outcome
// back as a callback; the worker deletes accepted events, retries a failed
// one at once up to its third attempt (with "report_count" set in its
// parameters and its payload rebuilt), and otherwise returns it to the store.
//
// Threads: reporting threads only append to the incoming list (HandOver);
// pool threads only post callbacks and read started(); every store call runs
// on the worker.  No lock is held while a callback, a store call or an
// upload runs.
//
// Life: new -> Start (worker and pool started; returns once the store is
// opened or given up) -> Stop (drain: no sleeping, no loading, short
// time-outs; waits at most uninit_timeout_ms for the queues to empty, then
// joins the worker and the pool).  Requests still in flight at the end keep
// their rows marked running; the next first process of the store resets
// them.  Requests still incoming at the end are stored with running = 0.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report/request_storage.h"
#include "report/thread_pool.h"
#include "report/transport_seam.h"
#include "report/vireon_config.h"
#include "report/vireon_request.h"

namespace Vireon {

// What the transport runs with: the SDK configuration and where the report
// host listens (deployment settings ReportHost and ReportPort).
struct TransportSettings {
  VireonConfig config;
  std::string report_host;
  uint16_t report_port = 8081;
  // How often stored requests are looked at, at most (ReportLoadIntervalMs).
  int64_t load_interval_ms = 5000;
};

class TransportMgr final : public TransportSeam, public VireonRequestHost {
 public:
  static constexpr int kWorkerSleepMs = 300;
  static constexpr int32_t kQuickAttempts = 3;

  // The process's transport (DefaultTransport()), made on first use and
  // never destroyed.
  static TransportMgr& Instance();

  explicit TransportMgr(ThreadPool& pool);
  ~TransportMgr() override;
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // TransportSeam.  HandOver makes the request (its payload is packed on the
  // calling thread) and appends it to the incoming list; it returns true
  // even when no payload could be packed (no session key yet): the event is
  // stored, and its payload is built again before a later attempt.
  bool HandOver(PreparedEvent event) override;
  // Starts with VireonClient::config() and the deployment settings.
  void Start() override;
  // Exactly `void TransportMgr::Stop()`: called through VireonClient::UninitSDK.
  void Stop() override;

  // Starts with the given settings.  Without `run_worker` no worker thread
  // starts: the caller acts as the worker (tests drive passes by hand).
  void StartWith(const TransportSettings& settings, bool run_worker = true);
  // Appends to the incoming list; any thread.
  void HandIn(std::shared_ptr<VireonRequest> request);

  // VireonRequestHost.  Outcomes, posted from pool threads.
  void PostSuccess(std::shared_ptr<VireonRequest> request) override;
  void PostFailure(std::shared_ptr<VireonRequest> request) override;

  bool started() const override { return started_.load(); }
  const std::string& report_host() const override { return settings_.report_host; }
  uint16_t report_port() const override { return settings_.report_port; }

  // ---- worker-thread operations ----
  void Run();
  void InitDB();
  // One pass of the worker's loop without its sleep: callbacks, then (while
  // started) incoming and stored requests, then dispatch while there is room.
  void RunPass();
  void TakeIncomingRequests();
  void LoadPendingRequests();
  void Dispatch(const std::shared_ptr<VireonRequest>& request);
  void RemoveInFlight(const std::shared_ptr<VireonRequest>& request);
  void OnRequestSucceed(const std::shared_ptr<VireonRequest>& request);
  void OnRequestFailed(const std::shared_ptr<VireonRequest>& request);

  size_t pending_count() const { return pending_.size(); }
  size_t in_flight_count() const { return in_flight_.size(); }
  RequestStorage* storage() { return storage_.get(); }
  // Tests: runs the posted callbacks; the number run.
  size_t RunCallbacks();

 private:
  void WakeWorker();
  void StoreLeftoverIncoming();

  ThreadPool& pool_;
  TransportSettings settings_;

  std::mutex control_mutex_;  // serialises Start and Stop
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stop_requested_{false};
  std::thread worker_;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool wake_pending_ = false;
  bool queues_empty_ = false;  // the manual-reset event, under wake_mutex_
  std::condition_variable queues_empty_cv_;
  std::condition_variable running_cv_;

  std::mutex callbacks_mutex_;
  std::vector<std::function<void()>> callbacks_;
  std::mutex incoming_mutex_;
  std::vector<std::shared_ptr<VireonRequest>> incoming_;

  // Worker thread only.
  std::deque<std::shared_ptr<VireonRequest>> pending_;
  std::vector<std::shared_ptr<VireonRequest>> in_flight_;
  std::unique_ptr<RequestStorage> storage_;
  bool load_clock_started_ = false;
  std::chrono::steady_clock::time_point last_load_;
};

}  // namespace Vireon
