// What the two windows share beyond their views: putting a window of ours
// in front of the others, and downloading an image for it to show.
#pragma once
#include <string>

#include "common/http_client.h"
#include "platform/window/window.h"

// Shows a window and puts it in front with the keyboard focus (the window
// manager may still decline).  UI thread.
void BringWindowToFront(ui::WindowHandle window);

enum class ImageDownload { kDone, kFailed, kRefused };

struct ImageDownloadResult {
  ImageDownload outcome = ImageDownload::kFailed;
  HttpResponse response;  // the last attempt's
};

// Downloads an image to `path` within `options` with curl, then, when
// `winhttp_fallback` is set and the download is not cancelled, once more
// with WinHTTP.  kDone when a file the window kit can show is there;
// kRefused when the file is there but the kit would not show it.  Leaves a
// failed file where it is.  Any thread.
ImageDownloadResult DownloadImage(const std::string& url, const std::wstring& path,
                                  const HttpOptions& options, bool winhttp_fallback);
