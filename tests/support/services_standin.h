// Runs the built services stand-in (tools/services_standin) for a test and
// reads back what it received.
//
// Strictness: a test that calls Expect() says which requests it expects
// (method, path, count); when the helper is destroyed, a request nobody
// expected or an expected request that never came fails the test.  A test
// may also check at any point with MatchesExpectations().
//
//   testing_support::ServicesStandin standin(scratch() + "/fixtures");
//   standin.WriteFixture("client_update.json", R"({"code":0,...})");
//   standin.Expect("POST", "/v3/pcplr_client_update");
//   ... run the code under test against standin.Url("/v3/pcplr_client_update") ...
//   auto requests = standin.Requests();
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

struct RecordedRequest {
  uint64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the client spelled them
  std::string body;
  nlohmann::json files;  // multipart file parts: name, filename, content_type, size, md5, content

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
  // Header names, lower-cased and sorted.
  std::vector<std::string> HeaderNames() const;
};

struct StandinConfig {
  bool https = false;
  std::string cert_host;  // https: the name in the certificate (default 127.0.0.1)
};

class ServicesStandin {
 public:
  // Starts the stand-in on `fixtures` (created when missing).  A stand-in
  // that does not come up fails the test (check ok()).
  explicit ServicesStandin(std::string fixtures, StandinConfig config = {});
  ~ServicesStandin();
  ServicesStandin(const ServicesStandin&) = delete;
  ServicesStandin& operator=(const ServicesStandin&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http(s)://127.0.0.1:port"
  std::string base_url() const;
  std::string Url(std::string_view path) const { return base_url() + std::string(path); }
  // https: the PEM file of the certificate made at start.
  std::string cert_file() const { return fixtures_ + "/cert.pem"; }
  const std::string& fixtures() const { return fixtures_; }

  // Points the services of this process (and its children) at the stand-in:
  // PELORIS_SERVICE_HOST, and PELORIS_CA_FILE when it speaks https.
  void UseAsServiceHost() const;

  // Writes a file of the fixture folder (parents created).
  void WriteFixture(const std::string& relative, const std::string& content) const;
  // Replaces the failure rules (see tools/services_standin/standin.h).
  void SetFaults(const nlohmann::json& rules) const;

  std::vector<RecordedRequest> Requests() const;

  void Expect(std::string method, std::string path, int count = 1);
  ::testing::AssertionResult MatchesExpectations() const;

  // Stops the stand-in now (the next requests find nobody listening).
  void Stop();

 private:
  struct Expectation {
    std::string method;
    std::string path;
    int count;
  };

  std::string fixtures_;
  StandinConfig config_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::vector<Expectation> expectations_;
  bool checked_ = false;
};

// Builds component archives ("TYPE:NAME:VERSION[:EXIT]", blank-separated)
// and the matching client-update answer into `fixtures` with
// tools/fixture_builder, then starts a stand-in serving them over https.
// A failed build fails the test and gives null.
std::unique_ptr<ServicesStandin> StartComponentServices(const std::string& fixtures,
                                                        const std::string& components);

}  // namespace testing_support
