// TLS policy shared by both HTTP stacks (the libcurl helpers, the download
// kit and the WinHTTP stand-in): peers and host names are verified, against
// the system's CA store plus, when the CaFile setting names a PEM file, the
// certificates in that file.  Nothing turns verification off.
//
// The trust store (the system's CA bundle and folder as libcurl would load
// them, plus the CaFile certificates) is built once and shared by every
// handshake of the process, instead of each connection parsing the whole
// system bundle again.  It is built anew when the CaFile setting names
// another file, or when that file or the system bundle changes on disk
// (another inode, size, modification or change time; a file changed within
// the last second is read again at every handshake until it has settled).
#pragma once
#include <curl/curl.h>

namespace platform {

// Sets verification on and gives the handle's TLS connections the shared
// trust store for the CaFile setting as it stands now.  Returns CURLE_OK, or
// the libcurl error of the option that could not be set.  A CaFile that
// cannot be read makes every https exchange of the handle fail with
// CURLE_SSL_CACERT_BADFILE.  Any thread.
CURLcode ApplyCurlTlsPolicy(CURL* easy);

// For tests: the clock the "changed within the last second" rule reads, in
// nanoseconds since the epoch (nullptr: the system clock again).  Any thread.
using WallClockNs = long long (*)();
void SetTrustStoreClockForTesting(WallClockNs clock);

}  // namespace platform
