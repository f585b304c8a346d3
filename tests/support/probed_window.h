// An install window with a probe for in-process tests: a function posted to
// it runs on the UI thread in queue order, so a test reads controls after
// everything posted before (records, clicks).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/window/control.h"

namespace testing_support {

template <class Window>
class ProbedWindow : public Window {
 public:
  static constexpr int kProbeWaitMs = 10000;

  template <class F>
  auto OnUi(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    this->PostNotify(nullptr, "test_probe", std::make_unique<std::function<void()>>([task] { (*task)(); }));
    if (result.wait_for(std::chrono::milliseconds(kProbeWaitMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the window did not run the probe";
      if constexpr (!std::is_void_v<R>) return R{};
      else return;
    }
    return result.get();
  }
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
  ui::Color LabelColour() {
    return OnUi([this] { return this->FindControl("installing_precent_label")->GetTextColor(); });
  }

 protected:
  void Notify(const ui::Notification& msg) override {
    if (auto* probe = msg.Payload<std::function<void()>>()) {
      (*probe)();
      return;
    }
    Window::Notify(msg);
  }
};

}  // namespace testing_support
