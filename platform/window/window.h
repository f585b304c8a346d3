// Windows of the window kit.
//
// A window class derives from WindowImplBase and names its class and skin
// layout; Create builds the controls from the layout and the native window
// (a GTK top-level on X11, or an image only in headless runs), then calls
// InitWindow, where the class binds its controls with FindControl<T>.
//
// Loop and queue.  Every window has one first-in first-out queue of posted
// notifications, timer ticks and close requests, served by the loop of the
// UI thread (the thread that created the first window).  Modal loops nest;
// the innermost serves every window, but while a window runs a modal box,
// the window that owns the box gets no pointer or keyboard input.
//
// Closing.  Close(result) queues a close request behind what was already
// posted.  When the request comes up, OnCloseRequest may swallow it; when it
// does not, the window's boxes close with result 0, the window is hidden, its
// modal loop returns `result`, and then the native window is destroyed.  The
// object, its controls and their state live on until the object is deleted.
// A notification posted before the window was created waits for InitWindow;
// one posted to a closed window, or still queued when it closes, is dropped
// and its payload freed.
//
// Clicks.  A "click" notification is sent, at once, when the mouse button is
// released over a control that was pressed there, that is shown (it and
// every ancestor visible) and enabled, and that is a Button or an Option.  An
// Option reports the click before it flips.  Automation clicks follow the
// same rules.
//
// Threads: everything belongs to the UI thread except PostNotify and Close,
// which any thread may call.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/window/control.h"
#include "platform/window/types.h"

namespace ui {

struct QueueItem;
struct WindowState;

class WindowImplBase {
 public:
  WindowImplBase();
  virtual ~WindowImplBase();
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  // Loads the skin layout GetSkinFile() from the skin zip, builds the
  // controls and the native window (hidden), then runs InitWindow.  A box
  // with a parent is transient for it and closes with it.  client_width /
  // client_height 0: the skin's size.  false, with a log line naming the
  // reason, when the skin cannot be loaded or no window can be made.
  bool Create(WindowHandle parent, std::wstring_view title, int client_width = 0,
              int client_height = 0);
  bool IsCreated() const;

  // The window's icon from an icon resource of the program (a PNG).
  void SetIcon(int resource_id);
  // Over the parent when there is one, else over the screen.
  void CenterWindow();
  void ShowWindow(bool show = true);
  void Minimize();
  // Puts the window above the others / gives it the keyboard focus.
  void Raise();
  void Activate();
  void ResizeClient(int width, int height);
  bool IsVisible() const;

  // Shows the window and runs a modal loop on the calling (UI) thread until
  // the window closes; returns the close result (0 when closed without
  // one).  The owner, when there is one, gets no input meanwhile.
  int ShowModal();
  // Queues a close request with `result` (any thread).
  void Close(int result = 0);
  bool IsClosed() const;

  WindowHandle GetHWND() { return this; }
  const std::wstring& GetTitle() const;

  // The control of that name, or null.  FindControl<T> also checks the kind;
  // a miss is logged and remembered (BindingMisses) so tests see every name a
  // window binds that its skin lacks.
  Control* FindControl(std::string_view name) const;
  template <class T>
  T* FindControl(std::string_view name) {
    Control* c = FindControl(name);
    if (c && KindOf<T>::Matches(c->kind())) return static_cast<T*>(c);
    RecordBindingMiss(name);
    return nullptr;
  }
  const std::vector<std::string>& BindingMisses() const;
  Control* GetRoot() const;

  // Queues a notification for this window (any thread).  The payload, when
  // given, is freed exactly once: after its handler returned, or undelivered
  // when the window closed first.
  void PostNotify(Control* sender, std::string type, uint64_t wparam = 0, uint64_t lparam = 0);
  template <class T>
  void PostNotify(Control* sender, std::string type, std::unique_ptr<T> payload) {
    Notification n;
    n.type = std::move(type);
    n.sender = sender;
    n.payload = std::shared_ptr<void>(payload.release(), [](void* p) { delete static_cast<T*>(p); });
    n.payload_type = std::type_index(typeid(T));
    Enqueue(std::move(n));
  }

  // A repeating timer of `control`: a "timer" notification with wparam `id`
  // every `period_ms`, queued like any other.  Starting a running timer
  // restarts it.  Timers stop when the window closes.
  void SetTimer(Control* control, uint32_t id, uint32_t period_ms);
  void KillTimer(Control* control, uint32_t id);

  // Writes what the window shows now as a PNG; false when it cannot.
  bool Snapshot(const std::string& png_host_path);

  // Kit internals (public for the kit's own files only).
  WindowState* impl() const { return impl_.get(); }
  void DispatchNotify(const Notification& n);
  bool DispatchCloseRequest(int result);
  void EnqueueItem(QueueItem item);

 protected:
  virtual std::string GetWindowClassName() const = 0;
  virtual std::string GetSkinFile() const = 0;
  // After the controls exist and before any queued notification.
  virtual void InitWindow() {}
  virtual void Notify(const Notification& msg) {}
  // A close request came up; false swallows it.
  virtual bool OnCloseRequest(int result) { return true; }

 private:
  void Enqueue(Notification n);
  void RecordBindingMiss(std::string_view name);
  std::unique_ptr<WindowState> impl_;
};

}  // namespace ui
