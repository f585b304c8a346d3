// The WinHTTP stand-in: a session / connect / request API shaped like
// WinHTTP's synchronous mode, backed by one libcurl easy handle per exchange.
//
// Flow, as on Windows:
//   session = WinHttpOpen(agent, ...)          user agent, proxy policy, time-outs
//   connect = WinHttpConnect(session, host, port)   nothing goes on the wire yet
//   request = WinHttpOpenRequest(connect, verb, path, flags)
//   WinHttpAddRequestHeaders / WinHttpSetOption
//   WinHttpSendRequest   connects (TLS included) and starts sending the request
//   WinHttpWriteData     hands over request body bytes
//   WinHttpReceiveResponse   waits for the final response's status and headers
//   WinHttpQueryHeaders, then WinHttpQueryDataAvailable / WinHttpReadData
//   until 0 bytes are available
//   WinHttpCloseHandle on each handle (any order; children keep what they need)
//
// The body streams: at most about 256 KiB of the response is held between the
// socket and the caller (libcurl is paused when the caller reads slower than
// the server sends), so a download of any size runs in bounded memory.
//
// What a server sees: the request line, Host, User-Agent (when the session has
// one) and exactly the headers the caller added.  libcurl's own defaults that
// WinHTTP would not send (Accept, Expect, a default Content-Type) are removed.
// A request with a body declares its length through the caller's
// "Content-Length" header, else through the total length given to
// WinHttpSendRequest.  Redirects are followed as WinHTTP does by default (at
// most 10, never from https to http).
//
// Transport policy: TLS peers and host names are always verified (the system
// CA store plus the CaFile setting; there is no option to turn this off); the
// proxy comes from the standard environment variables (http_proxy,
// https_proxy, no_proxy) or from an explicit named proxy, never from
// auto-discovery.  Time-outs: connect as set; send and receive are limits on
// silence (no byte moved for that long ends the exchange with
// kErrorWinHttpTimeout).  A time-out of 0 or less means the default (60 s
// connect, 30 s send and receive), so no exchange can hang.
//
// Every function returns false (or nullptr) on failure and leaves the reason
// in GetLastError() of the calling thread.  A request handle belongs to the
// thread that uses it; different handles may be used on different threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::winhttp {

struct InternetHandle;
using HINTERNET = InternetHandle*;

// Access types of WinHttpOpen and of the proxy option.
constexpr uint32_t kAccessTypeDefaultProxy = 0;  // standard proxy environment variables
constexpr uint32_t kAccessTypeNoProxy = 1;
constexpr uint32_t kAccessTypeNamedProxy = 3;

// WinHttpOpenRequest flags.
constexpr uint32_t kFlagSecure = 0x00800000;

// WinHttpAddRequestHeaders modifiers.
constexpr uint32_t kAddReqFlagAdd = 0x20000000;
constexpr uint32_t kAddReqFlagAddIfNew = 0x10000000;
constexpr uint32_t kAddReqFlagCoalesceWithComma = 0x40000000;
constexpr uint32_t kAddReqFlagCoalesceWithSemicolon = 0x01000000;
constexpr uint32_t kAddReqFlagReplace = 0x80000000;

// WinHttpQueryHeaders info levels.
constexpr uint32_t kQueryContentLength = 5;
constexpr uint32_t kQueryStatusCode = 19;
constexpr uint32_t kQueryStatusText = 20;
constexpr uint32_t kQueryRawHeaders = 21;      // lines separated by NUL characters
constexpr uint32_t kQueryRawHeadersCrlf = 22;  // status line and headers, CR LF, blank line last
constexpr uint32_t kQueryLocation = 33;

// WinHttpSetOption options.
constexpr uint32_t kOptionProxy = 38;               // buffer: ProxyInfo
constexpr uint32_t kOptionProxyUsername = 0x1002;   // buffer: wchar_t text
constexpr uint32_t kOptionProxyPassword = 0x1003;   // buffer: wchar_t text
// Not a WinHTTP option: the request's cancel flag.  Buffer: a
// `const std::atomic<bool>*` (length: the pointer's size), which must outlive
// the request.  Once another thread sets the flag, the request's blocking
// calls fail with kErrorWinHttpOperationCancelled within about 100 ms (bytes
// already buffered can still be read); so does every later call that would
// move bytes.  The counterpart of closing the handle from another thread on
// Windows, without sharing the handle.
constexpr uint32_t kOptionCancelFlag = 0x7F000001;
// Not a WinHTTP option: a bound on the whole exchange that the next
// WinHttpSendRequest starts.  Buffer: a uint32_t count of milliseconds (0: no
// bound).  Once it has passed, every call that would wait fails with
// kErrorWinHttpTimeout, however steadily bytes arrive.
constexpr uint32_t kOptionTotalTimeout = 0x7F000002;
// Not a WinHTTP option: ends an exchange whose answer moves slower than
// `bytes_per_second` for `seconds` in a row with kErrorWinHttpTimeout (the
// silence limits alone accept a server that sends a byte now and then).
// Buffer: a LowSpeedLimit; zeros switch it off.  Applies from the next
// WinHttpSendRequest.
constexpr uint32_t kOptionLowSpeedLimit = 0x7F000003;

// Error codes, as WinHTTP numbers them.
constexpr uint32_t kErrorWinHttpTimeout = 12002;
constexpr uint32_t kErrorWinHttpInternalError = 12004;
constexpr uint32_t kErrorWinHttpInvalidUrl = 12005;
constexpr uint32_t kErrorWinHttpUnrecognizedScheme = 12006;
constexpr uint32_t kErrorWinHttpNameNotResolved = 12007;
constexpr uint32_t kErrorWinHttpInvalidOption = 12009;
constexpr uint32_t kErrorWinHttpOperationCancelled = 12017;
constexpr uint32_t kErrorWinHttpIncorrectHandleType = 12018;
constexpr uint32_t kErrorWinHttpIncorrectHandleState = 12019;
constexpr uint32_t kErrorWinHttpCannotConnect = 12029;
constexpr uint32_t kErrorWinHttpConnectionError = 12030;
constexpr uint32_t kErrorWinHttpHeaderNotFound = 12150;
constexpr uint32_t kErrorWinHttpInvalidServerResponse = 12152;
constexpr uint32_t kErrorWinHttpHeaderAlreadyExists = 12155;
constexpr uint32_t kErrorWinHttpRedirectFailed = 12156;
constexpr uint32_t kErrorWinHttpSecureFailure = 12175;
// An answer larger than the caller accepts.
constexpr uint32_t kErrorWinHttpResponseDrainOverflow = 12184;

// Default time-outs in milliseconds.
constexpr int kDefaultResolveTimeoutMs = 0;  // part of the connect time-out here
constexpr int kDefaultConnectTimeoutMs = 60000;
constexpr int kDefaultSendTimeoutMs = 30000;
constexpr int kDefaultReceiveTimeoutMs = 30000;

struct LowSpeedLimit {
  uint32_t bytes_per_second = 0;
  uint32_t seconds = 0;
};

struct ProxyInfo {
  uint32_t access_type = kAccessTypeNamedProxy;
  std::wstring proxy;   // "host:port" or "scheme://host:port"
  std::wstring bypass;  // list separated by ';' or ' ', may be empty
};

// Parts of a URL.  Ask for a part by giving its capacity in characters
// (0: not wanted); a part longer than its capacity fails the call with
// kErrorInsufficientBuffer.  When the extra information (query and fragment)
// is not asked for, it stays part of url_path.
struct UrlComponents {
  size_t scheme_capacity = 0;
  size_t host_capacity = 0;
  size_t path_capacity = 0;
  size_t extra_capacity = 0;

  std::wstring scheme;  // "http" or "https"
  bool secure = false;  // scheme is https
  std::wstring host;    // without brackets for IPv6 literals
  uint16_t port = 0;    // the explicit port, else 80 or 443
  std::wstring url_path;
  std::wstring extra_info;
};

uint32_t GetLastError();
// The message text of a WinHTTP error code or of one of the system codes the
// stand-in reports (the text Windows gives for it), without a line end;
// "error <code>" for any other code.
std::string ErrorText(uint32_t code);

HINTERNET WinHttpOpen(std::wstring_view agent, uint32_t access_type, std::wstring_view proxy,
                      std::wstring_view bypass, uint32_t flags);
// Applies to the handle given and to the handles created from it afterwards.
bool WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms,
                        int receive_ms);
// Fails with kErrorWinHttpUnrecognizedScheme for a scheme other than http or
// https and kErrorWinHttpInvalidUrl for a URL without a host or with a bad port.
bool WinHttpCrackUrl(std::wstring_view url, UrlComponents* components);
HINTERNET WinHttpConnect(HINTERNET session, std::wstring_view host, uint16_t port);
// `path` empty means "/"; kFlagSecure selects https.
HINTERNET WinHttpOpenRequest(HINTERNET connect, std::wstring_view verb, std::wstring_view path,
                             uint32_t flags);
bool WinHttpSetOption(HINTERNET request, uint32_t option, const void* buffer, size_t length);
// `headers`: one or more "Name: value" lines separated by CR LF.  Without a
// modifier a header is added; the coalesce modifiers merge the value into an
// existing header of the same name (case-insensitive); kAddReqFlagReplace
// replaces it (an empty value removes it); kAddReqFlagAddIfNew fails with
// kErrorWinHttpHeaderAlreadyExists when it is present.  A header line without
// a colon fails with kErrorInvalidParameter.
bool WinHttpAddRequestHeaders(HINTERNET request, std::wstring_view headers, uint32_t modifiers);
// Starts an exchange: connects (with TLS for https) and returns once the
// connection stands, or fails with the transport's error.  `optional` bytes
// are the first body bytes; `total_length` declares the body length unless
// a "Content-Length" header was added.  Calling it again on the same handle
// starts a fresh exchange with the same headers.
bool WinHttpSendRequest(HINTERNET request, std::wstring_view headers, const void* optional,
                        uint32_t optional_length, uint32_t total_length);
// Blocks until libcurl has taken all `length` bytes.
bool WinHttpWriteData(HINTERNET request, const void* buffer, uint32_t length, uint32_t* written);
bool WinHttpReceiveResponse(HINTERNET request);
// Text of the header or value asked for.  kErrorWinHttpHeaderNotFound when the
// response has no such header.
bool WinHttpQueryHeaders(HINTERNET request, uint32_t info_level, std::wstring* out);
// Blocks until body bytes are buffered or the body has ended (0); fails with
// the transport's error when the exchange broke off (after the bytes that
// arrived before have been read).
bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t* available);
// Copies up to `to_read` buffered bytes (waiting for some when none are
// buffered); 0 read means the body has ended.
bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t to_read, uint32_t* read);
bool WinHttpCloseHandle(HINTERNET handle);

}  // namespace platform::winhttp
