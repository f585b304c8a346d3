/*
 * Builds shell-link descriptions for the launcher and saves them into the desktop folder or the
 * all-users Start menu folder. CreateLauncherShortcut fills a ShortcutInfo whose link_path is a
 * bare file name, then passes it to a CreateShortcutFn such as CreateDesktopShortcut or
 * CreateStartMenuShortcut. Those functions prefix the folder, check what occupies the link path
 * and call CreateShellLink to write the file. For the desktop link, the chosen display name is
 * also recorded in the registry as LastLnk.
 */
#include "src/tool/shortcut.h"

#include <map>

#include "common/environment.h"
#include "common/log_writer.h"
#include "common/utils.h"
#include "platform/shell_link.h"
#include "platform/win_error.h"
#include "src/product_name.h"

namespace {

constexpr wchar_t kLauncherExe[] = L"PelorisLauncher.exe";
constexpr char kStoreExe[] = "PelorisStore.exe";
constexpr wchar_t kLinkExtension[] = L".lnk";
constexpr wchar_t kLastLnkValue[] = L"LastLnk";
constexpr int32_t kFromDesktop = 2;

// The map is a function-local static, so it is built on the first call. A client type missing from
// it falls back to the product name in ShortcutDisplayName.
const std::map<int32_t, std::wstring>& DisplayNames() {
  static const std::map<int32_t, std::wstring> names{{4, L"星匣：小游戏盒子"}};
  return names;
}

// Expects info.link_path to be a bare file name and rewrites it in place to the full path. A
// caller therefore sees the full path afterwards.
bool CreateInFolder(ShortcutInfo& info, bool update_only, int csidl) {
  const auto folder = utils::GetShellFolderPath(csidl);
  if (!folder) return false;
  info.link_path = *folder + L"\\" + info.link_path;
  switch (platform::InspectLinkSlot(info.link_path)) {
    case platform::LinkSlot::kEmpty:
      // Update-only with no existing link counts as success with nothing written, so update passes
      // never create a new link.
      if (update_only) return true;
      break;
    case platform::LinkSlot::kReplaceable:
      break;
    case platform::LinkSlot::kBlocked:
    case platform::LinkSlot::kUnreachable:
      // A blocked or unreachable path is logged and refused, so CreateShellLink never writes
      // there.
      PLOG("shortcut path not usable: {}", utils::WideToUtf8(info.link_path));
      return false;
  }
  return CreateShellLink(info);
}

}  // namespace

bool CreateLauncherShortcut(CreateShortcutFn create, int32_t from) {
  const CommandLineArgs args{{"launch-proc-name", kStoreExe}, {"from", std::to_string(from)}};
  ShortcutInfo info;
  info.target_path = Environment::Instance().GetInstallDir(ComponentType::kClient) + L"\\" + kLauncherExe;
  info.link_path = std::wstring(kShownProductNameW) + kLinkExtension;
  info.arguments = utils::BuildCommandLine(args);
  // Only the desktop form renames the link and records it in LastLnk. Any other from value keeps
  // the product-name link and leaves LastLnk untouched.
  if (from == kFromDesktop) {
    const std::wstring name = ShortcutDisplayName();
    info.link_path = name + kLinkExtension;
    SaveLastLnk(name);
  }
  // With update_only false, the link is created even when none exists yet.
  return create(info, false);
}

bool CreateDesktopShortcut(ShortcutInfo& info, bool update_only) {
  // The create flag asks for the desktop folder to be made when it is missing. The Start menu call
  // passes no such flag.
  return CreateInFolder(info, update_only, utils::kCsidlDesktop | utils::kCsidlFlagCreate);
}

bool CreateStartMenuShortcut(ShortcutInfo& info, bool update_only) {
  return CreateInFolder(info, update_only, utils::kCsidlCommonPrograms);
}

bool CreateShellLink(const ShortcutInfo& info) {
  platform::ShellLinkData link;
  link.target = info.target_path;
  link.arguments = info.arguments;
  link.description = info.description;
  link.icon_location = info.icon_location;
  // Any code other than kErrorSuccess is treated as a failure and logged together with the
  // destination path.
  const uint32_t rc = platform::SaveShellLink(link, info.link_path);
  if (rc != platform::kErrorSuccess) {
    PLOG("save shortcut failed, error {}: {}", rc, utils::WideToUtf8(info.link_path));
    return false;
  }
  return true;
}

std::wstring ShortcutDisplayName() {
  const auto& names = DisplayNames();
  const auto it = names.find(Environment::Instance().GetClientType());
  return it != names.end() ? it->second : kShownProductNameW;
}

void SaveLastLnk(const std::wstring& name) {
  utils::RegWriteString(platform::reg::Root::kCurrentUser,
                        Environment::Instance().GetEnvKey() + L"\\Values", kLastLnkValue, name);
}
