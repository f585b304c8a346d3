// Helpers for the install engine's tests: a fresh configuration per test,
// a front end that records what reaches it, and an engine whose two stages
// follow a script instead of downloading and installing.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/wrapper/install_wrapper.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"

namespace testing_support {

// A fresh prefix, Environment for "Peloris", a fresh GlobalConfig published
// as g_global_config (defaults, no options) and the log captured (log_capture()).
class EngineTest : public PrefixTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  GlobalConfig& config() { return *config_; }
  LogCapture& log_capture() { return *log_; }

 private:
  std::unique_ptr<GlobalConfig> config_;
  std::optional<LogCapture> log_;
};

// The rows of "install_states.db": package name to its record.  Empty when
// the file does not exist.
std::map<std::string, nlohmann::json> InstallStateRows();

// A front end that records every call; Exec runs the engine and waits for
// state 8, 100 or 101, as the silent front end does.
class RecordingFrontEnd : public InstallWrapper {
 public:
  void OnInstallNotify(const InstallNotifyInfo& info) override { HandleInstallNotify(info); }
  void OnAppInstallState(const InstallerAppInstallState& state) override { HandleAppInstallState(state); }
  void HandleInstallNotify(const InstallNotifyInfo& info) override;
  void HandleAppInstallState(const InstallerAppInstallState& state) override;
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  void Exec() override;

  // Starts the run without waiting.
  bool Start() { return StartRun(); }
  std::vector<InstallNotifyInfo> infos() const;
  std::vector<int32_t> states() const;
  std::vector<InstallerAppInstallState> app_states() const;
  std::vector<InstallCtrl> controls() const;
  // Waits until a notification with `state` arrived, at most `timeout`.
  bool WaitForState(int32_t state, std::chrono::milliseconds timeout = kConditionWait);
  // Waits until `count` controls were acted on, at most `timeout`.
  bool WaitForControls(size_t count, std::chrono::milliseconds timeout = kConditionWait);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InstallNotifyInfo> infos_;
  std::vector<InstallerAppInstallState> app_states_;
  std::vector<InstallCtrl> controls_;
  bool finished_ = false;
};

// What the scripted stages do.
struct StageScript {
  // The download stage: "INIT", then `chunks` progress steps (state 3,
  // "active", notify {3}), each after WaitWhilePaused and, when `gated`,
  // after the test's Step (a stop ends the wait); then the last "active"
  // and "complete".  A stop ends it with code 102; `download_fail` stores
  // that code after the chunks and fails.
  int chunks = 2;
  bool gated = false;
  std::optional<int32_t> download_fail;
  // The install stage: "BeginInstall", then one "Installing" per
  // component, "Installed".  `install_fail` stores that code (0: none) and
  // fails right after "BeginInstall".
  int components = 2;
  std::optional<int32_t> install_fail;
};

// A script whose download or install stage fails with that code.
StageScript FailingStages(std::optional<int32_t> download_fail, std::optional<int32_t> install_fail);

class ScriptedInstall;
// Builds a scripted engine for `front` and hands it over; the engine.
ScriptedInstall* AttachScripted(const std::shared_ptr<RecordingFrontEnd>& front, const StageScript& script);

class ScriptedInstall : public Install {
 public:
  ScriptedInstall(std::shared_ptr<IInstallNotify> notify, StageScript script)
      : Install(std::move(notify)), script_(script) {}

  // Lets one gated chunk go.
  void Step();
  // Waits until the download stage waits at a gate (the `n`th one, from 1).
  bool WaitAtGate(int n, std::chrono::milliseconds timeout = kConditionWait);

  static constexpr uint64_t kComponentSize = 1000;

 protected:
  InstErrorCode DownloadStage() override;
  InstErrorCode InstallStage() override;

 private:
  // False when stopped while waiting.
  bool PassGate();

  StageScript script_;
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  int steps_ = 0;
  int gates_reached_ = 0;
};

// IPC handlers stay registered for the life of the process and keep the
// front end they were registered for, so a test process registers this one
// front end (ForwardingFrontEnd::Get().InitIpc(), once is enough), which
// hands every call to the test's own front end of the moment.
class ForwardingFrontEnd : public IInstallNotify {
 public:
  static ForwardingFrontEnd& Get();  // never destroyed
  void SetTarget(std::shared_ptr<IInstallNotify> target);
  void OnInstallNotify(const InstallNotifyInfo& info) override;
  void OnAppInstallState(const InstallerAppInstallState& state) override;
  void HandleInstallNotify(const InstallNotifyInfo&) override {}
  void HandleAppInstallState(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

 private:
  std::shared_ptr<IInstallNotify> target();
  std::mutex mutex_;
  std::shared_ptr<IInstallNotify> target_;
};

}  // namespace testing_support
