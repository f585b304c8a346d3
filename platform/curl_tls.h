// TLS policy shared by both HTTP stacks (the libcurl helpers and the WinHTTP
// stand-in): peers and host names are verified, against the system's CA
// store plus, when the CaFile setting names a PEM file, the certificates in
// that file.  Nothing turns verification off.
#pragma once
#include <curl/curl.h>

#include <string>

namespace platform {

// Sets verification on and adds the CaFile certificates to the handle's
// trust store.  Returns CURLE_OK, or the libcurl error of the option that
// could not be set.  A CaFile that cannot be read makes every https exchange
// of the handle fail with CURLE_SSL_CACERT_BADFILE.
CURLcode ApplyCurlTlsPolicy(CURL* easy);

// The same policy for many handles that open connections one after another
// (the download kit's connections): the trust store (the system's CA store
// plus the CaFile certificates, the setting read once at construction) is
// built at the first TLS handshake and then shared, instead of every
// connection parsing the whole system bundle again.  Must outlive every
// handle it was applied to.  Not thread-safe: one thread drives the handles.
class SharedCurlTls {
 public:
  SharedCurlTls();
  ~SharedCurlTls();
  SharedCurlTls(const SharedCurlTls&) = delete;
  SharedCurlTls& operator=(const SharedCurlTls&) = delete;

  CURLcode Apply(CURL* easy);

 private:
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* user);
  void Build();

  std::string ca_file_;
  bool defaults_read_ = false;
  std::string bundle_, folder_;  // libcurl's own CA file and folder
  void* store_ = nullptr;  // X509_STORE*, one reference held here
  bool failed_ = false;
};

}  // namespace platform
