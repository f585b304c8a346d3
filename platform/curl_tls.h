// TLS policy shared by both HTTP stacks (the libcurl helpers and the WinHTTP
// stand-in): peers and host names are verified, against the system's CA
// store plus, when the CaFile setting names a PEM file, the certificates in
// that file.  Nothing turns verification off.
#pragma once
#include <curl/curl.h>

namespace platform {

// Sets verification on and adds the CaFile certificates to the handle's
// trust store.  Returns CURLE_OK, or the libcurl error of the option that
// could not be set.  A CaFile that cannot be read makes every https exchange
// of the handle fail with CURLE_SSL_CACERT_BADFILE.
CURLcode ApplyCurlTlsPolicy(CURL* easy);

}  // namespace platform
