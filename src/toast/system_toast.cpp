/*
 * Shows desktop toasts through the platform toast kit, which the first ShowToast sets up; the
 * result of that set-up stays in g_initialized, so a kit that failed is not tried again.
 */
#include "src/toast/system_toast.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "common/log_writer.h"
#include "platform/text.h"
#include "src/product_name.h"

namespace system_toast {
namespace {

std::once_flag* g_init_once = new std::once_flag();
bool g_initialized = false;

}  // namespace

void InitToastOnce() {
  const std::wstring app = platform::Utf8ToWide(fmt::format("{}安装器", kShownProductName));
  platform::toast::SetAppName(app);
  platform::toast::SetAppUserModelId(app);
  g_initialized = platform::toast::Initialize();
}

void ShowToast(const std::wstring& title, const std::wstring& text) {
  // Concurrent first callers wait here until set-up ends, so the flag read next is already
  // settled; ResetToastForTesting swaps in a new once-flag so the set-up runs again.
  std::call_once(*g_init_once, InitToastOnce);
  if (!g_initialized) {
    PLOG("WinToast::initialize fail");
    return;
  }
  const platform::toast::ToastTemplate toast{title, text};
  if (platform::toast::ShowToast(toast, std::make_unique<WinToastHandler>()) == 0) {
    PLOG("showToast fail");
  }
}

void ResetToastForTesting() {
  platform::toast::ResetForTesting();
  g_initialized = false;
  g_init_once = new std::once_flag();
}

}  // namespace system_toast
