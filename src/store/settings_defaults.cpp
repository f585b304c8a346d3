/*
 * Holds the built-in defaults of the store's per-user settings and reads the pre-download switch
 * from the registry, falling back to its table default.
 */
#include "src/store/settings_defaults.h"

#include "common/environment.h"
#include "platform/registry.h"

const std::unordered_map<std::string, int> SettingDefaults = {
    {"PelorisUpgradeOption", 1},
    {"NotificationOption", 1},
    {"AppStoreCloseOption", 0},
    {"BossKey", 0},
    {"BossKeyHideTaskbarTray", 0},
    {"CreateAppShortcut", 1},
    {"AutoSilentUpdate", 1},
    {"AppNotification", 1},
    {"DefaultReplaceLocalApk", 1},
    {"PreDownloadSwitch", 1},
};

const std::unordered_map<std::wstring, std::wstring> SettingDefaultTexts = {
    {L"DisableAppNotificationList", L"[]"},
};

const std::unordered_map<std::string, int> AutoStartDefaults = {
    {"AppStoreAutoStartSwitch", 1},
    {"PelorisAutoStartSwitch", 1},
};

int GetPreDownloadSwitch() {
  const int fallback = SettingDefaults.at("PreDownloadSwitch");
  const auto value = platform::reg::GetQword(platform::reg::Root::kCurrentUser,
                                             Environment::Instance().GetSettingsKey(),
                                             L"PreDownloadSwitch");
  if (!value) return fallback;
  // Only the low 32 bits count, read as a signed int: 0x100000002 gives 2, and 0xFFFFFFFF gives
  // -1.
  return static_cast<int>(static_cast<uint32_t>(*value));
}
