// Start-up and shut-down.
//
// The order of both sequences is fixed: later modules join at their step
// and never reorder them.  A step whose module the program does not carry
// is a named call that does nothing, so the sequence reads as the whole.
#include "src/boot/initialize.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/environment.h"
#include "common/ipc/ipc_manager.h"
#include "common/log_writer.h"
#include "common/process_utils.h"
#include "common/utils.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/lock_wait_budget.h"
#include "platform/module.h"
#include "platform/prefix.h"
#include "platform/processor.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/settings.h"
#include "platform/user_db/sqlite_defensive.h"
#include "platform/system_programs.h"
#include "platform/window/kit.h"
#include "probes/cpu_probes.h"
#include "probes/graphic_info.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/report/event_reporter.h"
#include "src/report/report.h"
#include "src/tool/crash_logger.h"
#include "src/tool/diagnosis.h"
#include "src/tool/firewall.h"
#include "src/update/update_queries.h"
#include "src/wrapper/install_silent.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/sdk_window.h"
#include "src/wrapper/message_box.h"
#include "report/transport_mgr.h"
#include "report/vireon_client.h"

namespace {

constexpr char kLogName[] = "peloris_install";
constexpr wchar_t kProductName[] = L"Peloris";
constexpr wchar_t kFirewallRuleName[] = L"Peloris Installer";
constexpr char kSingleInstanceName[] = "PelorisInstaller.exe";
constexpr char kEnvStatusSource[] = "PelorisInstaller.exe";
constexpr int kExitAnotherInstance = 101;
constexpr int kSkinResource = 102;

// Hands the skin zip (resource ZIPRES 102) to the window kit.  A missing
// resource is no error here: windows then fail to load their skins.
void PrepareWindowKit(void* instance) {
  auto skin = platform::FindResource("ZIPRES", kSkinResource);
  if (skin && skin->size != 0) ui::SetSkinZip(skin->data, skin->size);
}

// The notice of a refused second instance, then the running installer's
// window shown again (not brought to the front).  Without a display both
// are skipped; the kit has logged why.
void ShowSecondInstanceNotice() {
  if (!ui::CanMakeWindows(TinyMessageBox::kSkinFile)) return;
  TinyMessageBox::Show(nullptr, "quit_install_card", "none_card", L"下载提示",
                       L"检测到有另一安装进程运行中。", FeedbackContact{}, L"确认", L"");
  if (ui::ForeignWindow running = ui::FindWindowByClass(InstallWindow::kWindowClass))
    ui::ShowForeignWindow(running);
}

bool IsDownloadOnly() {
  return g_global_config->install_action == InstallAction::kDownloadOnly;
}

int32_t IpcIdentity() {
  return IsDownloadOnly() ? ipc::kClientInstallerDownloader : ipc::kClientInstaller;
}

// The front end of the configured install mode, its IPC handlers
// registered: for install modes 0 and 1 the installer window, or the SDK
// window for install UI 1, when windows can be made; the silent front end
// otherwise.
std::shared_ptr<InstallWrapper> CreateFrontEnd() {
  const int32_t mode = *g_global_config->install.install_mode;
  if (mode != InstallMode::kSilent) {
    const bool sdk = g_global_config->install_ui == 1;
    if (ui::CanMakeWindows(sdk ? SdkWindow::kSkinFile : InstallWindow::kSkinFile)) {
      if (sdk) return std::make_shared<SdkWindow>();
      return std::make_shared<InstallWindow>();
    }
    PLOG("install mode {}: no window can be made, running silent", mode);
  }
  auto front_end = std::make_shared<InstallSilent>();
  front_end->InitIpc();
  return front_end;
}

// Set once this process has added or repaired the firewall rule.
bool g_firewall_rule_added = false;

// The single-instance name: per channel for a download-only run.  True when
// this process holds it now.
bool TakeInstanceName() {
  const std::string name =
      IsDownloadOnly()
          ? fmt::format("{}-{}", kSingleInstanceName, *g_global_config->install.channel_id)
          : std::string(kSingleInstanceName);
  return !utils::IsAlreadyRunning(name);
}

// Another installer runs: this one writes nothing of its own into the
// machine (no registry marks, no firewall rule, no self-update), says so in
// its log, tells the user and the analytics, and ends with exit code 0 (101
// reaches only the event).  `reporting` tells that the event reporter has
// already started.
bool RefuseSecondInstance(void* instance, bool reporting = false) {
  PLOG("single-instance name held by another process (another installer is running): this run ends");
  g_global_config->SetExitCode(kExitAnotherInstance);
  if (!reporting) EventReporter::Instance().Init();
  InstallCrashLogger();
  PrepareWindowKit(instance);
  if (*g_global_config->install.install_mode != InstallMode::kSilent) ShowSecondInstanceNotice();
  report::ReportError();
  return false;
}

}  // namespace

bool Initialize(void* instance) {
  // Before anything waits on a lock: the deployment may shorten the budget
  // of an administrator run's waits on locks other processes hold.
  platform::LimitLockWaitBudget(std::chrono::milliseconds(std::min<uint64_t>(
      platform::GetSettingNumber(platform::Setting::kLockWaitBudgetMs), platform::kLockWaitBudget.count())));
  // Likewise the bound on one statement on a database the user can write.
  platform::LimitUserStatementTime(std::chrono::milliseconds(std::min<uint64_t>(
      platform::GetSettingNumber(platform::Setting::kStatementLimitMs), platform::kUserStatementLimit.count())));
  // An administrator run refuses a prefix whose machine parts the desktop
  // user could have written (the platform has said why on the standard
  // error: the log folder lies in that prefix).
  if (platform::PrefixRefusal()) return false;
  LogWriter::Instance().Init(kLogName);
  PLOG("[cmd]: {}", platform::GetCommandLineText());
  Environment::Instance().Init(kProductName);
  g_global_config->Init();

  // The single-instance test comes before anything that changes the
  // machine, so a refused instance leaves the running install as it is.
  // With the client installed there is none and runs may overlap.
  const bool client_installed = IsClientInstalled();
  if (!client_installed && !TakeInstanceName()) return RefuseSecondInstance(instance);
  // The prefix gets the system programs this executable carries, as a Wine
  // prefix has its own; the start-up probes run them.
  platform::InstallSystemPrograms();

  g_global_config->WriteRegistryMarks();
  AddFirewallRule(kFirewallRuleName, platform::ExecutablePath());
  g_firewall_rule_added = true;
  EventReporter::Instance().Init();
  if (!g_global_config->disable_self_update && IsNeedSelfUpdate()) {
    report::ReportInstallerUpdate(0, true);
    if (Update()) {
      // The updated copy takes the single-instance name itself.
      utils::ReleaseInstanceName();
      if (RunUpdatedInstaller()) {
        report::ReportInstallerUpdate(1, true);
        PLOG("self update, exit...");
        return false;
      }
      if (!client_installed && !TakeInstanceName()) {
        report::ReportInstallerUpdate(1, false);
        // Another installer took the name meanwhile: the rule is its now.
        g_firewall_rule_added = false;
        return RefuseSecondInstance(instance, /*reporting=*/true);
      }
    }
    report::ReportInstallerUpdate(1, false);
  }
  InstallCrashLogger();
  PrepareWindowKit(instance);
  // COM needs no initialisation here: nothing of ours runs in an apartment.
  ipc::IpcManager::Instance().Init(IpcIdentity());
  CleanInstallResources();
  return true;
}

void Uninitialize() {
  ipc::IpcManager& ipc = ipc::IpcManager::Instance();
  ipc.SetStop();
  ipc.WaitReceiver(std::chrono::milliseconds(4000));
  ipc.DestroyReceiver();
  // Only the run that pointed the rule at itself removes it: a refused
  // instance must not take it from the install that runs.
  if (g_firewall_rule_added) RemoveFirewallRule(kFirewallRuleName);
  FinishDiagnosisAtExit();
  probes::GraphicInfoDetector::StopInstanceBeforeExit();
  EventReporter::Instance().Shutdown();
  Vireon::TransportMgr::Instance().Stop();
  LogWriter::Instance().Uninit();
}

void CleanInstallResources() {
  // In the user's Temp: removed with the user's rights, never following a link.
  platform::RemovePath(GetTempDir(TempDirKind::kInstallResources));
}

void ReportEnvStatus(const std::string& source) {
  static const std::string* base_board = new std::string(probes::GetBaseBoardManufacturer());
  auto decimal = [](int32_t value) { return std::to_string(value); };
  const VireonClient::Params params{
      {"source", source},
      {"hyperv_state", decimal(probes::IsHypervisorPresent())},
      {"vt_state", platform::IsProcessorFeaturePresent(platform::kPfVirtFirmwareEnabled) ? "1" : "0"},
      {"vt_support", decimal(probes::IsCpuVtSupported())},
      {"ept_state",
       platform::IsProcessorFeaturePresent(platform::kPfSecondLevelAddressTranslation) ? "1" : "0"},
      {"base_board_vendor", *base_board},
  };
  EventReporter::Instance().Report("env_status", params);
}

int WinMain(void* instance, void*, const char*, int) {
  if (!Initialize(instance)) {
    Uninitialize();
    return 0;
  }
  SaveDeviceId(VireonClient::VireonDeviceId());
  std::thread([] { ReportEnvStatus(kEnvStatusSource); }).detach();

  std::shared_ptr<InstallWrapper> front_end = CreateFrontEnd();
  front_end->SetEngine(std::make_unique<Install>(front_end));
  front_end->Exec();

  Uninitialize();
  const int exit_code = g_global_config->exit_code();
  front_end.reset();
  return exit_code;
}
