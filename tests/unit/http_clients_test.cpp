// Both HTTP stacks against the local services stand-in (127.0.0.1 only):
// what the server receives, files, TLS, and the failure paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "common/http_client.h"
#include "common/services.h"
#include "platform/curl_tls.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "support/prefix_fixture.h"
#include "support/range_server.h"
#include "support/raw_capture.h"
#include "support/services_standin.h"

namespace {

using testing_support::Md5Upper;

using testing_support::RawCapture;
using testing_support::ReadFileText;
using testing_support::ServicesStandin;
using testing_support::StandinConfig;
using Names = std::vector<std::string>;

// Paths that the ServicesStandin server answers; kAnswer is the JSON that the update fixture holds
// and that posts expect back as their body.
constexpr char kPolicyPath[] = "/pc_plr/pcplr_get_downloader_policy";
constexpr char kUpdatePath[] = "/v3/pcplr_client_update";
constexpr char kAnswer[] = R"({"code":0,"data":{"version":"1.2.3.4"}})";

// Uses a fixed seed, so the same n and seed give the same bytes on every run. Each byte is the low
// 8 bits of an mt19937 draw, so NUL, CR and LF turn up and binary handling gets tested.
std::string RandomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class HttpClientsTest : public testing_support::PrefixTest {
 protected:
  // Clears the CA file variable and the curl limit overrides, so every test starts from defaults.
  // It also creates the host folder behind C:\dl, so Target paths have a directory to write into.
  void SetUp() override {
    PrefixTest::SetUp();
    unsetenv("PELORIS_CA_FILE");
    SetCurlLimitsForTesting({});
    std::filesystem::create_directories(prefix() + "/drive_c/dl");
  }
  // Clears the same settings again, so a failed test does not pass its trust settings or limits on
  // to the next.
  void TearDown() override {
    unsetenv("PELORIS_CA_FILE");
    SetCurlLimitsForTesting({});
    PrefixTest::TearDown();
  }
  // Root for the server's fixtures and logged uploads; the TLS tests give each server its own
  // subfolder under it.
  std::string fixtures() const { return scratch() + "/fixtures"; }
  // A Windows path under C:\dl and its host path.
  static std::wstring Target(const std::wstring& name) { return L"C:\\dl\\" + name; }
  // Host counterpart of Target(name), under the prefix's drive_c/dl.
  std::string HostOf(const std::wstring& name) const { return prefix() + "/drive_c/dl/" + platform::WideToUtf8(name); }
};

// ---- What the server receives ----

TEST_F(HttpClientsTest, CurlPostSendsItsHeaderListAndNoContentType) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("client_update.json", kAnswer);
  standin.Expect("POST", kUpdatePath);
  // Holds UTF-8 bytes, a NUL and one more byte. The 14 bytes of JSON plus 2 make 16, and the
  // checks below expect all 16 to arrive with Content-Length 16; a C-string copy would stop at the
  // NUL.
  const std::string body = std::string("{\"name\":\"\xE5\xA5\x8E\"}") + std::string(1, '\0') + "x";

  HttpResponse r = CurlPost(standin.Url(kUpdatePath), body);

  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, kAnswer);
  auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body);
  // The list holds no content-type, even though the body goes out as a POST.
  EXPECT_EQ(requests[0].HeaderNames(),
            (Names{"accept", "content-length", "doz-access-businessid", "host"}));
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(requests[0].Header("Doz-Access-Businessid"), "pc_plr");
}

// RawCapture records the raw request bytes, so these checks fix the header order and spelling, and
// the body right after the blank line.
TEST_F(HttpClientsTest, PostsPutExactlyTheirHeaderLinesOnTheWire) {
  {
    RawCapture server;
    HttpResponse r = CurlPost(server.Url("/p"), "{}");
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(server.Take(), "POST /p HTTP/1.1\r\n" + server.HostLine() +
                                 "Accept: */*\r\n"
                                 "Content-Length: 2\r\n"
                                 "Doz-Access-Businessid: pc_plr\r\n\r\n{}");
  }
  // With an empty type the Content-Type line is still sent, with nothing after the colon; 7 is the
  // byte length of {"a":1}.
  for (const std::string type : {"", "application/json"}) {
    SCOPED_TRACE(type);
    RawCapture server;
    HttpResponse r = WinHttpPost(server.Url("/p"), "{\"a\":1}", type);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_EQ(r.body, "ok");
    // Both stacks send the business id that the service accepts.
    EXPECT_EQ(server.Take(), "POST /p HTTP/1.1\r\n" + server.HostLine() +
                                 "User-Agent: peloris_install\r\n"
                                 "Content-Length: 7\r\n"
                                 "Content-Type:" + (type.empty() ? "" : " " + type) + "\r\n"
                                 "Doz-Access-Businessid: pc_plr\r\n\r\n{\"a\":1}");
  }
}

TEST_F(HttpClientsTest, DownloadsStreamTheWholeBodyWithMinimalHeaders) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  // Larger than the fallback's buffer, so its transfer pauses and resumes.
  const std::string content = RandomBytes(3 * 1024 * 1024 + 17);
  standin.WriteFixture("files/comp.7z", content);
  struct Case {
    const char* name;
    std::function<HttpResponse(const std::string&, const std::wstring&)> fetch;
    Names headers;
  };
  const Case cases[] = {
      {"curl", [](auto& u, auto& p) { return CurlDownloadFile(u, p); }, {"accept", "host"}},
      {"winhttp", [](auto& u, auto& p) { return WinHttpDownloadFile(u, p, nullptr); },
       {"host", "user-agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each stack writes its own file, curl.7z or winhttp.7z, so the second case cannot pass on the
    // first case's output.
    const std::wstring target = Target(platform::Utf8ToWide(c.name) + L".7z");
    HttpResponse r = c.fetch(standin.Url("/files/comp.7z"), target);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.error_code, 0);
    // A download keeps nothing in memory: the body goes to the file only.
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(ReadFileText(HostOf(platform::Utf8ToWide(c.name) + L".7z")) == content);
    // The fallback hashes what it writes.
    EXPECT_EQ(r.file_md5, std::string(c.name) == "winhttp" ? Md5Upper(content) : "");
    auto requests = standin.Requests();
    // The server log only grows, so back() is the GET this case just made.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    // curl sends just accept and host; the fallback sends just host and user-agent.
    EXPECT_EQ(requests.back().HeaderNames(), c.headers);
  }
}

TEST_F(HttpClientsTest, CurlUploadFileSendsThreePartsAndKeepsNoBody) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.Expect("POST", "/upload/callback_log");
  // 70000 random bytes plus an 8-byte tail. The explicit length keeps the NUL and "tail", giving
  // 70008 bytes with CR, LF and NUL right before the multipart framing closes.
  const std::string content = RandomBytes(70000) + std::string("\r\n\n\0tail", 8);
  testing_support::WriteFileText(HostOf(L"diag.zip"), content);

  // The query must reach the server unchanged alongside the multipart body.
  HttpResponse r = CurlUploadFile(standin.Url("/upload/callback_log?remote_path=k1"), Target(L"diag.zip"));

  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());
  auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "remote_path=k1");
  // rfind from position 0 checks a prefix: the header must start with this text, whatever boundary
  // follows.
  EXPECT_EQ(requests[0].Header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  std::map<std::string, nlohmann::json> parts;
  // Keys the parts by name; two of the names keep their trailing colons, as sent.
  for (const auto& f : requests[0].files) parts[f["name"]] = f;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["cache-control:"]["content"], "no-cache");
  EXPECT_EQ(parts["content-type:"]["content"], "multipart/form-data");
  EXPECT_EQ(parts["file"]["filename"], "data");
  EXPECT_EQ(parts["file"]["size"], content.size());
  // The server keeps the received file part on disk, and its bytes must equal the source exactly.
  EXPECT_EQ(ReadFileText(fixtures() + "/uploads/1-file"), content);
}

// ---- Files ----

TEST_F(HttpClientsTest, LocalFileFailuresAreErrorsNeverSuccess) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("files/big.bin", RandomBytes(300000));
  // D: is the host's /dev, so D:\full is a disk that is always full.
  std::filesystem::create_directory_symlink("/dev", prefix() + "/dosdevices/d:");
  const std::string url = standin.Url("/files/big.bin");

  struct Case {
    const char* name;
    std::function<HttpResponse()> call;
    int32_t status;
    int32_t error;
    size_t requests;
  };
  // Status 0 with no request means the call failed before connecting. The others received their
  // 200 and then failed writing locally, each with the code its stack reports.
  const Case cases[] = {
      // libcurl opens the target first and sends nothing when it cannot.
      {"curl download, no folder", [&] { return CurlDownloadFile(url, L"C:\\missing\\x.bin"); }, 0,
       ENOENT, 0},
      {"curl upload, no file", [&] { return CurlUploadFile(url, L"C:\\dl\\none.zip"); }, 0, ENOENT, 0},
      {"curl download, disk full", [&] { return CurlDownloadFile(url, L"D:\\full"); }, 200, 23, 1},
      // The fallback opens the file on the first byte.
      {"winhttp download, no folder",
       [&] { return WinHttpDownloadFile(url, L"C:\\missing\\x.bin", nullptr); }, 200, 2, 1},
      {"winhttp download, disk full", [&] { return WinHttpDownloadFile(url, L"D:\\full", nullptr); },
       200, 112, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server log only grows, so each case counts the requests it added.
    const size_t before = standin.Requests().size();
    HttpResponse r = c.call();
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.error_code, c.error);
    EXPECT_EQ(standin.Requests().size() - before, c.requests);
  }
}

// The file follows the body, not the status: a 404 body is written as it came, while an empty 200
// body leaves no file.
TEST_F(HttpClientsTest, WinHttpGetWritesAnyNonEmptyBodyAndNothingForAnEmptyOne) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  // Both faults answer directly with a fixed status and body, with no fixture file behind them.
  standin.SetFaults(nlohmann::json::array({
      {{"path", "/files/gone"}, {"action", "answer"}, {"status", 404}, {"body", "not here"}},
      {{"path", "/files/empty"}, {"action", "answer"}, {"status", 200}, {"body", ""}},
  }));
  HttpResponse r =
      WinHttpGet(platform::Utf8ToWide(standin.Url("/files/gone")), Target(L"gone.txt"), nullptr);
  EXPECT_EQ(r.status_code, 404);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(ReadFileText(HostOf(L"gone.txt")), "not here");

  r = WinHttpGet(platform::Utf8ToWide(standin.Url("/files/empty")), Target(L"empty.txt"), nullptr);
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_FALSE(std::filesystem::exists(HostOf(L"empty.txt")));
}

// ---- The WinHTTP client's own rules ----

TEST_F(HttpClientsTest, WinHttpClientVerbsAndEmptyUrl) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("files/a.txt", "a");
  const std::wstring url = platform::Utf8ToWide(standin.Url("/files/a.txt"));
  struct Case {
    const wchar_t* verb;
    uint32_t error;
    const char* sent;  // nullptr: nothing on the wire
  };
  const Case cases[] = {
      {L"Get", 87, nullptr}, {L"put", 87, nullptr}, {L"PUT", 87, nullptr},
      {L"get", 0, "GET"},    {L"GET", 0, "GET"},
  };
  // In this table the exact spellings get and GET are sent, as GET. Get, put and PUT fail with 87
  // before anything reaches the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.verb));
    const size_t before = standin.Requests().size();
    WinHttpClient client(url);
    client.SendRequest(true, c.verb);
    EXPECT_EQ(client.last_error(), c.error);
    auto requests = standin.Requests();
    if (c.sent == nullptr) {
      EXPECT_EQ(requests.size(), before);
      // Even with no exchange, GetStatusCode reads "404".
      EXPECT_EQ(client.GetStatusCode(), L"404");
    } else {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().method, c.sent);
      EXPECT_EQ(client.GetStatusCode(), L"200");
    }
  }
  // An empty URL fails the same way, with error 3 and status "404".
  WinHttpClient empty(L"");
  empty.SendRequest(true, L"GET");
  EXPECT_EQ(empty.last_error(), 3u);
  EXPECT_EQ(empty.GetStatusCode(), L"404");
}

TEST_F(HttpClientsTest, TruncatedHtmlPageIsFetchedThreeTimes) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("files/cut.html", "<html><body>half a pa");
  standin.WriteFixture("files/whole.html", "<html><body>all</body></html>");
  // The server is told to expect the cut page three times and the complete page once.
  standin.Expect("GET", "/files/cut.html", 3);
  standin.Expect("GET", "/files/whole.html", 1);

  WinHttpClient cut(platform::Utf8ToWide(standin.Url("/files/cut.html")));
  cut.SendRequest(false, L"GET");
  // After the repeated fetches the client reports 13 and still holds the partial text.
  EXPECT_EQ(cut.last_error(), 13u);
  EXPECT_EQ(cut.response_text(), L"<html><body>half a pa");

  WinHttpClient whole(platform::Utf8ToWide(standin.Url("/files/whole.html")));
  whole.SendRequest(false, L"GET");
  // The complete page is fetched once and ends without error.
  EXPECT_EQ(whole.last_error(), 0u);
}

TEST_F(HttpClientsTest, RetriedPostCarriesTheSameHeadersAgain) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("client_update.json", kAnswer);
  // The first answer comes too late for the client's receive time-out.
  standin.SetFaults(nlohmann::json::array(
      {{{"path", kUpdatePath}, {"action", "stall"}, {"ms", 5000}, {"times", 1}}}));
  standin.Expect("POST", kUpdatePath, 2);

  WinHttpClient client(platform::Utf8ToWide(standin.Url(kUpdatePath)));
  // The 5000 ms stall outlasts the 2000 ms limits set here, so the first POST times out and the
  // repeat gets the normal answer.
  client.set_timeouts({0, 2000, 2000, 500});
  // Headers and body are set once on the client; the repeat must send the same header list and the
  // body again.
  client.set_request_headers(L"Content-Length: 2\r\nContent-Type: \r\nDoz-Access-Businessid: pc_plr\r\n");
  client.set_request_body("{}");
  client.SendRequest(false, L"POST");

  EXPECT_EQ(client.GetStatusCode(), L"200");
  EXPECT_EQ(platform::WideToUtf8(client.response_text()), kAnswer);
  auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compares the full header lists of both attempts, not just selected fields.
  EXPECT_EQ(requests[0].headers, requests[1].headers);
  EXPECT_EQ(requests[1].Header("Content-Length"), "2");
  EXPECT_EQ(requests[1].body, "{}");
}

TEST_F(HttpClientsTest, ProgressIsAShareOfTheContentLength) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("files/200.bin", RandomBytes(200));
  // The server cuts the connection after 50 of the 200 bytes: 50 / 200 = 25 %, so the last report
  // is 25.0 and none exceeds it.
  standin.SetFaults(nlohmann::json::array(
      {{{"path", "/files/200.bin"}, {"action", "drop"}, {"after_bytes", 50}}}));
  std::vector<double> seen;
  HttpResponse r = WinHttpDownloadFile(standin.Url("/files/200.bin"), Target(L"200.bin"),
                                       [&](double p) { seen.push_back(p); });
  EXPECT_EQ(r.status_code, 200);
  // The download still returns the 200 it received, together with the error the drop produced.
  EXPECT_EQ(r.error_code, 12030);
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.back(), 25.0);
  for (double p : seen) EXPECT_LE(p, 25.0);

  // Without a Content-Length nothing is reported.
  int calls = 0;
  // Port 1 is never contacted: ReportProgress runs before any request, while no Content-Length is
  // known.
  WinHttpClient client(L"http://127.0.0.1:1/", [&](double) { ++calls; });
  client.ReportProgress(50);
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpClientsTest, ResponseHeadersGiveCharsetCookiesAndLength) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  // 6 bytes, two characters of three bytes each, which is the content_length expected below.
  const std::string text = "\xE4\xBD\xA0\xE5\xA5\xBD";  // two CJK characters in UTF-8
  // Each label, gbk included, must come back from charset() as sent, case kept, while the same
  // UTF-8 bytes decode to the same two characters.
  for (const std::string charset : {"gbk", "UTF-8", "utf-8"}) {
    SCOPED_TRACE(charset);
    standin.SetFaults(nlohmann::json::array({{{"path", kUpdatePath},
                                              {"action", "answer"},
                                              {"body", text},
                                              {"headers", nlohmann::json::array({
                                                  nlohmann::json::array({"Content-Type", "text/plain; charset=" + charset}),
                                                  nlohmann::json::array({"Set-Cookie", "a=1"}),
                                                  nlohmann::json::array({"Set-Cookie", "b=2 "})})}}}));
    WinHttpClient client(platform::Utf8ToWide(standin.Url(kUpdatePath)));
    // A POST without a body; this header is its only setup.
    client.set_request_headers(L"Content-Length: 0\r\n");
    client.SendRequest(false, L"POST");
    EXPECT_EQ(client.last_error(), 0u);
    EXPECT_EQ(platform::WideToUtf8(client.charset()), charset);
    EXPECT_EQ(client.response_text(), L"\u4f60\u597d");
    EXPECT_EQ(client.content_length(), text.size());
    // Cookies are joined in order, each as name=value followed by a semicolon with a space between
    // them, and the trailing blank of "b=2 " is removed.
    EXPECT_EQ(client.response_cookies(), L"a=1; b=2;");
  }
}

TEST_F(HttpClientsTest, RegexMatchAllCollectsDistinctFirstGroups) {
  std::vector<std::wstring> m;
  // [a-z] is case-sensitive, so AB does not match; the vector receives group 1 of the matching
  // pieces, ab and cd.
  EXPECT_TRUE(RegexMatchAll(L"id=([a-z]+)", L"id=ab id=AB id=cd", &m));
  EXPECT_EQ(m, (std::vector<std::wstring>{L"ab", L"cd"}));
  // No match still returns true and clears the results of the previous call.
  EXPECT_TRUE(RegexMatchAll(L"id=([a-z]+)", L"nothing", &m));
  EXPECT_TRUE(m.empty());
  // Returns false for a pattern that does not compile, an empty pattern or empty text.
  EXPECT_FALSE(RegexMatchAll(L"(unclosed", L"text", &m));
  EXPECT_FALSE(RegexMatchAll(L"", L"text", &m));
  EXPECT_FALSE(RegexMatchAll(L"(a)", L"", &m));
  // Trim strips the given characters from both ends only; a string made only of them becomes
  // empty.
  EXPECT_EQ(utils::Trim(L"  a b ", L" "), L"a b");
  EXPECT_EQ(utils::Trim(L"   ", L" "), L"");
}

// ---- TLS ----

// The process shares one trust store, and it follows the CaFile: the same
// file rewritten in place with another certificate of the same length
// trusts the other peer only, even when the rewrite put the old
// modification time back; a missing file fails every exchange.  The trust
// store's clock is set ahead, so no file counts as just written and only the
// file's stamp can make the store be built again.
TEST_F(HttpClientsTest, TrustStoreFollowsTheCaFileOnDisk) {
  ServicesStandin a(fixtures() + "/a", StandinConfig{true, "127.0.0.1"});
  ServicesStandin b(fixtures() + "/b", StandinConfig{true, "127.0.0.1"});
  ASSERT_TRUE(a.ok() && b.ok());
  a.WriteFixture("client_update.json", kAnswer);
  b.WriteFixture("client_update.json", kAnswer);
  // Text before a PEM block is skipped: pad the shorter one to the same length.
  std::string pem_a = ReadFileText(a.cert_file()), pem_b = ReadFileText(b.cert_file());
  std::string& shorter = pem_a.size() < pem_b.size() ? pem_a : pem_b;
  const size_t pad = std::max(pem_a.size(), pem_b.size()) - shorter.size();
  // Prepends pad - 1 hash marks and a newline, exactly pad bytes. With 1200 and 1210 bytes, nine
  // marks and a newline bring the shorter one to 1210. The pad > 0 guard keeps pad - 1 from
  // wrapping.
  if (pad > 0) shorter = std::string(pad - 1, '#') + "\n" + shorter;
  ASSERT_EQ(pem_a.size(), pem_b.size());

  platform::SetTrustStoreClockForTesting([]() -> long long {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
        .count();
  });
  const std::string ca_file = scratch() + "/ca.pem";
  testing_support::WriteFileText(ca_file, pem_a);
  // The inode and size from this first write are what every later rewrite must keep.
  struct stat first {};
  ASSERT_EQ(stat(ca_file.c_str(), &first), 0);
  // Rewrites the file in place once the file clock has moved past its stamp.
  const auto rewrite = [&](const std::string& pem) {
    struct stat st {};
    ASSERT_EQ(stat(ca_file.c_str(), &st), 0);
    // Polls the coarse real-time clock until it passes the file's change time, so the rewrite's
    // stamps come strictly later than those the store has already seen.
    for (timespec now{}; clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         std::tie(now.tv_sec, now.tv_nsec) <= std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);)
      std::this_thread::yield();
    // "r+" writes over the existing bytes without truncating, so the inode stays; with equal
    // lengths, so does the size.
    std::FILE* f = std::fopen(ca_file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(pem.data(), 1, pem.size(), f), pem.size());
    std::fclose(f);
    struct stat after {};
    ASSERT_EQ(stat(ca_file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, first.st_ino);
    ASSERT_EQ(after.st_size, first.st_size);
  };
  setenv("PELORIS_CA_FILE", ca_file.c_str(), 1);
  // Every call goes through the shared store: the peer whose certificate is in the file answers
  // 200, and the other fails with 60.
  const auto post = [](const ServicesStandin& s) { return CurlPost(s.Url(kUpdatePath), "{}"); };
  EXPECT_EQ(post(a).status_code, 200);
  EXPECT_EQ(post(b).error_code, 60);

  rewrite(pem_b);  // only the times tell
  EXPECT_EQ(post(b).status_code, 200);
  EXPECT_EQ(post(a).error_code, 60);
  // The fallback follows the same store and fails against a as well, with 12175.
  EXPECT_EQ(WinHttpPost(a.Url(kUpdatePath), "{}", "").error_code, 12175);

  {  // only the change time tells
    struct stat before {};
    ASSERT_EQ(stat(ca_file.c_str(), &before), 0);
    rewrite(pem_a);
    // Puts back the earlier access and modification times. utimensat itself moves the change time
    // forward, so that stamp alone differs.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, ca_file.c_str(), times, 0), 0);
  }
  EXPECT_EQ(post(a).status_code, 200);
  EXPECT_EQ(post(b).error_code, 60);

  std::filesystem::remove(ca_file);
  // With the file gone, the store cannot be built and curl reports 77.
  EXPECT_EQ(post(a).error_code, 77);  // CURLE_SSL_CACERT_BADFILE
  unsetenv("PELORIS_CA_FILE");
  // Clears the clock hook, so later tests see real time.
  platform::SetTrustStoreClockForTesting(nullptr);
}

TEST_F(HttpClientsTest, TlsPeersAreVerifiedInBothStacks) {
  struct Case {
    const char* name;
    std::string cert_host;
    bool trust;
    bool works;
  };
  const Case cases[] = {
      {"trusted certificate", "127.0.0.1", true, true},
      {"untrusted certificate", "127.0.0.1", false, false},
      {"certificate for another name", "127.0.0.2", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder name joins the host and the trust flag, so each case's server has its own
    // fixtures and certificate.
    ServicesStandin standin(fixtures() + "/" + c.cert_host + (c.trust ? "t" : "u"),
                            StandinConfig{true, c.cert_host});
    ASSERT_TRUE(standin.ok());
    standin.WriteFixture("client_update.json", kAnswer);
    if (c.trust) {
      // Trusted cases point the CA variable at this server's own certificate; the untrusted case
      // clears it.
      setenv("PELORIS_CA_FILE", standin.cert_file().c_str(), 1);
    } else {
      unsetenv("PELORIS_CA_FILE");
    }
    HttpResponse curl = CurlPost(standin.Url(kUpdatePath), "{}");
    HttpResponse win = WinHttpPost(standin.Url(kUpdatePath), "{}", "");
    if (c.works) {
      EXPECT_EQ(curl.status_code, 200);
      EXPECT_EQ(curl.body, kAnswer);
      EXPECT_EQ(win.status_code, 200);
      EXPECT_EQ(win.body, kAnswer);
    } else {
      EXPECT_EQ(curl.status_code, 0);
      EXPECT_EQ(curl.error_code, 60);  // CURLE_PEER_FAILED_VERIFICATION
      EXPECT_EQ(win.status_code, 404);
      EXPECT_EQ(win.error_code, 12175);
      // Verification fails in the handshake, so no HTTP request is logged.
      EXPECT_TRUE(standin.Requests().empty());
    }
  }
}

// ---- Failure paths ----

TEST_F(HttpClientsTest, StallsDropsAndServerErrorsEndWithTheirCodes) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("files/f.bin", RandomBytes(100000));
  standin.WriteFixture("client_update.json", kAnswer);
  // Curl limits for this test only; TearDown resets them.
  SetCurlLimitsForTesting({2000, 1, 1});
  // Fallback time-outs of 2000 and 1000 ms, far below the 60000 ms stalls.
  const HttpTimeouts quick{0, 2000, 1000, 1000};
  const std::string file_url = standin.Url("/files/f.bin");
  const std::string post_url = standin.Url(kUpdatePath);
  // Stalls last a minute. The body faults act after 1000 of the file's 100000 bytes, once the 200
  // head has gone out.
  const auto stall_headers = nlohmann::json{{"action", "stall"}, {"ms", 60000}};
  const auto stall_body = nlohmann::json{{"action", "stall"}, {"after_bytes", 1000}, {"ms", 60000}};
  const auto drop_body = nlohmann::json{{"action", "drop"}, {"after_bytes", 1000}};
  const auto error_500 = nlohmann::json{{"action", "answer"}, {"status", 500}, {"body", "oops"}};

  struct Case {
    const char* name;
    nlohmann::json fault;
    std::function<HttpResponse()> call;
    int32_t status;
    int32_t error;
    size_t requests;
    const char* body;
  };
  // Status 0 means no headers arrived, and 200 means the fault struck during the body. The 500
  // cases are complete answers, with error 0 and their body kept.
  const Case cases[] = {
      {"curl, stall before headers", stall_headers,
       [&] { return CurlDownloadFile(file_url, Target(L"s1")); }, 0, 28, 1, ""},
      {"curl, stall in body", stall_body, [&] { return CurlDownloadFile(file_url, Target(L"s2")); },
       200, 28, 1, ""},
      {"curl, dropped connection", drop_body,
       [&] { return CurlDownloadFile(file_url, Target(L"s3")); }, 200, 18, 1, ""},
      {"curl, server error", error_500, [&] { return CurlPost(post_url, "{}"); }, 500, 0, 1, "oops"},
      // The fallback tries three times when no status arrives.
      {"winhttp, stall before headers", stall_headers,
       [&] { return WinHttpDownloadFile(file_url, Target(L"w1"), nullptr, quick); }, 404, 12002, 3,
       ""},
      {"winhttp, stall in body", stall_body,
       [&] { return WinHttpDownloadFile(file_url, Target(L"w2"), nullptr, quick); }, 200, 12002, 1,
       ""},
      {"winhttp, dropped connection", drop_body,
       [&] { return WinHttpDownloadFile(file_url, Target(L"w3"), nullptr, quick); }, 200, 12030, 1,
       ""},
      {"winhttp, server error", error_500, [&] { return WinHttpPost(post_url, "{}", ""); }, 500, 0, 1,
       "oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its own single fault before its call.
    standin.SetFaults(nlohmann::json::array({c.fault}));
    const size_t before = standin.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r = c.call();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.error_code, c.error);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(standin.Requests().size() - before, c.requests);
    // The server would stay silent for a minute: the time-outs end it long before.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
  }
}

TEST_F(HttpClientsTest, NobodyListening) {
  std::string url;
  {
    ServicesStandin standin(fixtures());
    ASSERT_TRUE(standin.ok());
    url = standin.Url(kUpdatePath);
  }
  HttpResponse curl = CurlPost(url, "{}");
  EXPECT_EQ(curl.status_code, 0);
  EXPECT_EQ(curl.error_code, 7);  // CURLE_COULDNT_CONNECT
  HttpResponse win = WinHttpPost(url, "{}", "");
  // With no answer, the fallback still reports status 404, along with 12029 and an empty body.
  EXPECT_EQ(win.status_code, 404);
  EXPECT_EQ(win.error_code, 12029);
  EXPECT_TRUE(win.body.empty());
}

}  // namespace
