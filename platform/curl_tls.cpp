#include "platform/curl_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "platform/curl_global.h"
#include "platform/log_sink.h"
#include "platform/settings.h"

namespace platform {
namespace {

// Where the certificates come from: libcurl's own CA file and folder and the
// CaFile setting ("" for none).
struct TrustSource {
  std::string bundle, folder, ca_file;
  bool operator<(const TrustSource& o) const {
    return std::tie(bundle, folder, ca_file) < std::tie(o.bundle, o.folder, o.ca_file);
  }
};

// What stat tells of a file's current contents; all zero when it is missing.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
};

std::atomic<WallClockNs> g_clock{nullptr};

// A file changed within the last second may change again without its stamp
// changing (timestamps advance in clock ticks): a store built from it is
// not trusted to be current.
bool Recent(const FileStamp& stamp) {
  const WallClockNs clock = g_clock.load();
  const long long now = clock ? clock()
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  return stamp.mtime_ns != 0 && now - std::max(stamp.mtime_ns, stamp.ctime_ns) < 1000000000LL;
}

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return stamp;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return stamp;
}

// A handle keeps a pointer to its source until it is cleaned up, so sources
// are kept for the life of the process (one entry per distinct one).
const TrustSource* Intern(TrustSource source) {
  static std::mutex mutex;
  static auto* sources = new std::set<TrustSource>();
  std::lock_guard<std::mutex> lock(mutex);
  return &*sources->insert(std::move(source)).first;
}

// libcurl's built-in CA file and folder, read once from a fresh handle (a
// handle this file has set up no longer shows them).
const std::pair<std::string, std::string>& CurlDefaults() {
  static const auto* defaults = [] {
    auto* pair = new std::pair<std::string, std::string>();
    EnsureCurlGlobal();
    if (CURL* easy = curl_easy_init()) {
      char* bundle = nullptr;
      char* folder = nullptr;
      curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle);
      curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
      pair->first = bundle ? bundle : "";
      pair->second = folder ? folder : "";
      curl_easy_cleanup(easy);
    }
    return pair;
  }();
  return *defaults;
}

// Loads what libcurl would (its CA file and folder; either failing fails),
// then the CaFile.  nullptr when something cannot be loaded.
X509_STORE* Build(const TrustSource& source) {
  X509_STORE* store = X509_STORE_new();
  bool ok = store != nullptr;
  if (ok && !source.bundle.empty()) ok = X509_STORE_load_file(store, source.bundle.c_str()) == 1;
  if (ok && !source.folder.empty()) ok = X509_STORE_load_path(store, source.folder.c_str()) == 1;
  if (ok && !source.ca_file.empty()) ok = X509_STORE_load_file(store, source.ca_file.c_str()) == 1;
  if (!ok) {
    PLATFORM_LOG("cannot load the CA certificates ({}, {}, {})", source.bundle, source.folder,
                 source.ca_file.empty() ? "no CaFile" : source.ca_file);
    if (store) X509_STORE_free(store);
    return nullptr;
  }
  // As libcurl sets up a store of its own for verifying peers.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The store of the latest source, built again when the source or its files
// changed (or had just changed when it was built).  A failure is not kept:
// the next handshake tries again.
class TrustStoreCache {
 public:
  // A store with one reference for the caller, or nullptr.
  X509_STORE* Get(const TrustSource* source) {
    const FileStamp bundle = StampOf(source->bundle);
    const FileStamp ca_file = StampOf(source->ca_file);
    std::lock_guard<std::mutex> lock(mutex_);
    if (store_ == nullptr || recent_ || source != source_ || !(bundle == bundle_) ||
        !(ca_file == ca_file_)) {
      X509_STORE* built = Build(*source);
      if (built == nullptr) return nullptr;
      if (store_) X509_STORE_free(store_);
      store_ = built;
      source_ = source;
      bundle_ = bundle;
      ca_file_ = ca_file;
      recent_ = Recent(bundle) || Recent(ca_file);
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  std::mutex mutex_;
  const TrustSource* source_ = nullptr;
  FileStamp bundle_, ca_file_;
  bool recent_ = false;  // a file was just written: build again next time
  X509_STORE* store_ = nullptr;  // one reference held here
};

TrustStoreCache& Cache() {
  static auto* cache = new TrustStoreCache();  // never destroyed: handshakes may run at exit
  return *cache;
}

// Runs when libcurl has built the OpenSSL context (and loaded no CA file of
// its own): the context gets the shared store.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = Cache().Get(static_cast<const TrustSource*>(user));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  X509_STORE_free(store);  // the context holds its own reference
  return CURLE_OK;
}

}  // namespace

CURLcode ApplyCurlTlsPolicy(CURL* easy) {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc != CURLE_OK) return rc;
  const auto& defaults = CurlDefaults();
  const TrustSource* source =
      Intern(TrustSource{defaults.first, defaults.second, GetSetting(Setting::kCaFile)});
  // libcurl loads no CA file of its own and keeps no cached store.
  rc = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustSource*>(source));
  return rc;
}

void SetTrustStoreClockForTesting(WallClockNs clock) { g_clock.store(clock); }

}  // namespace platform
