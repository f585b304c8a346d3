/*
 * Runs the installer without a window. Exec reports the start, then waits on a condition variable
 * for a final engine state. HandleInstallNotify records that state on the notifying thread and
 * calls SetFinished, which raises the stopping flag under finish_mutex_ and wakes Exec. Exec then
 * stops the engine. When the task ends without any final state, EndWithoutFinalState takes the
 * exit code from the result block and the task's return value.
 */
#include "src/wrapper/install_silent.h"

#include <exception>

#include "common/log_writer.h"
#include "src/global_config.h"
#include "src/report/event_reporter.h"
#include "src/report/report.h"

namespace {

// "common_action" with {"state": state} and the common parameters.
void ReportCommonAction(const char* state) {
  report::Params params{{"state", state}};
  report::AddCommonParams(params);
  EventReporter::Instance().Report("common_action", params);
}

}  // namespace

void InstallSilent::HandleInstallNotify(const InstallNotifyInfo& info) {
  switch (info.state) {
    case kStateFinished:
      ReportCommonAction("complete");
      // The store is launched before the state is stored and Exec is woken.
      if (*g_global_config->install.pullup_type != PullupType::kNone) LaunchStoreAfterInstall();
      final_state_.store(info.state);
      SetFinished();
      break;
    case kStateError:
    case kStateRemoved:
      report::ReportError();
      final_state_.store(info.state);
      SetFinished();
      break;
    default:
      break;
  }
}

void InstallSilent::SetFinished() {
  {
    // Raising the flag under Exec's mutex keeps the wake-up from falling between Exec's predicate
    // check and its wait.
    std::lock_guard<std::mutex> lock(finish_mutex_);
    stopping_.exchange(true);
  }
  finished_.notify_all();
}

bool InstallSilent::TaskEnded(const std::shared_future<InstErrorCode>& run) {
  // A zero-second wait only polls; an invalid future (no task started) counts as ended, so Exec
  // does not wait forever.
  return !run.valid() || run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void InstallSilent::Exec() {
  ReportCommonAction("start");
  if (IsClientInstalled()) {
    InstallNotifyInfo info;
    info.state = kStateFinished;
    // Goes through the normal notify path, so the finished state is reported and recorded;
    // returning here skips Stop and the shortcuts.
    OnInstallNotify(info);
    return;
  }
  if (!StartRun()) PLOG("no install task started");
  const std::shared_future<InstErrorCode> run = run_result();
  {
    std::unique_lock<std::mutex> lock(finish_mutex_);
    // Wakes every kTaskPoll to look at the task, because a task that ends without a final state
    // never calls SetFinished.
    while (!finished_.wait_for(lock, kTaskPoll, [this] { return stopping_.load(); })) {
      if (TaskEnded(run)) break;
    }
  }
  Stop();
  if (final_state_.load() == 0) EndWithoutFinalState(run);
  if (g_global_config->install_action != InstallAction::kDownloadOnly &&
      final_state_.load() == kStateFinished) {
    CreateInstallShortcuts();
  }
}

void InstallSilent::EndWithoutFinalState(const std::shared_future<InstErrorCode>& run) {
  int32_t code = g_global_config->exit_code();
  if (run.valid()) {
    try {
      const InstErrorCode returned = run.get();
      // An error already in the result block is kept; the task's return replaces only a success.
      if (code == kInstSuccess) code = returned;
    } catch (const std::exception& e) {
      PLOG("install task failed: {}", e.what());
    } catch (...) {
      PLOG("install task failed");
    }
  }
  // A run with no final state never ends as success.
  if (code == kInstSuccess) code = kInstCompInfoUnusable;
  PLOG("install task ended without a final state, exit code {}", code);
  g_global_config->SetExitCode(code);
}
