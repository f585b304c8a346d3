#include "platform/curl_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <set>
#include <string>

#include "platform/settings.h"

namespace platform {
namespace {

// Runs when libcurl has built the OpenSSL context, after it loaded the
// system's CA store: adds the extra file to the same store.
CURLcode AddExtraCa(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The handle keeps a pointer to the path until it is cleaned up, so paths
// are kept for the life of the process (one entry per distinct setting).
const std::string* InternPath(std::string path) {
  static std::mutex mutex;
  static auto* paths = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  return &*paths->insert(std::move(path)).first;
}

}  // namespace

CURLcode ApplyCurlTlsPolicy(CURL* easy) {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc != CURLE_OK) return rc;
  std::string path = GetSetting(Setting::kCaFile);
  if (path.empty()) return CURLE_OK;
  const std::string* ca_file = InternPath(std::move(path));
  // The store is changed per handle, so libcurl must not share a cached one.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(ca_file));
  return rc;
}

}  // namespace platform
