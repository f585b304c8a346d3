// Shortcuts to the client's launcher: the desktop link and the all-users
// Start menu link, saved as shell-link files (platform/shell_link.h).
//
// The calls run on the caller's thread.  A link is only ever replaced when
// what stands at its path is a regular file or a symbolic link; the new
// link is written beside it and renamed over it, so a link's target is
// never written through.
#pragma once
#include <cstdint>
#include <string>

// One shell link, Windows-form texts.
struct ShortcutInfo {
  std::wstring target_path;
  std::wstring link_path;  // the link's file name, then its full path
  std::wstring arguments;
  std::wstring description;
  std::wstring icon_location;
};

// Where a link goes; `update_only`: only replace a link that exists.
using CreateShortcutFn = bool (*)(ShortcutInfo& info, bool update_only);

// The launcher link: target "PelorisLauncher.exe" in the client's install
// folder, arguments --from <from> --launch-proc-name "PelorisStore.exe",
// named "奎达星匣.lnk"; from 2 (the desktop link) names it after
// ShortcutDisplayName and stores that name as "LastLnk".  The result of
// `create` (called with update-only false).
bool CreateLauncherShortcut(CreateShortcutFn create, int32_t from);

// The desktop folder (created when missing) / the all-users Start menu
// programs folder, joined with the info's link name.  False when the folder
// is unknown, or when a folder or special file stands at the link path.
// Nothing there and `update_only`: true, nothing made.  Else the link is
// (re)made.
bool CreateDesktopShortcut(ShortcutInfo& info, bool update_only);
bool CreateStartMenuShortcut(ShortcutInfo& info, bool update_only);

// Saves the link; true when it was written.  Logs a failure with its code.
bool CreateShellLink(const ShortcutInfo& info);

// "星匣：小游戏盒子" for client type 4, else "奎达星匣".
std::wstring ShortcutDisplayName();

// REG_SZ "LastLnk" = name under HKEY_CURRENT_USER <Env key>\Values.
void SaveLastLnk(const std::wstring& name);
