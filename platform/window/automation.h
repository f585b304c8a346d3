// Automation of kit windows, for tests and the demo: find a window, read
// its control tree, click, close, take a snapshot, script the next folder
// dialog, read the headless clipboard.
//
// In process: the calls below, from any thread; off the UI thread they run
// on it and wait for it (at most `kCallTimeoutMs`), so a test thread can
// drive a modal box that the main thread shows.
//
// Over a socket: only when PELORIS_AUTOMATION_DIR names a folder owned by
// the desktop user with mode 0700 (otherwise refused with a log line), each
// process that makes a window listens on <dir>/<pid>.sock (0600) and removes
// it at exit.  Protocol: one JSON request per line, one JSON answer per line:
//   {"cmd":"windows"}                          -> {"ok":true,"windows":[{"class","title","visible"}]}
//   {"cmd":"dump","class":C}                   -> {"ok":true,"window":{...},"controls":[...]}
//   {"cmd":"click","class":C,"control":N}      -> {"ok":true,"clicked":bool}
//   {"cmd":"close","class":C,"result":R}       -> {"ok":true}
//   {"cmd":"snapshot","class":C,"path":P}      -> {"ok":bool}
//   {"cmd":"folder","answer":P|null}           -> {"ok":true}
//   {"cmd":"clipboard"}                        -> {"ok":true,"text":T}
//   {"cmd":"show","class":C}                   -> {"ok":bool}
// A failure answers {"ok":false,"error":text}.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/window.h"

namespace ui::automation {

inline constexpr int kCallTimeoutMs = 10000;

struct ControlInfo {
  std::string name;
  std::string kind;  // skin element name: "Button", "Label", ...
  Rect in_window;    // client coordinates
  Rect on_screen;
  std::string text;  // UTF-8
  bool visible = false;  // it and every ancestor visible
  bool enabled = false;
  bool selected = false;  // options
  int progress = 0;       // progress bars
  int depth = 0;          // 0 for the root
};

struct WindowInfo {
  std::string class_name;
  std::string title;
  bool visible = false;
  Rect on_screen;  // the client area
  // Names the window's code asked for that its skin lacks (or has with
  // another kind); empty when every binding found its control.
  std::vector<std::string> binding_misses;
};

// This process's open windows, oldest first.
std::vector<WindowInfo> Windows();
// The newest open window of that class, waiting for it up to `timeout_ms`.
WindowHandle FindWindow(std::string_view class_name, int timeout_ms = 0);
std::optional<WindowInfo> Describe(WindowHandle window);
// The control tree in drawing order (parents before children).
std::vector<ControlInfo> Dump(WindowHandle window);
// JSON text of Describe + Dump, as the socket answers "dump".
std::string DumpJson(WindowHandle window);
// Clicks the control as a mouse release over it would; false when the
// click rules refuse it (hidden, disabled, not clickable, owner of an open
// box) or there is no such control.
bool Click(WindowHandle window, std::string_view control_name);
void Close(WindowHandle window, int result);
bool Snapshot(WindowHandle window, const std::string& png_host_path);
// The answer of the next folder dialog: a host folder, or nothing (cancel).
void AnswerNextFolderDialog(std::optional<std::string> host_folder);
// The text last put on the clipboard by this process (headless runs).
std::string ClipboardText();

}  // namespace ui::automation
