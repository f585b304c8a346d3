#include "src/report/event_reporter.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>

#include "common/log_writer.h"

namespace {

// A process that leaves without Shutdown (an early exit, a test program)
// must not leave the worker packing an event while the exit handlers tear
// down what it uses: the crypto library is initialised first, so that its
// own exit handler is registered before ours and runs after it.
void ShutDownAtExitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // (An empty option set returns before registering anything.)
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    std::atexit([] { EventReporter::Instance().Shutdown(); });
  });
}

}  // namespace

EventReporter& EventReporter::Instance() {
  // Never destroyed: detached threads may report until the process ends.
  static EventReporter* instance = new EventReporter();
  return *instance;
}

EventReporter::EventReporter()
    : sink_([](const std::string& event_code, const Params& params) {
        VireonClient::Report(event_code, params, Vireon::kPriorityNormal);
      }) {}

EventReporter::EventReporter(Sink sink, std::chrono::milliseconds drain_wait)
    : sink_(std::move(sink)), drain_wait_(drain_wait) {}

EventReporter::~EventReporter() { Shutdown(); }

void EventReporter::SetSinkForTesting(Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
  gate_open_.store(true);
  shut_down_ = false;
}

void EventReporter::Init() {
  VireonConfig config;
  param::InitSdkConfig(config);
  Params statics;
  param::InitStaticParams(statics);
  VireonClient::ParamGetters getters;
  param::InitVolatileParams(getters);
  VireonClient::InitSDK(config);
  VireonClient::set_common_params(statics);
  VireonClient::set_common_param_getters(getters);
  std::call_once(probe_once_, [this] { StartProbeJob(); });
}

void EventReporter::StartProbeJob() {
  try {
    probe_thread_ = std::thread([this] { param::MeasureHyperVState(probe_signal_); });
  } catch (const std::system_error& e) {
    PLOG("start-up probe job not started: {}", e.what());
  }
}

void EventReporter::Deliver(const std::string& event_code, const Params& params) {
  try {
    sink_(event_code, params);
  } catch (const std::exception& e) {
    PLOG("report {} failed: {}", event_code, e.what());
  }
}

void EventReporter::DeliverOnCaller(std::unique_lock<std::mutex>& lock, const std::string& event_code,
                                    const Params& params) {
  ++callers_delivering_;
  lock.unlock();
  Deliver(event_code, params);
  lock.lock();
  if (--callers_delivering_ == 0) drained_cv_.notify_all();
}

void EventReporter::Report(const std::string& event_code, const Params& params) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (shut_down_) return;
  if (gate_open_.load()) {
    DeliverOnCaller(lock, event_code, params);
    return;
  }
  queue_.emplace_back(event_code, params);
  if (worker_running_) return;
  if (worker_.joinable()) worker_.join();  // a worker that ended without opening the gate
  if (this == &Instance()) ShutDownAtExitOnce();
  try {
    worker_ = std::thread([this] { WorkerLoop(); });
    worker_running_ = true;
  } catch (const std::system_error& e) {
    PLOG("deferred report worker not started: {}", e.what());
    // The queue holds only the event just queued (a worker empties it
    // before it ends), so no Shutdown can come between two deliveries here.
    std::deque<std::pair<std::string, Params>> pending;
    pending.swap(queue_);
    gate_open_.store(true);
    for (const auto& [code, event_params] : pending) DeliverOnCaller(lock, code, event_params);
  }
}

void EventReporter::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    std::pair<std::string, Params> event = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Deliver(event.first, event.second);
    lock.lock();
  }
  if (!shut_down_) gate_open_.store(true);
  worker_running_ = false;
  drained_cv_.notify_all();
}

void EventReporter::Shutdown() {
  probe_signal_.Stop();
  if (probe_thread_.joinable()) probe_thread_.join();

  std::unique_lock<std::mutex> lock(mutex_);
  if (shut_down_ && !worker_.joinable() && callers_delivering_ == 0) return;
  const auto deadline =
      std::chrono::steady_clock::now() +
      (drain_wait_.count() != 0 ? drain_wait_
                                : std::chrono::milliseconds(VireonClient::config().uninit_timeout_ms));
  drained_cv_.wait_until(lock, deadline, [this] { return !worker_running_; });
  shut_down_ = true;
  const size_t dropped = queue_.size();
  queue_.clear();
  dropped_.store(dropped);
  // Reports that passed the gate before this point are still being packed on
  // their callers' threads (a detached one among them): they end before the
  // transport stops and the exit handlers tear down what they pack with.
  const bool callers_done =
      drained_cv_.wait_until(lock, deadline, [this] { return callers_delivering_ == 0; });
  std::thread worker = std::move(worker_);
  lock.unlock();
  if (dropped != 0) PLOG("report gate: {} events dropped at exit", dropped);
  if (!callers_done) PLOG("report gate: a report still in progress at exit");
  if (worker.joinable()) worker.join();
}
