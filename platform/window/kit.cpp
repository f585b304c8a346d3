// The kit as a whole: back-end choice and start, the window registry, work
// handed to the UI thread, and the services of kit.h.
#include "platform/window/kit.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/window/internal.h"
#include "platform/window/paint.h"
#include "platform/window/skin.h"

namespace ui {

namespace {

// Shared by every thread through Kit(), with mu guarding all of its fields. tried records that the
// one start attempt has been made, so a failed start is not tried again; backend then stays null
// and failure keeps the reason. generation counts changes to the set of windows, and changed wakes
// WaitForWindows when it moves.
struct KitState {
  std::mutex mu;
  bool tried = false;
  std::unique_ptr<Backend> backend;
  std::string failure;
  std::thread::id ui_thread;
  std::condition_variable changed;
  uint64_t generation = 0;
};

KitState& Kit() {
  static KitState* kit = new KitState;  // lives until exit: windows may outlive statics
  return *kit;
}

// Allocated once and never freed, like the kit state, but no mutex guards it.
std::vector<WindowImplBase*>& Registry() {
  static auto* windows = new std::vector<WindowImplBase*>;
  return *windows;
}

}  // namespace

void KitLog(const std::string& line) { ::platform::Log("WindowKit", "{}", line); }

// Only the exact value "1" selects headless.
bool IsHeadless() { return platform::GetSetting(platform::Setting::kWindowHeadless) == "1"; }

// The first caller, on whatever thread, both picks the back end and becomes the UI thread for the
// rest of the process. Later calls only return the stored result. A failed start is never tried
// again, so every later call gets null and, when `reason` is given, the same stored failure text.
Backend* StartBackend(std::string* reason) {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mu);
  if (!kit.tried) {
    kit.tried = true;
    kit.ui_thread = std::this_thread::get_id();
    if (IsHeadless()) kit.backend = MakeHeadlessBackend();
    else kit.backend = MakeGtkBackend(&kit.failure);
  }
  // `reason` is written only on failure and is left untouched when a back end exists.
  if (!kit.backend && reason) *reason = kit.failure;
  return kit.backend.get();
}

bool OnUiThread() {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mu);
  // Before any start, every thread counts as the UI thread, so RunOnUiThread just runs `fn` inline
  // on the caller.
  return !kit.tried || kit.ui_thread == std::this_thread::get_id();
}

// Posts `fn` to the default GLib main context and waits for it. The result is true once `fn` has
// finished. It is false only when `fn` had not started within `timeout_ms`; in that case the call
// is cancelled and never runs.
bool RunOnUiThread(const std::function<void()>& fn, int timeout_ms) {
  if (OnUiThread()) {
    fn();
    return true;
  }
  // Once the call has started it is waited for to its end, so `fn` never
  // runs after the caller gave up on it.
  struct Call {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, done = false, cancelled = false;
  };
  // The Call is shared between the waiting caller and the idle callback. GLib carries a heap copy
  // of the shared_ptr, and the destroy notify deletes that copy when the source goes away, so the
  // Call lives until both sides are done with it.
  auto call = std::make_shared<Call>();
  call->fn = fn;
  auto* holder = new std::shared_ptr<Call>(call);
  GSource* source = g_idle_source_new();
  // The priority is raised from the idle default so the call is handled along with ordinary
  // events, rather than only once the loop has nothing else to do.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(p);
        {
          std::lock_guard<std::mutex> lock(c->mu);
          // `started` is set under the same lock the waiter checks, so exactly one outcome wins:
          // either `fn` runs, or the cancellation does.
          if (c->cancelled) return G_SOURCE_REMOVE;
          c->started = true;
        }
        // `fn` runs outside the lock, so a long call does not block the flag updates.
        c->fn();
        std::lock_guard<std::mutex> lock(c->mu);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
  g_source_attach(source, g_main_context_default());
  // After the attach, the main context holds its own reference, so dropping ours leaves the source
  // alive until it is dispatched and removed.
  g_source_unref(source);
  std::unique_lock<std::mutex> lock(call->mu);
  // Example: with a timeout of 5000, if `fn` ends after 200 ms this returns true at 200 ms.
  if (call->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return call->done; }))
    return true;
  if (!call->started) {
    // The call timed out before the UI thread picked it up. Marking it cancelled under the lock
    // makes the callback return without running `fn`.
    call->cancelled = true;
    return false;
  }
  // `fn` is already running, so the wait has no limit and the caller's captured references stay
  // valid until it returns.
  call->cv.wait(lock, [&] { return call->done; });
  return true;
}

const std::vector<WindowImplBase*>& OpenWindows() { return Registry(); }

// A linear scan by pointer identity. It lets a caller confirm that a handle is still registered
// before touching its state.
bool IsOpenWindow(const WindowImplBase* window) {
  for (WindowImplBase* w : Registry())
    if (w == window) return true;
  return false;
}

void RegisterWindow(WindowImplBase* window) { Registry().push_back(window); }

void UnregisterWindow(WindowImplBase* window) {
  auto& r = Registry();
  // Every copy of the pointer is removed. Only removal calls WindowsChanged here; registration
  // does not.
  r.erase(std::remove(r.begin(), r.end(), window), r.end());
  WindowsChanged();
}

void WindowsChanged() {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mu);
  // The bump happens under mu, so a waiter that read the old value before running its predicate
  // still sees a change made in between, and no wake-up is lost.
  ++kit.generation;
  kit.changed.notify_all();
}

// Waits until `pred` (run on the UI thread) holds or the time is up.
bool WaitForWindows(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  KitState& kit = Kit();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(kit.mu);
      // The snapshot is taken before `pred` runs, so a change made while `pred` runs makes the
      // wait below return at once instead of sleeping to the deadline.
      seen = kit.generation;
    }
    bool ok = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is floored at 1 ms, so a late round still gives `pred` a brief chance.
    // For example, 3 ms past the deadline gives a timeout of 1. A false return means the UI thread
    // did not start `pred` in time.
    if (!RunOnUiThread([&] { ok = pred(); }, static_cast<int>(std::max<int64_t>(left.count(), 1))))
      return false;
    if (ok) return true;
    std::unique_lock<std::mutex> lock(kit.mu);
    if (!kit.changed.wait_until(lock, deadline, [&] { return kit.generation != seen; })) return false;
  }
}

void SetSkinZip(const void* data, size_t size) {
  std::map<std::string, std::string> entries;
  std::string error;
  // An unreadable zip is logged and installed as an empty set. Any earlier skin is replaced, and
  // CanMakeWindows then reports "no skin zip".
  if (!ReadZip(data, size, &entries, &error)) {
    KitLog("window kit: the skin zip cannot be read: " + error);
    entries.clear();
  }
  SetSkinEntries(std::move(entries));
}

// The back end is checked before the layout, so a missing display is reported even when the skin
// is also missing.
bool CanMakeWindows(std::string_view layout, std::string* reason) {
  std::string why;
  if (!StartBackend(&why)) {
    // keep the back end's reason
  } else if (!SkinEntries()->count(std::string(layout))) {
    why = SkinEntries()->empty() ? "no skin zip" : "the skin zip holds no " + std::string(layout);
  } else {
    return true;
  }
  KitLog("window kit: no display: " + why);
  if (reason) *reason = why;
  return false;
}

std::vector<std::string> SkinLayouts() {
  std::vector<std::string> out;
  // Keeps top-level names longer than ".xml" that end in it. "a.xml" is kept; "img/a.xml" and
  // ".xml" are not.
  for (const auto& entry : *SkinEntries())
    if (entry.first.find('/') == std::string::npos && entry.first.size() > 4 &&
        entry.first.compare(entry.first.size() - 4, 4, ".xml") == 0)
      out.push_back(entry.first);
  return out;
}

bool SkinHasEntry(std::string_view name) { return SkinEntries()->count(std::string(name)) != 0; }

bool CheckLayout(std::string_view layout, std::string* error) {
  std::string why;
  // Only whether the parse succeeds matters here, and `error` is written only on failure.
  const bool ok = LoadLayout(std::string(layout), nullptr, &why).has_value();
  if (!ok && error) *error = why;
  return ok;
}

void RunPendingEvents() {
  if (!StartBackend(nullptr)) return;
  // Runs non-blocking iterations until one dispatches nothing. Without a back end, the loop is not
  // touched.
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}

std::optional<std::string> ChooseFolder(WindowHandle owner, std::wstring_view title,
                                        const std::string& initial_host_folder,
                                        const std::vector<std::string>& shortcut_host_folders) {
  Backend* backend = StartBackend(nullptr);
  if (!backend) return std::nullopt;
  // The owner is used only while it is still registered, and its open_boxes count is raised for
  // the length of the modal call.
  WindowState* o = owner && IsOpenWindow(owner) ? owner->impl() : nullptr;
  if (o) ++o->open_boxes;
  auto host = backend->ChooseFolder(o ? owner : nullptr, platform::WideToUtf8(title), initial_host_folder,
                                    shortcut_host_folders);
  // The owner may close during the modal loop, so it is looked up again; the state of a closed
  // window is not touched.
  if (o && IsOpenWindow(owner)) --o->open_boxes;
  return host;
}

bool SetClipboardText(std::string_view text, std::string* error) {
  std::string why = "no display";
  bool ok = false;
  // The text is copied, so the lambda reads owned bytes. If no back end has started yet, this
  // thread runs the lambda inline and becomes the UI thread.
  const std::string copy(text);
  if (!RunOnUiThread(
          [&] {
            Backend* backend = StartBackend(&why);
            // `why` is overwritten by the back end's start failure or by the clipboard's own
            // reason; otherwise it keeps "no display".
            ok = backend && backend->SetClipboard(copy, &why);
          },
          5000))
    why = "the UI thread did not answer";
  if (!ok && error) *error = why;
  return ok;
}

bool ValidateImageFile(std::wstring_view windows_path) {
  std::string why;
  // The same read-and-decode path as an outside image that is drawn, but the surface is dropped at
  // once, never cached, and the reason is discarded.
  cairo_surface_t* s = LoadOutsideImage(std::wstring(windows_path), &why);
  if (!s) return false;
  cairo_surface_destroy(s);
  return true;
}

ForeignWindow FindWindowByClass(std::string_view class_name) {
  Backend* backend = StartBackend(nullptr);
  ForeignWindow w;
  // Without a back end the id stays 0.
  if (backend) w.id = backend->FindForeign(std::string(class_name));
  return w;
}

bool ShowForeignWindow(ForeignWindow window) {
  Backend* backend = StartBackend(nullptr);
  // A zero id is refused before the back end is asked.
  return backend && window && backend->ShowForeign(window.id);
}

}  // namespace ui
