// The WinHTTP stand-in over libcurl.  One request handle drives one easy
// handle inside its own multi handle, so the caller can pull the exchange
// forward step by step (send, write, receive, read) as WinHTTP's synchronous
// calls do.  The multi handle is only a pump: no connection is shared
// between requests.
//
// Flow control: the write callback buffers the body until kMaxBuffered bytes
// wait for the caller, then pauses the transfer; reading the buffer empty
// resumes it.  The read callback hands over the request body as the caller
// writes it and pauses while none is waiting.
//
// Silence limits: every callback that moves bytes (or completes a connect)
// stamps last_activity; the pump aborts the exchange when nothing moved for
// the phase's time-out.
#include "platform/winhttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/curl_global.h"
#include "platform/curl_tls.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform::winhttp {

using Clock = std::chrono::steady_clock;

namespace {

// Each thread keeps its own last error, so one thread's failures never overwrite another's; it is
// set by Fail and never cleared on success, so it is meaningful only right after a call returned
// false or null.
thread_local uint32_t t_last_error = 0;

// Records `code` as the last error and returns false, so the boolean entry points can write
// `return Fail(code);` and the ones returning a handle call it and then return nullptr.
bool Fail(uint32_t code) {
  t_last_error = code;
  return false;
}

// The most response-body bytes held for the caller before the transfer is paused (256 KiB); it
// also sets the point at which Read compacts the receive buffer.
constexpr size_t kMaxBuffered = 256 * 1024;
// Passed to CURLOPT_MAXREDIRS; one redirect more makes libcurl end with CURLE_TOO_MANY_REDIRECTS,
// which MapCurlError reports as a failed redirection.
constexpr int kMaxRedirects = 10;

// Stored in every handle and compared by Lookup before it casts a registered pointer down to
// Session, Connect or Request.
enum class Kind { kSession, kConnect, kRequest };

// Milliseconds per phase, copied from session to connect to request when each is created, so later
// changes to a parent do not reach children that already exist.
struct Timeouts {
  int resolve = kDefaultResolveTimeoutMs;
  int connect = kDefaultConnectTimeoutMs;
  int send = kDefaultSendTimeoutMs;
  int receive = kDefaultReceiveTimeoutMs;
};

// Zero and negative values (such as the -1 that WinHttpSetTimeouts accepts) fall back to the
// default: OrDefault(0, 30) gives 30, OrDefault(5, 30) gives 5.
int OrDefault(int value, int fallback) { return value > 0 ? value : fallback; }

// Proxy choice of a handle; only access type, proxy and bypass come from WinHttpOpen, while user
// and password are set per request through WinHttpSetOption.
struct ProxyConfig {
  uint32_t access_type = kAccessTypeDefaultProxy;
  std::string proxy;
  std::string bypass;
  std::string user;
  std::string password;
};

struct Header {
  std::string name;
  std::string value;
};

// Strips only spaces and tabs at both ends; other whitespace, such as a stray '\r' inside the
// text, is kept.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Translates the CURLcode that ends an exchange into the error codes of this API; CURLE_OK maps to
// 0, meaning success, and any code not listed becomes the internal error.
uint32_t MapCurlError(CURLcode rc) {
  switch (rc) {
    case CURLE_OK: return 0;
    case CURLE_URL_MALFORMAT: return kErrorWinHttpInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return kErrorWinHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kErrorWinHttpCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kErrorWinHttpTimeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS: return kErrorWinHttpRedirectFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: return kErrorWinHttpSecureFailure;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return kErrorWinHttpInvalidServerResponse;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return kErrorWinHttpConnectionError;
    case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
    default: return kErrorWinHttpInternalError;
  }
}

}  // namespace

// Common base of the three handle kinds, so the registry holds them all as one pointer type and
// WinHttpCloseHandle can delete any of them through the virtual destructor.
struct InternetHandle {
  explicit InternetHandle(Kind k) : kind(k) {}
  virtual ~InternetHandle() = default;
  Kind kind;
  Timeouts timeouts;
  std::string agent;
  ProxyConfig proxy;
};

namespace {

struct Session : InternetHandle {
  Session() : InternetHandle(Kind::kSession) {}
};

// Holds only the target host and port; no connection is opened here, each request opens its own
// when it is sent.
struct Connect : InternetHandle {
  Connect() : InternetHandle(Kind::kConnect) {}
  std::string host;
  uint16_t port = 0;
};

// One HTTP exchange with its own easy and multi handle; Send starts it, Write feeds the body,
// Receive waits for the final headers, Available and Read drain the body, and Send may be called
// again because it starts with Reset.
class Request : public InternetHandle {
 public:
  // Register is what makes a new handle visible to Lookup; until it is inserted, every API call
  // given the pointer fails with an invalid-handle error.
  Request() : InternetHandle(Kind::kRequest) {}
  // Reset also releases the libcurl handles and the header list, so deleting a request in any
  // state frees them.
  ~Request() override { Reset(); }

  // Copied from the connect handle by WinHttpOpenRequest; a host containing ':' is taken as an
  // IPv6 literal and bracketed when Send builds the URL.
  std::string host;
  uint16_t port = 0;
  bool secure = false;
  // Compared case-sensitively: only exactly "GET" and "HEAD" go without a body, and any other verb
  // is sent as a POST, renamed through CURLOPT_CUSTOMREQUEST unless it is "POST".
  std::string verb;
  std::string path;
  std::vector<Header> headers;
  const std::atomic<bool>* cancel = nullptr;  // kOptionCancelFlag; outlives the request
  // Read only by Send, which turns it into deadline_, so changing it has effect only on the next
  // Send.
  uint32_t total_timeout_ms = 0;              // kOptionTotalTimeout; 0: none
  LowSpeedLimit low_speed;                    // kOptionLowSpeedLimit

  bool AddHeaders(std::wstring_view text, uint32_t modifiers);
  bool Send(const void* optional, uint32_t optional_length, uint32_t total_length);
  bool Write(const void* buffer, uint32_t length, uint32_t* written);
  bool Receive();
  bool Query(uint32_t level, std::wstring* out) const;
  bool Available(uint32_t* available);
  bool Read(void* buffer, uint32_t to_read, uint32_t* read);

 private:
  const Header* FindHeader(std::string_view name) const;
  void Reset();
  bool Pump(const std::function<bool()>& done_waiting, int silence_ms);
  void Abort(uint32_t error);
  void UpdatePause();
  // A failure the code itself recorded (cancel, time-out, pump error) wins over libcurl's result;
  // 0 means no error so far or a clean end.
  uint32_t ExchangeError() const { return failure_ ? failure_ : MapCurlError(result_); }
  // Bytes received but not yet read by the caller; recv_pos_ marks how much of recv_ was already
  // handed out.
  size_t Buffered() const { return recv_.size() - recv_pos_; }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* data, size_t size, size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnPrereq(void* self, char*, char*, int, int);

  // Created by Send and released by Reset; the multi handle carries only this one easy handle and
  // serves to drive it in steps.
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  // True only while the easy handle is attached to the multi handle; Reset and Abort check it so
  // the handle is detached at most once.
  bool in_multi_ = false;

  // Exchange state.
  bool started_ = false;
  // Set by OnPrereq once libcurl has a connection ready to send on; Send's first pump waits for
  // it.
  bool connected_ = false;
  // Set when libcurl reports the transfer finished or when Abort ends it; after that Pump performs
  // no more work.
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Nonzero only after Abort; ExchangeError prefers it over result_.
  uint32_t failure_ = 0;  // set when the stand-in itself ended the exchange
  // Stamped by Send and by every callback that moves bytes; Pump compares it with the phase's
  // silence limit.
  Clock::time_point last_activity_;
  std::optional<Clock::time_point> deadline_;  // end of the whole exchange

  // Grows with each Write and is never trimmed during the exchange, so OnSeek can rewind to any
  // byte already written.
  std::string send_;  // the request body as written so far
  size_t send_pos_ = 0;
  // How many body bytes libcurl is told to send; OnRead stops at this count even when more was
  // written.
  uint64_t send_total_ = 0;
  bool send_paused_ = false;

  // Bytes received from the answer's body; consumed from recv_pos_ onward and emptied or compacted
  // by OnWrite and Read.
  std::string recv_;
  size_t recv_pos_ = 0;
  bool recv_paused_ = false;

  // Response headers: lines of the response in progress, then of the final one.
  std::vector<std::string> pending_lines_;
  // Header lines of the answer, the status line first; Query skips index 0 when it searches for a
  // named header.
  std::vector<std::string> lines_;
  // Once true it stays true until Reset; OnWrite keeps body bytes only after this, and Receive
  // waits for it.
  bool headers_complete_ = false;
  long pending_status_ = 0;
  long status_ = 0;
  std::string reason_;
  std::string pending_reason_;
};

// Guards only the registry set, not the handles' contents; each lookup holds it just long enough
// to test membership and kind.
std::mutex g_handles_mutex;
// Allocated once and never destroyed, so it stays usable by calls made while static objects are
// being torn down.
std::set<InternetHandle*>& Handles() {
  static auto* handles = new std::set<InternetHandle*>();
  return *handles;
}

// Adds the new handle to the registry under the mutex and returns it unchanged, so creation
// functions can end with `return Register(x);`.
template <typename T>
T* Register(T* handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  Handles().insert(handle);
  return handle;
}

// The live handle of the given kind, or nullptr with the last error set.
template <typename T>
T* Lookup(HINTERNET handle, Kind kind) {
  // Membership in the registry, not the pointer value alone, decides validity: null, a closed
  // handle and a pointer never returned by this API all fail here without being dereferenced.
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  if (handle == nullptr || Handles().count(handle) == 0) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  // The kind is read only after the membership test, so the pointer is known to be a live
  // InternetHandle; a session passed where a request is expected gives the incorrect-handle-type
  // error.
  if (handle->kind != kind) {
    Fail(kErrorWinHttpIncorrectHandleType);
    return nullptr;
  }
  return static_cast<T*>(handle);
}

// Header names are compared without regard to case, so "content-length" and "Content-Length" name
// the same header.
bool IEquals(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

// ---- Request: headers ----

bool Request::AddHeaders(std::wstring_view text, uint32_t modifiers) {
  // Lines may end in CRLF or a bare LF; every line is parsed into `parsed` before any header is
  // changed, so a malformed line leaves the request's headers untouched.
  const std::string all = WideToUtf8(text);
  std::vector<Header> parsed;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    // Blank or whitespace-only lines, such as the empty piece after a trailing CRLF, are skipped
    // rather than rejected.
    if (Trim(line).empty()) continue;
    size_t colon = line.find(':');
    // A line needs a colon and a non-blank name before it; "X-A: 1" gives name "X-A" and value
    // "1", while ": 1" or "X-A" alone fails the whole call.
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)).empty())
      return Fail(kErrorInvalidParameter);
    parsed.push_back({Trim(line.substr(0, colon)), Trim(line.substr(colon + 1))});
  }
  // Text holding only blank lines adds nothing and counts as an invalid parameter.
  if (parsed.empty()) return Fail(kErrorInvalidParameter);

  for (Header& h : parsed) {
    // Looked up before any change for this header, so with the coalescing flags a header earlier
    // in the same text is already found and joined to.
    auto existing = std::find_if(headers.begin(), headers.end(),
                                 [&](const Header& e) { return IEquals(e.name, h.name); });
    // Replace is tested first and so wins when several flags are set: every header of that name is
    // removed, and an empty value makes the call a pure removal.
    if (modifiers & kAddReqFlagReplace) {
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [&](const Header& e) { return IEquals(e.name, h.name); }),
                    headers.end());
      if (!h.value.empty()) headers.push_back(std::move(h));
    } else if (modifiers & (kAddReqFlagCoalesceWithSemicolon | kAddReqFlagCoalesceWithComma)) {
      if (existing == headers.end()) {
        headers.push_back(std::move(h));
      } else {
        // Semicolon wins when both coalescing flags are set; adding "Accept: b" with the comma
        // flag to an existing "Accept: a" gives "Accept: a, b".
        existing->value += (modifiers & kAddReqFlagCoalesceWithSemicolon) ? "; " : ", ";
        existing->value += h.value;
      }
    } else if (modifiers & kAddReqFlagAddIfNew) {
      // Headers earlier in the same text have already been applied when a later one trips this
      // check, so a partial change stays in place.
      if (existing != headers.end()) return Fail(kErrorWinHttpHeaderAlreadyExists);
      headers.push_back(std::move(h));
    } else {
      // With no modifier flag a header is simply appended, so the same name can appear several
      // times and each copy is sent.
      headers.push_back(std::move(h));
    }
  }
  return true;
}

// Returns the first header of that name, ignoring case; Send uses it for Content-Length and
// Content-Type.
const Header* Request::FindHeader(std::string_view name) const {
  for (const Header& h : headers)
    if (IEquals(h.name, name)) return &h;
  return nullptr;
}

// ---- Request: the exchange ----

void Request::Reset() {
  // The easy handle is detached from the multi handle before either is cleaned up, and the header
  // list is freed only after the easy handle that points to it is gone.
  if (easy_ && multi_ && in_multi_) curl_multi_remove_handle(multi_, easy_);
  in_multi_ = false;
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (header_list_) curl_slist_free_all(header_list_);
  easy_ = nullptr;
  multi_ = nullptr;
  header_list_ = nullptr;
  // Every field of the exchange returns to its pre-Send value, which lets Send start a fresh
  // exchange on the same request and makes Write and Receive fail again until it does.
  started_ = connected_ = done_ = false;
  result_ = CURLE_OK;
  failure_ = 0;
  deadline_.reset();
  send_.clear();
  send_pos_ = 0;
  send_total_ = 0;
  send_paused_ = false;
  recv_.clear();
  recv_pos_ = 0;
  recv_paused_ = false;
  pending_lines_.clear();
  lines_.clear();
  headers_complete_ = false;
  pending_status_ = status_ = 0;
  reason_.clear();
  pending_reason_.clear();
}

// Ends the exchange from this side: the easy handle is detached so later pumping cannot move it,
// but it is kept until Reset, and done_ makes every later Pump return false at once.
void Request::Abort(uint32_t error) {
  failure_ = error;
  done_ = true;
  if (easy_ && multi_ && in_multi_) curl_multi_remove_handle(multi_, easy_);
  in_multi_ = false;
}

// Tells libcurl the current pause state of both directions in one mask; after the exchange has
// ended there is nothing to resume.
void Request::UpdatePause() {
  if (!easy_ || done_) return;
  int mask = (send_paused_ ? CURLPAUSE_SEND : 0) | (recv_paused_ ? CURLPAUSE_RECV : 0);
  curl_easy_pause(easy_, mask);
}

// Drives the transfer until done_waiting() holds (true) or the exchange is cancelled, fails, times
// out or finishes without the condition (false, with ExchangeError giving the reason).
bool Request::Pump(const std::function<bool()>& done_waiting, int silence_ms) {
  const auto cancelled = [this] { return cancel != nullptr && cancel->load(); };
  while (!done_waiting()) {
    if (cancelled()) {
      Abort(kErrorWinHttpOperationCancelled);
      return false;
    }
    // An exchange that already ended can no longer bring the condition about, so the pump gives up
    // before calling into libcurl.
    if (done_) return false;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      Abort(kErrorWinHttpInternalError);
      return false;
    }
    int queued = 0;
    // Drains every queued message; only the completion of this request's easy handle matters, and
    // its result becomes result_.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Tested again after the messages are read, so a transfer that finishes while also meeting the
    // condition counts as success.
    if (done_waiting()) return true;
    if (done_) return false;
    const auto now = Clock::now();
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity_);
    // Either limit ends the exchange with a time-out: the phase's silence since the last byte
    // moved, or the overall deadline set by Send from the total time-out option.
    if (idle.count() >= silence_ms || (deadline_ && now >= *deadline_)) {
      Abort(kErrorWinHttpTimeout);
      return false;
    }
    // With a cancel flag the wait is short enough to notice it promptly.
    const int slice = cancel != nullptr ? 100 : 1000;
    // Example: silence 30000 ms, idle 200 ms, no cancel flag: the wait is min(29800, 1000) = 1000
    // ms; with a deadline 50 ms away it drops to 51 ms, the extra millisecond making up for the
    // truncation of duration_cast so the check after the wait sees the deadline passed.
    int64_t wait_ms = std::min<int64_t>(silence_ms - idle.count(), slice);
    if (deadline_) {
      wait_ms = std::min<int64_t>(
          wait_ms,
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now).count() + 1);
    }
    const int wait = static_cast<int>(wait_ms);
    // At least 1 ms, so a wait rounded down to 0 cannot turn the loop into a busy spin; poll also
    // returns early when the socket is ready.
    curl_multi_poll(multi_, nullptr, 0, std::max(wait, 1), nullptr);
  }
  return true;
}

// Called by libcurl once per header line of each response, including interim ones and redirects;
// lines collect in pending_lines_ and are promoted to lines_ only when a response turns out to be
// the answer.
size_t Request::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Header bytes count as activity, so a server sending headers slowly does not trip the silence
  // limit.
  r->last_activity_ = Clock::now();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new response and discards any lines of the one before; "HTTP/1.1 404
  // Not Found" gives status 404 and reason "Not Found".
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (an interim one, a redirect or the final one).
    r->pending_lines_.clear();
    r->pending_status_ = 0;
    r->pending_reason_.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      r->pending_status_ = std::strtol(code.c_str(), nullptr, 10);
      // A status line with no reason after the code, such as "HTTP/1.1 200", leaves the reason
      // empty.
      if (sp2 != std::string_view::npos) r->pending_reason_ = std::string(rest.substr(sp2 + 1));
    }
    r->pending_lines_.emplace_back(line);
    return n;
  }
  if (!line.empty()) {
    r->pending_lines_.emplace_back(line);
    return n;
  }
  // The blank line ends a response's headers.  Interim responses and
  // redirects that libcurl follows are not the answer.
  const long status = r->pending_status_;
  bool followed = false;
  // A 3xx response carrying a Location header is one libcurl follows, so it is not the answer; 304
  // never counts as followed, and a 3xx without Location is kept as the answer.
  if (status >= 300 && status < 400 && status != 304) {
    for (const std::string& h : r->pending_lines_)
      if (h.size() > 9 && IEquals(std::string_view(h).substr(0, 9), "location:")) followed = true;
  }
  // 1xx responses and followed redirects are skipped; the first response of status 200 or more
  // that is not followed fills lines_, status_ and reason_ and releases the body to OnWrite.
  if (status >= 200 && !followed) {
    r->lines_ = r->pending_lines_;
    r->status_ = status;
    r->reason_ = r->pending_reason_;
    r->headers_complete_ = true;
  }
  return n;
}

// Body bytes are kept only for the answer; those of interim or redirect responses are consumed and
// thrown away.
size_t Request::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  const size_t n = size * count;
  if (!r->headers_complete_) return n;  // body of a response that is not the answer
  // The limit is checked before appending, so the buffer can pass kMaxBuffered by one chunk;
  // returning the pause value makes libcurl keep this chunk and offer it again after Available
  // unpauses the transfer.
  if (r->Buffered() >= kMaxBuffered) {
    r->recv_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Once the caller has read everything, the buffer restarts at offset 0 instead of growing behind
  // consumed bytes.
  if (r->recv_pos_ > 0 && r->recv_pos_ == r->recv_.size()) {
    r->recv_.clear();
    r->recv_pos_ = 0;
  }
  r->recv_.append(data, n);
  r->last_activity_ = Clock::now();
  return n;
}

// Supplies the request body to libcurl from send_; returning 0 once send_total_ bytes have gone
// tells libcurl the body is complete.
size_t Request::OnRead(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  const size_t want = size * count;
  if (r->send_pos_ >= r->send_total_) return 0;
  const size_t ready = r->send_.size() - r->send_pos_;
  // The caller has not written the next bytes yet: the upload pauses, and Write resumes it after
  // appending more.
  if (ready == 0) {
    r->send_paused_ = true;
    return CURL_READFUNC_PAUSE;
  }
  // Bounded three ways: libcurl's buffer, what the caller has written, and the declared total, so
  // bytes written beyond send_total_ are never sent.
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>({want, ready, r->send_total_ - r->send_pos_}));
  std::memcpy(data, r->send_.data() + r->send_pos_, n);
  r->send_pos_ += n;
  r->last_activity_ = Clock::now();
  return n;
}

// Lets libcurl rewind the body, for example to send it again on a redirect; only absolute
// positions within the bytes already written can be reached, anything else is refused.
int Request::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* r = static_cast<Request*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r->send_.size())
    return CURL_SEEKFUNC_CANTSEEK;
  r->send_pos_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called by libcurl once a connection is ready and before the request goes out; the flag it sets
// ends the connect wait in Send, and the stamp starts the silence count for sending.
int Request::OnPrereq(void* self, char*, char*, int, int) {
  auto* r = static_cast<Request*>(self);
  r->connected_ = true;
  r->last_activity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

bool Request::Send(const void* optional, uint32_t optional_length, uint32_t total_length) {
  // Any earlier exchange on this request is discarded first, so each Send starts from clean state.
  Reset();
  EnsureCurlGlobal();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) {
    Reset();
    return Fail(kErrorNotEnoughMemory);
  }

  const bool is_get = verb == "GET";
  const bool is_head = verb == "HEAD";
  const bool has_body = !is_get && !is_head;
  // GET and HEAD never send a body, so optional data and lengths are ignored for them.
  if (has_body) {
    if (optional && optional_length) send_.assign(static_cast<const char*>(optional), optional_length);
    // Example: optional_length 10 and total_length 0 give a body of 10 bytes; total_length 100
    // with 10 bytes of optional data means 90 more are expected from Write.
    send_total_ = std::max<uint64_t>(total_length, optional_length);
    // A Content-Length header set by the caller overrides both lengths; a value that is empty or
    // not wholly decimal, such as "12x", fails the call.
    if (const Header* cl = FindHeader("Content-Length")) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(cl->value.c_str(), &end, 10);
      if (cl->value.empty() || *end != '\0') {
        Reset();
        return Fail(kErrorInvalidParameter);
      }
      send_total_ = v;
    }
  }

  std::string url = secure ? "https://" : "http://";
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure ? 443 : 80)) url += ":" + std::to_string(port);
  url += path.empty() ? "/" : path;

  // libcurl defaults that WinHTTP does not send.
  header_list_ = curl_slist_append(header_list_, "Accept:");
  // An empty value after the colon makes libcurl drop that header instead of sending its own
  // default.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  if (has_body && !FindHeader("Content-Type"))
    header_list_ = curl_slist_append(header_list_, "Content-Type:");
  for (const Header& h : headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Request::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Request::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Request::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // A secure request may be redirected only to https, while a plain one may move up to https; any
  // other scheme fails the redirect.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The resolve time-out is added to the connect time-out, since libcurl's connect limit covers
  // name resolution too; example: resolve 2000 and connect 5000 give 7000 ms, and -1 for resolve
  // adds nothing.
  const int connect_ms = OrDefault(timeouts.connect, kDefaultConnectTimeoutMs) +
                         std::max(timeouts.resolve, 0);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  if (low_speed.bytes_per_second > 0 && low_speed.seconds > 0) {
    // libcurl leaves a paused transfer (a caller reading slowly) out of this check.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed.bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed.seconds));
  }
  // When the TLS settings cannot be applied the request fails before any connection is attempted,
  // with the libcurl handles released.
  if (ApplyCurlTlsPolicy(e) != CURLE_OK) {
    Reset();
    return Fail(kErrorWinHttpSecureFailure);
  }
  switch (proxy.access_type) {
    case kAccessTypeNamedProxy:
      curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
      if (!proxy.bypass.empty()) {
        std::string list = proxy.bypass;
        // The bypass list may be separated by semicolons or spaces; both become commas for
        // libcurl, so "a;b c" turns into "a,b,c".
        std::replace(list.begin(), list.end(), ';', ',');
        std::replace(list.begin(), list.end(), ' ', ',');
        curl_easy_setopt(e, CURLOPT_NOPROXY, list.c_str());
      }
      if (!proxy.user.empty()) curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      if (!proxy.password.empty())
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
      break;
    case kAccessTypeNoProxy:
      // An empty proxy string tells libcurl not to use a proxy, including one named in the
      // environment.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    default:
      break;  // libcurl reads http_proxy, https_proxy and no_proxy
  }
  if (is_get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (is_head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Request::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Request::OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    // The body size is declared up front; with no Content-Length set by the caller libcurl sends
    // send_total_ as the length.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send_total_));
    if (verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  // A failed attach leaves started_ false, so Write and Receive refuse the request until a later
  // Send succeeds.
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    Reset();
    return Fail(kErrorWinHttpInternalError);
  }
  in_multi_ = true;
  started_ = true;
  last_activity_ = Clock::now();
  // The deadline counts from this moment and covers connecting, sending and receiving alike.
  if (total_timeout_ms > 0) deadline_ = last_activity_ + std::chrono::milliseconds(total_timeout_ms);
  // libcurl ends a slow connect itself; the margin only guards the pump.
  if (!Pump([this] { return connected_; }, connect_ms + 1000)) return Fail(ExchangeError());
  return true;
}

// Appends the caller's bytes to the body and pumps until libcurl has taken them or the declared
// total, so `written` is all of `length` on success and 0 on failure.
bool Request::Write(const void* buffer, uint32_t length, uint32_t* written) {
  if (written) *written = 0;
  if (!started_) return Fail(kErrorWinHttpIncorrectHandleState);
  // An exchange that already failed makes every later write fail with the same error; one that
  // ended cleanly still accepts bytes.
  if (done_ && ExchangeError() != 0) return Fail(ExchangeError());
  if (length == 0) return true;
  const size_t target = send_.size() + length;
  send_.append(static_cast<const char*>(buffer), length);
  // Resumes an upload that OnRead paused while it waited for these bytes.
  if (send_paused_) {
    send_paused_ = false;
    UpdatePause();
  }
  // Example: send_total_ 100 with 90 bytes written so far and a write of 20: target is 110, the
  // goal is 100, and the 10 bytes past the total are kept but never sent.
  const uint64_t goal = std::min<uint64_t>(target, send_total_);
  const int silence = OrDefault(timeouts.send, kDefaultSendTimeoutMs);
  if (!Pump([&] { return send_pos_ >= goal || done_; }, silence) || ExchangeError() != 0)
    return Fail(ExchangeError());
  if (written) *written = length;
  return true;
}

bool Request::Receive() {
  if (!started_) return Fail(kErrorWinHttpIncorrectHandleState);
  // Unless the exchange has already ended, every declared body byte must have been written before
  // the response is awaited.
  if (!done_ && send_.size() < send_total_) return Fail(kErrorWinHttpIncorrectHandleState);
  const int silence = OrDefault(timeouts.receive, kDefaultReceiveTimeoutMs);
  if (!Pump([this] { return headers_complete_; }, silence)) {
    const uint32_t error = ExchangeError();
    // Ending without final headers and without a recorded error, such as a completed exchange that
    // had only interim responses, is reported as a response that could not be parsed.
    return Fail(error ? error : kErrorWinHttpInvalidServerResponse);
  }
  return true;
}

// Reads only the final response's headers, so it needs Receive to have succeeded; lines_ keeps the
// server's text as received.
bool Request::Query(uint32_t level, std::wstring* out) const {
  if (!headers_complete_) return Fail(kErrorWinHttpIncorrectHandleState);
  auto header_value = [&](std::string_view name, std::string* value) {
    // Index 0 is the status line, which would otherwise match a name search on the colon of a
    // URL-like reason.
    for (size_t i = 1; i < lines_.size(); ++i) {
      std::string_view line(lines_[i]);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && IEquals(Trim(line.substr(0, colon)), name)) {
        *value = Trim(line.substr(colon + 1));
        return true;
      }
    }
    return false;
  };
  std::string text;
  switch (level) {
    case kQueryStatusCode:
      text = std::to_string(status_);
      break;
    case kQueryStatusText:
      text = reason_;
      break;
    case kQueryRawHeadersCrlf:
      // The status line and each header followed by CRLF, then one extra CRLF that ends the block.
      for (const std::string& line : lines_) text += line + "\r\n";
      text += "\r\n";
      break;
    case kQueryRawHeaders:
      // Each line ends in a NUL character, including the last one.
      for (const std::string& line : lines_) {
        text += line;
        text.push_back('\0');
      }
      break;
    case kQueryContentLength:
      if (!header_value("Content-Length", &text)) return Fail(kErrorWinHttpHeaderNotFound);
      break;
    case kQueryLocation:
      if (!header_value("Location", &text)) return Fail(kErrorWinHttpHeaderNotFound);
      break;
    default:
      return Fail(kErrorInvalidParameter);
  }
  *out = Utf8ToWide(text);
  return true;
}

// Reports how many body bytes can be read now, waiting for more when none are buffered; true with
// 0 means the body has ended.
bool Request::Available(uint32_t* available) {
  *available = 0;
  if (!headers_complete_) return Fail(kErrorWinHttpIncorrectHandleState);
  if (Buffered() == 0) {
    if (recv_paused_) {
      recv_paused_ = false;
      UpdatePause();  // libcurl may hand over the held chunk right here
    }
    const int silence = OrDefault(timeouts.receive, kDefaultReceiveTimeoutMs);
    // Its result is not used: what is buffered afterwards, and how the exchange stands, decide the
    // outcome below.
    Pump([this] { return Buffered() > 0; }, silence);
  }
  if (Buffered() > 0) {
    *available = static_cast<uint32_t>(std::min<size_t>(Buffered(), UINT32_MAX));
    return true;
  }
  if (done_ && ExchangeError() == 0) return true;  // the body has ended
  // Ending with an empty buffer on anything but a clean finish fails with the recorded error, or
  // with the internal error when none was recorded.
  return Fail(ExchangeError() ? ExchangeError() : kErrorWinHttpInternalError);
}

// Copies at most `to_read` of the buffered bytes after Available has waited for some; a read of 0
// bytes still waits and reports body end the same way.
bool Request::Read(void* buffer, uint32_t to_read, uint32_t* read) {
  *read = 0;
  uint32_t available = 0;
  if (!Available(&available)) return false;
  const size_t n = std::min<size_t>(available, to_read);
  std::memcpy(buffer, recv_.data() + recv_pos_, n);
  recv_pos_ += n;
  // A fully read buffer is emptied; otherwise, once the consumed prefix reaches kMaxBuffered, it
  // is cut away. Example: 300 KiB buffered and 260 KiB read erases those 260 KiB and leaves 40 KiB
  // at offset 0.
  if (recv_pos_ == recv_.size()) {
    recv_.clear();
    recv_pos_ = 0;
  } else if (recv_pos_ >= kMaxBuffered) {
    recv_.erase(0, recv_pos_);
    recv_pos_ = 0;
  }
  *read = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

// ---- The API ----

uint32_t GetLastError() { return t_last_error; }

// Message text for each known error code; any other code gives "error " followed by its decimal
// value.
std::string ErrorText(uint32_t code) {
  switch (code) {
    case kErrorWinHttpTimeout: return "The operation timed out";
    case kErrorWinHttpInternalError: return "An internal error occurred in the Microsoft Windows HTTP Services";
    case kErrorWinHttpInvalidUrl: return "The URL is invalid";
    case kErrorWinHttpUnrecognizedScheme: return "The URL does not use a recognized protocol";
    case kErrorWinHttpNameNotResolved: return "The server name or address could not be resolved";
    case kErrorWinHttpInvalidOption: return "An invalid option value was specified";
    case kErrorWinHttpOperationCancelled: return "The operation has been canceled";
    case kErrorWinHttpIncorrectHandleType: return "The type of handle supplied is incorrect for this operation";
    case kErrorWinHttpIncorrectHandleState: return "The handle is in the wrong state for the requested operation";
    case kErrorWinHttpCannotConnect: return "A connection with the server could not be established";
    case kErrorWinHttpConnectionError: return "The connection with the server was terminated abnormally";
    case kErrorWinHttpHeaderNotFound: return "The requested header could not be located";
    case kErrorWinHttpInvalidServerResponse: return "The server response could not be parsed";
    case kErrorWinHttpHeaderAlreadyExists: return "The header could not be added because it already exists";
    case kErrorWinHttpRedirectFailed: return "The redirection failed";
    case kErrorWinHttpSecureFailure: return "A security error occurred";
    case kErrorWinHttpResponseDrainOverflow: return "The response exceeded an internal size limit";
    case kErrorFileNotFound: return "The system cannot find the file specified";
    case kErrorPathNotFound: return "The system cannot find the path specified";
    case kErrorAccessDenied: return "Access is denied";
    case kErrorInvalidHandle: return "The handle is invalid";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command";
    case kErrorInvalidData: return "The data is invalid";
    case kErrorWriteFault: return "The system cannot write to the specified device";
    case kErrorInvalidParameter: return "The parameter is incorrect";
    case kErrorDiskFull: return "There is not enough space on the disk";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small";
    default: return "error " + std::to_string(code);
  }
}

// Creates a session that only stores settings for later handles; only flags of 0 are accepted, and
// a named proxy must give a proxy string.
HINTERNET WinHttpOpen(std::wstring_view agent, uint32_t access_type, std::wstring_view proxy,
                      std::wstring_view bypass, uint32_t flags) {
  if (flags != 0) {  // only the synchronous mode exists here
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  if (access_type != kAccessTypeDefaultProxy && access_type != kAccessTypeNoProxy &&
      access_type != kAccessTypeNamedProxy) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  if (access_type == kAccessTypeNamedProxy && proxy.empty()) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  auto* s = new Session();
  s->agent = WideToUtf8(agent);
  s->proxy.access_type = access_type;
  s->proxy.proxy = WideToUtf8(proxy);
  s->proxy.bypass = WideToUtf8(bypass);
  return Register(s);
}

// The membership test runs under the lock, but the write to the handle happens after it is
// released.
bool WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms,
                        int receive_ms) {
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    if (handle == nullptr || Handles().count(handle) == 0) return Fail(kErrorInvalidHandle);
  }
  // -1 is accepted for each phase; the request code later treats it like 0, falling back to the
  // default, and adds nothing for resolve.
  if (resolve_ms < -1 || connect_ms < -1 || send_ms < -1 || receive_ms < -1)
    return Fail(kErrorInvalidParameter);
  // Applies only to this handle; handles created from it afterwards copy the new values, existing
  // children keep theirs.
  handle->timeouts = {resolve_ms, connect_ms, send_ms, receive_ms};
  return true;
}

// Splits an http or https URL into scheme, host, port, path and extra text, and fills each part
// only when the caller gave it a nonzero capacity.
bool WinHttpCrackUrl(std::wstring_view url, UrlComponents* c) {
  if (c == nullptr) return Fail(kErrorInvalidParameter);
  const size_t sep = url.find(L"://");
  if (sep == std::wstring_view::npos) return Fail(kErrorWinHttpUnrecognizedScheme);
  std::wstring scheme(url.substr(0, sep));
  bool secure;
  if (EqualsIgnoreCase(scheme, L"https")) {
    secure = true;
  } else if (EqualsIgnoreCase(scheme, L"http")) {
    secure = false;
  } else {
    return Fail(kErrorWinHttpUnrecognizedScheme);
  }
  // The authority ends at the first '/', '?' or '#', so "h?x" has authority "h" and tail "?x".
  std::wstring_view rest = url.substr(sep + 3);
  const size_t path_start = rest.find_first_of(L"/?#");
  std::wstring_view authority = rest.substr(0, path_start);
  std::wstring_view tail =
      path_start == std::wstring_view::npos ? std::wstring_view() : rest.substr(path_start);
  // The last '@' is used, so only what follows it is taken as host and port.
  if (size_t at = authority.rfind(L'@'); at != std::wstring_view::npos)
    authority = authority.substr(at + 1);  // user information is not used
  std::wstring host;
  std::wstring_view port_text;
  // A bracketed host is an IPv6 literal, whose colons are part of the address; only a colon right
  // after ']' can start a port.
  if (!authority.empty() && authority.front() == L'[') {
    size_t close = authority.find(L']');
    if (close == std::wstring_view::npos) return Fail(kErrorWinHttpInvalidUrl);
    host = std::wstring(authority.substr(1, close - 1));
    std::wstring_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != L':') return Fail(kErrorWinHttpInvalidUrl);
      port_text = after.substr(1);
    }
  } else {
    // Without brackets the last colon starts the port, and with no colon the whole authority is
    // the host; "h:" gives an empty port, which keeps the scheme's default.
    size_t colon = authority.rfind(L':');
    host = std::wstring(authority.substr(0, colon));
    if (colon != std::wstring_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(kErrorWinHttpInvalidUrl);
  uint32_t port = secure ? 443 : 80;
  if (!port_text.empty()) {
    // At most five digits, each 0 to 9, and the value must be 1 to 65535: "70000" passes the digit
    // test but fails the range check.
    if (port_text.size() > 5) return Fail(kErrorWinHttpInvalidUrl);
    port = 0;
    for (wchar_t ch : port_text) {
      if (ch < L'0' || ch > L'9') return Fail(kErrorWinHttpInvalidUrl);
      port = port * 10 + static_cast<uint32_t>(ch - L'0');
    }
    if (port == 0 || port > 65535) return Fail(kErrorWinHttpInvalidUrl);
  }
  const size_t extra_start = tail.find_first_of(L"?#");
  std::wstring_view path_only = tail.substr(0, extra_start);
  std::wstring_view extra =
      extra_start == std::wstring_view::npos ? std::wstring_view() : tail.substr(extra_start);
  // Example: for "/a?b#c" the path is "/a" and the extra text "?b#c" when extra is wanted; without
  // an extra capacity the path keeps the whole "/a?b#c".
  std::wstring_view path = c->extra_capacity ? path_only : tail;

  // Capacity 0 means the part is not wanted; otherwise it must be longer than the text, leaving
  // room for a terminator, so a host of 5 characters needs a capacity of 6 or more.
  auto fits = [](size_t capacity, size_t length) { return capacity == 0 || length < capacity; };
  if (!fits(c->scheme_capacity, scheme.size()) || !fits(c->host_capacity, host.size()) ||
      !fits(c->path_capacity, path.size()) || !fits(c->extra_capacity, extra.size()))
    return Fail(kErrorInsufficientBuffer);
  c->scheme = c->scheme_capacity ? scheme : std::wstring();
  c->secure = secure;
  c->host = c->host_capacity ? host : std::wstring();
  c->port = static_cast<uint16_t>(port);
  c->url_path = c->path_capacity ? std::wstring(path) : std::wstring();
  c->extra_info = c->extra_capacity ? std::wstring(extra) : std::wstring();
  return true;
}

// Copies the session's settings into a new connect handle; nothing points back to the session, so
// closing the session leaves its connect handles usable.
HINTERNET WinHttpConnect(HINTERNET session, std::wstring_view host, uint16_t port) {
  Session* s = Lookup<Session>(session, Kind::kSession);
  if (!s) return nullptr;
  if (host.empty()) {
    Fail(kErrorWinHttpInvalidUrl);
    return nullptr;
  }
  auto* c = new Connect();
  c->timeouts = s->timeouts;
  c->agent = s->agent;
  c->proxy = s->proxy;
  c->host = WideToUtf8(host);
  c->port = port;
  return Register(c);
}

// Builds a request from the connect handle's settings; its secure flag comes only from the flags
// here, never from the connect handle.
HINTERNET WinHttpOpenRequest(HINTERNET connect, std::wstring_view verb, std::wstring_view path,
                             uint32_t flags) {
  Connect* c = Lookup<Connect>(connect, Kind::kConnect);
  if (!c) return nullptr;
  auto* r = new Request();
  r->timeouts = c->timeouts;
  r->agent = c->agent;
  r->proxy = c->proxy;
  r->host = c->host;
  r->secure = (flags & kFlagSecure) != 0;
  // Port 0 on the connect handle picks the scheme's default: 443 when secure, else 80.
  r->port = c->port ? c->port : (r->secure ? 443 : 80);
  r->verb = verb.empty() ? "GET" : WideToUtf8(verb);
  r->path = WideToUtf8(path);
  // A path given without a leading slash gets one, so "a/b" becomes "/a/b"; an empty path stays
  // empty and Send sends "/".
  if (!r->path.empty() && r->path.front() != '/') r->path.insert(0, "/");
  return Register(r);
}

bool WinHttpSetOption(HINTERNET request, uint32_t option, const void* buffer, size_t length) {
  Request* r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return false;
  if (buffer == nullptr) return Fail(kErrorInvalidParameter);
  switch (option) {
    case kOptionProxy: {
      // The size must equal the structure exactly, otherwise the call fails without changing the
      // request.
      if (length != sizeof(ProxyInfo)) return Fail(kErrorInsufficientBuffer);
      const auto* info = static_cast<const ProxyInfo*>(buffer);
      if (info->access_type == kAccessTypeNamedProxy && info->proxy.empty())
        return Fail(kErrorInvalidParameter);
      r->proxy.access_type = info->access_type;
      r->proxy.proxy = WideToUtf8(info->proxy);
      r->proxy.bypass = WideToUtf8(info->bypass);
      return true;
    }
    case kOptionProxyUsername:
    case kOptionProxyPassword: {
      // `length` is in bytes and converted to a count of wide characters; a trailing NUL, if
      // counted, is carried into the stored text.
      const std::string text = WideToUtf8(
          std::wstring_view(static_cast<const wchar_t*>(buffer), length / sizeof(wchar_t)));
      (option == kOptionProxyUsername ? r->proxy.user : r->proxy.password) = text;
      return true;
    }
    case kOptionCancelFlag: {
      if (length != sizeof(const std::atomic<bool>*)) return Fail(kErrorInsufficientBuffer);
      // The buffer holds a pointer to the flag, not the flag itself; Pump reads the flag during
      // every later wait.
      r->cancel = *static_cast<const std::atomic<bool>* const*>(buffer);
      return true;
    }
    case kOptionTotalTimeout: {
      if (length != sizeof(uint32_t)) return Fail(kErrorInsufficientBuffer);
      // Stored here and turned into a deadline only by the next Send; 0 means no overall limit.
      r->total_timeout_ms = *static_cast<const uint32_t*>(buffer);
      return true;
    }
    case kOptionLowSpeedLimit: {
      if (length != sizeof(LowSpeedLimit)) return Fail(kErrorInsufficientBuffer);
      // Applied by Send only when both the rate and the seconds are above zero.
      r->low_speed = *static_cast<const LowSpeedLimit*>(buffer);
      return true;
    }
    default:
      // Among the options not offered: the security flags, so certificate
      // checks cannot be switched off.
      return Fail(kErrorWinHttpInvalidOption);
  }
}

bool WinHttpAddRequestHeaders(HINTERNET request, std::wstring_view headers, uint32_t modifiers) {
  Request* r = Lookup<Request>(request, Kind::kRequest);
  return r && r->AddHeaders(headers, modifiers);
}

bool WinHttpSendRequest(HINTERNET request, std::wstring_view headers, const void* optional,
                        uint32_t optional_length, uint32_t total_length) {
  Request* r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return false;
  // Extra headers given here are added plainly, duplicates allowed, before the exchange starts;
  // malformed ones fail the call without sending.
  if (!headers.empty() && !r->AddHeaders(headers, kAddReqFlagAdd)) return false;
  return r->Send(optional, optional_length, total_length);
}

bool WinHttpWriteData(HINTERNET request, const void* buffer, uint32_t length, uint32_t* written) {
  Request* r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return false;
  // A null buffer is accepted only together with length 0, which Write treats as a no-op success.
  if (buffer == nullptr && length) return Fail(kErrorInvalidParameter);
  return r->Write(buffer, length, written);
}

bool WinHttpReceiveResponse(HINTERNET request) {
  Request* r = Lookup<Request>(request, Kind::kRequest);
  return r && r->Receive();
}

bool WinHttpQueryHeaders(HINTERNET request, uint32_t info_level, std::wstring* out) {
  Request* r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return false;
  if (out == nullptr) return Fail(kErrorInvalidParameter);
  return r->Query(info_level, out);
}

bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t* available) {
  Request* r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return false;
  if (available == nullptr) return Fail(kErrorInvalidParameter);
  return r->Available(available);
}

bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t to_read, uint32_t* read) {
  Request* r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return false;
  // `read` must always be given; a null buffer is accepted only for a read of 0 bytes.
  if (read == nullptr || (buffer == nullptr && to_read)) return Fail(kErrorInvalidParameter);
  return r->Read(buffer, to_read, read);
}

// Works for every handle kind; removing it from the registry first makes later calls with the same
// pointer fail at Lookup.
bool WinHttpCloseHandle(HINTERNET handle) {
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    if (handle == nullptr || Handles().erase(handle) == 0) return Fail(kErrorInvalidHandle);
  }
  // Deleted outside the lock; a request's destructor runs Reset, so any open exchange is torn down
  // here.
  delete handle;
  return true;
}

}  // namespace platform::winhttp
