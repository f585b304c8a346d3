/*
 * Keeps the engine and the future of its run under one mutex, turns install-control requests into
 * engine calls, and supplies the two helpers used once an installation ends. StartRun starts the
 * engine's Run with std::async and stores the shared future. Stop and the destructor copy or move
 * the engine and the future out under the lock, then stop or wait after releasing it, so a long
 * wait never blocks the other locked accessors.
 */
#include "src/wrapper/install_wrapper.h"

#include "common/environment.h"
#include "common/log_writer.h"
#include "src/global_config.h"
#include "src/tool/launch_market.h"
#include "src/tool/shortcut.h"

namespace {

constexpr wchar_t kDesktopLinkMark[] = L"pcplr.sdk.desktop_link.mark";
constexpr int32_t kFromDesktopLink = 2;
constexpr int32_t kFromStartMenuLink = 4;

}  // namespace

InstallWrapper::~InstallWrapper() {
  std::shared_future<InstErrorCode> run;
  std::unique_ptr<InstallImpl> engine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both are moved out under the lock. Clearing `run` before `engine` matters: dropping the last
    // reference to a std::async future blocks until Run returns, so the engine is never destroyed
    // while Run still uses it.
    run = std::move(run_result_);
    engine = std::move(engine_);
  }
  run = {};
  engine.reset();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  // engine() releases the lock before returning, so the pointer is used without holding the lock.
  InstallImpl* engine = this->engine();
  if (!engine) return;
  const GlobalConfig& config = *g_global_config;
  // value_or maps an absent field to the empty string. Such a control matches only an empty
  // configured value.
  if (ctrl.app_id.value_or(std::string()) != *config.install.app_id ||
      ctrl.source.value_or(std::string()) != config.sdk_product) {
    return;
  }
  switch (ctrl.code) {
    case kCtrlResume:
      engine->Resume();
      PLOG("[user-ctrl] resume");
      break;
    case kCtrlPause:
      engine->Pause();
      PLOG("[user-ctrl] pause");
      break;
    case kCtrlStop:
      Stop();
      PLOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::Stop() {
  // The flag is set before locking, so stopping() already reports true while the wait below is
  // under way.
  stopping_.store(true);
  InstallImpl* engine = nullptr;
  std::shared_future<InstErrorCode> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine = engine_.get();
    // Copies are taken under the lock and used after it is released. A shared_future copy lets an
    // IPC thread and the main thread wait on the same run at once.
    run = run_result_;
  }
  if (engine) engine->Stop();
  // The future is not valid when no run was started. wait() is used rather than get(), so an
  // exception thrown by Run is not rethrown here.
  if (run.valid()) run.wait();
}

void InstallWrapper::SetEngine(std::unique_ptr<InstallImpl> engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_ = std::move(engine);
}

InstallImpl* InstallWrapper::engine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_.get();
}

bool InstallWrapper::StartRun() {
  std::lock_guard<std::mutex> lock(mutex_);
  // run_result_ stays valid once set, so a second call returns false. The task captures the raw
  // engine pointer, whose lifetime the destructor's order covers.
  if (!engine_ || run_result_.valid()) return false;
  InstallImpl* engine = engine_.get();
  run_result_ = std::async(std::launch::async, [engine] { return engine->Run(); }).share();
  return true;
}

std::shared_future<InstErrorCode> InstallWrapper::run_result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_result_;
}

void LaunchStoreAfterInstall() {
  const std::string& protocol = *g_global_config->install.client_pseudo_protocol;
  if (!protocol.empty()) {
    SendToStore(protocol);
  } else if (ShouldPullUpApp()) {
    PullUpApp();
  } else {
    DirectlyLaunchMarket();
  }
}

void CreateInstallShortcuts() {
  const InstallConfig& install = g_global_config->install;
  RegistryMark mark(kDesktopLinkMark);
  // Example: on a first install with create_desktop_link 1, the link is made and the mark is set
  // only if creation returned true, so every later install skips it.
  if (g_global_config->desktop_link_touched && *install.create_desktop_link == 0) {
    mark.Set();
  } else if (!mark.IsSet() && *install.create_desktop_link == 1) {
    if (CreateLauncherShortcut(CreateDesktopShortcut, kFromDesktopLink)) mark.Set();
  }
  // The start-menu link keeps no mark, and its result is ignored.
  if (*install.create_start_menu_link == 1) {
    CreateLauncherShortcut(CreateStartMenuShortcut, kFromStartMenuLink);
  }
}
