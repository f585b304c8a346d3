// The window kit as a whole: its skin zip, whether windows can be made, and
// the desktop services the windows use (folder choice, clipboard, windows of
// other processes).
//
// Back ends.  Windows are GTK 3 top-levels on X11 (a Wayland session goes
// through Xwayland), started on first use.  When PELORIS_WINDOW_HEADLESS=1
// is set, windows are images only and take input from automation
// (automation.h); the kit never picks headless by itself.  A silent run
// never starts either.
//
// Threads: the thread that makes the first window is the UI thread; the
// calls below belong to it unless they say otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/window.h"

namespace ui {

// The skin zip (layouts and images).  The bytes are copied.  Without a zip
// no window can be made.  Any thread, before the first window.
void SetSkinZip(const void* data, size_t size);

// True when a window with skin layout `layout` can be made: the back end
// starts (the display opens, or headless is asked for) and the skin zip
// holds the layout.  When not, logs "window kit: no display: <reason>" and
// returns false, with the reason in `reason` when given.
bool CanMakeWindows(std::string_view layout, std::string* reason = nullptr);

// The layouts (*.xml at the top) of the skin zip, and whether it holds an
// entry ("img/x.png").  Any thread.
std::vector<std::string> SkinLayouts();
bool SkinHasEntry(std::string_view name);
// Parses `layout` from the skin zip without making a window; false with
// the reason ("pelori_x.xml: line 3: unknown element <Lable>").
bool CheckLayout(std::string_view layout, std::string* error);

// True when windows are images only (PELORIS_WINDOW_HEADLESS=1).
bool IsHeadless();

// Runs the loop until nothing is pending (tests, and code that waits for a
// posted notification without a modal loop).  UI thread.
void RunPendingEvents();

// Modal folder choice owned by `owner` (a GTK folder chooser, opened at
// `initial_host_folder` when that exists, with `shortcut_host_folders` among
// its places beside the host's own).  The chooser is at most 90 % of the
// screen's work area each way, centred on its owner and kept inside the
// work area.  The chosen folder as a host path, or nothing when cancelled.
// An answer scripted through automation is taken instead of showing the
// dialog; headless with nothing scripted: cancelled.  The owner gets no
// input meanwhile.
std::optional<std::string> ChooseFolder(WindowHandle owner, std::wstring_view title,
                                        const std::string& initial_host_folder = std::string(),
                                        const std::vector<std::string>& shortcut_host_folders = {});

// Puts `text` (UTF-8) on the clipboard.  With a clipboard manager running the
// text outlives the process.  false, with `error` set, when there is no
// clipboard (no display).  Headless: kept in the process, readable through
// automation.  Any thread: called off the UI thread it waits for the UI
// thread at most 5 s.
bool SetClipboardText(std::string_view text, std::string* error = nullptr);

// True when the file at `windows_path` (an absolute Windows path) is an
// image the kit would draw: a regular file, not reached through a link at
// its last component, at most 8 MiB, with a PNG or JPEG signature, at most
// 4096 x 4096 pixels, and decodable.  Any thread (a worker can check a
// downloaded file before the UI uses it).
bool ValidateImageFile(std::wstring_view windows_path);

// A top-level window of another (or this) process, by class name: its
// X window id (or, headless, its owner's id and the class), 0 when none.
struct ForeignWindow {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};
ForeignWindow FindWindowByClass(std::string_view class_name);
// Maps and de-iconifies the window without raising it (SW_SHOWNORMAL).
bool ShowForeignWindow(ForeignWindow window);

}  // namespace ui
