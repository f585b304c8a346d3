#include "platform/curl_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <set>
#include <string>

#include "platform/log_sink.h"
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

CURLcode VerifyPeerAndName(CURL* easy) {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  return rc;
}

}  // namespace

CURLcode ApplyCurlTlsPolicy(CURL* easy) {
  CURLcode rc = VerifyPeerAndName(easy);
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

SharedCurlTls::SharedCurlTls() : ca_file_(GetSetting(Setting::kCaFile)) {}

SharedCurlTls::~SharedCurlTls() {
  if (store_) X509_STORE_free(static_cast<X509_STORE*>(store_));
}

CURLcode SharedCurlTls::Apply(CURL* easy) {
  CURLcode rc = VerifyPeerAndName(easy);
  if (rc != CURLE_OK) return rc;
  if (!defaults_read_) {  // from a handle not yet changed
    char* bundle = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
    bundle_ = bundle ? bundle : "";
    folder_ = folder ? folder : "";
    defaults_read_ = true;
  }
  // libcurl loads no CA file of its own: the context gets the shared store.
  rc = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SharedCurlTls::OnSslContext);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  return rc;
}

// Loads what libcurl would (its CA file and folder; either failing fails),
// then the CaFile.  A failure is kept: every handshake then fails as with an
// unreadable CA file.
void SharedCurlTls::Build() {
  X509_STORE* store = X509_STORE_new();
  bool ok = store != nullptr;
  if (ok && !bundle_.empty()) ok = X509_STORE_load_file(store, bundle_.c_str()) == 1;
  if (ok && !folder_.empty()) ok = X509_STORE_load_path(store, folder_.c_str()) == 1;
  if (ok && !ca_file_.empty()) ok = X509_STORE_load_file(store, ca_file_.c_str()) == 1;
  if (!ok) {
    PLATFORM_LOG("cannot load the CA certificates ({}, {}, {})", bundle_, folder_,
                 ca_file_.empty() ? "no CaFile" : ca_file_);
    if (store) X509_STORE_free(store);
    failed_ = true;
    return;
  }
  // As libcurl sets up a store of its own for verifying peers.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  store_ = store;
}

CURLcode SharedCurlTls::OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* self = static_cast<SharedCurlTls*>(user);
  if (self->store_ == nullptr && !self->failed_) self->Build();
  if (self->store_ == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(self->store_));
  return CURLE_OK;
}

}  // namespace platform
