// The download stage of the install engine (see download_stage.h).
//
// Files: the archive of a component is <component folder>\<name>.7z.  The
// kit keeps an unfinished download in <archive>.part with its resume file
// <archive>.state, so the cache check, which looks at the archive alone,
// never deletes a download that a later run can resume.
//
// Threads: the stage runs on the install task; the kit's progress arrives on
// the kit's worker; stop, pause and resume come from IPC or UI threads.  The
// user control and the kit's start are taken under the engine's mutex, so a
// stop that arrives while a transfer starts is never lost.
#include "src/impl/download_stage.h"

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "common/http_client.h"
#include "common/log_writer.h"
#include "common/utils.h"
#include "platform/download_kit.h"
#include "platform/named_objects.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "src/global_config.h"
#include "src/impl/install_impl.h"

namespace {

constexpr char kStatusInit[] = "INIT";
constexpr char kStatusComplete[] = "complete";
constexpr char kStatusActive[] = "active";

// How long a full run waits for a download-only installer it asked to stop
// to let go of its single-instance name.
constexpr auto kDownloaderExitWait = std::chrono::seconds(10);
constexpr auto kDownloaderExitPoll = std::chrono::milliseconds(100);

// The kit fetches an archive in pieces of this size in file order, so the
// archive is whole from its start, and hashed, while it downloads; the hash
// then trails the download by about one piece per connection.
constexpr uint64_t kDownloadPieceBytes = 8 * 1024 * 1024;

// Present in any form (file, folder, link); a look-up error counts as missing.
bool PathPresent(const std::wstring& path) {
  platform::ProfileScope as_user(path);
  std::optional<std::string> host = platform::ToHostPath(path);
  if (!host) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(*host, ec)) && !ec;
}

void RemoveFile(const std::wstring& path) {
  platform::ProfileScope as_user(path);
  std::optional<std::string> host = platform::ToHostPath(path);
  std::error_code ec;
  if (host && std::filesystem::remove(*host, ec)) return;
  if (ec) PLOG("cannot delete {}: {}", platform::WideToUtf8(path), ec.message());
}

std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The single-instance name of the download-only installer of a channel, as
// start-up takes it: "Global\" + "PelorisInstaller.exe-<channel id>".
std::string DownloaderInstanceName(uint64_t channel_id) {
  return "Global\\PelorisInstaller.exe-" + std::to_string(channel_id);
}

}  // namespace

// --- free pieces -------------------------------------------------------------

const wchar_t* ComponentTypeDisplayName(ComponentType type) {
  static const wchar_t* const kNames[] = {
      L"Other", L"星匣组件", L"虚拟化组件", L"Android子系统", L"蜂语小程序组件", L"云游戏组件", L"KX小程序组件",
  };
  const auto index = static_cast<int32_t>(type);
  if (index < 0 || index >= static_cast<int32_t>(std::size(kNames))) return kNames[0];
  return kNames[index];
}

namespace {

void SleepFor(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
FileLandedSleep g_file_landed_sleep = SleepFor;
std::chrono::milliseconds g_downloader_exit_wait = kDownloaderExitWait;
FallbackSpeedLimits g_fallback_speed_limits;

}  // namespace

void SetFileLandedSleepForTesting(FileLandedSleep sleep) { g_file_landed_sleep = sleep ? sleep : SleepFor; }

void SetDownloaderExitWaitForTesting(std::chrono::milliseconds wait) {
  g_downloader_exit_wait = wait.count() > 0 ? wait : std::chrono::milliseconds(kDownloaderExitWait);
}

void SetFallbackSpeedLimitsForTesting(const FallbackSpeedLimits& limits) {
  g_fallback_speed_limits = limits;
}

bool WaitForFileLanded(const std::vector<std::wstring>& paths) {
  const auto first_missing = [&paths]() -> const std::wstring* {
    for (const std::wstring& path : paths)
      if (!PathPresent(path)) return &path;
    return nullptr;
  };
  for (int pass = 0; pass < 5; ++pass) {
    if (first_missing() == nullptr) return true;
    g_file_landed_sleep(std::chrono::seconds(1));
  }
  const std::wstring* missing = first_missing();
  if (missing == nullptr) return true;
  const std::string name = platform::WideToUtf8(FileNameOf(*missing));
  g_global_config->UpdateResult([&name](InstallResult& result) {
    result.exit_code = kInstFileMissing;
    result.error_message = name;
  });
  PLOG("file not found, {}", platform::WideToUtf8(*missing));
  return false;
}

bool ProgressThrottle::Due(int64_t now_ticks) {
  int64_t last = last_.load();
  while (true) {
    if (last >= 0 && now_ticks - last < kIntervalTicks) return false;
    // The first call starts the clock without reporting.
    if (last_.compare_exchange_weak(last, now_ticks)) return last >= 0;
  }
}

int64_t ProgressThrottle::NowTicks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int DownloadThreadCount(int64_t hardware_threads, int current) {
  if (hardware_threads < 1) return 1;
  if (hardware_threads <= 100) return static_cast<int>(hardware_threads);
  return current;
}

// --- the stage ---------------------------------------------------------------

DownloadStageRunner::DownloadStageRunner(DownloadStageHost& host) : host_(host) {}

DownloadStageRunner::~DownloadStageRunner() = default;

int32_t DownloadStageRunner::DownloadStage() {
  SetInit();
  if (!host_.RequestCompInfo()) return host_.BadExit("request compinfo fail");
  PLOG("request compinfo success");
  QueryStopDownload();
  if (CheckComponentCache() || Download()) {
    PLOG("download success");
    SetDownloadComplete();
    return kInstSuccess;
  }
  return host_.BadExit("download fail");
}

void DownloadStageRunner::SetInit() {
  host_.SetState(kStateUpdateInfo);
  host_.ReportStatus(kStatusInit, 0, "", "");
}

void DownloadStageRunner::SetDownloadComplete() {
  host_.SetState(kStateDownloaded);
  host_.ReportStatus(kStatusComplete, 0, "", "");
}

void DownloadStageRunner::QueryStopDownload() {
  const GlobalConfig& config = *g_global_config;
  if (config.install_action != InstallAction::kDownloadAndInstall || config.sdk_product.empty())
    return;
  ::QueryStopDownload query;
  query.channel_id = config.install.channel_id;
  host_.SendStopDownloadQuery(query);

  // The downloader that was told to stop may still be writing the archives
  // the cache check is about to look at: wait until it has gone (its
  // single-instance name is free), within a bound.
  const std::string name = DownloaderInstanceName(*config.install.channel_id);
  const auto deadline = std::chrono::steady_clock::now() + g_downloader_exit_wait;
  while (true) {
    platform::NamedMutex downloader;
    if (downloader.Open(name) != platform::kErrorSuccess) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      PLOG("download-only installer still running after the stop query");
      return;
    }
    downloader.Close();
    std::this_thread::sleep_for(kDownloaderExitPoll);
  }
}

std::wstring DownloadStageRunner::ArchivePath(const data::Component& component) {
  std::wstring path = g_global_config->component_dir;
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path + platform::Utf8ToWide(component.name) + L".7z";
}

bool DownloadStageRunner::CheckComponentCache() {
  bool result = true;
  for (const data::Component& component : host_.Components()) {
    const std::wstring path = ArchivePath(component);
    if (!PathPresent(path)) {
      result = false;
      continue;
    }
    const std::optional<std::string> md5 = utils::FileMd5(path, host_.StopFlag());
    if (!md5) return false;  // stopped: the archive was not judged
    if (platform::EqualsIgnoreCase(*md5, component.md5)) {
      PLOG("{} already download md5 {}", platform::WideToUtf8(FileNameOf(path)), *md5);
    } else {
      RemoveFile(path);
      result = false;
    }
  }
  return result;
}

bool DownloadStageRunner::Download() {
  host_.UnderEngineLock([this] {
    if (!downloader_) {
      downloader_ = std::make_shared<platform::DownloadKit>();
      platform::DownloadOptions options = downloader_->options();
      options.slices = DownloadThreadCount(std::thread::hardware_concurrency(), options.slices);
      options.piece_bytes = kDownloadPieceBytes;
      downloader_->SetOptions(options);
    }
  });
  GlobalConfig& config = *g_global_config;
  if (!utils::EnsureDirectory(config.component_dir))
    PLOG("cannot create {}", platform::WideToUtf8(config.component_dir));

  for (const data::Component& component : host_.Components()) {
    // A stop may have cut the cache check short: nothing unchecked counts.
    if (host_.UserControl() == kUserStopped) {
      config.SetExitCode(kInstUserStop);
      return false;
    }
    PLOG("start download {}", component.name);
    config.SetCurrentComponent(component.name);
    const std::wstring path = ArchivePath(component);
    if (PathPresent(path)) {  // checked by the cache check already
      OnDownloadProgress(100, component.size, component.type);
      bytes_done_ += component.size;
      continue;
    }
    std::string local_md5;  // hashed as the archive landed
    if (!DoDownload(path, component, &local_md5)) return false;
    if (local_md5.empty()) {  // the road that fetched it gave none: read the archive
      const std::optional<std::string> checked = utils::FileMd5(path, host_.StopFlag());
      if (!checked) {
        config.SetExitCode(kInstUserStop);
        return false;
      }
      local_md5 = *checked;
    }
    if (!platform::EqualsIgnoreCase(local_md5, component.md5)) {
      PLOG("compare md5 fail, local md5 {}, expect md5 {}", local_md5, component.md5);
      const bool exists = PathPresent(path);
      config.UpdateResult([&](InstallResult& result) {
        result.exit_code = kInstMd5Mismatch;
        result.detail_code_0 = exists ? 1 : 0;
        result.error_message = component.url;
        result.error_message_1 = local_md5;
      });
      // Recorded above; the next run must not find the bad archive.
      RemoveFile(path);
      return false;
    }
    bytes_done_ += component.size;
    PLOG("download success {}", component.name);
  }
  const std::string total = std::to_string(host_.TotalBytes());
  host_.ReportStatus(kStatusActive, 100.0f, total, total);
  config.SetCurrentComponent("");
  return true;
}

bool DownloadStageRunner::DoDownload(const std::wstring& target, const data::Component& component,
                                     std::string* md5) {
  GlobalConfig& config = *g_global_config;
  const uint64_t size = component.size;
  const ComponentType type = component.type;
  std::shared_future<int> transfer;
  // Waiting out a pause, the stop test and the kit's start under one lock.
  const bool started = host_.StartUnlessStopped([&] {
    platform::DownloadKit* kit = downloader_.get();
    // A body longer than the update info announced is not this archive.
    platform::DownloadOptions options = kit->options();
    options.max_bytes = size;
    kit->SetOptions(options);
    transfer = kit->Start(
        component.url, platform::WideToUtf8(target), nullptr,
        [this, kit, size, type](uint64_t total, uint64_t downloaded) {
          if (kit->status() != platform::DownloadStatus::kRunning || total == 0) return;
          OnDownloadProgress(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total),
                             size, type);
        },
        nullptr);
  });
  if (!started) {
    config.SetExitCode(kInstUserStop);
    return false;
  }
  const int result = transfer.get();
  if (result == platform::kDownloadOk) *md5 = downloader_->digest();
  if (result == platform::kDownloadStopped) {
    config.SetExitCode(kInstUserStop);
    return false;
  }
  if (result != platform::kDownloadOk) {
    config.UpdateResult([result](InstallResult& r) {
      r.exit_code = kInstDownloadFail;
      r.detail_code_0 = result;
    });
    PLOG("curl download error, code: {}, {}", result,
         curl_easy_strerror(static_cast<CURLcode>(result)));
    md5->clear();
    if (PathPresent(target)) RemoveFile(target);
    const HttpResponse response = FallbackDownload(target, component);
    if (host_.UserControl() == kUserStopped) {
      if (PathPresent(target)) RemoveFile(target);
      config.SetExitCode(kInstUserStop);
      return false;
    }
    if (HttpFailed(response)) {
      config.UpdateResult([&response](InstallResult& r) {
        r.detail_code_1 = response.error_code;
        r.detail_code_2 = response.status_code;
      });
      PLOG("winhttp download error, {}", FailureText(response));
      if (PathPresent(target)) RemoveFile(target);
      return false;
    }
    config.UpdateResult([](InstallResult& r) {
      r.exit_code = kInstSuccess;
      r.detail_code_0 = 0;
    });
    *md5 = response.file_md5;
    // The archive came the other way: what the kit kept for a resume is stale.
    if (!platform::DownloadKit::DiscardPartial(platform::WideToUtf8(target)))
      PLOG("the partial download of {} is held by another download", platform::WideToUtf8(target));
  }
  return WaitForFileLanded({target});
}

HttpResponse DownloadStageRunner::FallbackDownload(const std::wstring& target,
                                                   const data::Component& component) {
  const uint64_t size = component.size;
  const ComponentType type = component.type;
  HttpOptions options;
  options.max_body_bytes = size;  // a longer body is not this archive
  options.cancel = &fallback_cancel_;
  options.low_speed_bytes_per_s = g_fallback_speed_limits.bytes_per_s;
  options.low_speed_time_s = g_fallback_speed_limits.seconds;
  for (;;) {
    // Waits out a pause; clears a pause's cancel under the lock a new pause
    // or a stop sets it under, so neither is lost.
    if (!host_.StartUnlessStopped([this] { fallback_cancel_.store(false); })) return HttpResponse();
    HttpResponse response = WinHttpDownloadFile(
        component.url, target,
        [this, size, type](double percent) { OnDownloadProgress(percent, size, type); },
        std::nullopt, options);
    const bool cancelled = response.error_code ==
                           static_cast<int32_t>(platform::winhttp::kErrorWinHttpOperationCancelled);
    // Only a pause or a stop cancels; after a pause the archive comes again.
    if (!cancelled || host_.UserControl() == kUserStopped) return response;
    PLOG("winhttp download of {} paused, fetched again on resume", component.name);
    if (PathPresent(target)) RemoveFile(target);
  }
}

void DownloadStageRunner::OnDownloadProgress(double percent, uint64_t size, ComponentType type) {
  host_.SetState(kStateDownloading);
  if (!progress_throttle_.Due(ProgressThrottle::NowTicks())) return;
  const uint64_t total_bytes = host_.TotalBytes();
  const double done = percent / 100.0 * static_cast<double>(size) + static_cast<double>(bytes_done_);
  const double overall =
      total_bytes > 0 ? done / static_cast<double>(total_bytes) * 100.0 : 100.0;
  host_.ReportStatus(kStatusActive, static_cast<float>(overall),
                     std::to_string(static_cast<uint64_t>(done)), std::to_string(total_bytes));
  host_.Notify(InstallNotifyInfo{kStateDownloading, type, overall, {}});
}

// --- user control ------------------------------------------------------------

void DownloadStageRunner::AbortDownload() {
  fallback_cancel_.store(true);
  std::shared_ptr<platform::DownloadKit> kit;
  host_.UnderEngineLock([this, &kit] { kit = downloader_; });
  if (!kit) return;
  if (kit->status() != platform::DownloadStatus::kStopped) kit->Stop();
  kit->result().wait();
}

void DownloadStageRunner::PauseDownload() {
  fallback_cancel_.store(true);  // ends a fallback transfer; a new one waits
  if (downloader_ && downloader_->status() == platform::DownloadStatus::kRunning)
    downloader_->Pause();
}

void DownloadStageRunner::ResumeDownload() {
  if (downloader_ && downloader_->status() == platform::DownloadStatus::kPaused)
    downloader_->Resume();
}
