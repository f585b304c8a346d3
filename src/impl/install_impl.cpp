/*
 * Implements the engine's shared state machine. Begin and Finish frame a run. The Set methods move
 * the state and pair it with a status broadcast and a front-end notification. BadExit turns the
 * failure code stored in the configuration into the final error or removed state. Every status
 * goes through ReportStatus, which builds a record from the configuration and hands it to
 * BroadcastInstallState to be stored and then sent. The mutex guards only the user control and the
 * in-run flag; the state itself is a relaxed atomic.
 */
#include "src/impl/install_impl.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "common/environment.h"
#include "common/log_writer.h"
#include "platform/text.h"
#include "common/ipc/ipc_manager.h"
#include "src/store/install_states.h"
#include "src/product_name.h"
#include "src/toast/system_toast.h"

namespace {

// Prefixed to the SDK product to form the package name in the records of a download-only run.
constexpr char kInstallerPkgPrefix[] = "com.zevududa.install.";

// Status texts of the broadcast.
constexpr char kStatusBeginInstall[] = "BeginInstall";
constexpr char kStatusInstalling[] = "Installing";
constexpr char kStatusInstalled[] = "Installed";
constexpr char kStatusError[] = "error";
constexpr char kStatusInstallError[] = "InstallError";
constexpr char kStatusRemoved[] = "removed";

// Writes the record's row in "install_states.db" on a connection of its
// own; the store logs a failure, and the result is not looked at.
void StoreInstallState(const InstallStateInfo& info) {
  // Opening a connection on every call lets broadcasts from several threads run without sharing
  // one connection.
  SaveInstallState(OpenInstallStatesDb(), info);
}

// Sends the record as message 80001 to client type 20001, in the "Global"
// and then the "Local" name space: one packet, so one unique id.  The
// results are not looked at.
void SendInstallState(const InstallStateInfo& info) {
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::kClientZevudUda, ipc::kMsgInstallState,
                                                 nlohmann::json(info), /*handle_self_ipc=*/false);
  ipc::SendPacket(packet, /*global=*/true);
  ipc::SendPacket(packet, /*global=*/false);
}

}  // namespace

// Counts 100 ns ticks since the system clock's epoch, so 1.5 s gives 15000000 ticks. Begin stores
// a reading, and Finish and BadExit subtract it to get the elapsed ticks.
uint64_t SystemTicksNow() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count());
}

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify)
    : notify_(std::move(notify)),
      unzip_tool_path_(GetTempDir(TempDirKind::kInstallResources) + L"\\7za.dll") {}

int32_t InstallImpl::user_control() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_control_;
}

int32_t InstallImpl::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked again after every wake-up, so a spurious wake-up or a change to
  // running or stopped is what releases a paused caller.
  control_changed_.wait(lock, [this] { return user_control_ != kUserPaused; });
  return user_control_;
}

void InstallImpl::EndRun() {
  std::lock_guard<std::mutex> lock(mutex_);
  in_run_ = false;
}

void InstallImpl::Begin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the state changes, so pause and resume can act from this point on.
    in_run_ = true;
  }
  SetState(kStateBegin);
  g_global_config->start_ticks = SystemTicksNow();
  if (g_global_config->show_install_tips) {
    system_toast::ShowToast(platform::Utf8ToWide(fmt::format("{}开始下载", kShownProductName)),
                            platform::Utf8ToWide(fmt::format(
                                "{}将为您在电脑上启动手机软件，请稍候", kShownProductName)));
  }
  Notify(InstallNotifyInfo{kStateBegin, {}, {}, {}});
}

void InstallImpl::Finish() {
  // EndRun comes before the final state: a pause or resume checks in_run_ under the mutex, so it
  // cannot act once state 8 is set.
  EndRun();
  SetState(kStateFinished);
  g_global_config->elapsed_ticks = SystemTicksNow() - g_global_config->start_ticks;
  Notify(InstallNotifyInfo{kStateFinished, {}, {}, {}});
}

void InstallImpl::SetBeginInstall() {
  SetState(kStateBeginInstall);
  ReportStatus(kStatusBeginInstall);
  Notify(InstallNotifyInfo{kStateBeginInstall, {}, {}, {}});
}

void InstallImpl::SetInstalling(size_t index, ComponentType type, size_t count) {
  SetState(kStateInstalling);
  ReportStatus(kStatusInstalling);
  // The current component counts as done, so index 1 of 4 gives 2 / 4 * 100 = 50. An empty list
  // gives 100 instead of dividing by zero.
  const double percent = count == 0 ? 100.0 : static_cast<double>(index + 1) / count * 100.0;
  Notify(InstallNotifyInfo{kStateInstalling, type, percent, static_cast<uint64_t>(count)});
}

void InstallImpl::SetInstalled() {
  SetState(kStateInstalled);
  ReportStatus(kStatusInstalled);
  Notify(InstallNotifyInfo{kStateInstalled, {}, {}, {}});
}

void InstallImpl::SetInstallError() {
  EndRun();
  // The state is read before SetState overwrites it with 100. A failure in states 1 to 4 reports
  // "error", and from state 5 on it reports "InstallError".
  ReportStatus(state() < kStateBeginInstall ? kStatusError : kStatusInstallError);
  SetState(kStateError);
  Notify(InstallNotifyInfo{kStateError, {}, {}, {}});
}

void InstallImpl::SetRemoved() {
  EndRun();
  ReportStatus(kStatusRemoved);
  SetState(kStateRemoved);
  Notify(InstallNotifyInfo{kStateRemoved, {}, {}, {}});
}

InstErrorCode InstallImpl::BadExit(std::string_view reason) {
  PLOG("{}", reason);
  GlobalConfig& config = *g_global_config;
  // A download-only run may be one that a full run has just stopped: the
  // product keys are the full run's then, and stay.
  if (config.install_action != InstallAction::kDownloadOnly) {
    // The same key path is deleted under both roots; the outcome of DeleteRegKeyTree is not
    // checked.
    const std::wstring product_key = Environment::Instance().GetKeyPath(ComponentType::kOther);
    utils::DeleteRegKeyTree(utils::RegRoot::kLocalMachine, product_key);
    utils::DeleteRegKeyTree(utils::RegRoot::kCurrentUser, product_key);
  }
  config.elapsed_ticks = SystemTicksNow() - config.start_ticks;
  int32_t code = kInstSuccess;
  config.UpdateResult([&code](InstallResult& result) {
    // The one failure without a stored code: the update info of an
    // install-only run is not in the cache.
    if (result.exit_code == kInstSuccess) result.exit_code = kInstCompInfoUnusable;
    code = result.exit_code;
  });
  // Only code 102 counts as a user stop and ends in state 101; every other code, including the
  // substituted 6, ends in state 100.
  if (code == kInstUserStop) {
    SetRemoved();
  } else {
    SetInstallError();
  }
  return static_cast<InstErrorCode>(code);
}

InstallStateInfo MakeInstallStateInfo(const std::string& status, bool sdk_run,
                                      const std::string& sdk_product, const std::string& app_id,
                                      float percent, const std::string& completed,
                                      const std::string& total) {
  InstallStateInfo info;
  // A download-only run names the SDK product behind the prefix; every other action uses the app
  // id.
  info.pkgname = sdk_run ? kInstallerPkgPrefix + sdk_product : app_id;
  if (percent != 0) {
    char text[512];
    // "%f" prints six decimals, so 42.5 becomes "42.500000". The 512-byte buffer is well above
    // what any float can fill.
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(percent));
    info.percent = text;
  }
  info.status = status;
  info.completedLength = completed;
  info.totalLength = total;
  info.gameType = 0;
  info.installing_market = true;
  info.source = sdk_product;
  info.notify_source = 2;
  return info;
}

void InstallImpl::ReportStatus(const std::string& status, bool sdk_run,
                               const std::string& sdk_product, const std::string& app_id,
                               float percent, const std::string& completed,
                               const std::string& total) {
  BroadcastInstallState(
      MakeInstallStateInfo(status, sdk_run, sdk_product, app_id, percent, completed, total));
}

void InstallImpl::ReportStatus(const std::string& status, float percent,
                               const std::string& completed, const std::string& total) {
  const GlobalConfig& config = *g_global_config;
  // Dereferences the configured app id, so it must hold a value whenever a status is reported.
  ReportStatus(status, config.install_action == InstallAction::kDownloadOnly, config.sdk_product,
               *config.install.app_id, percent, completed, total);
}

void InstallImpl::BroadcastInstallState(const InstallStateInfo& info) {
  // The record is stored before it is sent, and a failure of either step is not passed back.
  StoreInstallState(info);
  SendInstallState(info);
}

void InstallImpl::Notify(const InstallNotifyInfo& info) {
  // The front end is held weakly, so a notification after it is destroyed is dropped instead of
  // reaching a dead object.
  if (std::shared_ptr<IInstallNotify> notify = notify_.lock()) notify->OnInstallNotify(info);
}
