// libcurl's process-wide initialisation, done once for every user of
// libcurl in the process (the HTTP clients, the download kit, the WinHTTP
// stand-in, the trust store).
//
// libcurl is never cleaned up: a handle may still be in use on another
// thread while the process exits, and curl_global_cleanup must not run then.
// The process's end releases what libcurl holds.
#pragma once

namespace platform {

// Runs curl_global_init(CURL_GLOBAL_ALL) the first time it is called; later
// calls return at once.  Call it before the first curl_easy_init or
// curl_multi_init.  Any thread.
void EnsureCurlGlobal();

}  // namespace platform
