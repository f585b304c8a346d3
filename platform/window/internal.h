// Kit internals shared by the kit's own files.  Nothing outside
// platform/window/ includes this.
#pragma once
#include <cairo.h>
#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/types.h"

namespace ui {

// One line in the program's log.
void KitLog(const std::string& line);

// A control changed: repaint its window soon (and lay it out again).
void RequestPaint(WindowImplBase* window, bool relayout);

struct FontSpec {
  std::string family;
  int size = 14;  // pixels
  bool bold = false;
  bool underline = false;
};

// What a skin layout says of its window.
struct WindowSpec {
  int width = 0, height = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  int caption_height = 0;
  int round_x = 0, round_y = 0;
  int shadow_size = 0;
  Color shadow_color = 0xFF333333;
  int shadow_darkness = 56;  // alpha (0-255) of the shadow next to the window
  Color bk_color = 0xFFFFFFFF;
  std::map<int, FontSpec> fonts;
  int default_font = -1;
};

// Native side of a window, one per back end.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void SetTitle(const std::string& utf8) = 0;
  // The icon from icon resource `resource_id` (PNG bytes).
  virtual void SetIcon(int resource_id) = 0;
  // Surface size (client plus shadow margins) changed.
  virtual void Resize(int surface_width, int surface_height) = 0;
  virtual void Move(int screen_x, int screen_y) = 0;
  virtual void Show(bool show) = 0;
  virtual void Minimize() = 0;
  virtual void Raise() = 0;
  virtual void Activate() = 0;
  // The surface was repainted.
  virtual void Present() = 0;
  // Top-left of the surface on the screen.
  virtual void ScreenOrigin(int* x, int* y) = 0;
  // Rounded corners and a shadow can be shown (a compositor, or headless).
  virtual bool Composited() const = 0;
  // The pointer is over a control that takes clicks.
  virtual void SetHandCursor(bool hand) {}
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<NativeWindow> CreateNative(WindowImplBase* window,
                                                     WindowImplBase* parent) = 0;
  virtual void ScreenArea(Rect* area) = 0;
  virtual std::optional<std::string> ChooseFolder(WindowImplBase* owner, const std::string& title,
                                                  const std::string& initial_folder,
                                                  const std::vector<std::string>& shortcut_folders) = 0;
  virtual bool SetClipboard(const std::string& text, std::string* error) = 0;
  virtual uint64_t FindForeign(const std::string& class_name) = 0;
  virtual bool ShowForeign(uint64_t id) = 0;
};

struct QueueItem {
  enum Kind { kNotify, kTimer, kClose } kind = kNotify;
  Notification notification;
  int result = 0;
};

// Everything the kit keeps of one window.
struct WindowState {
  WindowImplBase* self = nullptr;
  uint64_t id = 0;
  std::string class_name;
  std::wstring title;
  WindowImplBase* parent = nullptr;
  std::vector<WindowImplBase*> boxes;

  WindowSpec spec;
  std::unique_ptr<Control> root;
  std::map<std::string, Control*> by_name;
  std::vector<std::string> binding_misses;
  int client_width = 0, client_height = 0;
  int screen_x = 0, screen_y = 0;  // client origin (headless; GTK asks X)

  bool created = false;
  bool initialised = false;
  bool visible = false;
  bool closed = false;
  int result = 0;
  int open_boxes = 0;  // modal boxes owned: no input meanwhile
  int modal_depth = 0;

  // The queue; posters on any thread.
  std::mutex mu;
  std::deque<QueueItem> queue;
  bool accepting = true;
  GSource* source = nullptr;

  std::map<std::pair<Control*, uint32_t>, guint> timers;

  std::unique_ptr<NativeWindow> native;
  cairo_surface_t* surface = nullptr;
  int margin = 0;  // shadow margin around the client area in the surface
  bool layout_dirty = true;
  bool paint_dirty = true;
  guint paint_idle = 0;

  Control* hot = nullptr;
  Control* pressed = nullptr;
};

// Shadow margin around the client area in the surface: only where a
// shadow can be shown.
inline int ShadowMargin(const WindowState& w) {
  return w.native && w.native->Composited() ? w.spec.shadow_size : 0;
}

}  // namespace ui

namespace ui {

// ---- kit.cpp ----
// Starts the back end on first use (on the calling thread, which becomes
// the UI thread); null with `reason` when no window can be made.
Backend* StartBackend(std::string* reason);
bool OnUiThread();
// Runs `fn` on the UI thread and waits for it, at most `timeout_ms`; false
// when it did not run in time (it may still run later).  On the UI thread
// it runs at once.
bool RunOnUiThread(const std::function<void()>& fn, int timeout_ms);
// Open windows, oldest first (UI thread).
const std::vector<WindowImplBase*>& OpenWindows();
bool IsOpenWindow(const WindowImplBase* window);
void RegisterWindow(WindowImplBase* window);
void UnregisterWindow(WindowImplBase* window);
// Wakes threads waiting for a window to appear (automation).
void WindowsChanged();
// Waits until `pred` (run on the UI thread) holds or the time is up.
bool WaitForWindows(const std::function<bool()>& pred, int timeout_ms);
// Automation socket: started with the first window when asked for.
void StartAutomationServer();

// ---- headless.cpp, gtk_backend.cpp ----
std::unique_ptr<Backend> MakeHeadlessBackend();
// Null with `reason` when it cannot start.
std::unique_ptr<Backend> MakeGtkBackend(std::string* reason);

// ---- window.cpp: input from the back ends, client coordinates ----
void PointerMove(WindowState& w, int x, int y);
void PointerLeave(WindowState& w);
// true: the press is on the caption, off any control that takes clicks: drag
// the window.
bool PointerPress(WindowState& w, int x, int y);
void PointerRelease(WindowState& w, int x, int y);
// The click rules: `control` takes a click now.
bool ClickAllowed(const WindowState& w, const Control* control);
// A click on `control` by the click rules; false when they refuse it.
bool ClickControl(WindowState& w, Control* control);
// Makes sure the surface shows the current state.
void PaintNow(WindowState& w);
// Client origin on the screen.
void ClientScreenOrigin(WindowState& w, int* x, int* y);

}  // namespace ui
