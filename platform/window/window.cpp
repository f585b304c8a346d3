// Windows: creation from the skin, the per-window queue, modal loops,
// closing, timers and clicks.  Rules in window.h.
#include "platform/window/window.h"

#include <algorithm>
#include <atomic>

#include "platform/text.h"
#include "platform/window/internal.h"
#include "platform/window/layout.h"
#include "platform/window/paint.h"
#include "platform/window/skin.h"

namespace ui {

using detail::ControlState;
using detail::StateOf;
namespace {

// Atomic, so ids stay distinct even if windows are constructed concurrently. The first id is 1.
std::atomic<uint64_t> g_next_id{1};

// GSource must be the first member: g_source_new allocates sizeof(QueueSource), and the callbacks
// cast the GSource* they receive back to QueueSource*.
struct QueueSource {
  GSource base;
  WindowState* w;
};

// Reports nothing ready until InitWindow has returned, and nothing after closing. Items posted
// during Create therefore wait. The queue is read under mu because EnqueueItem may run on another
// thread.
bool Ready(WindowState& w) {
  if (!w.initialised || w.closed) return false;
  std::lock_guard<std::mutex> lock(w.mu);
  return !w.queue.empty();
}

void Deliver(WindowState& w, const Notification& n);
void ProcessClose(WindowState& w, int result);

// Takes one item under the lock and handles it outside the lock, so a handler can post items or
// close without blocking on mu. The source stays ready while items remain, so glib comes back for
// the next one.
void DispatchOne(WindowState& w) {
  QueueItem item;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.queue.empty()) return;
    item = std::move(w.queue.front());
    w.queue.pop_front();
  }
  switch (item.kind) {
    case QueueItem::kNotify: Deliver(w, item.notification); break;
    case QueueItem::kTimer:
      // A tick that was queued before KillTimer removed the timer is dropped here rather than
      // delivered.
      if (w.timers.count({item.notification.sender, static_cast<uint32_t>(item.notification.wparam)}))
        Deliver(w, item.notification);
      break;
    case QueueItem::kClose: ProcessClose(w, item.result); break;
  }
}

// Prepare sets timeout -1: the source has no timeout of its own and relies on the wakeups from
// EnqueueItem and CloseNow. Dispatch keeps the source attached.
GSourceFuncs kQueueFuncs = {
    [](GSource* s, gint* timeout) -> gboolean {
      *timeout = -1;
      return Ready(*reinterpret_cast<QueueSource*>(s)->w);
    },
    [](GSource* s) -> gboolean { return Ready(*reinterpret_cast<QueueSource*>(s)->w); },
    [](GSource* s, GSourceFunc, gpointer) -> gboolean {
      DispatchOne(*reinterpret_cast<QueueSource*>(s)->w);
      return G_SOURCE_CONTINUE;
    },
    nullptr, nullptr, nullptr};

// Exceptions derived from std::exception are logged and swallowed, so a failing handler does not
// unwind through the glib main loop.
void Deliver(WindowState& w, const Notification& n) {
  try {
    w.self->DispatchNotify(n);
  } catch (const std::exception& e) {
    KitLog("window kit: " + w.class_name + ": notification \"" + n.type + "\" failed: " + e.what());
  }
}

// Removing each source runs its destroy notify, which deletes that timer's TimerData.
void KillTimers(WindowState& w) {
  for (auto& t : w.timers) g_source_remove(t.second);
  w.timers.clear();
}

void DropQueue(WindowState& w) {
  std::deque<QueueItem> dropped;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    // After this, EnqueueItem discards every new item, including a Close.
    w.accepting = false;
    dropped.swap(w.queue);
  }
  // Payloads are freed here, outside the lock.
}

// Closes at once: boxes first (result 0), then this window.
void CloseNow(WindowState& w, int result) {
  // The closed flag makes repeated and recursive calls no-ops.
  if (w.closed) return;
  w.closed = true;
  w.result = result;
  // Loops over a copy of boxes, so changes to the list during the nested closes do not affect the
  // iteration. Boxes always get result 0.
  for (WindowImplBase* box : std::vector<WindowImplBase*>(w.boxes)) CloseNow(*box->impl(), 0);
  KillTimers(w);
  DropQueue(w);
  if (w.native) w.native->Show(false);
  w.visible = false;
  w.hot = w.pressed = nullptr;
  // Wakes any ShowModal loop blocked in g_main_context_iteration so it re-checks w.closed.
  g_main_context_wakeup(g_main_context_default());
  WindowsChanged();
}

void ProcessClose(WindowState& w, int result) {
  if (w.closed) return;
  // OnCloseRequest may veto with false. If it throws, let_close stays true and the window closes
  // anyway.
  bool let_close = true;
  try {
    let_close = w.self->DispatchCloseRequest(result);
  } catch (const std::exception& e) {
    KitLog("window kit: " + w.class_name + ": close handler failed: " + e.what());
  }
  if (let_close) CloseNow(w, result);
}

void SetHot(WindowState& w, Control* hot) {
  // The early return avoids a repaint on every pointer move over the same control.
  if (w.hot == hot) return;
  if (w.hot) StateOf(*w.hot).hot = false;
  w.hot = hot;
  if (hot) StateOf(*hot).hot = true;
  if (w.native) w.native->SetHandCursor(hot != nullptr);
  RequestPaint(w.self, false);
}

bool Clickable(const Control* c) {
  return c && KindOf<Button>::Matches(c->kind());
}

// Only controls of a Button kind count. A hit on any other control gives null, not its clickable
// parent.
Control* ClickableAt(WindowState& w, int x, int y) {
  if (!w.root) return nullptr;
  Control* hit = HitTest(*w.root, x, y);
  return Clickable(hit) ? hit : nullptr;
}

gboolean PaintIdle(gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // Cleared before painting, so a RequestPaint made during the paint schedules a fresh idle.
  // Returning REMOVE makes each idle one-shot.
  w->paint_idle = 0;
  PaintNow(*w);
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---- called by the back ends and automation ----

void RequestPaint(WindowImplBase* window, bool relayout) {
  // Calls made before the next idle are coalesced into one paint. Before Create finishes only the
  // flags are set, and PaintNow in Create picks them up.
  if (!window || !window->impl()) return;
  WindowState& w = *window->impl();
  if (relayout) w.layout_dirty = true;
  w.paint_dirty = true;
  // The priority G_PRIORITY_HIGH_IDLE + 10 is numerically above the queue source's
  // G_PRIORITY_DEFAULT, so pending queue items are dispatched before the repaint.
  if (w.created && !w.paint_idle)
    w.paint_idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE + 10, PaintIdle, &w, nullptr);
}

void PaintNow(WindowState& w) {
  if (!w.created) return;
  if (w.layout_dirty || w.paint_dirty || !w.surface) PaintWindow(w);
}

// With a native window this is its origin offset by w.margin on both axes. Without one it is the
// position CenterWindow recorded.
void ClientScreenOrigin(WindowState& w, int* x, int* y) {
  if (w.native) {
    w.native->ScreenOrigin(x, y);
    *x += w.margin;
    *y += w.margin;
  } else {
    *x = w.screen_x;
    *y = w.screen_y;
  }
}

void PointerMove(WindowState& w, int x, int y) {
  // While a box is open, or after closing, nothing is hot. A disabled button never becomes hot.
  if (w.open_boxes > 0 || w.closed) return SetHot(w, nullptr);
  Control* c = ClickableAt(w, x, y);
  SetHot(w, c && c->IsEnabled() ? c : nullptr);
}

void PointerLeave(WindowState& w) { SetHot(w, nullptr); }

// Returns true only for a press that hits no clickable control and lies above caption_height. With
// caption 30, a press at y=10 on empty space gives true, and a press on a disabled button gives
// false even there.
bool PointerPress(WindowState& w, int x, int y) {
  if (w.open_boxes > 0 || w.closed) return false;
  Control* c = ClickableAt(w, x, y);
  if (c) {
    if (!c->IsEnabled()) return false;
    w.pressed = c;
    StateOf(*c).pushed = true;
    RequestPaint(w.self, false);
    return false;
  }
  return y < w.spec.caption_height;
}

void PointerRelease(WindowState& w, int x, int y) {
  Control* pressed = w.pressed;
  w.pressed = nullptr;
  if (!pressed) return;
  StateOf(*pressed).pushed = false;
  RequestPaint(w.self, false);
  // A click fires only if the release lands on the control that was pressed. Dragging off the
  // control before releasing cancels the click.
  if (ClickableAt(w, x, y) == pressed) ClickControl(w, pressed);
}

// The same gate serves real pointer releases and ClickControl calls made from outside.
bool ClickAllowed(const WindowState& w, const Control* control) {
  return Clickable(control) && control->IsShown() && control->IsEnabled() && w.open_boxes == 0 &&
         !w.closed && w.initialised;
}

bool ClickControl(WindowState& w, Control* control) {
  if (!ClickAllowed(w, control)) return false;
  Notification n;
  n.type = kNotifyClick;
  n.sender = control;
  // The click is delivered at once, not through the queue. An Option toggles only after the
  // handler returns, so the handler sees the old state: false during the handler, then true.
  Deliver(w, n);
  if (control->kind() == ControlKind::kOption) {
    ControlState& s = StateOf(*control);
    s.selected = !s.selected;
    RequestPaint(w.self, false);
  }
  return true;
}

// ---- WindowImplBase ----

WindowImplBase::WindowImplBase() : impl_(std::make_unique<WindowState>()) {
  // self lets the free functions, which only hold a WindowState, reach the virtual handlers.
  impl_->self = this;
  impl_->id = g_next_id++;
}

// Timers, the paint idle and the queue source all hold &w, so they are removed before the state is
// freed. The parent's boxes list and the boxes' parent pointers are cleared so neither side keeps
// a dangling pointer; ShowModal's owner check depends on that.
WindowImplBase::~WindowImplBase() {
  WindowState& w = *impl_;
  if (w.created) {
    w.closed = true;
    KillTimers(w);
    if (w.paint_idle) g_source_remove(w.paint_idle);
    if (w.source) {
      g_source_destroy(w.source);
      g_source_unref(w.source);
    }
    if (w.parent && w.parent->impl()) {
      auto& boxes = w.parent->impl()->boxes;
      boxes.erase(std::remove(boxes.begin(), boxes.end(), this), boxes.end());
    }
    for (WindowImplBase* box : w.boxes) box->impl()->parent = nullptr;
    w.native.reset();
    UnregisterWindow(this);
  }
  DropQueue(w);
  if (w.surface) cairo_surface_destroy(w.surface);
}

void WindowImplBase::DispatchNotify(const Notification& n) { Notify(n); }
bool WindowImplBase::DispatchCloseRequest(int result) { return OnCloseRequest(result); }

// Returns true at once if already created. If the back end or the layout fails, it logs, returns
// false and leaves the window uncreated.
bool WindowImplBase::Create(WindowHandle parent, std::wstring_view title, int client_width,
                            int client_height) {
  WindowState& w = *impl_;
  if (w.created) return true;
  w.class_name = GetWindowClassName();
  std::string reason;
  Backend* backend = StartBackend(&reason);
  if (!backend) {
    KitLog("window kit: " + w.class_name + " not created: " + reason);
    return false;
  }
  std::string error;
  auto skin = LoadLayout(GetSkinFile(), this, &error);
  if (!skin) {
    KitLog("window kit: " + w.class_name + " not created: " + error);
    return false;
  }
  w.spec = skin->spec;
  w.root = std::move(skin->root);
  ForEachControl(*w.root, [&](Control& c, int) {
    // When names repeat, the first control ForEachControl visits keeps the name.
    if (!c.name().empty() && !w.by_name.count(c.name())) w.by_name[c.name()] = &c;
  });
  w.title = std::wstring(title);
  // A width or height of zero or less falls back to the skin's size.
  w.client_width = client_width > 0 ? client_width : w.spec.width;
  w.client_height = client_height > 0 ? client_height : w.spec.height;
  // A parent that is not created, or already closed, is ignored and the window is top-level.
  w.parent = parent && parent->impl()->created && !parent->impl()->closed ? parent : nullptr;
  if (w.parent) w.parent->impl()->boxes.push_back(this);

  w.native = backend->CreateNative(this, w.parent);
  w.native->SetTitle(platform::WideToUtf8(w.title));
  w.source = g_source_new(&kQueueFuncs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(w.source)->w = &w;
  // Recursion lets the queue keep dispatching while a handler runs a nested loop such as
  // ShowModal.
  g_source_set_can_recurse(w.source, TRUE);
  g_source_set_priority(w.source, G_PRIORITY_DEFAULT);
  g_source_attach(w.source, g_main_context_default());
  // Set before CenterWindow and PaintNow, since both return early while created is false.
  w.created = true;
  RegisterWindow(this);
  CenterWindow();
  PaintNow(w);

  InitWindow();
  // Set only after InitWindow returns. The wakeup below lets items queued during InitWindow be
  // processed.
  w.initialised = true;
  g_main_context_wakeup(g_main_context_default());
  WindowsChanged();
  StartAutomationServer();
  return true;
}

bool WindowImplBase::IsCreated() const { return impl_->created; }
bool WindowImplBase::IsClosed() const { return impl_->closed; }
bool WindowImplBase::IsVisible() const { return impl_->visible; }
const std::wstring& WindowImplBase::GetTitle() const { return impl_->title; }
Control* WindowImplBase::GetRoot() const { return impl_->root.get(); }
const std::vector<std::string>& WindowImplBase::BindingMisses() const { return impl_->binding_misses; }

void WindowImplBase::SetIcon(int resource_id) {
  if (impl_->native) impl_->native->SetIcon(resource_id);
}

// Centres on the parent's client area, or else on the back end's screen area. For area 0..1920 and
// client width 800, screen_x is 560. The native window is moved up and left by ShadowMargin.
void WindowImplBase::CenterWindow() {
  WindowState& w = *impl_;
  if (!w.created) return;
  Rect area;
  if (w.parent && w.parent->impl()->created) {
    WindowState& p = *w.parent->impl();
    int px = 0, py = 0;
    ClientScreenOrigin(p, &px, &py);
    area = Rect{px, py, px + p.client_width, py + p.client_height};
  } else {
    StartBackend(nullptr)->ScreenArea(&area);
  }
  w.screen_x = area.left + (area.width() - w.client_width) / 2;
  w.screen_y = area.top + (area.height() - w.client_height) / 2;
  const int margin = ShadowMargin(w);
  if (w.native) w.native->Move(w.screen_x - margin, w.screen_y - margin);
}

void WindowImplBase::ShowWindow(bool show) {
  WindowState& w = *impl_;
  // Showing paints first so the first visible frame is current. Hiding still works after close.
  if (!w.created || (show && w.closed)) return;
  if (show) PaintNow(w);
  w.visible = show;
  if (w.native) w.native->Show(show);
  WindowsChanged();
}

void WindowImplBase::Minimize() {
  if (impl_->native) impl_->native->Minimize();
}
void WindowImplBase::Raise() {
  if (impl_->native) impl_->native->Raise();
}
void WindowImplBase::Activate() {
  if (impl_->native) impl_->native->Activate();
}

// Non-positive sizes are ignored. The layout is redone and painted at once rather than waiting for
// the idle.
void WindowImplBase::ResizeClient(int width, int height) {
  WindowState& w = *impl_;
  if (width <= 0 || height <= 0) return;
  w.client_width = width;
  w.client_height = height;
  RequestPaint(this, true);
  PaintNow(w);
}

// Runs the default context until this window closes, then returns its result; if already closed,
// it returns the stored result at once. While it runs, the owner's open_boxes is raised and its
// pressed and hot controls are cleared, which blocks pointer input and clicks on the owner.
int WindowImplBase::ShowModal() {
  WindowState& w = *impl_;
  if (!w.created) return 0;
  if (!w.closed) {
    WindowImplBase* owner = w.parent;
    if (owner) {
      WindowState& o = *owner->impl();
      ++o.open_boxes;
      if (o.pressed) StateOf(*o.pressed).pushed = false;
      o.pressed = nullptr;
      SetHot(o, nullptr);
    }
    ShowWindow(true);
    ++w.modal_depth;
    GMainContext* context = g_main_context_default();
    while (!w.closed) g_main_context_iteration(context, TRUE);
    --w.modal_depth;
    // The owner may have been detached meanwhile (it was destroyed).
    if (owner && w.parent == owner) --owner->impl()->open_boxes;
  }
  // Only the outermost ShowModal on a window releases its native window.
  if (w.modal_depth == 0) w.native.reset();
  return w.result;
}

// The close goes through the queue, so ProcessClose and OnCloseRequest run from the main loop.
// After DropQueue, the close is discarded.
void WindowImplBase::Close(int result) {
  QueueItem item;
  item.kind = QueueItem::kClose;
  item.result = result;
  EnqueueItem(std::move(item));
}

Control* WindowImplBase::FindControl(std::string_view name) const {
  // Looks only in the map Create filled.
  auto it = impl_->by_name.find(std::string(name));
  return it == impl_->by_name.end() ? nullptr : it->second;
}

void WindowImplBase::RecordBindingMiss(std::string_view name) {
  const std::string miss(name);
  KitLog("window kit: " + GetSkinFile() + " has no control \"" + miss + "\" of the kind " +
         impl_->class_name + " binds");
  impl_->binding_misses.push_back(miss);
}

void WindowImplBase::PostNotify(Control* sender, std::string type, uint64_t wparam, uint64_t lparam) {
  Notification n;
  n.type = std::move(type);
  n.sender = sender;
  n.wparam = wparam;
  n.lparam = lparam;
  Enqueue(std::move(n));
}

void WindowImplBase::Enqueue(Notification n) {
  QueueItem item;
  item.kind = QueueItem::kNotify;
  item.notification = std::move(n);
  EnqueueItem(std::move(item));
}

// Can be called from any thread: the queue is locked, and the glib wakeup is thread-safe.
void WindowImplBase::EnqueueItem(QueueItem item) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->accepting) return;  // `item` and its payload go here
    impl_->queue.push_back(std::move(item));
  }
  g_main_context_wakeup(g_main_context_default());
}

namespace {
struct TimerData {
  WindowState* w;
  Control* control;
  uint32_t id;
};
}  // namespace

// Replaces any timer with the same (control, id). A period of 0 becomes 1 ms. Each tick only
// enqueues an item, so timer notifications keep queue order and pass DispatchOne's
// still-registered check.
void WindowImplBase::SetTimer(Control* control, uint32_t id, uint32_t period_ms) {
  WindowState& w = *impl_;
  if (!w.created || w.closed) return;
  KillTimer(control, id);
  auto* data = new TimerData{&w, control, id};
  guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, period_ms == 0 ? 1 : period_ms,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<TimerData*>(p);
        QueueItem item;
        item.kind = QueueItem::kTimer;
        item.notification.type = kNotifyTimer;
        item.notification.sender = t->control;
        item.notification.wparam = t->id;
        t->w->self->EnqueueItem(std::move(item));
        return G_SOURCE_CONTINUE;
      },
      data, [](gpointer p) { delete static_cast<TimerData*>(p); });
  w.timers[{control, id}] = source;
}

void WindowImplBase::KillTimer(Control* control, uint32_t id) {
  auto it = impl_->timers.find({control, id});
  // Killing an unknown (control, id) pair does nothing.
  if (it == impl_->timers.end()) return;
  g_source_remove(it->second);
  impl_->timers.erase(it);
}

bool WindowImplBase::Snapshot(const std::string& png_host_path) {
  WindowState& w = *impl_;
  if (!w.created) return false;
  // Paints any pending changes first so the PNG matches the current state. A write failure is
  // logged and returns false.
  PaintNow(w);
  if (!w.surface) return false;
  const cairo_status_t status = cairo_surface_write_to_png(w.surface, png_host_path.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    KitLog("window kit: snapshot " + png_host_path + " not written: " + cairo_status_to_string(status));
    return false;
  }
  return true;
}

}  // namespace ui
