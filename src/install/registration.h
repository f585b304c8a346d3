// The registry writes of the install stage: the folders before anything is
// unpacked, the product values after the last Setup.exe, the uninstall
// entry, the URL protocol, the auto-start switches and the OEM counter.
//
// All run on the install task; none logs (the stage logs its outcome).
// Keys: the product key is Environment::GetKeyPath(kOther), the settings key
// Environment::GetSettingsKey; HKLM unless said otherwise.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "src/install/install_plan.h"

namespace install {

// "InstallPath" (the plan's install folder), then, only when that worked,
// "PelorisData" (its data folder), REG_SZ under the product key.  True when
// both were written.
[[nodiscard]] bool WritePreRegistry(const RegistrationPlan& plan);

// Environment::SetClientType(client_type) and REG_SZ "ExperimentId" (both
// results ignored), then REG_SZ "Version" with the main version under the
// product key: its result is the result.  Texts are UTF-8.
[[nodiscard]] bool WritePostRegistry(int32_t client_type, std::string_view experiment_id,
                       std::string_view main_version);

// The uninstall entry: REG_SZ "DisplayIcon", "DisplayName",
// "DisplayVersion", "Publisher" and "UninstallString" under
// SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<name>, each written
// whatever the others gave.  True when all five were written.
[[nodiscard]] bool WriteUninstallEntry(std::wstring_view name, std::wstring_view uninstall_string,
                         std::wstring_view icon, std::wstring_view display_name,
                         std::wstring_view version, std::wstring_view publisher);

// The client's registration (results ignored): the uninstall entry
// "Peloris" (the plan's uninstaller, also as icon, the display name, the
// main version, the publisher) and the URL protocol "Peloris" opening the
// plan's launcher.
void RegisterClient(const RegistrationPlan& plan, std::string_view main_version);

// REG_QWORD "PelorisAutoStartSwitch", then "AppStoreAutoStartSwitch" under
// the settings key: 1 when `auto_start_market` is not 0, else 0.  Results
// ignored.
void SetAutoStart(int32_t auto_start_market);

// Marks which OEM installed the client: the REG_QWORD "OemCounter" under
// the product key holds one bit per tag ("plr" 1, "iqd" 2, "vexa" 4,
// "roviza" 8).
class OemCounter {
 public:
  // Only the first call in the process counts, whatever its tag: an unknown
  // tag then changes nothing.  Otherwise the tag's bit is ORed into the
  // stored value (missing or not a REG_QWORD: 0) and written when that
  // changes it.  Thread-safe.
  static void Mark(std::string_view tag);
  // Tests only: the next Mark counts again.
  static void ResetForTesting();
};

}  // namespace install
