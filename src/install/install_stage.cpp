#include "src/install/install_stage.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "common/environment.h"
#include "common/log_writer.h"
#include "common/process_utils.h"
#include "common/utils.h"
#include "platform/archive_kit.h"
#include "platform/files.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/global_config.h"
#include "src/install/registration.h"

namespace install {
namespace {

constexpr int kUnzipTool = 103;
constexpr wchar_t kUnzipToolType[] = L"CUSTOM";
constexpr int kUnzipTries = 3;

std::mutex g_written_tool_mutex;
std::optional<std::wstring> g_written_tool;

// InstErrorCode values written here.
constexpr int32_t kSetupFailed = 3;
constexpr int32_t kRegistryFailed = 4;
constexpr int32_t kExtractFailed = 5;
constexpr int32_t kUpdateInfoUnusable = 6;
constexpr int32_t kMd5Mismatch = 7;
constexpr int32_t kUnzipToolNotWritten = 8;

StageResult Failure(int32_t code, int32_t detail_0 = 0, int32_t detail_1 = 0,
                    std::string message = {}, std::string message_1 = {}) {
  return StageResult{code, detail_0, detail_1, std::move(message), std::move(message_1)};
}

std::string Narrow(std::wstring_view text) { return platform::WideToUtf8(text); }

std::string MainVersion(const GlobalConfig& config) {
  return config.install.peloris_main_version.value_or("");
}

bool DigestMatches(const std::string& local, const ComponentStep& step) {
  return platform::EqualsIgnoreCase(std::string_view(local), std::string_view(step.component.md5));
}

// The archive is the one the update info names (`local` is its MD5).  A
// mismatch writes code 7 with the download's details: whether the file
// exists, the URL and the local digest.
bool CheckArchive(InstallStageHost& host, const ComponentStep& step, const std::string& local) {
  if (DigestMatches(local, step)) return true;
  PLOG("compare md5 fail, local md5 {}, expect md5 {}", local, step.component.md5);
  host.SetResult(Failure(kMd5Mismatch, local == "null" ? 0 : 1, 0, step.component.url, local));
  return false;
}

// The kit that extracts.  An administrator run loads it from the resource
// through a sealed memory file: the copy written to the user's temporary
// folder is the user's to change, so root never loads it.
std::optional<platform::ArchiveKit> LoadUnzipTool(const std::wstring& tool_path,
                                                  platform::ArchiveKitError* error) {
  if (!platform::IsAdministrator()) return platform::ArchiveKit::Load(tool_path, error);
  return platform::ArchiveKit::LoadFromResource(Narrow(kUnzipToolType), kUnzipTool, error);
}

// One extraction try: a fresh folder, the kit, the archive into it.
UnzipFailure TryUnzip(const ComponentStep& step, const std::wstring& tool_path) {
  platform::RemovePath(step.folder);
  platform::ArchiveKitError error;
  std::optional<platform::ArchiveKit> kit = LoadUnzipTool(tool_path, &error);
  if (!kit) return error;
  return kit->Extract7z(step.archive, step.folder);
}

// The first extraction try of every component, run ahead on worker threads
// so that the archives unpack side by side (each is one LZMA stream, which
// one thread decodes) while the stage goes through the components in
// order: the states, log lines, result codes, file waits and Setup.exe runs
// keep their order, and a component's turn takes the outcome of its first
// try from here.  An archive that must be checked first is hashed by its
// worker and unpacked only when the digest matches.  The destructor waits
// for every worker, so nothing is still writing when the stage ends.
class ExtractAhead {
 public:
  struct FirstTry {
    std::string md5;  // the archive's digest when the step checks it
    UnzipFailure failure;
  };

  ExtractAhead(const std::vector<ComponentStep>& steps, const std::wstring& tool_path)
      : steps_(steps), tool_path_(tool_path), results_(steps.size()) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min({steps.size(), cores, kMaxWorkers});
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~ExtractAhead() {
    for (std::thread& t : workers_) t.join();
  }
  ExtractAhead(const ExtractAhead&) = delete;
  ExtractAhead& operator=(const ExtractAhead&) = delete;

  // Waits for step `index`'s first try.
  FirstTry Take(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return results_[index].has_value(); });
    return std::move(*results_[index]);
  }

 private:
  // Each archive's decoder holds its dictionary (up to some 64 MiB for
  // ultra settings), so only a few run at once.
  static constexpr size_t kMaxWorkers = 4;

  void Work() {
    for (;;) {
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ == steps_.size()) return;
        index = next_++;
      }
      const ComponentStep& step = steps_[index];
      FirstTry result;
      try {
        if (step.verify_md5) result.md5 = utils::FileMd5(step.archive);
        if (!step.verify_md5 || DigestMatches(result.md5, step))
          result.failure = TryUnzip(step, tool_path_);
      } catch (const std::bad_alloc&) {  // a failed try: the next one comes at its turn
        result.failure = platform::ArchiveKitError{AKIT_E_MEMORY, "out of memory"};
      }
      std::lock_guard<std::mutex> lock(mutex_);
      results_[index] = std::move(result);
      ready_.notify_all();
    }
  }

  const std::vector<ComponentStep>& steps_;
  const std::wstring tool_path_;
  std::mutex mutex_;
  std::condition_variable ready_;
  size_t next_ = 0;
  std::vector<std::optional<FirstTry>> results_;  // set once a first try has ended
  std::vector<std::thread> workers_;
};

bool WaitForClientFiles(InstallStageHost& host, const ComponentStep& step) {
  return step.wait_files.empty() || host.WaitForFileLanded(step.wait_files);
}

}  // namespace

PlanInputs PlanInputsFrom(const GlobalConfig& config) {
  PlanInputs inputs;
  inputs.install_dir = config.install_dir;
  inputs.component_dir = config.component_dir;
  inputs.data_dir = config.data_dir;
  inputs.create_service = config.install.create_service.value_or(1);
  inputs.install_ui = config.install_ui;
  inputs.verify_archives = config.install_action == InstallAction::kInstallOnly;
  return inputs;
}

int32_t InstallStage(InstallStageHost& host, const PlanInputs& run_inputs, const GlobalConfig& config) {
  host.SetBeginInstall();
  if (!host.RequestCompInfo()) return host.BadExit("request compinfo fail");
  const RegistrationPlan registration = PlanRegistration(run_inputs);
  if (!SetPreRegistry(host, registration)) return host.BadExit("set pre registery fail");
  PLOG("set pre registery success");
  const std::wstring tool_path = host.UnzipToolPath();
  if (!ReleaseUnzipTool(host, tool_path)) return host.BadExit("release 7za fail");
  PlanInputs inputs = run_inputs;
  inputs.components = host.Components();
  if (!InstallComps(host, inputs, tool_path)) return host.BadExit("install comps fail");
  PLOG("install comps success");
  if (!SetPostRegistry(host, config, inputs.components)) return host.BadExit("set post registery fail");
  PLOG("set post registery success");
  RegisterClient(registration, MainVersion(config));
  SetAutoStart(config.install.auto_start_market.value_or(1));
  host.RemoveCachedUpdateInfo();
  OemCounter::Mark("plr");
  if (!Environment::Instance().SetInstallRunning(false)) PLOG("cannot clear the install-running mark");
  host.SetInstalled();
  return 0;
}

bool SetPreRegistry(InstallStageHost& host, const RegistrationPlan& plan) {
  if (WritePreRegistry(plan)) return true;
  host.SetResult(Failure(kRegistryFailed));
  return false;
}

bool ReleaseUnzipTool(InstallStageHost& host, const std::wstring& tool_path) {
  const uint32_t error = utils::ExtractResourceToFile(kUnzipTool, tool_path, kUnzipToolType);
  if (error != 0) {
    PLOG("ReleaseRC false, file path: {}, native code: {}", Narrow(tool_path), error);
    host.SetResult(Failure(kUnzipToolNotWritten, static_cast<int32_t>(error), 0, Narrow(tool_path)));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_written_tool_mutex);
    g_written_tool = tool_path;
  }
  return host.WaitForFileLanded({tool_path});
}

std::optional<std::wstring> WrittenUnzipToolPath() {
  std::lock_guard<std::mutex> lock(g_written_tool_mutex);
  return g_written_tool;
}

bool InstallComps(InstallStageHost& host, const PlanInputs& inputs, const std::wstring& tool_path) {
  const std::optional<std::vector<ComponentStep>> steps = PlanComponents(inputs);
  if (!steps) {
    PLOG("component name unusable in the update info");
    host.SetResult(Failure(kUpdateInfoUnusable));
    return false;
  }
  const auto timeout = std::chrono::seconds(
      platform::GetSettingNumber(platform::Setting::kSetupTimeoutSec));
  // From the first Setup.exe on, the client's "Version" may stand before the
  // install is whole: the mark tells a later run, should this one be killed,
  // that the client still has to be installed.
  if (!Environment::Instance().SetInstallRunning(true)) PLOG("cannot mark the install as running");
  ExtractAhead ahead(*steps, tool_path);
  for (const ComponentStep& step : *steps) {
    host.SetCurrentComponent(step.component.name);
    host.SetInstalling(step.index, step.component.type);
    PLOG("start install {}", step.component.name);
    ExtractAhead::FirstTry first = ahead.Take(step.index);
    if (step.verify_md5 && !CheckArchive(host, step, first.md5)) return false;
    if (!UnzipComponent(host, step, tool_path, std::move(first.failure))) return false;
    PLOG("extract file success");
    if (!WaitForClientFiles(host, step) || !ExecuteSetup(host, step, timeout)) return false;
    PLOG("execute setup success");
    if (step.delete_archive) platform::RemovePath(step.archive);
    PLOG("install success {}", step.component.name);
  }
  host.SetCurrentComponent("");
  return true;
}

bool UnzipComponent(InstallStageHost& host, const ComponentStep& step,
                    const std::wstring& tool_path, std::optional<UnzipFailure> first_try) {
  bool failed_before = false;
  for (int attempt = 0; attempt < kUnzipTries; ++attempt) {
    const UnzipFailure failure =
        attempt == 0 && first_try ? std::move(*first_try) : TryUnzip(step, tool_path);
    if (!failure) {
      if (failed_before) host.SetResult(StageResult());
      return true;
    }
    const platform::ArchiveKitError& error = *failure;
    host.SetResult(Failure(kExtractFailed, error.code));
    PLOG("extract file fail, error code: {}, error message: {}", error.code, error.message);
    failed_before = true;
  }
  return false;
}

bool ExecuteSetup(InstallStageHost& host, const ComponentStep& step,
                  std::chrono::milliseconds timeout) {
  platform::MakeExecutable(step.setup);
  platform::SpawnOptions options;
  options.new_process_group = true;
  platform::ProcessHandle process;
  const uint32_t start_error = platform::StartProcess(step.setup, step.setup_args, options, &process);
  if (start_error != 0) {
    PLOG("execute setup fail, code: {}", start_error);
    host.SetResult(Failure(kSetupFailed, static_cast<int32_t>(start_error), kSetupNotStarted));
    return false;
  }
  uint32_t exit_code = 0;
  switch (process.WaitOrKill(timeout, &exit_code)) {
    case platform::WaitResult::kExited:
      if (exit_code == 0) return true;
      PLOG("execute setup fail, code: {}", exit_code);
      host.SetResult(Failure(kSetupFailed, static_cast<int32_t>(exit_code), kSetupExitCode));
      return false;
    case platform::WaitResult::kTimedOut:
      PLOG("execute setup fail, code: {}, killed after {} s", platform::kErrorTimeout,
           std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
      host.SetResult(Failure(kSetupFailed, static_cast<int32_t>(platform::kErrorTimeout), kSetupTimedOut));
      return false;
    case platform::WaitResult::kFailed:
      break;
  }
  PLOG("execute setup fail, code: {}", platform::kErrorInvalidHandle);
  host.SetResult(Failure(kSetupFailed, static_cast<int32_t>(platform::kErrorInvalidHandle), kSetupNotStarted));
  return false;
}

bool SetPostRegistry(InstallStageHost& host, const GlobalConfig& config,
                     const std::vector<data::Component>& components) {
  if (WritePostRegistry(ClientTypeFor(components), config.experiment_id, MainVersion(config)))
    return true;
  host.SetResult(Failure(kRegistryFailed));
  return false;
}

}  // namespace install
