// The install engine's run, its user control, the update-info step that both
// stages use, and the engine's side of the download stage (DownloadHost).
#include "src/impl/install.h"

#include <algorithm>

#include "common/ipc/ipc_manager.h"
#include "common/log_writer.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "src/install/install_stage.h"
#include "src/update/update_queries.h"

namespace {
constexpr char kStatusPaused[] = "paused";
// The stop query's time-out. The stage's own bounded wait for the download-only installer to free
// its name starts only after this query's wait has ended.
constexpr uint64_t kStopQueryTimeoutMs = 5000;
}  // namespace

// Forwards each DownloadStageHost call to the engine, reaching its private state (components_,
// total_bytes_, mutex_, user_control_, stop_requested_). It holds only a reference, so it must not
// outlive the Install that owns it.
class Install::DownloadHost final : public DownloadStageHost {
 public:
  explicit DownloadHost(Install& engine) : engine_(engine) {}

  void SetState(int32_t state) override { engine_.SetState(state); }
  void ReportStatus(const std::string& status, float percent, const std::string& completed,
                    const std::string& total) override {
    engine_.ReportStatus(status, percent, completed, total);
  }
  void Notify(const InstallNotifyInfo& info) override { engine_.Notify(info); }
  bool RequestCompInfo() override { return engine_.RequestCompInfo(); }
  const std::vector<data::Component>& Components() override { return engine_.components_; }
  uint64_t TotalBytes() override { return engine_.total_bytes_; }
  void SendStopDownloadQuery(const QueryStopDownload& query) override {
    engine_.SendStopDownloadQuery(query);
  }
  void UnderEngineLock(const std::function<void()>& fn) override {
    std::lock_guard<std::mutex> lock(engine_.mutex_);
    fn();
  }
  // Waits on control_changed_ under mutex_ while paused; the predicate is checked again on every
  // wake-up. Stop sets user_control_ under this same mutex, so a stop either comes first (false,
  // nothing started) or comes after start() has run, when AbortDownload finds a transfer to end.
  bool StartUnlessStopped(const std::function<void()>& start) override {
    std::unique_lock<std::mutex> lock(engine_.mutex_);
    engine_.control_changed_.wait(lock, [this] { return engine_.user_control_ != kUserPaused; });
    if (engine_.user_control_ == kUserStopped) return false;
    start();
    return true;
  }
  int32_t WaitWhilePaused() override { return engine_.WaitWhilePaused(); }
  const std::atomic<bool>& StopFlag() override { return engine_.stop_requested_; }
  int32_t UserControl() override { return engine_.user_control(); }
  int32_t BadExit(std::string_view reason) override { return engine_.BadExit(reason); }

 private:
  Install& engine_;
};

// The runner is handed the host by reference, so the host is built first in the list; the engine
// owns both.
Install::Install(std::shared_ptr<IInstallNotify> notify)
    : InstallImpl(notify),
      download_host_(std::make_unique<DownloadHost>(*this)),
      download_(std::make_unique<DownloadStageRunner>(*download_host_)) {}

Install::~Install() = default;

InstErrorCode Install::Run() {
  Begin();
  plan_inputs_ = install::PlanInputsFrom(*g_global_config);
  // Whatever chose the install folder, an administrator run installs only
  // where the desktop user cannot change what it writes and registers.
  if (!platform::AdministratorMayUse(plan_inputs_.install_dir)) {
    const std::string folder = platform::WideToUtf8(plan_inputs_.install_dir);
    PLOG("install folder refused: the desktop user can change {}", folder);
    g_global_config->UpdateResult([&folder](InstallResult& r) {
      r.exit_code = kInstRegistryFail;
      r.error_message = folder;
    });
    return BadExit("install folder refused");
  }
  const int32_t action = g_global_config->install_action;
  if (action == InstallAction::kDownloadAndInstall || action == InstallAction::kDownloadOnly) {
    const InstErrorCode result = DownloadStage();
    if (result != kInstSuccess) return result;
    // install_action is read again after the download stage. For example, kDownloadOnly gives
    // Finish and success here, while kDownloadAndInstall goes on to InstallStage.
    const int32_t again = g_global_config->install_action;
    if (again != InstallAction::kDownloadAndInstall && again != InstallAction::kInstallOnly) {
      Finish();
      return kInstSuccess;
    }
  } else if (action != InstallAction::kInstallOnly) {
    Finish();
    return kInstSuccess;
  }
  const InstErrorCode result = InstallStage();
  if (result != kInstSuccess) return result;
  Finish();
  return kInstSuccess;
}

void Install::Stop() {
  {
    // user_control_ is set first and under the mutex, so StartUnlessStopped sees the stop. It is
    // also set before AbortDownload raises fallback_cancel_, so the fallback loop reads the cancel
    // as a stop and returns rather than fetching again.
    std::lock_guard<std::mutex> lock(mutex_);
    user_control_ = kUserStopped;
  }
  // The flag is watched by long checks: archive MD5s and the service's update-info request.
  stop_requested_.store(true);
  // Wakes a start that is waiting out a pause, so it can return false.
  control_changed_.notify_all();
  AbortDownload();
}

void Install::Pause() {
  // The "paused" status goes out under the engine's lock: a run that ends
  // meanwhile writes its final status after it, never before.
  switch (SetUserControl(kUserPaused, [this] {
    // PauseDownload also sets fallback_cancel_, ending a fallback transfer; that transfer starts
    // over once resumed.
    PauseDownload();
    ReportStatus(kStatusPaused);
  })) {
    case ControlChange::kApplied: break;
    case ControlChange::kAfterStop: PLOG("pause after stop ignored"); break;
    case ControlChange::kNoRun: PLOG("pause outside a run ignored"); break;
  }
}

void Install::Resume() {
  switch (SetUserControl(kUserRunning, [this] { ResumeDownload(); })) {
    case ControlChange::kApplied: break;
    case ControlChange::kAfterStop: PLOG("resume after stop ignored"); break;
    case ControlChange::kNoRun: PLOG("resume outside a run ignored"); break;
  }
}

// --- the download stage --------------------------------------------------------

InstErrorCode Install::DownloadStage() {
  return static_cast<InstErrorCode>(download_->DownloadStage());
}

void Install::AbortDownload() { download_->AbortDownload(); }

void Install::PauseDownload() { download_->PauseDownload(); }

void Install::ResumeDownload() { download_->ResumeDownload(); }

void Install::OnDownloadProgress(double percent, uint64_t size, ComponentType type) {
  download_->OnDownloadProgress(percent, size, type);
}

// --- the update info -----------------------------------------------------------

bool Install::RequestCompInfo() {
  // Cached. The first caller fills components_, and any later call reuses that list whatever the
  // state.
  if (!components_.empty()) return true;
  GlobalConfig& config = *g_global_config;
  std::optional<ClientUpdateInfo> info;
  // The source depends on the state. The update-info state fetches; the begin-install state of an
  // SDK run reads only the OEM table and marks from_cache_; any other state gives false.
  if (state() == kStateUpdateInfo) {
    info = FetchClientUpdateInfo();
  } else if (state() == kStateBeginInstall && !config.sdk_product.empty()) {
    if (!oem_table_) oem_table_ = std::make_unique<oem::OemTable>();
    info = oem_table_->GetClientUpdateInfo(*config.install.channel_id);
    if (info) from_cache_ = true;
  } else {
    return false;
  }
  if (!info) return false;
  config.install.peloris_main_version = info->version;
  std::vector<data::Component> kept = info->components;
  if (!config.full_install) FilterComponents(kept, config.engine_type, *config.install.client_type);
  components_ = std::move(kept);
  // Sums the kept components only. For example, sizes 100 and 50 give 150, the denominator of
  // overall download progress.
  total_bytes_ = 0;
  for (const data::Component& c : components_) total_bytes_ += c.size;
  return true;
}

std::optional<ClientUpdateInfo> Install::FetchClientUpdateInfo() {
  const GlobalConfig& config = *g_global_config;
  const bool sdk = !config.sdk_product.empty();
  const uint64_t channel = *config.install.channel_id;
  std::optional<ClientUpdateInfo> info;
  // An SDK run tries the OEM table first and stores what the service returns back into it; other
  // runs always ask the service.
  if (sdk) {
    if (!oem_table_) oem_table_ = std::make_unique<oem::OemTable>();
    info = oem_table_->GetClientUpdateInfo(channel);
  }
  if (!info) info = RequestServiceUpdateInfo();
  if (sdk && info) oem_table_->SetClientUpdateInfo(channel, *info);
  return info;
}

std::optional<ClientUpdateInfo> Install::RequestServiceUpdateInfo() {
  return RequestClientUpdateInfo(&stop_requested_);
}

size_t Install::FilterComponents(std::vector<data::Component>& components, int32_t engine_type,
                                 int32_t client_type) {
  // Client archives are always kept, and unknown types never are. For example, engine_type 2 with
  // client_type 3 keeps kClient and kOmvexRuntime but drops kBox and kImage.
  const auto keep = [engine_type, client_type](const data::Component& c) {
    switch (c.type) {
      case ComponentType::kClient:
        return true;
      case ComponentType::kBox:
      case ComponentType::kImage:
        return engine_type == 1;
      case ComponentType::kOmvexRuntime:
        return engine_type == 2 || client_type == 4;
      default:
        return false;
    }
  };
  const size_t before = components.size();
  components.erase(std::remove_if(components.begin(), components.end(),
                                  [&keep](const data::Component& c) { return !keep(c); }),
                   components.end());
  // The number of components removed. For example, 5 before and 3 after gives 2.
  return before - components.size();
}

void Install::SendStopDownloadQuery(const ::QueryStopDownload& query) {
  // On a task of its own; the answer (or its absence) is dropped.
  ipc::IpcQuerier::Query(ipc::kClientInstallerDownloader, ipc::QueryId::kStopDownload,
                         nlohmann::json(query), kStopQueryTimeoutMs, true)
      .wait();
}
