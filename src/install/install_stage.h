// The install stage: the second half of an install run.  It writes the
// install and data folders to the registry, writes the archive kit out of
// the executable's resources, unpacks every component archive, waits for the
// client's launcher files, runs each component's Setup.exe, and registers
// the client (product values, uninstall entry, URL protocol, auto-start
// switches, OEM counter).
//
// The stage runs on the install task.  It reaches the engine only through
// InstallStageHost (state changes with their broadcasts, the update info,
// the file wait, the result block and the failure exit).  The folders and
// options of the plan come from the PlanInputs the engine read when its run
// started (PlanInputsFrom); the rest of the run's configuration (main
// version, experiment id, auto-start) from GlobalConfig.  A failing step writes its code and
// details through the host, logs its root cause once, and the stage ends
// through the host's BadExit with the step's reason.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive_kit.h"
#include "src/install/install_plan.h"

class GlobalConfig;

namespace install {

// The result-block fields a failing step writes: the exit code
// (InstErrorCode) with detail codes 0 and 1 and error messages 0 and 1.
struct StageResult {
  int32_t code = 0;
  int32_t detail_0 = 0;
  int32_t detail_1 = 0;
  std::string message;
  std::string message_1;
};

// Setup.exe failures (code 3): detail 1 tells what detail 0 holds.
constexpr int32_t kSetupExitCode = 0;  // detail 0: the program's exit code
constexpr int32_t kSetupTimedOut = 1;  // detail 0: 1460; the group was killed
constexpr int32_t kSetupNotStarted = 2;  // detail 0: the Win32 error of the start

// What the stage needs of the install engine.  Called on the install task.
class InstallStageHost {
 public:
  virtual ~InstallStageHost() = default;
  // State 5 "BeginInstall", state 6 "Installing" for component `index` of
  // type `type`, state 7 "Installed": each with its broadcast and
  // notification.
  virtual void SetBeginInstall() = 0;
  virtual void SetInstalling(size_t index, ComponentType type) = 0;
  virtual void SetInstalled() = 0;
  // The update-info step (the OEM cache in an install-only run); true when
  // the components are known.  It may set GlobalConfig's main version.
  [[nodiscard]] virtual bool RequestCompInfo() = 0;
  // The run's components, in order.
  virtual std::vector<data::Component> Components() = 0;
  // Where the archive kit is written: "7za.dll" in the install-resources
  // temporary folder.
  virtual std::wstring UnzipToolPath() = 0;
  // Waits about five seconds for the files; false (with code 9 written)
  // when one of them does not appear.
  [[nodiscard]] virtual bool WaitForFileLanded(const std::vector<std::wstring>& paths) = 0;
  // Removes the OEM cache entry of the update info when this run took it
  // from there; nothing otherwise.
  virtual void RemoveCachedUpdateInfo() = 0;
  // Writes the five fields of `result` into the result block; {} clears
  // what a failed attempt wrote.
  virtual void SetResult(const StageResult& result) = 0;
  virtual void SetCurrentComponent(const std::string& name) = 0;
  // The common failure exit: logs `reason`, undoes the product keys,
  // reports the error state; returns the run's result code.
  virtual int32_t BadExit(std::string_view reason) = 0;
};

// The plan's inputs from the configuration, without the components (the
// update info gives them later): the install, data and component folders,
// create-service, the install UI, and whether the archives are checked (an
// install-only run).
PlanInputs PlanInputsFrom(const GlobalConfig& config);

// The whole stage: 0, or BadExit's result.  `inputs` are those read when
// the run started; the components come from the host.
[[nodiscard]] int32_t InstallStage(InstallStageHost& host, const PlanInputs& inputs,
                                   const GlobalConfig& config);

// The steps, each false after writing its code (see the stage's table):
// "InstallPath" and "PelorisData" (code 4).
[[nodiscard]] bool SetPreRegistry(InstallStageHost& host, const RegistrationPlan& plan);
// The kit out of the resource CUSTOM 103 to `tool_path` (code 8 with the
// system error and the path), then the wait for it.
[[nodiscard]] bool ReleaseUnzipTool(InstallStageHost& host, const std::wstring& tool_path);
// Where this process last wrote the archive kit (ReleaseUnzipTool);
// nothing before it did.  Any thread.
std::optional<std::wstring> WrittenUnzipToolPath();
// Every component in order: MD5 check when the plan asks (code 7),
// extraction (code 5), the client's files (code 9), Setup.exe (code 3); the
// SDK window's runs delete each installed archive.  The first extraction try
// of every component runs ahead on worker threads, side by side; each
// outcome is taken up at its component's turn.  A component name that
// is no plain file name fails the update info (code 6).
[[nodiscard]] bool InstallComps(InstallStageHost& host, const PlanInputs& inputs,
                                const std::wstring& tool_path);
// How one extraction try failed: the kit's error, or empty when the try
// succeeded.
using UnzipFailure = std::optional<platform::ArchiveKitError>;
// Up to three tries, each into a fresh folder; a try that succeeds after a
// failed one clears the code.  `first_try`, when given, is the failure (or
// not) of a first try already made (InstallComps makes them ahead, side by
// side).
[[nodiscard]] bool UnzipComponent(InstallStageHost& host, const ComponentStep& step,
                    const std::wstring& tool_path,
                    std::optional<UnzipFailure> first_try = std::nullopt);
// Gives Setup.exe its exec bit, starts it with the step's argument vector as
// the leader of a new process group, and waits up to `timeout`; on the
// time-out the whole group is killed.  True when it exited with 0.
[[nodiscard]] bool ExecuteSetup(InstallStageHost& host, const ComponentStep& step,
                  std::chrono::milliseconds timeout);
// "ClientType" (from the components), "ExperimentId", then "Version"
// (code 4 when that fails).
[[nodiscard]] bool SetPostRegistry(InstallStageHost& host, const GlobalConfig& config,
                     const std::vector<data::Component>& components);

}  // namespace install
