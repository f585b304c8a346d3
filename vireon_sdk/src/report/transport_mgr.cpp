/*
 * Moves reported events to the upload pool. Reporting threads append requests to the incoming
 * list, and one worker thread (Run) records them in the store, keeps a pending queue and an
 * in-flight list, and pushes uploads to the thread pool. Pool threads post each outcome as a
 * queued callback, which the worker runs at the start of its next pass, so pending_, in_flight_
 * and storage_ are touched only by the worker. Clearing started_ switches the worker into
 * draining, and stop_requested_ ends its loop.
 */
#include "report/transport_mgr.h"

#include <algorithm>
#include <system_error>

#include "platform/settings.h"
#include "report/utils/log/log.h"
#include "report/utils/vireonutils.h"
#include "report/vireon_client.h"

namespace Vireon {
namespace {

// Longest wait of Start for the worker's store set-up (its own waits are
// bounded well below this).
constexpr auto kInitWait = std::chrono::seconds(30);
// Between passes while a stop drains the queues: woken early by outcomes.
constexpr auto kDrainPassWait = std::chrono::milliseconds(5);

void LogRequest(const char* label, const VireonRequest& request) {
  utils::LogRequest(label, request.event_code, request.params,
                    static_cast<uint32_t>(request.report_count));
}

}  // namespace

TransportSeam& DefaultTransport() { return TransportMgr::Instance(); }

// Kept on the heap and never deleted, so the destructor's Stop and pool stop run only for managers
// constructed directly.
TransportMgr& TransportMgr::Instance() {
  static TransportMgr* manager = new TransportMgr(ThreadPool::Instance());  // never destroyed
  return *manager;
}

TransportMgr::TransportMgr(ThreadPool& pool) : pool_(pool) {}

TransportMgr::~TransportMgr() {
  Stop();
  pool_.Stop();
}

bool TransportMgr::HandOver(PreparedEvent event) {
  std::shared_ptr<VireonRequest> request = MakeVireonRequest(event.event_code, event.params);
  request->priority = event.priority;
  request->event_time = event.event_time_ms;
  HandIn(std::move(request));
  return true;
}

void TransportMgr::HandIn(std::shared_ptr<VireonRequest> request) {
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  incoming_.push_back(std::move(request));
}

void TransportMgr::Start() {
  TransportSettings settings;
  settings.config = VireonClient::config();
  settings.report_host = platform::GetSetting(platform::Setting::kReportHost);
  const uint64_t port = platform::GetSettingNumber(platform::Setting::kReportPort);
  // Ports outside 1..65535 fall back to 8081; for example, a setting of 0 or 70000 gives 8081.
  settings.report_port = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 8081;
  settings.load_interval_ms =
      static_cast<int64_t>(platform::GetSettingNumber(platform::Setting::kReportLoadIntervalMs));
  StartWith(settings);
}

void TransportMgr::StartWith(const TransportSettings& settings, bool run_worker) {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (started_.load()) return;
  // Assigning to a joinable std::thread terminates the process, so a worker that has already left
  // its loop is joined before worker_ is reassigned.
  if (worker_.joinable()) worker_.join();  // a finished earlier run
  settings_ = settings;
  stopped_.store(false);
  stop_requested_.store(false);
  running_.store(false);
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    queues_empty_ = false;
  }
  started_.store(true);
  if (run_worker) {
    try {
      worker_ = std::thread(&TransportMgr::Run, this);
    } catch (const std::system_error& e) {
      VIREON_LOG(kLogError, "TransportMgr::Start") << "worker not started: " << e.what();
      // The manager then counts as not started and the pool is never started, so a later Start
      // passes the check above and tries again.
      started_.store(false);
      return;
    }
  }
  if (!pool_.Start())
    VIREON_LOG(kLogError, "TransportMgr::Start") << "upload pool not started; events stay stored";
  if (run_worker) {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // InitDB sets running_ under wake_mutex_, so this wait cannot miss its notification; after
    // kInitWait, Start returns anyway.
    if (!running_cv_.wait_for(lock, kInitWait, [this] { return running_.load(); }))
      VIREON_LOG(kLogWarn, "TransportMgr::Start") << "store set-up still running";
  }
}

void TransportMgr::Stop() {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (stopped_.load()) return;
  // With started_ cleared, the worker stops taking and loading requests and leaves its loop once
  // both queues are empty.
  started_.store(false);
  WakeWorker();
  if (worker_.joinable()) {
    // A negative uninit_timeout_ms is clamped to 0, so the drain wait then checks the flag only
    // once.
    const auto timeout = std::chrono::milliseconds(std::max(0, settings_.config.uninit_timeout_ms));
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      queues_empty_cv_.wait_for(lock, timeout, [this] { return queues_empty_; });
    }
    // This is set even when the drain timed out: the worker ends its loop after its current pass
    // and stores the incoming leftovers.
    stop_requested_.store(true);
    WakeWorker();
    worker_.join();
  }
  pool_.Stop();
  stopped_.store(true);
}

void TransportMgr::WakeWorker() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_pending_ = true;
  }
  wake_.notify_all();
}

void TransportMgr::PostSuccess(std::shared_ptr<VireonRequest> request) {
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callbacks_.push_back([this, request] { OnRequestSucceed(request); });
  }
  WakeWorker();
}

void TransportMgr::PostFailure(std::shared_ptr<VireonRequest> request) {
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callbacks_.push_back([this, request] { OnRequestFailed(request); });
  }
  WakeWorker();
}

// ---- worker ----

void TransportMgr::InitDB() {
  if (settings_.config.use_storage) {
    storage_ = std::make_unique<RequestStorage>();
    // On failure storage_ is dropped and every later store call is skipped, so requests then live
    // only in memory.
    if (!storage_->Init(settings_.config.db_path, settings_.config)) {
      VIREON_LOG(kLogError, "TransportMgr::InitDB") << "Storage init failed";
      storage_.reset();
    }
  }
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    running_.store(true);
  }
  running_cv_.notify_all();
}

size_t TransportMgr::RunCallbacks() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    // The list is emptied under the lock and the batch runs without it, so a callback posted
    // meanwhile goes to the next call.
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) callback();
  return callbacks.size();
}

void TransportMgr::RunPass() {
  RunCallbacks();
  if (started_.load()) {
    TakeIncomingRequests();
    LoadPendingRequests();
  }
  // For example, a pool of 4 with 3 in flight and 5 pending dispatches one request and leaves 4
  // pending.
  while (!pending_.empty() && in_flight_.size() < pool_.size()) {
    std::shared_ptr<VireonRequest> request = std::move(pending_.front());
    pending_.pop_front();
    in_flight_.push_back(request);
    Dispatch(request);
  }
}

void TransportMgr::Run() {
  InitDB();
  while (!stop_requested_.load()) {
    RunPass();
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // While started, the worker sleeps up to kWorkerSleepMs; posted outcomes do not end this sleep
    // and run on the next pass.
    if (started_.load()) {
      wake_.wait_for(lock, std::chrono::milliseconds(kWorkerSleepMs),
                     [this] { return stop_requested_.load() || !started_.load(); });
      wake_pending_ = false;
      continue;
    }
    // The store call runs without wake_mutex_ held; requests taken here are dispatched on a later
    // pass.
    lock.unlock();
    TakeIncomingRequests();
    lock.lock();
    // Empty queues end the drain: Stop's wait is released and the loop exits before
    // stop_requested_ is set.
    if (pending_.empty() && in_flight_.empty()) {
      queues_empty_ = true;
      queues_empty_cv_.notify_all();
      break;
    }
    wake_.wait_for(lock, kDrainPassWait, [this] { return wake_pending_ || stop_requested_.load(); });
    wake_pending_ = false;
  }
  // Requests that arrived after the last take are stored with the running flag off.
  StoreLeftoverIncoming();
}

void TransportMgr::StoreLeftoverIncoming() {
  std::vector<std::shared_ptr<VireonRequest>> incoming;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    incoming.swap(incoming_);
  }
  if (!storage_) return;
  for (const auto& request : incoming) {
    int64_t id = 0;
    storage_->RecordRequest(*request, false, &id);
    request->store_id = id;
  }
}

void TransportMgr::TakeIncomingRequests() {
  std::vector<std::shared_ptr<VireonRequest>> incoming;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    incoming.swap(incoming_);
  }
  for (auto& request : incoming) {
    if (storage_) {
      int64_t id = 0;
      // The row is recorded before the request is queued, so store_id is known when its outcome
      // deletes or updates that row.
      storage_->RecordRequest(*request, true, &id);
      request->store_id = id;
    }
    pending_.push_back(std::move(request));
  }
}

void TransportMgr::LoadPendingRequests() {
  if (!storage_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call only starts the clock, so stored requests are first loaded one full interval
  // after the worker starts.
  if (!load_clock_started_) {
    load_clock_started_ = true;
    last_load_ = now;
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_load_).count();
  if (elapsed < settings_.load_interval_ms) return;
  last_load_ = now;
  // last_load_ is already reset, so a full pool delays the next look by another interval; for
  // example, a pool of 4 with 1 pending and 3 in flight skips the load.
  if (pending_.size() + in_flight_.size() >= pool_.size()) return;
  std::vector<std::shared_ptr<VireonRequest>> loaded;
  storage_->LoadPendingRequests(&loaded);
  for (auto& request : loaded) pending_.push_back(std::move(request));
}

void TransportMgr::Dispatch(const std::shared_ptr<VireonRequest>& request) {
  pool_.Push([this, request] { request->Run(*this); });
}

void TransportMgr::RemoveInFlight(const std::shared_ptr<VireonRequest>& request) {
  const auto it = std::find(in_flight_.begin(), in_flight_.end(), request);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

void TransportMgr::OnRequestSucceed(const std::shared_ptr<VireonRequest>& request) {
  if (storage_) storage_->DeleteRequest(request->store_id);
  RemoveInFlight(request);
  LogRequest("Request_Succeed", *request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<VireonRequest>& request) {
  // The count goes into the parameters before the payload is rebuilt, so the next attempt carries
  // it.
  request->params["report_count"] = std::to_string(request->report_count);
  request->BuildPayload();
  // With kQuickAttempts 3, a count of 1 or 2 is re-dispatched at once and stays in in_flight_,
  // keeping the slot count right; a count of 3 leaves in_flight_ and its row goes back to the
  // store.
  if (request->report_count < kQuickAttempts) {
    if (storage_) storage_->UpdateRequest(*request);
    Dispatch(request);
  } else {
    RemoveInFlight(request);
    if (storage_) storage_->UpdateFailedRequest(*request);
  }
  LogRequest("Request_Failed", *request);
}

}  // namespace Vireon
