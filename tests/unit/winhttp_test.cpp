// The WinHTTP stand-in's own API: URL splitting, handles, request headers on
// the wire, response headers, streaming reads and redirects.
#include <gtest/gtest.h>

#include <random>

#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/winhttp.h"
#include "support/prefix_fixture.h"
#include "support/raw_capture.h"
#include "support/services_standin.h"

namespace {

using namespace platform::winhttp;
using testing_support::ServicesStandin;

// Closes every handle it was given, last first.
struct Handles {
  // Only non-null handles are stored, in the order they were opened, so walking the list backwards
  // closes the request before its connection and the connection before its session.
  std::vector<HINTERNET> list;
  // Returns `h` unchanged so a call can be wrapped inline. A null is not stored because closing a
  // null handle fails, as HandlesAndOptions checks.
  HINTERNET Add(HINTERNET h) {
    if (h) list.push_back(h);
    return h;
  }
  ~Handles() {
    for (auto it = list.rbegin(); it != list.rend(); ++it) WinHttpCloseHandle(*it);
  }
};

// Opens session, connection and request for `url`.
HINTERNET OpenRequest(Handles* h, const std::string& url, const wchar_t* verb = L"GET") {
  // Only host and path get buffers. With no room for extra info, the query stays in url_path, so
  // `/p?q=1` reaches the wire whole.
  UrlComponents parts;
  parts.host_capacity = 260;
  parts.path_capacity = 1300;
  // Fails before any handle is opened, so the caller sees nullptr and there is nothing to close.
  if (!WinHttpCrackUrl(platform::Utf8ToWide(url), &parts)) return nullptr;
  // The flags are 0 because a nonzero flag such as the async one is refused with an
  // invalid-parameter error.
  HINTERNET session = h->Add(WinHttpOpen(L"ua", kAccessTypeDefaultProxy, L"", L"", 0));
  HINTERNET connect = h->Add(WinHttpConnect(session, parts.host, parts.port));
  // The secure flag follows the scheme, so an https URL gets a TLS request from the same code
  // path.
  return h->Add(WinHttpOpenRequest(connect, verb, parts.url_path, parts.secure ? kFlagSecure : 0));
}

// TearDown removes the CA-file variable that the redirect test sets, so later tests start without
// it.
class WinHttpTest : public testing_support::PrefixTest {
 protected:
  void TearDown() override {
    unsetenv("PELORIS_CA_FILE");
    PrefixTest::TearDown();
  }
  std::string fixtures(const std::string& name = "fixtures") const { return scratch() + "/" + name; }
};

TEST_F(WinHttpTest, CrackUrlTable) {
  // `error` 0 marks a success row. The defaulted members let error rows list only the first three
  // fields.
  struct Case {
    const wchar_t* url;
    bool want_extra;
    uint32_t error;  // 0: success
    const wchar_t* host = L"";
    uint16_t port = 0;
    bool secure = false;
    const wchar_t* path = L"";
    const wchar_t* extra = L"";
  };
  // Rows show that ports default to 80 for http and 443 for https, the scheme is matched without
  // regard to case, IPv6 brackets are stripped, user info is dropped, and a bare `?q` becomes the
  // path. The same URL appears with and without extra info.
  const Case cases[] = {
      {L"https://127.0.0.1:8443/a/b?x=1#f", false, 0, L"127.0.0.1", 8443, true, L"/a/b?x=1#f", L""},
      {L"https://127.0.0.1:8443/a/b?x=1#f", true, 0, L"127.0.0.1", 8443, true, L"/a/b", L"?x=1#f"},
      {L"http://h", false, 0, L"h", 80, false, L"", L""},
      {L"HTTPS://h/", false, 0, L"h", 443, true, L"/", L""},
      {L"http://[::1]:81/p", false, 0, L"::1", 81, false, L"/p", L""},
      {L"http://user:pw@h:82/p", false, 0, L"h", 82, false, L"/p", L""},
      {L"http://h?q", false, 0, L"h", 80, false, L"?q", L""},
      {L"ftp://h/", false, kErrorWinHttpUnrecognizedScheme},
      {L"h/x", false, kErrorWinHttpUnrecognizedScheme},
      {L"http://", false, kErrorWinHttpInvalidUrl},
      {L"http://h:0/", false, kErrorWinHttpInvalidUrl},
      {L"http://h:99999/", false, kErrorWinHttpInvalidUrl},
      {L"http://h:8x/", false, kErrorWinHttpInvalidUrl},
      {L"http://[::1/", false, kErrorWinHttpInvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.url));
    UrlComponents parts;
    parts.scheme_capacity = 32;
    parts.host_capacity = 260;
    parts.path_capacity = 1300;
    // A zero extra capacity leaves `?x=1#f` inside url_path. With 100, it is split off into
    // extra_info and the path ends at `/a/b`.
    parts.extra_capacity = c.want_extra ? 100 : 0;
    const bool ok = WinHttpCrackUrl(c.url, &parts);
    // Failure rows check only the false result and the last-error code, because the parts are not
    // meaningful then.
    if (c.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.secure, c.secure);
    EXPECT_EQ(parts.url_path, c.path);
    EXPECT_EQ(parts.extra_info, c.extra);
  }
  // A part longer than its buffer.
  UrlComponents small;
  // "longhost" has 8 characters against room for 4, so cracking fails with insufficient buffer
  // instead of truncating.
  small.host_capacity = 4;
  EXPECT_FALSE(WinHttpCrackUrl(L"http://longhost/", &small));
  EXPECT_EQ(GetLastError(), platform::kErrorInsufficientBuffer);
}

TEST_F(WinHttpTest, HandlesAndOptions) {
  // This is why Handles::Add skips nulls.
  EXPECT_FALSE(WinHttpCloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), platform::kErrorInvalidHandle);
  EXPECT_EQ(WinHttpOpen(L"ua", kAccessTypeDefaultProxy, L"", L"", 0x10000000), nullptr);  // async
  EXPECT_EQ(GetLastError(), platform::kErrorInvalidParameter);

  Handles h;
  // Opening a request makes no connection, so port 1 with nothing listening still yields a valid
  // request handle.
  HINTERNET request = OpenRequest(&h, "https://127.0.0.1:1/x");
  ASSERT_NE(request, nullptr);
  // WinHttpConnect wants a session handle, and a request handle is rejected by type.
  EXPECT_EQ(WinHttpConnect(request, L"h", 80), nullptr);
  EXPECT_EQ(GetLastError(), kErrorWinHttpIncorrectHandleType);
  // Certificate checks cannot be switched off.
  const uint32_t ignore_all = 0x3100;
  EXPECT_FALSE(WinHttpSetOption(request, 31, &ignore_all, sizeof ignore_all));
  EXPECT_EQ(GetLastError(), kErrorWinHttpInvalidOption);
  // Receiving before any send is a state error, and so is querying headers before a response.
  EXPECT_FALSE(WinHttpReceiveResponse(request));
  EXPECT_EQ(GetLastError(), kErrorWinHttpIncorrectHandleState);
  std::wstring text;
  EXPECT_FALSE(WinHttpQueryHeaders(request, kQueryStatusCode, &text));
  EXPECT_EQ(GetLastError(), kErrorWinHttpIncorrectHandleState);
}

// Trace: A:1 and B:x are added. `a: 2` coalesces into A regardless of case, giving `A: 1; 2`. The
// two C lines join as `C: 3, 4`. Replacing B with an empty value deletes it. AddIfNew on A fails.
// A line with no colon is invalid. `Empty: ` is kept and written without its trailing space. Added
// headers follow Host and User-Agent in the order they were added.
TEST_F(WinHttpTest, RequestHeaderModifiersShapeTheWire) {
  testing_support::RawCapture server;
  Handles h;
  HINTERNET request = OpenRequest(&h, server.Url("/p?q=1"));
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(WinHttpAddRequestHeaders(request, L"A: 1\r\nB: x\r\n", kAddReqFlagAdd));
  EXPECT_TRUE(WinHttpAddRequestHeaders(request, L"a: 2", kAddReqFlagCoalesceWithSemicolon));
  EXPECT_TRUE(WinHttpAddRequestHeaders(request, L"C: 3", kAddReqFlagCoalesceWithComma));
  EXPECT_TRUE(WinHttpAddRequestHeaders(request, L"C: 4", kAddReqFlagCoalesceWithComma));
  EXPECT_TRUE(WinHttpAddRequestHeaders(request, L"B:", kAddReqFlagReplace));  // removes B
  EXPECT_FALSE(WinHttpAddRequestHeaders(request, L"A: 9", kAddReqFlagAddIfNew));
  EXPECT_EQ(GetLastError(), kErrorWinHttpHeaderAlreadyExists);
  EXPECT_FALSE(WinHttpAddRequestHeaders(request, L"no colon here", kAddReqFlagAdd));
  EXPECT_EQ(GetLastError(), platform::kErrorInvalidParameter);
  EXPECT_TRUE(WinHttpAddRequestHeaders(request, L"Empty: ", kAddReqFlagAdd));

  ASSERT_TRUE(WinHttpSendRequest(request, L"", nullptr, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(request));
  EXPECT_EQ(server.Take(), "GET /p?q=1 HTTP/1.1\r\n" + server.HostLine() +
                               "User-Agent: ua\r\n"
                               "A: 1; 2\r\n"
                               "C: 3, 4\r\n"
                               "Empty:\r\n\r\n");
}

TEST_F(WinHttpTest, ResponseHeadersAndStreamingReads) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  // The fixed seed makes the content repeatable. The extra 3 bytes make the length 1048579, which
  // 997-byte reads do not divide evenly.
  std::mt19937 gen(3);
  std::string content(1024 * 1024 + 3, '\0');
  for (char& c : content) c = static_cast<char>(gen());
  standin.WriteFixture("files/blob", content);

  Handles h;
  HINTERNET request = OpenRequest(&h, standin.Url("/files/blob"));
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(WinHttpSendRequest(request, L"", nullptr, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(request));
  std::wstring text;
  // The raw form starts with the status line and ends with the blank line, both checked below.
  ASSERT_TRUE(WinHttpQueryHeaders(request, kQueryRawHeadersCrlf, &text));
  EXPECT_EQ(text.rfind(L"HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), L"\r\n\r\n");
  EXPECT_NE(text.find(L"\r\nContent-Length: 1048579\r\n"), std::wstring::npos);
  ASSERT_TRUE(WinHttpQueryHeaders(request, kQueryStatusCode, &text));
  EXPECT_EQ(text, L"200");
  ASSERT_TRUE(WinHttpQueryHeaders(request, kQueryStatusText, &text));
  EXPECT_EQ(text, L"OK");
  ASSERT_TRUE(WinHttpQueryHeaders(request, kQueryContentLength, &text));
  EXPECT_EQ(text, L"1048579");
  // A 200 carries no Location, so the query fails with header-not-found instead of returning empty
  // text.
  EXPECT_FALSE(WinHttpQueryHeaders(request, kQueryLocation, &text));
  EXPECT_EQ(GetLastError(), kErrorWinHttpHeaderNotFound);

  // Odd-sized reads far smaller than what is buffered.
  std::string received;
  char buf[1000];
  uint32_t read = 0;
  do {
    // Each read asks for 997 bytes. The last one returns a short remainder, and a read of 0 bytes
    // marks the end of the body and stops the loop.
    ASSERT_TRUE(WinHttpReadData(request, buf, sizeof buf - 3, &read));
    received.append(buf, read);
  } while (read > 0);
  EXPECT_TRUE(received == content);
  // Seeded with 7 so that reading 0 proves the call wrote the value.
  uint32_t available = 7;
  EXPECT_TRUE(WinHttpQueryDataAvailable(request, &available));
  EXPECT_EQ(available, 0u);
}

TEST_F(WinHttpTest, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  ServicesStandin plain(fixtures("plain"));
  ASSERT_TRUE(plain.ok());
  plain.WriteFixture("files/b", "target");
  // /files/a answers 302 with a relative Location. The request follows it, so the status seen
  // afterwards is the 200 of /files/b.
  plain.SetFaults(nlohmann::json::array(
      {{{"path", "/files/a"}, {"action", "answer"}, {"status", 302}, {"body", "moved"},
        {"headers", {{"Location", "/files/b"}}}}}));
  {
    // The scope closes these handles before the secure half begins.
    Handles h;
    HINTERNET request = OpenRequest(&h, plain.Url("/files/a"));
    ASSERT_TRUE(WinHttpSendRequest(request, L"", nullptr, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request));
    std::wstring status;
    ASSERT_TRUE(WinHttpQueryHeaders(request, kQueryStatusCode, &status));
    EXPECT_EQ(status, L"200");
    char buf[64];
    uint32_t read = 0;
    ASSERT_TRUE(WinHttpReadData(request, buf, sizeof buf, &read));
    EXPECT_EQ(std::string(buf, read), "target");
  }

  ServicesStandin secure(fixtures("secure"), {true, ""});
  ASSERT_TRUE(secure.ok());
  setenv("PELORIS_CA_FILE", secure.cert_file().c_str(), 1);
  secure.SetFaults(nlohmann::json::array(
      {{{"path", "/files/a"}, {"action", "answer"}, {"status", 302}, {"body", "moved"},
        {"headers", {{"Location", plain.Url("/files/b")}}}}}));
  Handles h;
  HINTERNET request = OpenRequest(&h, secure.Url("/files/a"));
  ASSERT_TRUE(WinHttpSendRequest(request, L"", nullptr, 0, 0));
  EXPECT_FALSE(WinHttpReceiveResponse(request));
  EXPECT_EQ(GetLastError(), kErrorWinHttpRedirectFailed);
}

}  // namespace
