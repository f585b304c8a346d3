/*
 * Shared window helpers: raise a window, or download an image. The download tries curl, may retry
 * once with WinHTTP, then checks that a regular file the window kit accepts is there.
 */
#include "src/wrapper/window_front.h"

#include <filesystem>
#include <system_error>

#include "platform/prefix.h"
#include "platform/window/kit.h"

void BringWindowToFront(ui::WindowHandle window) {
  if (!window) return;
  window->ShowWindow(true);
  window->Raise();
  window->Activate();
}

ImageDownloadResult DownloadImage(const std::string& url, const std::wstring& path,
                                  const HttpOptions& options, bool winhttp_fallback) {
  // A response is good when its status is below 400 and no transport error is set. For example,
  // 304 passes and 404 fails.
  const auto ok = [](const HttpResponse& r) { return r.status_code < 400 && r.error_code == 0; };
  ImageDownloadResult result;
  result.response = CurlDownloadFile(url, path, options);
  // The retry is skipped once the cancel flag is set. Its response replaces the curl one.
  if (winhttp_fallback && !ok(result.response) && !(options.cancel && options.cancel->load()))
    result.response = WinHttpDownloadFile(url, path, nullptr, std::nullopt, options);
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  // A path with no host form, or one that is not a regular file, counts as failed even after a
  // good response.
  if (!ok(result.response) || !host || !std::filesystem::is_regular_file(*host, ec))
    result.outcome = ImageDownload::kFailed;
  else
    result.outcome = ui::ValidateImageFile(path) ? ImageDownload::kDone : ImageDownload::kRefused;
  return result;
}
