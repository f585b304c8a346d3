/*
 * Supports the engine's tests with four pieces. EngineTest builds a prefix, environment, a
 * one-argument GlobalConfig published as g_global_config and a log capture, and TearDown undoes
 * them in reverse. RecordingFrontEnd appends every notification, app state and control under one
 * mutex and wakes its waiters through one condition variable. ScriptedInstall replaces both stages
 * with scripted progress, using a step count and a gate count so a test can hold each download
 * chunk and release it. ForwardingFrontEnd relays every call to whichever target was set last.
 */
#include "support/engine_fixture.h"

#include "common/environment.h"
#include "platform/prefix.h"
#include "src/store/sqlite_database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>

namespace testing_support {

void EngineTest::SetUp() {
  PrefixTest::SetUp();
  Environment::Instance().Init(L"Peloris");
  const char* argv[] = {"PelorisInstaller.exe"};
  config_ = std::make_unique<GlobalConfig>(1, argv);
  // Code under test reads the configuration through this global; TearDown clears it before freeing
  // config_, so no freed object stays published.
  g_global_config = config_.get();
  log_.emplace("engine_test");
}

void EngineTest::TearDown() {
  // Reverse of SetUp: log, published pointer, configuration, then the prefix.
  log_.reset();
  g_global_config = nullptr;
  config_.reset();
  PrefixTest::TearDown();
}

std::map<std::string, nlohmann::json> InstallStateRows() {
  std::map<std::string, nlohmann::json> rows;
  // A path with no host form is treated like a missing file: the result is empty.
  const std::optional<std::string> file = platform::ToHostPath(DbFilePath(L"install_states.db"));
  if (!file || !std::filesystem::exists(*file)) return rows;
  SQLite::Database db(*file, SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT package_name, install_state FROM install_states");
  while (query.executeStep()) {
    // Each record is parsed as JSON; a second row with the same package name would overwrite the
    // first.
    rows[query.getColumn(0).getString()] = nlohmann::json::parse(query.getColumn(1).getString());
  }
  return rows;
}

void RecordingFrontEnd::HandleInstallNotify(const InstallNotifyInfo& info) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    infos_.push_back(info);
    // Only finished, error and removed end Exec's wait.
    if (info.state == kStateFinished || info.state == kStateError || info.state == kStateRemoved) {
      finished_ = true;
    }
  }
  // Notified after the lock is released, so woken waiters can take the mutex at once.
  changed_.notify_all();
}

void RecordingFrontEnd::HandleAppInstallState(const InstallerAppInstallState& state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    app_states_.push_back(state);
  }
  changed_.notify_all();
}

void RecordingFrontEnd::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  // Recorded once acted on, so a test that saw it sees its effect.
  InstallWrapper::OnUserInstallCtrl(ctrl);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.push_back(ctrl);
  }
  changed_.notify_all();
}

void RecordingFrontEnd::Exec() {
  StartRun();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most 30 s; Stop runs either way, even when no final state arrived.
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return finished_; });
  }
  Stop();
}

std::vector<InstallNotifyInfo> RecordingFrontEnd::infos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return infos_;
}

std::vector<int32_t> RecordingFrontEnd::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int32_t> out;
  for (const auto& info : infos_) out.push_back(info.state);
  return out;
}

std::vector<InstallerAppInstallState> RecordingFrontEnd::app_states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_states_;
}

std::vector<InstallCtrl> RecordingFrontEnd::controls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

bool RecordingFrontEnd::WaitForState(int32_t state, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate scans every notification so far, so a state that arrived before the call counts
  // at once.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& info : infos_) {
      if (info.state == state) return true;
    }
    return false;
  });
}

bool RecordingFrontEnd::WaitForControls(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return controls_.size() >= count; });
}

StageScript FailingStages(std::optional<int32_t> download_fail, std::optional<int32_t> install_fail) {
  StageScript script;
  script.download_fail = download_fail;
  script.install_fail = install_fail;
  return script;
}

ScriptedInstall* AttachScripted(const std::shared_ptr<RecordingFrontEnd>& front, const StageScript& script) {
  // The front end takes ownership; the returned pointer stays valid only while the front end keeps
  // this engine.
  auto engine = std::make_unique<ScriptedInstall>(front, script);
  ScriptedInstall* raw = engine.get();
  front->SetEngine(std::move(engine));
  return raw;
}

// Each Step adds one permit; permits given before a gate is reached are kept, and PassGate uses
// them without waiting.
void ScriptedInstall::Step() {
  {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    ++steps_;
  }
  gate_changed_.notify_all();
}

bool ScriptedInstall::WaitAtGate(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  return gate_changed_.wait_for(lock, timeout, [&] { return gates_reached_ >= n; });
}

bool ScriptedInstall::PassGate() {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  // Counted before waiting, so WaitAtGate(n) returns while the nth chunk is still held.
  ++gates_reached_;
  gate_changed_.notify_all();
  // A transfer in flight: it ends when the test lets it go or on a stop.
  while (steps_ == 0) {
    if (user_control() == kUserStopped) return false;
    gate_changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  --steps_;
  return true;
}

InstErrorCode ScriptedInstall::DownloadStage() {
  SetState(kStateUpdateInfo);
  ReportStatus("INIT");
  // Example with 2 chunks: total is 2000; chunk 0 reports 1000 (50%), chunk 1 reports 2000 (100%).
  const uint64_t total = kComponentSize * static_cast<uint64_t>(script_.chunks);
  const auto stopped = [this] {
    g_global_config->SetExitCode(kInstUserStop);
    return BadExit("download fail");
  };
  for (int i = 0; i < script_.chunks; ++i) {
    if (WaitWhilePaused() == kUserStopped) return stopped();
    if (script_.gated && !PassGate()) return stopped();
    // Checked again after the gate, since a stop may arrive after the pause check and after a
    // permit was taken.
    if (user_control() == kUserStopped) return stopped();
    const uint64_t done = kComponentSize * static_cast<uint64_t>(i + 1);
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    SetState(kStateDownloading);
    ReportStatus("active", static_cast<float>(percent), std::to_string(done), std::to_string(total));
    Notify(InstallNotifyInfo{kStateDownloading, ComponentType::kClient, percent, {}});
  }
  // The failure comes only after every chunk was reported, so a test sees full progress and then
  // the stored code.
  if (script_.download_fail) {
    g_global_config->SetExitCode(*script_.download_fail);
    return BadExit("download fail");
  }
  ReportStatus("active", 100, std::to_string(total), std::to_string(total));
  SetState(kStateDownloaded);
  ReportStatus("complete");
  return kInstSuccess;
}

InstErrorCode ScriptedInstall::InstallStage() {
  SetBeginInstall();
  if (script_.install_fail) {
    g_global_config->SetExitCode(*script_.install_fail);
    // An install_fail of 0 gives the "request compinfo fail" message, any other code "install
    // comps fail".
    return BadExit(*script_.install_fail == 0 ? "request compinfo fail" : "install comps fail");
  }
  for (int i = 0; i < script_.components; ++i) {
    // Components are numbered from 0, each reported with the full count as total: with 2, calls
    // (0, 2) and (1, 2).
    SetInstalling(static_cast<size_t>(i), ComponentType::kClient, static_cast<size_t>(script_.components));
  }
  SetInstalled();
  return kInstSuccess;
}

ForwardingFrontEnd& ForwardingFrontEnd::Get() {
  // Allocated once and never deleted, so handlers that keep it for the process's life never reach
  // a destroyed object.
  static ForwardingFrontEnd* front = new ForwardingFrontEnd();
  return *front;
}

void ForwardingFrontEnd::SetTarget(std::shared_ptr<IInstallNotify> target) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_ = std::move(target);
}

void ForwardingFrontEnd::OnInstallNotify(const InstallNotifyInfo& info) {
  // The target is copied under the lock and called outside it, so a SetTarget during the call
  // neither blocks nor frees the target mid-call; with no target the call is dropped.
  if (auto t = target()) t->OnInstallNotify(info);
}

void ForwardingFrontEnd::OnAppInstallState(const InstallerAppInstallState& state) {
  if (auto t = target()) t->OnAppInstallState(state);
}

void ForwardingFrontEnd::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  if (auto t = target()) t->OnUserInstallCtrl(ctrl);
}

std::shared_ptr<IInstallNotify> ForwardingFrontEnd::target() {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_;
}

}  // namespace testing_support
