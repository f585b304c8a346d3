// The services stand-in itself: file serving with Range, If-Range, ETag and
// Last-Modified; failure rules with skip and times; the request log; the
// strict expectations of its test helper.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/curl_global.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"

namespace {

using testing_support::ServicesStandin;

// Outcome of one request. The status stays 0 when curl_easy_perform fails, so a transport failure
// shows as 0 and never as an HTTP code.
struct Fetched {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// curl write callback that appends each chunk to the std::string given as WRITEDATA. It must
// return the full byte count, because curl aborts the transfer on any smaller return.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// curl header callback, called once per header line, including the status line and the blank line
// that ends the headers. Lines without a colon are skipped, and a repeated header name keeps only
// its last value.
size_t Header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // Only leading spaces are stripped, so a tab after the colon would stay in the value.
    value.erase(0, value.find_first_not_of(' '));
    // Drops the trailing CR LF. If the value holds nothing else, find_last_not_of returns npos,
    // npos + 1 wraps to 0, and the value becomes empty.
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// Performs one blocking request with a fresh handle, so no option or connection carries over
// between calls. Setting head sends HEAD through NOBODY; a non-null post makes curl send a POST
// with that body.
Fetched Fetch(const std::string& url, const std::vector<std::string>& headers, bool head = false,
              const char* post = nullptr) {
  Fetched f;
  platform::EnsureCurlGlobal();
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // curl keeps this list pointer and does not copy it, so the list is freed only after the
  // transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
  if (head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // On failure the status stays 0, but any headers or body already received are still returned.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return f;
}

class ServicesStandinTest : public testing_support::PrefixTest {
 protected:
  // Served fixture files are written below the fixture's scratch directory.
  std::string fixtures() const { return scratch() + "/fixtures"; }
};

TEST_F(ServicesStandinTest, FilesHonourRangeAndIfRange) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  std::string content;
  // 1000 bytes cycling through a..z, so each offset holds a predictable letter and a wrong slice
  // shows up in the body comparison.
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  standin.WriteFixture("files/c.7z", content);
  const std::string url = standin.Url("/files/c.7z");
  const Fetched whole = Fetch(url, {});
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  const std::string etag = whole.headers.at("etag");
  const std::string modified = whole.headers.at("last-modified");
  EXPECT_EQ(whole.headers.at("accept-ranges"), "bytes");

  // begin and length select the expected body from content; 0 and 0 expect an empty body.
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string content_range;  // empty: none
    size_t begin;
    size_t length;
  };
  const Case cases[] = {
      {{"Range: bytes=10-19"}, 206, "bytes 10-19/1000", 10, 10},
      {{"Range: bytes=990-"}, 206, "bytes 990-999/1000", 990, 10},
      {{"Range: bytes=-5"}, 206, "bytes 995-999/1000", 995, 5},
      {{"Range: bytes=995-2000"}, 206, "bytes 995-999/1000", 995, 5},
      {{"Range: bytes=1000-"}, 416, "bytes */1000", 0, 0},
      {{"Range: bytes=0-1,5-6"}, 200, "", 0, 1000},         // several ranges: the whole file
      {{"Range: bytes=9-3"}, 416, "", 0, 0},                // refused by the HTTP library
      {{"Range: bytes=100-199", "If-Range: " + etag}, 206, "bytes 100-199/1000", 100, 100},
      {{"Range: bytes=100-199", "If-Range: " + modified}, 206, "bytes 100-199/1000", 100, 100},
      {{"Range: bytes=100-199", "If-Range: \"old\""}, 200, "", 0, 1000},
      {{"Range: bytes=100-199", "If-Range: W/" + etag}, 200, "", 0, 1000},
  };
  for (const Case& c : cases) {
    // Labels each case by its Range header, plus the If-Range header when there is one.
    SCOPED_TRACE(c.headers.front() + (c.headers.size() > 1 ? " " + c.headers[1] : ""));
    const Fetched f = Fetch(url, c.headers);
    EXPECT_EQ(f.status, c.status);
    if (c.content_range.empty()) {
      EXPECT_EQ(f.headers.count("content-range"), 0u);
    } else {
      EXPECT_EQ(f.headers.at("content-range"), c.content_range);
    }
    // The 416 cases expect an empty body, so any error text in the body fails here.
    EXPECT_EQ(f.body, content.substr(c.begin, c.length));
  }
  // For HEAD, content-length still reports the full 1000 bytes while the body stays empty.
  const Fetched head = Fetch(url, {}, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), "1000");
  EXPECT_TRUE(head.body.empty());
  // A path that climbs out of files/ toward the request log must answer 404.
  EXPECT_EQ(Fetch(standin.Url("/files/../requests.jsonl"), {}).status, 404);
  EXPECT_EQ(Fetch(standin.Url("/files/none"), {}).status, 404);
}

TEST_F(ServicesStandinTest, AnswersFaultsAndTheRequestLog) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  const std::string path = "/pc_plr/pcplr_get_downloader_policy";
  standin.WriteFixture("downloader_policy.json", R"({"msg":"SUCCESS","url":"{{base_url}}/files/x"})");
  // The first rule lets one matching request through (skip 1), then answers 503 once (times 1),
  // which gives the 200, 503, 200 below. The second rule, on POST only, matches
  // /pcplropen/pcplr_recall through its wildcard.
  standin.SetFaults(nlohmann::json::array({
      {{"path", path}, {"skip", 1}, {"times", 1}, {"action", "answer"}, {"status", 503}},
      {{"path", "/pcplropen/*"}, {"method", "post"}, {"action", "malformed_json"}},
  }));
  const std::string url = standin.Url(path + "?k=v");
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(Fetch(url, {"X-Test: 1"}, false, "{}").status);
  EXPECT_EQ(statuses, (std::vector<long>{200, 503, 200}));
  const Fetched answer = Fetch(url, {}, false, "{}");
  EXPECT_EQ(answer.body, "{\"msg\":\"SUCCESS\",\"url\":\"" + standin.base_url() + "/files/x\"}");
  EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");

  // The fixture exists, so the unparsable body comes from the malformed_json rule while the status
  // stays 200.
  standin.WriteFixture("recall.json", R"({"queue":[{"items":[]}]})");
  const Fetched broken = Fetch(standin.Url("/pcplropen/pcplr_recall"), {}, false, "{}");
  EXPECT_EQ(broken.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(broken.body, nullptr, false).is_discarded());
  // No fixture was written for this service, and the path answers 404.
  EXPECT_EQ(Fetch(standin.Url("/pc_plr_client/pcplr_get_app_detail"), {}, false, "{}").status, 404);
  EXPECT_EQ(Fetch(standin.Url("/elsewhere"), {}).status, 404);
  EXPECT_EQ(Fetch(standin.Url("/v3/pcplr_client_update"), {}).status, 405);  // services take POST

  // Eight entries: three from the loop, then the answer, recall, app detail, /elsewhere and the
  // refused GET. Unknown paths and refused methods are logged as well, and seq starts at 1.
  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].seq, 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, path);
  EXPECT_EQ(requests[0].query, "k=v");
  EXPECT_EQ(requests[0].body, "{}");
  // The header was sent as X-Test and is looked up by its lower-case name.
  EXPECT_EQ(requests[0].Header("x-test"), "1");
  EXPECT_EQ(requests[7].method, "GET");
}

TEST_F(ServicesStandinTest, ExpectationsCatchStrayAndMissingRequests) {
  ServicesStandin standin(fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("client_update.json", "{}");
  // MatchesExpectations compares the received count for each method and path against these counts.
  standin.Expect("POST", "/v3/pcplr_client_update", 2);
  Fetch(standin.Url("/v3/pcplr_client_update"), {}, false, "{}");
  // The result converts to false on a mismatch and carries a message that names it.
  auto result = standin.MatchesExpectations();
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("expected 2 x POST /v3/pcplr_client_update, received 1"),
            std::string::npos);

  Fetch(standin.Url("/v3/pcplr_client_update"), {}, false, "{}");
  // Both client updates have now arrived, so this unexpected GET is the only mismatch.
  Fetch(standin.Url("/files/stray"), {});
  result = standin.MatchesExpectations();
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("stray request: 1 x GET /files/stray"), std::string::npos);

  // Without a count, each expectation wants one request, as the message below shows. The earlier
  // client update expectation still holds and is met.
  standin.Expect("GET", "/files/stray");
  standin.Expect("GET", "/files/never");
  result = standin.MatchesExpectations();
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("missing request: 1 x GET /files/never"),
            std::string::npos);
}

}  // namespace
