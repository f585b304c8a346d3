// In-process automation (automation.h) and the state it shares with the
// back ends (automation_state.h).
#include "platform/window/automation.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "platform/window/automation_state.h"
#include "platform/window/internal.h"
#include "platform/window/layout.h"

namespace ui {

using detail::ControlState;
using detail::StateOf;

namespace {

// Guards the three values below, which the automation calls and the back ends reach from any
// thread.
std::mutex g_state_mu;
// Kept apart from g_folder_answer, because an empty answer is itself a scripted cancel.
bool g_folder_scripted = false;
std::optional<std::string> g_folder_answer;
std::string g_clipboard;

automation::WindowInfo Info(WindowImplBase* w) {
  automation::WindowInfo info;
  WindowState& impl = *w->impl();
  info.class_name = impl.class_name;
  info.title = platform::WideToUtf8(impl.title);
  info.visible = impl.visible;
  int x = 0, y = 0;
  ClientScreenOrigin(impl, &x, &y);
  // The client rect on screen: an origin of (100, 50) with a 400x300 client gives {100, 50, 500,
  // 350}.
  info.on_screen = Rect{x, y, x + impl.client_width, y + impl.client_height};
  info.binding_misses = impl.binding_misses;
  return info;
}

WindowImplBase* Newest(std::string_view class_name) {
  const auto& windows = OpenWindows();
  // Walked from the end, so the most recently listed window of the class wins; it must also be
  // initialised, not closed and visible.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    WindowState& impl = *(*it)->impl();
    if (impl.class_name == class_name && impl.initialised && !impl.closed && impl.visible) return *it;
  }
  return nullptr;
}

}  // namespace

bool TakeScriptedFolder(std::optional<std::string>* answer) {
  std::lock_guard<std::mutex> lock(g_state_mu);
  if (!g_folder_scripted) return false;
  // One-shot: the flag is cleared so the next dialog runs normally, and the answer is reset
  // because a moved-from optional still holds a value.
  g_folder_scripted = false;
  *answer = std::move(g_folder_answer);
  g_folder_answer.reset();
  return true;
}

std::optional<std::string> TakeFolderAnswer() {
  std::optional<std::string> answer;
  // When nothing was scripted the answer stays empty, which the caller takes as cancel.
  TakeScriptedFolder(&answer);
  return answer;
}

void SetHeadlessClipboard(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_state_mu);
  g_clipboard = text;
}

namespace automation {

std::vector<WindowInfo> Windows() {
  std::vector<WindowInfo> out;
  RunOnUiThread(
      [&] {
        // Unlike FindWindow, this also lists hidden windows.
        for (WindowImplBase* w : OpenWindows())
          if (w->impl()->initialised && !w->impl()->closed) out.push_back(Info(w));
      },
      kCallTimeoutMs);
  return out;
}

WindowHandle FindWindow(std::string_view class_name, int timeout_ms) {
  WindowImplBase* found = nullptr;
  auto pred = [&] { return (found = Newest(class_name)) != nullptr; };
  // A time-out of 0 or less takes one look on the UI thread; a positive one hands the test to
  // WaitForWindows for up to timeout_ms.
  if (timeout_ms <= 0) RunOnUiThread([&] { pred(); }, kCallTimeoutMs);
  else WaitForWindows(pred, timeout_ms);
  return found;
}

std::optional<WindowInfo> Describe(WindowHandle window) {
  std::optional<WindowInfo> info;
  RunOnUiThread(
      [&] {
        // The handle may have closed since it was found, so it is checked on the UI thread before
        // use.
        if (IsOpenWindow(window)) info = Info(window);
      },
      kCallTimeoutMs);
  return info;
}

std::vector<ControlInfo> Dump(WindowHandle window) {
  std::vector<ControlInfo> out;
  RunOnUiThread(
      [&] {
        if (!IsOpenWindow(window) || !window->GetRoot()) return;
        WindowState& impl = *window->impl();
        PaintNow(impl);
        int ox = 0, oy = 0;
        ClientScreenOrigin(impl, &ox, &oy);
        ForEachControl(*window->GetRoot(), [&](Control& c, int depth) {
          const ControlState& s = StateOf(c);
          ControlInfo info;
          info.name = s.name;
          info.kind = KindName(s.kind);
          info.in_window = s.pos;
          // Client positions are shifted by the client origin: a control at left 10 in a client at
          // x 100 shows at 110.
          info.on_screen = Rect{s.pos.left + ox, s.pos.top + oy, s.pos.right + ox, s.pos.bottom + oy};
          info.text = platform::WideToUtf8(s.text);
          info.visible = c.IsShown();
          info.enabled = s.enabled;
          info.selected = s.selected;
          info.progress = s.value;
          info.depth = depth;
          out.push_back(std::move(info));
        });
      },
      kCallTimeoutMs);
  return out;
}

std::string DumpJson(WindowHandle window) {
  // Describe and Dump are two separate trips to the UI thread, so a window that closes between
  // them gives an empty controls list.
  auto info = Describe(window);
  if (!info) return R"({"ok":false,"error":"no such window"})";
  // Rects go out as [left, top, width, height], not as corners.
  auto rect = [](const Rect& r) { return nlohmann::json::array({r.left, r.top, r.width(), r.height()}); };
  nlohmann::json j;
  j["ok"] = true;
  j["window"] = {{"class", info->class_name}, {"title", info->title}, {"visible", info->visible},
                 {"screen", rect(info->on_screen)}, {"binding_misses", info->binding_misses}};
  nlohmann::json controls = nlohmann::json::array();
  for (const ControlInfo& c : Dump(window)) {
    controls.push_back({{"name", c.name}, {"kind", c.kind}, {"window", rect(c.in_window)},
                        {"screen", rect(c.on_screen)}, {"text", c.text}, {"visible", c.visible},
                        {"enabled", c.enabled}, {"selected", c.selected}, {"progress", c.progress},
                        {"depth", c.depth}});
  }
  j["controls"] = std::move(controls);
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Click(WindowHandle window, std::string_view control_name) {
  // On the UI thread the click is made at once and its result returned.
  if (OnUiThread()) {
    if (!IsOpenWindow(window)) return false;
    return ClickControl(*window->impl(), window->FindControl(control_name));
  }
  // Off the UI thread the click is checked now and delivered right after,
  // so that a box it opens does not hold this caller.
  bool accepted = false;
  const std::string name(control_name);
  RunOnUiThread(
      [&] {
        if (!IsOpenWindow(window)) return;
        // Only the click rules are checked here; the click itself runs later from the GLib idle
        // queue, so the result says the click was accepted, not what it did.
        accepted = ClickAllowed(*window->impl(), window->FindControl(name));
        if (!accepted) return;
        // Holds its own copy of the name, since the caller's string is gone once Click returns;
        // the destroy function frees it.
        struct Pending {
          WindowImplBase* window;
          std::string name;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* pending = static_cast<Pending*>(p);
              // The window may have closed before the idle callback runs.
              if (IsOpenWindow(pending->window))
                ClickControl(*pending->window->impl(), pending->window->FindControl(pending->name));
              return G_SOURCE_REMOVE;
            },
            new Pending{window, name}, [](gpointer p) { delete static_cast<Pending*>(p); });
      },
      kCallTimeoutMs);
  return accepted;
}

void Close(WindowHandle window, int result) {
  RunOnUiThread(
      [&] {
        if (IsOpenWindow(window)) window->Close(result);
      },
      kCallTimeoutMs);
}

bool Snapshot(WindowHandle window, const std::string& png_host_path) {
  bool ok = false;
  RunOnUiThread([&] { ok = IsOpenWindow(window) && window->Snapshot(png_host_path); }, kCallTimeoutMs);
  return ok;
}

void AnswerNextFolderDialog(std::optional<std::string> host_folder) {
  std::lock_guard<std::mutex> lock(g_state_mu);
  g_folder_scripted = true;
  // Replaces any answer not yet taken.
  g_folder_answer = std::move(host_folder);
}

std::string ClipboardText() {
  std::lock_guard<std::mutex> lock(g_state_mu);
  return g_clipboard;
}

}  // namespace automation
}  // namespace ui
