/*
 * Writes the installer's registry values under HKEY_LOCAL_MACHINE through the utils::RegWrite
 * helpers. These are the folder paths and then the version data under the product key, the
 * client's uninstall entry and URL protocol, the two auto-start switches under the settings key,
 * and the OEM bit mask. Each function resolves its key anew through Environment. The only state
 * kept is the process-wide flag that lets OemCounter::Mark act once.
 */
#include "src/install/registration.h"

#include <atomic>
#include <map>

#include "common/environment.h"
#include "common/log_writer.h"
#include "common/utils.h"
#include "src/product_name.h"

namespace install {
namespace {

using utils::RegRoot;

// Ends in a backslash, so WriteUninstallEntry appends the name directly: "Peloris" gives
// ...\Uninstall\Peloris.
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t kClientName[] = L"Peloris";
constexpr wchar_t kPublisher[] = L"奎达软件有限公司";

std::wstring ProductKey() { return Environment::Instance().GetKeyPath(ComponentType::kOther); }

// A function-local static, built on first use and shared by Mark and ResetForTesting.
std::atomic<bool>& OemMarked() {
  static std::atomic<bool> marked{false};
  return marked;
}

}  // namespace

bool WritePreRegistry(const RegistrationPlan& plan) {
  const std::wstring key = ProductKey();
  return utils::RegWriteString(RegRoot::kLocalMachine, key, L"InstallPath", plan.install_path) &&
         utils::RegWriteString(RegRoot::kLocalMachine, key, L"PelorisData", plan.data_path);
}

bool WritePostRegistry(int32_t client_type, std::string_view experiment_id,
                       std::string_view main_version) {
  const std::wstring key = ProductKey();
  // Runs before the registry writes, whatever they return.
  Environment::Instance().SetClientType(client_type);
  utils::RegWriteString(RegRoot::kLocalMachine, key, L"ExperimentId",
                        utils::Utf8ToWide(experiment_id));
  return utils::RegWriteString(RegRoot::kLocalMachine, key, L"Version",
                               utils::Utf8ToWide(main_version));
}

bool WriteUninstallEntry(std::wstring_view name, std::wstring_view uninstall_string,
                         std::wstring_view icon, std::wstring_view display_name,
                         std::wstring_view version, std::wstring_view publisher) {
  const std::wstring key = kUninstallKey + std::wstring(name);
  // &= on bool does not short-circuit, so a failed write still leaves the later ones tried.
  bool ok = true;
  ok &= utils::RegWriteString(RegRoot::kLocalMachine, key, L"DisplayIcon", icon);
  ok &= utils::RegWriteString(RegRoot::kLocalMachine, key, L"DisplayName", display_name);
  ok &= utils::RegWriteString(RegRoot::kLocalMachine, key, L"DisplayVersion", version);
  ok &= utils::RegWriteString(RegRoot::kLocalMachine, key, L"Publisher", publisher);
  ok &= utils::RegWriteString(RegRoot::kLocalMachine, key, L"UninstallString", uninstall_string);
  return ok;
}

void RegisterClient(const RegistrationPlan& plan, std::string_view main_version) {
  if (!WriteUninstallEntry(kClientName, plan.uninstaller, plan.uninstaller, kShownProductNameW,
                           utils::Utf8ToWide(main_version), kPublisher))
    PLOG("cannot write the uninstall entry of {}", utils::WideToUtf8(kClientName));
  utils::RegisterUrlProtocol(kClientName, L"Peloris class", plan.launcher);
}

void SetAutoStart(int32_t auto_start_market) {
  const std::wstring key = Environment::Instance().GetSettingsKey();
  // Any non-zero value, negative too, becomes 1: 3 gives 1, -1 gives 1 and 0 gives 0.
  const uint64_t value = auto_start_market != 0 ? 1 : 0;
  utils::RegWriteQword(RegRoot::kLocalMachine, key, L"PelorisAutoStartSwitch", value);
  utils::RegWriteQword(RegRoot::kLocalMachine, key, L"AppStoreAutoStartSwitch", value);
}

void OemCounter::Mark(std::string_view tag) {
  // std::less<> lets find take the string_view tag without building a std::string.
  static const std::map<std::string, uint64_t, std::less<>> kBits = {
      {"iqd", 2}, {"plr", 1}, {"roviza", 8}, {"vexa", 4}};
  // exchange returns the previous value, so among concurrent first callers only one sees false and
  // goes on.
  if (OemMarked().exchange(true)) return;
  auto it = kBits.find(tag);
  if (it == kBits.end()) return;
  const std::wstring key = ProductKey();
  const uint64_t old_value =
      utils::RegReadQword(RegRoot::kLocalMachine, key, L"OemCounter").value_or(0);
  // A stored 1 with tag "vexa" gives 1|4 = 5 and a write; a stored 5 with tag "plr" stays 5, so
  // nothing is written.
  const uint64_t new_value = old_value | it->second;
  if (new_value != old_value)
    utils::RegWriteQword(RegRoot::kLocalMachine, key, L"OemCounter", new_value);
}

void OemCounter::ResetForTesting() { OemMarked().store(false); }

}  // namespace install
