// The libcurl helpers: one easy handle per call, blocking, no redirects.
//
// What goes on the wire besides the request line and Host: libcurl's
// "Accept: */*" and, for large bodies, its "Expect: 100-continue"; the
// headers each helper lists; nothing else (no User-Agent).
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/http_client.h"
#include "common/services.h"
#include "platform/curl_global.h"
#include "platform/curl_tls.h"
#include "platform/prefix.h"

namespace {

// Guards g_limits; Limits copies them under the lock, so each transfer reads one consistent
// snapshot even while SetCurlLimitsForTesting runs on another thread.
std::mutex g_limits_mutex;
CurlLimits g_limits;

CurlLimits Limits() {
  std::lock_guard<std::mutex> lock(g_limits_mutex);
  return g_limits;
}

// A nonzero return makes libcurl stop the transfer with CURLE_ABORTED_BY_CALLBACK; it is called
// through the progress callback while the transfer runs.
int CheckCancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// Options every helper sets: signals off (threads), the time-outs, TLS, the
// error buffer (CURL_ERROR_SIZE bytes); and the call's own bounds.
CURLcode ApplyTransportPolicy(CURL* curl, char* error_buffer, const HttpOptions& options = {}) {
  const CurlLimits limits = Limits();
  error_buffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  // Both call bounds must be positive to replace the global ones; with 1000 B/s but 0 s, both
  // limit values come from the snapshot.
  const bool own_speed = options.low_speed_bytes_per_s > 0 && options.low_speed_time_s > 0;
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                   own_speed ? options.low_speed_bytes_per_s : limits.low_speed_bytes_per_s);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   own_speed ? options.low_speed_time_s : limits.low_speed_time_s);
  // Without a positive total_timeout_ms no overall limit is set here.
  if (options.total_timeout_ms > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout_ms));
  // This catches only an announced length; the write callbacks enforce the cap on bytes actually
  // received.
  if (options.max_body_bytes > 0) {
    // An announced length over the cap fails before the body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options.max_body_bytes));
  }
  if (options.cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options.cancel);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  return platform::ApplyCurlTlsPolicy(curl);
}

bool Cancelled(const HttpOptions& options) {
  return options.cancel != nullptr && options.cancel->load();
}

// The transfer, unless the cancel flag is already set.
CURLcode Perform(CURL* curl, char* error_buffer, const HttpOptions& options) {
  CURLcode rc = ApplyTransportPolicy(curl, error_buffer, options);
  if (rc != CURLE_OK) return rc;
  // The flag is checked after the options are set and before the transfer, so a cancel that is
  // already set never opens a connection.
  if (Cancelled(options)) return CURLE_ABORTED_BY_CALLBACK;
  return curl_easy_perform(curl);
}

// The transfer's outcome.  `detail` is the error buffer libcurl filled (it
// names the cause, e.g. the certificate problem); an over-cap end has only
// the code's own text, the buffer then describing the write that ended it.
void Finish(CURL* curl, CURLcode rc, const char* detail, HttpResponse* response) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response->status_code = static_cast<int32_t>(code);
  // A response code of 0 means no HTTP answer arrived, e.g. a refused connection.
  response->answered = code != 0;
  // Holds the CURLcode here; FailLocal puts an errno into the same field.
  response->error_code = static_cast<int32_t>(rc);
  if (rc != CURLE_OK) {
    response->error_text =
        detail[0] != '\0' && rc != CURLE_FILESIZE_EXCEEDED ? detail : curl_easy_strerror(rc);
  }
}

// A local file that could not be used: its errno and the system's text.
void FailLocal(int err, HttpResponse* response) {
  // The errno goes into error_code where transfers put a CURLcode; status_code stays 0 and
  // answered false.
  response->error_code = err;
  response->error_text = std::strerror(err);
}

// Opens the host file of a Windows path; nullptr with errno set on failure.
std::FILE* OpenWindowsPath(const std::wstring& path, const char* mode) {
  std::optional<std::string> host = platform::ToHostPath(path);
  if (!host) {
    // ENOENT lets callers treat an unmappable path like any failed fopen, through errno.
    errno = ENOENT;
    return nullptr;
  }
  return std::fopen(host->c_str(), mode);
}

// Returning the full count tells libcurl every byte was taken.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Write target of CurlDownloadFile.
struct FileTarget {
  std::FILE* file = nullptr;
  uint64_t max_bytes = 0;  // 0: no cap
  uint64_t written = 0;
  bool over_cap = false;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* arg) {
  auto* target = static_cast<FileTarget*>(arg);
  const size_t n = size * count;
  // Comparing with max_bytes - written avoids overflow, since written never exceeds max_bytes;
  // with max 100, written 90 and n 20, 20 > 10 sets over_cap. Returning 0 makes libcurl fail, and
  // the caller turns that into CURLE_FILESIZE_EXCEEDED.
  if (target->max_bytes > 0 && n > target->max_bytes - target->written) {
    target->over_cap = true;
    return 0;
  }
  const size_t put = std::fwrite(data, 1, n, target->file);
  target->written += put;
  // A short fwrite returns fewer bytes than given, which libcurl treats as a write error.
  return put;
}

struct UploadSource {
  std::FILE* file = nullptr;
  bool failed = false;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* arg) {
  auto* source = static_cast<UploadSource*>(arg);
  const size_t n = std::fread(buffer, 1, size * count, source->file);
  // Zero bytes without a stream error is the end of the file; with an error, failed later becomes
  // CURLE_READ_ERROR.
  if (n == 0 && std::ferror(source->file)) {
    source->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

// Lets libcurl rewind the file when it must send the body again.
int SeekUpload(void* arg, curl_off_t offset, int origin) {
  auto* source = static_cast<UploadSource*>(arg);
  return std::fseek(source->file, static_cast<long>(offset), origin) == 0
             ? CURL_SEEKFUNC_OK
             : CURL_SEEKFUNC_FAIL;
}

}  // namespace

// E.g. an answered 404 gives "httpcode 404, errorcode 0"; an unanswered call with code 7 and a
// text gives "no answer, errorcode 7, " followed by that text.
std::string FailureText(const HttpResponse& response) {
  std::string text = response.answered
                         ? fmt::format("httpcode {}, errorcode {}", response.status_code,
                                       response.error_code)
                         : fmt::format("no answer, errorcode {}", response.error_code);
  if (response.error_code != 0 && !response.error_text.empty()) text += ", " + response.error_text;
  return text;
}

void SetCurlLimitsForTesting(const CurlLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limits_mutex);
  g_limits = limits;
}

size_t CurlWriteToString(char* data, size_t size, size_t count, void* target) {
  auto* t = static_cast<CurlStringTarget*>(target);
  const size_t n = size * count;
  std::string& body = t->response->body;
  // Testing body.size() first keeps the subtraction from wrapping; with cap 10, body 8 and n 5, 5
  // > 2 marks the body over cap.
  if (t->max_bytes > 0 && (body.size() > t->max_bytes || n > t->max_bytes - body.size())) {
    t->over_cap = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

HttpResponse CurlPost(const std::string& url, const std::string& body,
                      const HttpOptions& options) {
  // A header with nothing after the colon removes libcurl's default type.
  return CurlPostWithHeaders(
      url, body,
      {"Content-Type: ", fmt::format("Content-Length: {}", body.size()),
       fmt::format("{}: {}", services::kBusinessIdHeader, services::kBusinessId)},
      options);
}

HttpResponse CurlPostWithHeaders(const std::string& url, const std::string& body,
                                 const std::vector<std::string>& header_lines,
                                 const HttpOptions& options) {
  HttpResponse response;
  platform::EnsureCurlGlobal();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error_code = CURLE_FAILED_INIT;
    response.error_text = curl_easy_strerror(CURLE_FAILED_INIT);
    return response;
  }
  curl_slist* headers = nullptr;
  for (const std::string& line : header_lines) headers = curl_slist_append(headers, line.c_str());
  // The cap comes from the call's options; 0 means no cap.
  CurlStringTarget target{&response, options.max_body_bytes};
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlWriteToString);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl reads the body from this pointer during the transfer, which ends before body goes out
  // of scope.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // The explicit size sends bodies containing NUL bytes whole.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  char error_buffer[CURL_ERROR_SIZE];
  CURLcode rc = Perform(curl, error_buffer, options);
  // A cap stop surfaces from libcurl as a write error; this gives it its own code.
  if (target.over_cap) rc = CURLE_FILESIZE_EXCEEDED;
  Finish(curl, rc, error_buffer, &response);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

HttpResponse CurlDownloadFile(const std::string& url, const std::wstring& path,
                              const HttpOptions& options) {
  HttpResponse response;
  // "wb" creates or truncates the file before any request is made.
  FileTarget target{OpenWindowsPath(path, "wb"), options.max_body_bytes};
  if (target.file == nullptr) {
    FailLocal(errno, &response);
    return response;
  }
  platform::EnsureCurlGlobal();
  CURL* curl = curl_easy_init();
  // The file is already open, so it is closed here before returning.
  if (curl == nullptr) {
    std::fclose(target.file);
    response.error_code = CURLE_FAILED_INIT;
    response.error_text = curl_easy_strerror(CURLE_FAILED_INIT);
    return response;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  char error_buffer[CURL_ERROR_SIZE];
  CURLcode rc = Perform(curl, error_buffer, options);
  if (target.over_cap) rc = CURLE_FILESIZE_EXCEEDED;
  // Bytes still buffered must reach the disk too.
  if (std::fclose(target.file) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
  Finish(curl, rc, error_buffer, &response);
  curl_easy_cleanup(curl);
  return response;
}

HttpResponse CurlUploadFile(const std::string& url, const std::wstring& path,
                            const HttpOptions& options) {
  HttpResponse response;
  UploadSource source;
  source.file = OpenWindowsPath(path, "rb");
  if (source.file == nullptr) {
    FailLocal(errno, &response);
    return response;
  }
  long size = -1;
  // The size comes from seeking to the end, and the stream is then rewound for the reads.
  if (std::fseek(source.file, 0, SEEK_END) == 0) size = std::ftell(source.file);
  if (size < 0 || std::fseek(source.file, 0, SEEK_SET) != 0) {
    // EIO stands in when the failing call left errno at 0.
    FailLocal(errno ? errno : EIO, &response);
    std::fclose(source.file);
    return response;
  }
  platform::EnsureCurlGlobal();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::fclose(source.file);
    response.error_code = CURLE_FAILED_INIT;
    response.error_text = curl_easy_strerror(CURLE_FAILED_INIT);
    return response;
  }
  // Three form parts: two named text fields, then the file streamed through ReadUpload with its
  // size known up front.
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  // No free callback is given, so source stays owned here and its file is closed after the
  // transfer.
  curl_mime_data_cb(part, static_cast<curl_off_t>(size), &ReadUpload, &SeekUpload, nullptr,
                    &source);
  // A filename makes libcurl send this part as a file.
  curl_mime_filename(part, "data");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  // The answer is not kept (and must not reach standard output).
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  char error_buffer[CURL_ERROR_SIZE];
  CURLcode rc = Perform(curl, error_buffer, options);
  // A read failure overrides whatever code libcurl gave for the abort.
  if (source.failed) rc = CURLE_READ_ERROR;
  Finish(curl, rc, error_buffer, &response);
  // The form and handle are released before the file, since the read and seek callbacks use it
  // until the transfer ends.
  curl_mime_free(form);
  curl_easy_cleanup(curl);
  std::fclose(source.file);
  return response;
}
