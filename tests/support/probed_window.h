// An install window with a probe for in-process tests: a function posted to
// it runs on the UI thread in queue order, so a test reads controls after
// everything posted before (records, clicks).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/window/automation.h"
#include "platform/window/control.h"
#include "src/impl/install_interface.h"

namespace testing_support {

template <class Window>
class ProbedWindow : public Window {
 public:
  static constexpr int kProbeWaitMs = 10000;

  // Runs `fn` on the UI thread after everything posted before it and
  // returns its result; a failure when the window never runs it.
  template <class F>
  auto OnUi(F fn) -> decltype(fn()) {
    return Probe(std::move(fn), false);
  }
  // Waits until the window handled everything posted before, or closed
  // (a close drops what was still queued, this probe included).
  void Settle() { Probe([] {}, true); }
  std::wstring Text(const char* name) {
    return OnUi([this, name] { return this->FindControl(name)->GetText(); });
  }
  std::wstring BkImage(const char* name) {
    return OnUi([this, name] { return this->FindControl(name)->GetBkImage(); });
  }
  std::wstring ButtonImage(const std::string& name) {
    return OnUi([this, name] { return this->template FindControl<ui::Button>(name)->GetNormalImage(); });
  }
  bool Shown(const char* name) {
    return OnUi([this, name] { return this->FindControl(name)->IsShown(); });
  }
  int Progress() {
    return OnUi([this] { return this->template FindControl<ui::Progress>("installing_progress")->GetValue(); });
  }
  // Posts an engine state as the engine reports it.
  void Engine(int32_t state, std::optional<ComponentType> type = std::nullopt,
              std::optional<double> percent = std::nullopt) {
    InstallNotifyInfo info;
    info.state = state;
    info.type = type;
    info.percent = percent;
    this->OnInstallNotify(info);
  }
  ui::Color LabelColour() {
    return OnUi([this] { return this->FindControl("installing_precent_label")->GetTextColor(); });
  }

 protected:
  template <class F>
  auto Probe(F fn, bool closing_ok) -> decltype(fn()) {
    using R = decltype(fn());
    // The posted payload holds the only reference: a probe the window drops
    // breaks its promise at once instead of running into the wait.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    this->PostNotify(nullptr, "test_probe",
                     std::make_unique<std::function<void()>>([task = std::move(task)] { (*task)(); }));
    if (result.wait_for(std::chrono::milliseconds(kProbeWaitMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the window did not run the probe";
      if constexpr (!std::is_void_v<R>) return R{};
      else return;
    }
    try {
      return result.get();
    } catch (const std::future_error&) {
      if (!closing_ok) ADD_FAILURE() << "the window closed before it ran the probe";
      if constexpr (!std::is_void_v<R>) return R{};
    }
  }

  void Notify(const ui::Notification& msg) override {
    if (auto* probe = msg.Payload<std::function<void()>>()) {
      (*probe)();
      return;
    }
    Window::Notify(msg);
  }
};

// Runs window.Exec() on this thread (the UI thread) and `drive` on a thread
// of its own once a window of `window_class` shows.  With `ends` the window
// must close by itself after the driver is done (else a test failure);
// without it a stop ends the window.
template <class Window>
void ExecWhileDriving(ProbedWindow<Window>& window, const char* window_class,
                      const std::function<void(ProbedWindow<Window>&)>& drive, bool ends) {
  constexpr int kWaitMs = ProbedWindow<Window>::kProbeWaitMs;
  std::promise<void> exec_done;
  std::future<void> done = exec_done.get_future();
  std::thread driver([&] {
    if (ui::automation::FindWindow(window_class, kWaitMs) == nullptr) {
      ADD_FAILURE() << "no window " << window_class;
    } else {
      drive(window);
    }
    if (ends && done.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready) return;
    if (ends) ADD_FAILURE() << "the window did not close";
    window.Stop();
  });
  window.Exec();
  exec_done.set_value();
  driver.join();
}

// True once `pred` holds on the window's UI thread (clicks from automation
// arrive a little after the call returned); false after 10 s.
template <class Window, class F>
bool Eventually(ProbedWindow<Window>& w, F pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProbedWindow<Window>::kProbeWaitMs);
  while (!w.OnUi(pred)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
