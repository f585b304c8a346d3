#include "support/services_standin.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/prefix_fixture.h"

namespace testing_support {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (Lower(n) == Lower(std::string(name))) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  // Lower-casing and sorting give a list that compares equal however the client spelled and
  // ordered its headers; duplicate names stay in the list.
  for (const auto& h : headers) names.push_back(Lower(h.first));
  std::sort(names.begin(), names.end());
  return names;
}

ServicesStandin::ServicesStandin(std::string fixtures, StandinConfig config)
    : fixtures_(std::move(fixtures)), config_(std::move(config)) {
  std::filesystem::create_directories(fixtures_);
  const std::string port_file = fixtures_ + "/port";
  std::filesystem::remove(port_file);
  const std::string program = BuiltProgram("tools/services_standin/services_standin");
  std::vector<std::string> args = {"--fixtures", fixtures_, "--port-file", port_file, "--die-with-parent"};
  if (config_.https) {
    args.push_back("--https");
    // --cert-host is passed only for https and only when a name is set.
    if (!config_.cert_host.empty()) {
      args.push_back("--cert-host");
      args.push_back(config_.cert_host);
    }
  }
  ChildOptions options;
  options.output_file = fixtures_ + "/standin.out";
  child_ = std::make_unique<ChildProcess>(program, args, options);
  if (!child_->started()) {
    ADD_FAILURE() << "cannot start " << program;
    return;
  }
  // The port file is written (renamed into place) once it listens.
  if (!child_->WaitForFile(port_file, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the services stand-in did not come up: " << child_->output();
    return;
  }
  std::ifstream in(port_file);
  // A missing or non-positive port leaves port_ at 0, so ok() is false and base_url names port 0.
  if (!(in >> port_) || port_ <= 0) {
    port_ = 0;
    ADD_FAILURE() << "the services stand-in wrote no port";
  }
}

ServicesStandin::~ServicesStandin() {
  // The check runs at destruction only when expectations were set and MatchesExpectations has not
  // yet been called, so an explicit check is not repeated.
  if (!expectations_.empty() && !checked_) {
    EXPECT_TRUE(MatchesExpectations());
  }
  Stop();
}

void ServicesStandin::Stop() {
  if (child_) child_->Kill();
}

std::string ServicesStandin::base_url() const {
  return std::string(config_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ServicesStandin::UseAsServiceHost() const {
  setenv("PELORIS_SERVICE_HOST", base_url().c_str(), 1);
  if (config_.https) setenv("PELORIS_CA_FILE", cert_file().c_str(), 1);
}

void ServicesStandin::WriteFixture(const std::string& relative, const std::string& content) const {
  const std::filesystem::path path = std::filesystem::path(fixtures_) / relative;
  std::filesystem::create_directories(path.parent_path());
  WriteFileText(path.string(), content);
}

void ServicesStandin::SetFaults(const nlohmann::json& rules) const {
  WriteFixture("faults.json", rules.dump());
}

std::vector<RecordedRequest> ServicesStandin::Requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream lines(ReadFileText(fixtures_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "unreadable request log line: " << line;
      continue;
    }
    RecordedRequest r;
    // Missing fields fall back to zero or an empty string, and each header arrives as a
    // two-element array of name and value.
    r.seq = j.value("seq", 0ull);
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    r.version = j.value("version", "");
    r.body = j.value("body", "");
    for (const auto& h : j.value("headers", nlohmann::json::array()))
      r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    r.files = j.value("files", nlohmann::json::array());
    out.push_back(std::move(r));
  }
  return out;
}

void ServicesStandin::Expect(std::string method, std::string path, int count) {
  expectations_.push_back({std::move(method), std::move(path), count});
}

::testing::AssertionResult ServicesStandin::MatchesExpectations() const {
  const_cast<ServicesStandin*>(this)->checked_ = true;
  // Counts are summed per (method, path), so two Expect("GET", "/a") calls want 2 requests.
  std::map<std::pair<std::string, std::string>, int> seen, wanted;
  for (const RecordedRequest& r : Requests()) ++seen[{r.method, r.path}];
  for (const Expectation& e : expectations_) wanted[{e.method, e.path}] += e.count;
  std::ostringstream problems;
  for (const auto& [key, count] : seen) {
    auto it = wanted.find(key);
    if (it == wanted.end()) {
      problems << "stray request: " << count << " x " << key.first << " " << key.second << "\n";
    } else if (it->second != count) {
      problems << "expected " << it->second << " x " << key.first << " " << key.second
               << ", received " << count << "\n";
    }
  }
  // A pair wanted 0 times that never arrived is not reported as missing, so Expect(..., 0) only
  // forbids that request; any arrival shows up above as expected 0, received N.
  for (const auto& [key, count] : wanted)
    if (seen.count(key) == 0 && count > 0)
      problems << "missing request: " << count << " x " << key.first << " " << key.second << "\n";
  if (problems.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problems.str();
}

std::unique_ptr<ServicesStandin> StartComponentServices(const std::string& fixtures,
                                                        const std::string& components) {
  std::vector<std::string> args{"--out", fixtures};
  std::istringstream list(components);
  // The component list is split on blanks, and each entry becomes its own --component argument.
  for (std::string c; list >> c;) {
    args.push_back("--component");
    args.push_back(c);
  }
  const ChildResult built = RunChild(BuiltProgram("tools/fixture_builder/fixture_builder"), args);
  if (built.exit_code != 0) {
    ADD_FAILURE() << "fixture_builder: " << built.output;
    return nullptr;
  }
  StandinConfig https;
  https.https = true;
  return std::make_unique<ServicesStandin>(fixtures, https);
}

}  // namespace testing_support
