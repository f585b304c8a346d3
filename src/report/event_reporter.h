// The installer's front to the analytics client.
//
// Init starts the client with the installer's configuration and common
// parameters, and the start-up probe job on a thread of its own.
//
// Report hands each installer event to the client through a gate that keeps
// the first events off the caller's thread (the client's first report may
// compute the device id).  The first event starts one deferred-report
// worker; while the gate is closed every event joins that worker's queue,
// so events keep their order (and their "seq").  The gate opens when the
// worker has handed its last queued event to the client and the queue is
// empty; from then on events are reported on the caller's thread.  When the
// worker cannot start, events are reported on the caller's thread and the
// gate opens.
//
// Shutdown (main thread, before the transport stops) stops the probe job and
// joins it, gives the worker at most the client's uninit time-out to empty
// its queue, drops what is left (counted in one log line) and joins it;
// reports after that are dropped.  Within the same time-out it waits for the
// reports that callers' threads are handing to the client.  Report never fails towards its caller
// and may be called from any thread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "report/vireon_client.h"
#include "src/report/common_params.h"

class EventReporter {
 public:
  using Params = VireonClient::Params;
  // Where a report goes once it passes the gate.
  using Sink = std::function<void(const std::string& event_code, const Params& params)>;

  static EventReporter& Instance();

  // Starts the analytics client, sets its common parameters and getters, and
  // once per process the start-up probe job.  Main thread, once, before any
  // event.
  void Init();
  void Report(const std::string& event_code, const Params& params);
  // See above.  Main thread; returns within the client's uninit time-out
  // plus what a probe step in progress needs to end.
  void Shutdown();

  bool gate_open() const { return gate_open_.load(); }

  // Tests only: an instance of its own whose reports go to `sink`; and the
  // process-wide instance's sink replaced, its gate open (reports then run
  // on the caller's thread).  Not thread-safe.
  // `drain_wait` replaces the client's uninit time-out for its Shutdown.
  explicit EventReporter(Sink sink, std::chrono::milliseconds drain_wait = {});
  void SetSinkForTesting(Sink sink);
  // Events dropped by Shutdown (set before it joins the worker).
  size_t dropped() const { return dropped_.load(); }
  ~EventReporter();

 private:
  EventReporter();
  void WorkerLoop();
  void Deliver(const std::string& event_code, const Params& params);
  // Deliver on the caller's thread, counted so that Shutdown can wait for
  // it; `lock` (on mutex_) is released meanwhile and held again on return.
  void DeliverOnCaller(std::unique_lock<std::mutex>& lock, const std::string& event_code,
                       const Params& params);
  void StartProbeJob();

  Sink sink_;
  std::chrono::milliseconds drain_wait_{0};  // 0: the client's uninit time-out
  std::atomic<bool> gate_open_{false};
  std::atomic<size_t> dropped_{0};
  std::mutex mutex_;
  std::condition_variable drained_cv_;
  std::deque<std::pair<std::string, Params>> queue_;
  bool worker_running_ = false;
  int callers_delivering_ = 0;
  bool shut_down_ = false;
  std::thread worker_;

  std::once_flag probe_once_;
  param::ProbeJobSignal probe_signal_;
  std::thread probe_thread_;
};
