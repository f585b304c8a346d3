#include "src/impl/install.h"

#include <curl/curl.h>

#include "common/log_writer.h"

namespace {
constexpr char kStatusPaused[] = "paused";
}  // namespace

Install::Install(std::shared_ptr<IInstallNotify> notify) : InstallImpl(notify) {
  curl_global_init(CURL_GLOBAL_ALL);
}

Install::~Install() { curl_global_cleanup(); }

InstErrorCode Install::Run() {
  Begin();
  const int32_t action = g_global_config->install_action;
  if (action == InstallAction::kDownloadAndInstall || action == InstallAction::kDownloadOnly) {
    const InstErrorCode result = DownloadStage();
    if (result != kInstSuccess) return result;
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
    std::lock_guard<std::mutex> lock(mutex_);
    user_control_ = kUserStopped;
  }
  control_changed_.notify_all();
  AbortDownload();
}

void Install::Pause() {
  if (!SetUserControl(kUserPaused, [this] { PauseDownload(); })) {
    PLOG("pause after stop ignored");
    return;
  }
  ReportStatus(kStatusPaused);
}

void Install::Resume() {
  if (!SetUserControl(kUserRunning, [this] { ResumeDownload(); })) {
    PLOG("resume after stop ignored");
  }
}
