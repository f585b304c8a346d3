// WinHttpClient: one request over the WinHTTP stand-in, up to three attempts.
//
// An attempt: send, write the body, receive the response, read its headers
// (charset, Content-Length, Location, Set-Cookie through RegexMatchAll),
// read the body, convert it to text unless raw.  A failed send or receive
// moves on to the next attempt; a text GET whose page holds "<html>" without
// "</html>" (truncated) is fetched again with error 13.
//
// A raw body with a target file streams to that file as it arrives, so a
// download of any size runs in the stand-in's bounded buffer; otherwise the
// body is collected in memory (service answers are small).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <regex>

#include "common/http_client.h"
#include "common/services.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace wh = platform::winhttp;

namespace {

// Upper bound for the attempt loop in SendRequest. A truncated page or a failed send or receive
// uses up one more attempt; other outcomes stop earlier.
constexpr uint32_t kAttempts = 3;
// Buffer capacities requested from the URL splitter for the host and the path.
constexpr size_t kHostNameCapacity = 260;
constexpr size_t kUrlPathCapacity = 1300;
// Longest proxy name passed on; RunAttempt cuts longer proxy_ text to this many characters.
constexpr size_t kProxyNameMax = 259;

// Header and page patterns: first captured group is the value.
const wchar_t kCharsetPattern[] = L"charset=([A-Za-z0-9\\-_]+)";
// Matched against the raw header block. Group 1 holds the digits only, which ParseResponseHeaders
// reads as a 64-bit number.
const wchar_t kContentLengthPattern[] = L"Content-Length: ([0-9]+)";
const wchar_t kLocationPattern[] = L"Location: ([0-9]+)";
// The lazy match stops at the first line break, so each Set-Cookie line yields its value without
// the CR LF. A header at the very end with no line break after it does not match.
const wchar_t kSetCookiePattern[] = L"Set-Cookie:[ \\t]*(.+?)(?:\\r\\n|\\r|\\n)";
// Case-sensitive and literal: only lower-case tags without attributes count in the truncation
// check.
const wchar_t kHtmlOpenPattern[] = L"(<html>)";
const wchar_t kHtmlClosePattern[] = L"(</html>)";

// Parses leading decimal digits; text without any digits gives 0.
int32_t StatusNumber(const std::wstring& text) {
  return static_cast<int32_t>(std::wcstol(text.c_str(), nullptr, 10));
}

// The fields every request function reports.
HttpResponse Outcome(const WinHttpClient& client) {
  HttpResponse response;
  // GetStatusCode yields "404" when no status line arrived, so a request that never got an answer
  // reports 404 with answered false.
  response.status_code = StatusNumber(client.GetStatusCode());
  response.answered = !client.status_text().empty();
  response.error_code = static_cast<int32_t>(client.last_error());
  response.file_md5 = client.body_file_md5();
  // Error text is filled in only for a non-zero error code.
  if (response.error_code != 0) response.error_text = wh::ErrorText(client.last_error());
  return response;
}

}  // namespace

namespace utils {

std::wstring Trim(std::wstring_view text, std::wstring_view chars) {
  // Both ends are cut by the same character set, so Trim(L"  a b ", L" ") gives L"a b". Text made
  // only of those characters gives the empty string.
  const size_t begin = text.find_first_not_of(chars);
  if (begin == std::wstring_view::npos) return std::wstring();
  const size_t end = text.find_last_not_of(chars);
  return std::wstring(text.substr(begin, end - begin + 1));
}

}  // namespace utils

bool RegexMatchAll(const std::wstring& pattern, const std::wstring& text,
                   std::vector<std::wstring>* matches) {
  // Cleared first so that a false return always leaves no matches.
  matches->clear();
  if (pattern.empty() || text.empty()) return false;
  std::wregex re;
  try {
    // An invalid pattern is reported as false rather than thrown.
    re.assign(pattern, std::regex_constants::ECMAScript);
  } catch (const std::regex_error&) {
    return false;
  }
  std::vector<std::wstring> folded;
  for (std::wsregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    // Only capture group 1 is collected; matches in which it did not take part are skipped.
    if (it->size() < 2 || !(*it)[1].matched) continue;
    std::wstring capture = (*it)[1].str();
    // Duplicates are found on an upper-cased copy, so "A=1" after "a=1" is dropped and the first
    // spelling is kept.
    std::wstring key = platform::ToUpperInvariant(capture);
    bool seen = false;
    for (const std::wstring& f : folded) seen = seen || f == key;
    if (seen) continue;
    folded.push_back(std::move(key));
    matches->push_back(std::move(capture));
  }
  // Returns true even when nothing matched, so callers test for an empty result separately.
  return true;
}

WinHttpClient::WinHttpClient(std::wstring url, ProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() { Close(); }

void WinHttpClient::Close() {
  // The file is closed first so that its MD5 is recorded before the buffers and the session are
  // released.
  SinkClose();
  // Swapping with an empty string releases the buffer's memory, not just its contents.
  std::string().swap(body_);
  std::string().swap(request_body_);
  if (session_ != nullptr) {
    wh::WinHttpCloseHandle(session_);
    session_ = nullptr;
  }
  // With the callback cleared, ReportProgress calls nothing after Close.
  progress_ = nullptr;
}

void WinHttpClient::set_timeouts(const HttpTimeouts& t) { timeouts_ = t; }

void WinHttpClient::set_options(const HttpOptions& options) {
  // Low-speed limits are passed on only when both the rate and the time are positive. Otherwise
  // the struct stays zero and SendRequest skips that option.
  cancel_ = options.cancel;
  total_timeout_ms_ = options.total_timeout_ms;
  max_body_bytes_ = options.max_body_bytes;
  low_speed_ = {};
  if (options.low_speed_bytes_per_s > 0 && options.low_speed_time_s > 0)
    low_speed_ = {static_cast<uint32_t>(options.low_speed_bytes_per_s),
                  static_cast<uint32_t>(options.low_speed_time_s)};
}

std::wstring WinHttpClient::GetStatusCode() const {
  return status_text_.empty() ? std::wstring(L"404") : status_text_;
}

void WinHttpClient::ReportProgress(uint64_t received) {
  // Reports the percentage of the announced Content-Length, so 512 of 2048 bytes reports 25.0.
  // With no known length (0) nothing is reported.
  if (progress_ && content_length_ != 0)
    progress_(static_cast<double>(received) * 100.0 / static_cast<double>(content_length_));
}

void WinHttpClient::SendRequest(bool raw, std::wstring_view verb_text) {
  if (url_.empty()) {
    last_error_ = platform::kErrorPathNotFound;
    return;
  }
  std::wstring verb;
  // Only all-lower or all-upper spellings are accepted; "Get" fails with an invalid-parameter
  // error before any network work.
  if (verb_text == L"get" || verb_text == L"GET") {
    verb = L"GET";
  } else if (verb_text == L"post" || verb_text == L"POST") {
    verb = L"POST";
  } else {
    last_error_ = platform::kErrorInvalidParameter;
    return;
  }
  // The session is created on first use and kept for later calls on the same client until Close.
  if (session_ == nullptr) {
    session_ = wh::WinHttpOpen(user_agent_, wh::kAccessTypeDefaultProxy, L"", L"", 0);
    if (session_ == nullptr) {
      last_error_ = wh::GetLastError();
      return;
    }
  }
  // Timeouts are applied to the session on every call, so a set_timeouts between calls takes
  // effect.
  wh::WinHttpSetTimeouts(session_, timeouts_.resolve_ms, timeouts_.connect_ms, timeouts_.send_ms,
                         timeouts_.receive_ms);

  wh::UrlComponents parts;
  parts.scheme_capacity = 32;
  parts.host_capacity = kHostNameCapacity;
  parts.path_capacity = kUrlPathCapacity;
  // host_name_ changes only once the URL has been split.
  if (!wh::WinHttpCrackUrl(url_, &parts)) return;
  host_name_ = parts.host;

  wh::HINTERNET connect = wh::WinHttpConnect(session_, parts.host, parts.port);
  if (connect == nullptr) return;
  // A URL whose parts are marked secure sets the secure flag on the request.
  wh::HINTERNET request =
      wh::WinHttpOpenRequest(connect, verb, parts.url_path, parts.secure ? wh::kFlagSecure : 0);
  if (request == nullptr) {
    wh::WinHttpCloseHandle(connect);
    return;
  }
  // The strict-TLS flag has no counterpart: certificates are always checked.
  (void)strict_tls_;

  // The headers belong to the request handle, which every attempt reuses, so
  // they are added once; adding them again would merge each value with
  // itself ("Content-Length: 5; 5").
  if (!request_headers_.empty() &&
      !wh::WinHttpAddRequestHeaders(request, request_headers_,
                                    wh::kAddReqFlagCoalesceWithSemicolon))
    last_error_ = wh::GetLastError();
  if (!request_cookies_.empty() &&
      !wh::WinHttpAddRequestHeaders(request, L"Cookie: " + request_cookies_,
                                    wh::kAddReqFlagCoalesceWithSemicolon))
    last_error_ = wh::GetLastError();

  if (cancel_ != nullptr &&
      !wh::WinHttpSetOption(request, wh::kOptionCancelFlag, &cancel_, sizeof cancel_))
    last_error_ = wh::GetLastError();
  if (low_speed_.seconds > 0 &&
      !wh::WinHttpSetOption(request, wh::kOptionLowSpeedLimit, &low_speed_, sizeof low_speed_))
    last_error_ = wh::GetLastError();
  // The total time-out covers every attempt: each gets what is left of it.
  using Clock = std::chrono::steady_clock;
  // Computed even when total_timeout_ms_ is 0, but consulted only when it is positive.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(total_timeout_ms_);
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (total_timeout_ms_ > 0) {
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        last_error_ = wh::kErrorWinHttpTimeout;
        break;
      }
      // Clamped so that a very long remaining time still fits the 32-bit option.
      const uint32_t left_ms = static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
      if (!wh::WinHttpSetOption(request, wh::kOptionTotalTimeout, &left_ms, sizeof left_ms))
        last_error_ = wh::GetLastError();
    }
    // Only kRetry continues; kDone and kAbort end the loop.
    if (RunAttempt(request, raw, verb) != Attempt::kRetry) break;
    // A set cancel flag also stops further attempts.
    if (cancel_ != nullptr && cancel_->load()) break;
  }
  // Closing the sink here finishes the downloaded file and its MD5 before the handles are
  // released.
  SinkClose();
  wh::WinHttpCloseHandle(request);
  wh::WinHttpCloseHandle(connect);
}

WinHttpClient::Attempt WinHttpClient::RunAttempt(wh::HINTERNET request, bool raw,
                                                 const std::wstring& verb) {
  // The proxy and its credentials are set on the request before every attempt.
  if (!proxy_.empty()) {
    wh::ProxyInfo info;
    info.access_type = wh::kAccessTypeNamedProxy;
    info.proxy = proxy_.substr(0, kProxyNameMax);
    if (!wh::WinHttpSetOption(request, wh::kOptionProxy, &info, sizeof info))
      last_error_ = wh::GetLastError();
    if (!proxy_user_.empty()) {
      if (!wh::WinHttpSetOption(request, wh::kOptionProxyUsername, proxy_user_.c_str(),
                                proxy_user_.size() * sizeof(wchar_t)))
        last_error_ = wh::GetLastError();
      if (!proxy_password_.empty() &&
          !wh::WinHttpSetOption(request, wh::kOptionProxyPassword, proxy_password_.c_str(),
                                proxy_password_.size() * sizeof(wchar_t)))
        last_error_ = wh::GetLastError();
    }
  }

  // The caller's Content-Length header describes the body; no proxy
  // discovery follows a failed send, the next attempt simply sends again.
  if (!wh::WinHttpSendRequest(request, L"", nullptr, 0, 0)) {
    last_error_ = wh::GetLastError();
    return Attempt::kRetry;
  }
  // A failed body write records the error, but the attempt still goes on to receive the response.
  if (!request_body_.empty()) {
    uint32_t written = 0;
    if (!wh::WinHttpWriteData(request, request_body_.data(),
                              static_cast<uint32_t>(request_body_.size()), &written))
      last_error_ = wh::GetLastError();
  }
  if (!wh::WinHttpReceiveResponse(request)) {
    last_error_ = wh::GetLastError();
    return Attempt::kRetry;
  }

  std::wstring text;
  // Headers are parsed before the body is read, so Content-Length is known when ReadBody checks
  // the size limit and reports progress.
  if (wh::WinHttpQueryHeaders(request, wh::kQueryRawHeadersCrlf, &text)) raw_headers_ = text;
  ParseResponseHeaders();
  if (wh::WinHttpQueryHeaders(request, wh::kQueryStatusCode, &text)) status_text_ = text;

  // A body read failure ends the loop without further attempts, unlike a failed send or receive.
  if (!ReadBody(request)) return Attempt::kAbort;
  // A raw request leaves response_text_ as it was, so the truncation check below sees only
  // converted text.
  if (!raw) ConvertBody();

  if (verb == L"GET") {
    std::vector<std::wstring> open, close;
    // A page counts as truncated only when an opening tag is found and no closing tag. Empty text
    // makes RegexMatchAll return false, so it passes.
    if (RegexMatchAll(kHtmlOpenPattern, response_text_, &open) && !open.empty() &&
        RegexMatchAll(kHtmlClosePattern, response_text_, &close) && close.empty()) {
      last_error_ = platform::kErrorInvalidData;  // a truncated page
      return Attempt::kRetry;
    }
  }
  return Attempt::kDone;
}

void WinHttpClient::ParseResponseHeaders() {
  std::vector<std::wstring> found;
  // A locked charset is not overwritten by the server's header; otherwise the first charset found
  // wins.
  if (!charset_locked_ && RegexMatchAll(kCharsetPattern, raw_headers_, &found) && !found.empty())
    charset_ = found[0];
  // Read as 64 bits: archives may be larger than 4 GiB.
  if (RegexMatchAll(kContentLengthPattern, raw_headers_, &found) && !found.empty())
    content_length_ = std::wcstoull(found[0].c_str(), nullptr, 10);
  if (RegexMatchAll(kLocationPattern, raw_headers_, &found) && !found.empty())
    location_ = found[0];
  // Values from every Set-Cookie line are appended to the cookies already collected, joined with
  // "; ", trimmed of blanks and given a final ';'. For example, "a=1; path=/" and "b=2" give "a=1;
  // path=/; b=2;".
  if (RegexMatchAll(kSetCookiePattern, raw_headers_, &found)) {
    for (size_t i = 0; i < found.size(); ++i) {
      if (i > 0) response_cookies_ += L"; ";
      response_cookies_ += found[i];
    }
    response_cookies_ = utils::Trim(response_cookies_, L" ");
    if (!response_cookies_.empty() && response_cookies_.back() != L';') response_cookies_ += L';';
  }
}

bool WinHttpClient::ReadBody(wh::HINTERNET request) {
  // A new attempt starts the body again: memory cleared, a file written by an
  // earlier attempt truncated.
  std::string().swap(body_);
  // Reopening through SinkWrite with no data truncates the file written by an earlier attempt.
  if (sink_ != nullptr) {
    SinkClose();
    if (!SinkWrite(nullptr, 0)) return false;
  }
  // An empty body_file_ keeps the body in memory.
  const bool to_file = !body_file_.empty();
  // An announced length above the limit fails before anything is read; a limit of 0 means no
  // limit.
  if (max_body_bytes_ > 0 && content_length_ > max_body_bytes_) {
    last_error_ = wh::kErrorWinHttpResponseDrainOverflow;
    return false;
  }
  std::vector<char> chunk;
  uint64_t received = 0;
  for (;;) {
    uint32_t available = 0;
    if (!wh::WinHttpQueryDataAvailable(request, &available)) {
      last_error_ = wh::GetLastError();
      break;
    }
    // Reported before each read and once more at the end, so progress shows the bytes received so
    // far.
    ReportProgress(received);
    if (available == 0) break;
    chunk.resize(available);
    uint32_t read = 0;
    if (!wh::WinHttpReadData(request, chunk.data(), available, &read)) {
      last_error_ = wh::GetLastError();
      break;
    }
    if (read == 0) break;
    // Cancellation is checked after a chunk is read, and that chunk is discarded.
    if (cancel_ != nullptr && cancel_->load()) {
      last_error_ = wh::kErrorWinHttpOperationCancelled;
      break;
    }
    // Written as a subtraction so that received + read cannot overflow, since received never
    // exceeds the limit here. With a limit of 100 and 90 bytes received, a 20-byte chunk fails.
    if (max_body_bytes_ > 0 && read > max_body_bytes_ - received) {
      // Ends the transfer: the request handle closes without reading on.
      last_error_ = wh::kErrorWinHttpResponseDrainOverflow;
      received_length_ = received;
      return false;
    }
    if (to_file) {
      if (!SinkWrite(chunk.data(), read)) return false;
    } else {
      body_.append(chunk.data(), read);
    }
    received += read;
  }
  ReportProgress(received);
  received_length_ = received;
  return true;
}

bool WinHttpClient::SinkWrite(const char* data, size_t size) {
  if (sink_ == nullptr) {
    std::optional<std::string> host = platform::ToHostPath(body_file_);
    // "wb" creates the file or truncates an existing one.
    std::FILE* file = host ? std::fopen(host->c_str(), "wb") : nullptr;
    if (file == nullptr) {
      // A path with no host form is reported as ENOENT, converted to a Windows error code.
      last_error_ = platform::ErrnoToWin32(host ? errno : ENOENT);
      // sink_failed_ stays set, which keeps SinkClose from recording an MD5 for a partial file.
      sink_failed_ = true;
      return false;
    }
    sink_ = file;
    // A new file starts a new digest and clears the one recorded for a previous file.
    sink_md5_.Reset();
    body_file_md5_.clear();
  }
  if (size > 0 && std::fwrite(data, 1, size, static_cast<std::FILE*>(sink_)) != size) {
    last_error_ = platform::ErrnoToWin32(errno ? errno : EIO);
    sink_failed_ = true;
    return false;
  }
  // Only bytes that reached the file are hashed, so the digest matches the file's content.
  sink_md5_.Update(data, size);
  return true;
}

bool WinHttpClient::SinkClose() {
  if (sink_ == nullptr) return true;
  // errno is cleared so that a failed fclose which does not set it falls back to EIO instead of a
  // stale value.
  errno = 0;
  const bool ok = std::fclose(static_cast<std::FILE*>(sink_)) == 0;
  sink_ = nullptr;
  // The digest is finished in every case, but it is kept only when the close worked and no earlier
  // write failed.
  const std::string md5 = sink_md5_.FinishHexUpper();
  if (ok && !sink_failed_) body_file_md5_ = md5;
  // An earlier failure keeps its own error code; a failure first seen at close records one here.
  if (!ok && !sink_failed_) {
    last_error_ = platform::ErrnoToWin32(errno ? errno : EIO);
    sink_failed_ = true;
  }
  return ok;
}

void WinHttpClient::ConvertBody() {
  // The text ends at the first zero byte.  UTF-8 and the ANSI code page are
  // the same conversion here, so the charset does not change the result.
  const size_t end = body_.find('\0');
  response_text_ = platform::Utf8ToWide(std::string_view(body_).substr(0, end));
}

HttpResponse WinHttpGet(const std::wstring& url, const std::wstring& path,
                        WinHttpClient::ProgressCallback progress,
                        std::optional<HttpTimeouts> timeouts, const HttpOptions& options) {
  WinHttpClient client(url, std::move(progress));
  if (timeouts) client.set_timeouts(*timeouts);
  client.set_options(options);
  client.set_body_file(path);
  // Always raw, so the body is not converted. With an empty path it stays in the client's memory
  // and is dropped with the client, so only status, errors and the file MD5 are returned.
  client.SendRequest(true, L"GET");
  return Outcome(client);
}

HttpResponse WinHttpDownloadFile(const std::string& url, const std::wstring& path,
                                 WinHttpClient::ProgressCallback progress,
                                 std::optional<HttpTimeouts> timeouts,
                                 const HttpOptions& options) {
  // Widens the UTF-8 URL; otherwise the same as WinHttpGet.
  return WinHttpGet(platform::Utf8ToWide(url), path, std::move(progress), timeouts, options);
}

HttpResponse WinHttpPost(const std::string& url, const std::string& body,
                         const std::string& content_type, const HttpOptions& options) {
  // Posts pass no progress callback and make no set_timeouts call.
  WinHttpClient client(platform::Utf8ToWide(url));
  client.set_options(options);
  // Content-Length is the body's byte count, and every header line ends in CR LF. SendRequest adds
  // these headers once per request.
  client.set_request_headers(L"Content-Length: " + std::to_wstring(body.size()) +
                             L"\r\nContent-Type: " + platform::Utf8ToWide(content_type) +
                             L"\r\n" + platform::Utf8ToWide(services::kBusinessIdHeader) + L": " +
                             platform::Utf8ToWide(services::kBusinessId) + L"\r\n");
  client.set_request_body(body);
  client.SendRequest(false, L"POST");
  HttpResponse response = Outcome(client);
  // The converted text, already cut at its first NUL byte, goes back to UTF-8 for the caller.
  response.body = platform::WideToUtf8(client.response_text());
  return response;
}
