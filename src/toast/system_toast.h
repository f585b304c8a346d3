// Toast notifications of the installer: a two-line desktop notification
// shown when a run begins (when the configuration asks for install tips).
//
// The toast kit (platform/toast.h) is set up once per process, by the first
// ShowToast; a kit that failed to initialise is not tried again, and every
// later call logs the failure.  Toast failures never stop the caller.
#pragma once
#include <string>

#include "platform/toast.h"

namespace system_toast {

// The handler given with every toast: it ignores every event, so clicking
// or dismissing a toast has no effect on the installer.
class WinToastHandler : public platform::toast::IToastHandler {
 public:
  void ToastActivated() const override {}
  void ToastActivated(int) const override {}
  void ToastDismissed(int) const override {}
  void ToastFailed() const override {}
};

// The one-time set-up: application name and id "奎达星匣安装器", then the
// kit's initialisation; whether that succeeded is kept for the process.
void InitToastOnce();

// Shows a toast with `title` on its first line and `text` on its second.
// Logs "WinToast::initialize fail" when the kit is not initialised and
// "showToast fail" when the kit refuses the toast.  Any thread; blocks for
// the kit's set-up (first call) and its show call.
void ShowToast(const std::wstring& title, const std::wstring& text);

// Tests only: the next ShowToast runs the set-up again.
void ResetToastForTesting();

}  // namespace system_toast
