#include "platform/curl_global.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/log_sink.h"

namespace platform {

void EnsureCurlGlobal() {
  static std::once_flag once;
  // Runs once per process; a failure is only logged and is never retried, because call_once still
  // counts the call as complete.
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
      PLATFORM_LOG("curl_global_init failed: {}", curl_easy_strerror(code));
    }
  });
}

}  // namespace platform
