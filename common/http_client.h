// The program's two HTTP stacks.
//
// Primary: blocking libcurl helpers (CurlPost, CurlDownloadFile,
// CurlUploadFile), one easy handle per call.  Fallback: WinHttpClient over the
// WinHTTP stand-in (platform/winhttp.h) with the request functions WinHttpGet,
// WinHttpDownloadFile and WinHttpPost.  Callers that need a JSON answer or a
// file try libcurl first and fall back to WinHTTP themselves.
//
// Every request function returns an HttpResponse and never throws; a caller
// treats status_code above 399 or a non-zero error_code as failure.
//
// Both stacks verify TLS peers and host names (system CA store plus the
// CaFile setting), take a proxy only from the standard environment variables,
// and bound every exchange: a connect time-out and a limit on silence (no
// byte moved for that long), so a stalled server ends in a failure instead of
// a hang.  HttpOptions adds per-call bounds: a total time-out, a cap on the
// answer's bytes, a low-speed limit and a cancel flag.  Nothing here logs.
//
// Paths are Windows form (C:\...) and are mapped to host paths when the file
// is opened.  A local file that cannot be opened, written or read fails the
// call with its error code.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"
#include "platform/winhttp.h"

struct HttpResponse {
  std::string body;  // UTF-8 text for the POST functions; empty for downloads and uploads
  int32_t status_code = 0;
  int32_t error_code = 0;
  // The stack's own text for error_code (empty when it is 0), for logs.
  std::string error_text;
  // A status line arrived: status_code is the server's, not a stand-in.
  bool answered = false;
  // WinHTTP downloads: the MD5 of the bytes the file received (32 upper-case
  // hex digits), hashed as they were written; empty when no file was written.
  std::string file_md5;
};

// For a failure's log line: "httpcode <status>, errorcode <error>" when an
// answer came, else "no answer, errorcode <error>"; the error text follows
// when there is an error.
std::string FailureText(const HttpResponse& response);
// No answer came (an error code), or the server answered 400 or above.
inline bool HttpFailed(const HttpResponse& response) {
  return response.status_code >= 400 || response.error_code != 0;
}

// Per-call bounds of a request.  The defaults add none; the service requests
// (CurlPost, WinHttpPost) default to kServiceRequestOptions.
struct HttpOptions {
  // The whole call, connect and (WinHTTP) every attempt included; 0: no bound.
  // Ends with CURLE_OPERATION_TIMEDOUT / kErrorWinHttpTimeout.
  int64_t total_timeout_ms = 0;
  // Most answer-body bytes accepted, counted as they arrive (an announced
  // Content-Length above it fails before the body); 0: no cap.  One byte
  // more ends the transfer with CURLE_FILESIZE_EXCEEDED /
  // kErrorWinHttpResponseDrainOverflow; a body collected in memory keeps at
  // most this many bytes, a file at most this many too.
  uint64_t max_body_bytes = 0;
  // Another thread may set `*cancel` to end the transfer: libcurl checks it
  // in the transfer's progress callback (about once a second when idle,
  // CURLE_ABORTED_BY_CALLBACK), WinHTTP within about 100 ms
  // (kErrorWinHttpOperationCancelled).  A flag set before the call sends
  // nothing.  The flag must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  // A transfer slower than this many bytes per second for low_speed_time_s
  // seconds in a row is ended as timed out.  0 / 0: the stack's own limits
  // (libcurl: CurlLimits; WinHTTP: its silence time-outs only).
  long low_speed_bytes_per_s = 0;
  long low_speed_time_s = 0;
};

// Bounds of a request to one of the remote services: its answer is small.
constexpr int64_t kServiceRequestTimeoutMs = 30000;
constexpr uint64_t kServiceAnswerMaxBytes = 4 * 1024 * 1024;
inline constexpr HttpOptions kServiceRequestOptions{kServiceRequestTimeoutMs,
                                                    kServiceAnswerMaxBytes};

struct HttpTimeouts {
  int32_t resolve_ms = 0;
  int32_t connect_ms = 0;
  int32_t send_ms = 0;
  int32_t receive_ms = 0;
};

// ---- libcurl helpers ----
//
// status_code: the response code libcurl reports (0 when no response came).
// error_code: the CURLcode of the transfer; for a local file that cannot be
// opened, the errno value (nothing is sent then).  The file helpers turn a
// failed write or close of the target into CURLE_WRITE_ERROR.  No redirect is
// followed.  Safe on any thread once libcurl's global initialisation has run.

// POST of `body` with exactly the headers "Content-Length" and
// "Doz-Access-Businessid: pc_plr" (no Content-Type).  The answer's body is
// returned whatever its status.
HttpResponse CurlPost(const std::string& url, const std::string& body,
                      const HttpOptions& options = kServiceRequestOptions);
// POST of `body` with exactly the header lines given ("Name: value"; a line
// "Name: " removes a header libcurl would add), the same policy and bounds
// as CurlPost.
HttpResponse CurlPostWithHeaders(const std::string& url, const std::string& body,
                                 const std::vector<std::string>& header_lines,
                                 const HttpOptions& options = kServiceRequestOptions);
// Target of CurlWriteToString: the response whose body grows and its cap.
struct CurlStringTarget {
  HttpResponse* response = nullptr;
  uint64_t max_bytes = 0;  // 0: no cap
  bool over_cap = false;   // set when a chunk would have passed the cap
};
// libcurl write callback (`target`: a CurlStringTarget): appends size x count
// bytes to the response's body, or, when that would pass the cap, appends
// nothing, sets over_cap and returns 0 so libcurl ends the transfer.
size_t CurlWriteToString(char* data, size_t size, size_t count, void* target);
// GET into the file at `path` (created or truncated before anything is sent);
// the file receives the body whatever the status.  With a cap, the file
// holds at most max_body_bytes when the transfer ends over it.
HttpResponse CurlDownloadFile(const std::string& url, const std::wstring& path,
                              const HttpOptions& options = {});
// multipart/form-data POST with the parts "cache-control:" = "no-cache",
// "content-type:" = "multipart/form-data" and "file" (file name "data") holding
// the file's bytes, streamed from disk.  The answer's body is not kept.
// `options`: see HttpOptions (none by default: the shared limits only).
HttpResponse CurlUploadFile(const std::string& url, const std::wstring& path,
                            const HttpOptions& options = {});

// Limits of the libcurl helpers.  Defaults: 60 s to connect; a transfer that
// moves less than 1 byte per second for 30 s is ended (CURLE_OPERATION_TIMEDOUT).
struct CurlLimits {
  long connect_timeout_ms = 60000;
  long low_speed_bytes_per_s = 1;
  long low_speed_time_s = 30;
};
// Tests only: replaces the limits for the whole process.
void SetCurlLimitsForTesting(const CurlLimits& limits);

// ---- WinHTTP client ----

namespace utils {
// Copy of `text` without the characters of `chars` at either end.
std::wstring Trim(std::wstring_view text, std::wstring_view chars);
}  // namespace utils

// Searches `text` for `pattern` (ECMAScript syntax, case-sensitive), match
// after match, and collects each match's first captured group, skipping
// texts already collected (compared without regard to case).  False for an
// empty pattern or text and for a pattern that does not parse; true otherwise,
// also when nothing matched.  `matches` is cleared first.
bool RegexMatchAll(const std::wstring& pattern, const std::wstring& text,
                   std::vector<std::wstring>* matches);

// One request.  Not thread-safe: it belongs to the thread that made it.
class WinHttpClient {
 public:
  using ProgressCallback = std::function<void(double)>;

  explicit WinHttpClient(std::wstring url, ProgressCallback progress = nullptr);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Runs the whole exchange, up to three attempts; leaves the outcome in the
  // fields below.  `raw` keeps the body as bytes and skips the text
  // conversion.  `verb` must be "GET", "get", "POST" or "post"; anything else
  // stores error 87 and sends nothing.  An empty URL stores error 3.
  void SendRequest(bool raw, std::wstring_view verb);
  // The status text, or "404" when no status was received.
  std::wstring GetStatusCode() const;
  // Progress in percent of the Content-Length, when there is one.
  void ReportProgress(uint64_t received);
  // Frees the buffers and the session; run by the destructor.
  void Close();

  // Request set-up (the request functions set only these).
  void set_request_headers(std::wstring headers) { request_headers_ = std::move(headers); }
  void set_request_body(std::string body) { request_body_ = std::move(body); }
  void set_timeouts(const HttpTimeouts& t);
  // Streams a raw body into the file at `path` (Windows form) instead of
  // memory.  The file is created ("wb") when the first byte arrives, so an
  // empty body creates no file; an attempt that starts again truncates it.
  void set_body_file(std::wstring path) { body_file_ = std::move(path); }
  // Another thread may set `*cancel` to end the exchange: the blocking call
  // in progress fails with kErrorWinHttpOperationCancelled (about 100 ms at
  // most) and no further attempt starts.  The flag must outlive the request.
  void set_cancel_flag(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  // The bounds of HttpOptions (its cancel flag included).  A call that runs
  // out of time starts no further attempt; an answer over the cap is not
  // tried again.
  void set_options(const HttpOptions& options);

  // Outcome.
  uint32_t last_error() const { return last_error_; }
  const std::wstring& status_text() const { return status_text_; }
  const std::string& body() const { return body_; }  // empty when streamed to a file
  uint64_t received_length() const { return received_length_; }
  const std::wstring& response_text() const { return response_text_; }
  const std::wstring& raw_headers() const { return raw_headers_; }
  const std::wstring& charset() const { return charset_; }
  uint64_t content_length() const { return content_length_; }
  const std::wstring& response_cookies() const { return response_cookies_; }
  const std::wstring& location() const { return location_; }
  const std::wstring& host_name() const { return host_name_; }
  // MD5 of what the body file received (upper-case hex), set when the file
  // was closed without a fault; empty otherwise.
  const std::string& body_file_md5() const { return body_file_md5_; }

 private:
  enum class Attempt { kDone, kRetry, kAbort };
  Attempt RunAttempt(platform::winhttp::HINTERNET request, bool raw, const std::wstring& verb);
  void ParseResponseHeaders();
  bool ReadBody(platform::winhttp::HINTERNET request);
  bool SinkWrite(const char* data, size_t size);
  bool SinkClose();
  void ConvertBody();

  platform::winhttp::HINTERNET session_ = nullptr;
  bool strict_tls_ = false;  // kept for shape; certificates are always verified
  std::wstring url_;
  std::wstring host_name_;
  std::wstring raw_headers_;
  std::wstring response_text_;
  std::wstring charset_ = L"utf-8";
  std::string body_;
  uint64_t received_length_ = 0;
  ProgressCallback progress_;
  uint64_t content_length_ = 0;
  std::wstring response_cookies_;
  std::wstring request_cookies_;
  std::string request_body_;
  std::wstring request_headers_;
  std::wstring proxy_;
  uint32_t last_error_ = 0;
  std::wstring status_text_;
  std::wstring user_agent_ = L"peloris_install";
  bool charset_locked_ = false;
  std::wstring proxy_user_;
  std::wstring proxy_password_;
  std::wstring location_;
  HttpTimeouts timeouts_{platform::winhttp::kDefaultResolveTimeoutMs,
                         platform::winhttp::kDefaultConnectTimeoutMs,
                         platform::winhttp::kDefaultSendTimeoutMs,
                         platform::winhttp::kDefaultReceiveTimeoutMs};

  // Streaming target of a raw body.
  std::wstring body_file_;
  void* sink_ = nullptr;  // std::FILE*, open while an attempt writes
  bool sink_failed_ = false;
  platform::Md5Stream sink_md5_;  // what the open file received so far
  std::string body_file_md5_;
  const std::atomic<bool>* cancel_ = nullptr;
  int64_t total_timeout_ms_ = 0;
  uint64_t max_body_bytes_ = 0;
  platform::winhttp::LowSpeedLimit low_speed_;
};

// GET `url` into the file at `path` (raw).  No file when the body is empty;
// a body of any status (404 too) is written.  status_code from
// GetStatusCode, error_code = the last error, body empty.
// `options`: see HttpOptions (a cancelled download ends with error_code
// kErrorWinHttpOperationCancelled).
HttpResponse WinHttpGet(const std::wstring& url, const std::wstring& path,
                        WinHttpClient::ProgressCallback progress,
                        std::optional<HttpTimeouts> timeouts = std::nullopt,
                        const HttpOptions& options = {});
// WinHttpGet with a UTF-8 URL.
HttpResponse WinHttpDownloadFile(const std::string& url, const std::wstring& path,
                                 WinHttpClient::ProgressCallback progress,
                                 std::optional<HttpTimeouts> timeouts = std::nullopt,
                                 const HttpOptions& options = {});
// POST of `body` with exactly the headers "Content-Length", "Content-Type"
// (the given type, possibly empty) and "Doz-Access-Businessid: pc_plr";
// body of the result = the response text in UTF-8.
HttpResponse WinHttpPost(const std::string& url, const std::string& body,
                         const std::string& content_type,
                         const HttpOptions& options = kServiceRequestOptions);
