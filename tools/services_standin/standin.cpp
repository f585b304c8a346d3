#include "standin.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "certificate.h"
#include "platform/digest.h"

using json = nlohmann::json;

namespace {

// Largest slice handed to the sink per content-provider call.
constexpr size_t kChunk = 256 * 1024;
// Size of the worker pool. Each stalled request occupies one worker for its whole stall.
constexpr size_t kWorkers = 64;
constexpr char kBaseUrlPlaceholder[] = "{{base_url}}";

// Headers that the server library adds to a request itself.
bool IsLibraryHeader(const std::string& name) {
  // These names are left out of the request log.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ASCII case-insensitive comparison, used for HTTP methods and header names.
bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Produces the fixed-format HTTP date used for Last-Modified. If-Range dates are compared against
// this exact text.
std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A relative path below files/ without "..", absolute parts or empty names.
bool SafeRelativePath(const std::string& rel) {
  // The empty, ".", and ".." parts are rejected along the way. The trailing-slash check at the end
  // is separate because getline yields no empty last part for "a/".
  if (rel.empty() || rel.front() == '/') return false;
  std::stringstream ss(rel);
  std::string part;
  while (std::getline(ss, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return rel.back() != '/';
}

// Each character outside letters, digits, '.', '-' and '_' becomes '_', so "log 1.txt" becomes
// "log_1.txt". An empty name becomes "part".
std::string SafeFileName(const std::string& name) {
  std::string out;
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_');
  return out.empty() ? "part" : out;
}

// A fault rule. seen counts matching requests, and the rule is active from the (skip+1)th match
// for times matches, or for good when times is negative. With skip=2 and times=1, only the third
// matching request is affected.
struct Rule {
  std::string method;
  std::string path;
  int skip = 0;
  int times = -1;
  std::string action;
  int status = 200;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t after_bytes = -1;
  long ms = 0;
  int seen = 0;

  bool Matches(const httplib::Request& req) const {
    if (!method.empty() && !IEquals(method, req.method)) return false;
    if (path.empty()) return true;
    if (path.back() == '*') return req.path.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
    return req.path == path;
  }
};

// When from_file is set, the body is length bytes of file starting at offset, read lazily in Send.
// Otherwise it is body.
struct Answer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool from_file = false;
  std::string file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// POST paths answered from the named fixture files.
const std::map<std::string, std::string>& ServiceAnswers() {
  static const std::map<std::string, std::string> kAnswers = {
      {"/pc_plr/pcplr_get_downloader_policy", "downloader_policy.json"},
      {"/v3/pcplr_client_update", "client_update.json"},
      {"/pc_plr_client/pcplr_get_app_detail", "app_detail.json"},
      {"/pcplropen/pcplr_recall", "recall.json"},
  };
  return kAnswers;
}

constexpr char kUploadPath[] = "/upload/callback_log";
constexpr char kFilesPrefix[] = "/files/";
constexpr char kJsonType[] = "application/json; charset=utf-8";

// Set by Record on the worker thread. The server logger reads and clears it, so a request handled
// by Handle is logged only once.
thread_local bool t_recorded = false;

}  // namespace

struct Standin::Impl {
  StandinOptions opt;
  std::unique_ptr<httplib::Server> server;
  Certificate certificate;
  int port = 0;

  std::mutex log_mutex;
  std::FILE* log = nullptr;
  // Protected by log_mutex, so the sequence numbers follow the order of the lines in the log.
  uint64_t seq = 0;

  std::mutex faults_mutex;
  // Text of the last loaded faults file. Rules are rebuilt only when the file's content changes.
  std::string faults_text;
  std::vector<Rule> rules;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;

  std::string BaseUrl() const {
    return std::string(opt.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  // Sleeps unless the stand-in stops first.
  void Sleep(long ms) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  void Record(const httplib::Request& req) {
    t_recorded = true;
    json j;
    j["method"] = req.method;
    j["path"] = req.path;
    const size_t q = req.target.find('?');
    // The raw query string after '?', or empty when there is none.
    j["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
    j["version"] = req.version;
    json headers = json::array();
    for (const auto& [name, value] : req.headers)
      if (!IsLibraryHeader(name)) headers.push_back({name, value});
    j["headers"] = headers;
    j["body"] = req.body;
    j["body_size"] = req.body.size();
    j["body_md5"] = platform::Md5HexLower(req.body);
    json files = json::array();
    for (const auto& [name, part] : req.files) {
      files.push_back({{"name", part.name},
                       {"filename", part.filename},
                       {"content_type", part.content_type},
                       {"size", part.content.size()},
                       {"md5", platform::Md5HexLower(part.content)},
                       {"content", part.content.size() <= 256 ? part.content : ""}});
    }
    j["files"] = files;
    std::lock_guard<std::mutex> lock(log_mutex);
    // The sequence number is assigned and the uploads saved under the same lock as the write, so
    // the upload file names match the logged seq.
    j["seq"] = ++seq;
    if (!req.files.empty()) SaveUploads(req, seq);
    // Invalid UTF-8 in bodies is replaced rather than making dump throw.
    const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
    if (log) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fflush(log);
    }
  }

  // Only parts with a filename are saved, as uploads/<seq>-<sanitized name>. mkdir failing because
  // the folder exists is ignored.
  void SaveUploads(const httplib::Request& req, uint64_t number) {
    const std::string dir = opt.fixtures + "/uploads";
    mkdir(dir.c_str(), 0755);
    for (const auto& [name, part] : req.files) {
      if (part.filename.empty()) continue;
      std::ofstream out(dir + "/" + std::to_string(number) + "-" + SafeFileName(part.name),
                        std::ios::binary);
      out << part.content;
    }
  }

  // The first rule that applies, copied out; counts the request for every
  // rule that matches it.
  std::optional<Rule> FindFault(const httplib::Request& req) {
    // Rules are reloaded on every request, so a test can rewrite the faults file between requests.
    // A changed file also resets all seen counters.
    std::lock_guard<std::mutex> lock(faults_mutex);
    LoadFaults();
    std::optional<Rule> chosen;
    for (Rule& rule : rules) {
      if (!rule.Matches(req)) continue;
      // Counted for every matching rule, even after an earlier rule was chosen, so each rule's
      // skip and times follow its own matches.
      ++rule.seen;
      const bool active = rule.seen > rule.skip && (rule.times < 0 || rule.seen <= rule.skip + rule.times);
      if (active && !chosen) chosen = rule;
    }
    return chosen;
  }

  void LoadFaults() {
    // A missing or empty file means no rules. Unparsable JSON is not an array, so it is reported
    // and leaves no rules.
    std::string text = ReadFile(opt.faults).value_or("");
    if (text == faults_text) return;
    faults_text = text;
    rules.clear();
    if (text.empty()) return;
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_array()) {
      std::fprintf(stderr, "services_standin: %s is not a JSON array; no faults\n", opt.faults.c_str());
      return;
    }
    for (const json& r : doc) {
      if (!r.is_object()) continue;
      Rule rule;
      rule.method = r.value("method", "");
      rule.path = r.value("path", "");
      rule.skip = r.value("skip", 0);
      rule.times = r.value("times", -1);
      rule.action = r.value("action", "answer");
      rule.status = r.value("status", 200);
      if (r.contains("body") && r["body"].is_string()) rule.body = r["body"].get<std::string>();
      // "headers": {"Name": "value"} or [["Name", "value"], ...] (repeats allowed).
      if (r.contains("headers") && r["headers"].is_object())
        for (const auto& [k, v] : r["headers"].items())
          rule.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      if (r.contains("headers") && r["headers"].is_array())
        for (const json& h : r["headers"])
          if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
            rule.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      rule.after_bytes = r.value("after_bytes", static_cast<int64_t>(-1));
      // Stall length in milliseconds, one minute by default.
      rule.ms = r.value("ms", 60000L);
      rules.push_back(std::move(rule));
    }
  }

  Answer ServiceAnswer(const std::string& file_name, const char* fallback) {
    Answer a;
    a.content_type = kJsonType;
    std::optional<std::string> text = ReadFile(opt.fixtures + "/" + file_name);
    // Only the upload path passes a fallback. A missing service fixture gives 404.
    if (!text && fallback) text = fallback;
    if (!text) {
      a.status = 404;
      a.content_type = "text/plain";
      a.body = "no fixture " + file_name + "\n";
      return a;
    }
    const std::string base = BaseUrl();
    for (size_t p = text->find(kBaseUrlPlaceholder); p != std::string::npos;
         p = text->find(kBaseUrlPlaceholder, p + base.size()))
      text->replace(p, sizeof kBaseUrlPlaceholder - 1, base);
    a.body = std::move(*text);
    return a;
  }

  Answer FileAnswer(const httplib::Request& req) {
    Answer a;
    // The path with "/files/" removed, relative to the fixtures' files folder.
    const std::string rel = req.path.substr(sizeof kFilesPrefix - 1);
    struct stat st;
    const std::string path = opt.fixtures + "/files/" + rel;
    if (!SafeRelativePath(rel) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      a.status = 404;
      a.content_type = "text/plain";
      a.body = "no such file\n";
      return a;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Built from the size and the nanosecond mtime in hex, so rewriting the file changes the tag.
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    const std::string last_modified = HttpDate(st.st_mtim.tv_sec);
    a.content_type = "application/octet-stream";
    a.headers = {{"Accept-Ranges", "bytes"}, {"ETag", etag}, {"Last-Modified", last_modified}};
    a.from_file = true;
    a.file = path;
    a.offset = 0;
    a.length = size;

    // Without Range, the whole file is served with status 200.
    if (!req.has_header("Range")) return a;
    // If-Range: the range applies only to the same version of the file.
    if (req.has_header("If-Range")) {
      const std::string cond = req.get_header_value("If-Range");
      // A value starting with a quote or "W/" is an entity tag. Anything else is taken as a date
      // and compared literally with Last-Modified. On a mismatch, the full file is served.
      const bool is_tag = !cond.empty() && (cond.front() == '"' || cond.rfind("W/", 0) == 0);
      if (is_tag ? cond != etag : cond != last_modified) return a;
    }
    const std::string range = req.get_header_value("Range");
    // Only a single "bytes=" range is honored. Multiple or malformed ranges are ignored and get
    // the full file, not 416.
    if (range.rfind("bytes=", 0) != 0 || range.find(',') != std::string::npos) return a;
    const std::string spec = range.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return a;
    const std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
    auto number = [](const std::string& s, uint64_t* v) {
      // At most 19 digits always fits in uint64_t, so stoull cannot throw here.
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19)
        return false;
      *v = std::stoull(s);
      return true;
    };
    uint64_t begin = 0, end = 0;
    // A suffix range asks for the last N bytes. With size 1000, "bytes=-100" gives 900 to 999.
    // "-0" and an empty file give 416.
    if (first.empty()) {
      uint64_t suffix = 0;
      if (!number(last, &suffix)) return a;
      if (suffix == 0 || size == 0) return Unsatisfiable(a, size);
      begin = suffix >= size ? 0 : size - suffix;
      end = size - 1;
    } else {
      // With size 1000, "bytes=500-" gives 500 to 999, and "bytes=200-5000" is clamped to 200 to
      // 999. A start at or past the size gives 416.
      if (!number(first, &begin)) return a;
      if (last.empty()) {
        end = size == 0 ? 0 : size - 1;
      } else {
        if (!number(last, &end) || end < begin) return a;
        if (end >= size) end = size - 1;
      }
      if (begin >= size) return Unsatisfiable(a, size);
    }
    a.status = 206;
    a.offset = begin;
    a.length = end - begin + 1;
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(begin) + "-" +
                                                std::to_string(end) + "/" + std::to_string(size));
    return a;
  }

  // Keeps the validator headers already set but drops the file body, reporting the full size in
  // Content-Range.
  static Answer Unsatisfiable(Answer a, uint64_t size) {
    a.status = 416;
    a.from_file = false;
    a.body.clear();
    a.content_type = "text/plain";
    a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return a;
  }

  // Files take GET or HEAD, and service and upload paths take POST. Any other method on a known
  // path gets 405, and an unknown path gets 404.
  Answer NormalAnswer(const httplib::Request& req) {
    if (req.path.rfind(kFilesPrefix, 0) == 0) {
      if (req.method == "GET" || req.method == "HEAD") return FileAnswer(req);
    } else if (auto it = ServiceAnswers().find(req.path); it != ServiceAnswers().end()) {
      if (req.method == "POST") return ServiceAnswer(it->second, nullptr);
    } else if (req.path == kUploadPath) {
      if (req.method == "POST") return ServiceAnswer("upload.json", "{\"code\":0}");
    } else {
      Answer a;
      a.status = 404;
      a.content_type = "text/plain";
      a.body = "unknown path\n";
      return a;
    }
    Answer a;
    a.status = 405;
    a.content_type = "text/plain";
    a.body = "method not allowed\n";
    return a;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    // Ranges are decided here (If-Range included), not by the library.
    const_cast<httplib::Request&>(req).ranges.clear();
    Answer answer = NormalAnswer(req);
    std::optional<Rule> fault = FindFault(req);
    int64_t drop_after = -1, stall_after = -1;
    long stall_ms = 0;
    if (fault) {
      if (fault->action == "answer") {
        answer.status = fault->status;
        // A replacement body is no longer the requested range, so any Content-Range is dropped.
        // The status and the other headers remain.
        if (fault->body) {
          answer.from_file = false;
          answer.body = *fault->body;
          answer.headers.erase(std::remove_if(answer.headers.begin(), answer.headers.end(),
                                              [](const auto& h) { return h.first == "Content-Range"; }),
                               answer.headers.end());
        }
        for (const auto& h : fault->headers) {
          // Content-Type goes to content_type because Send passes it separately to the library.
          // Other headers are appended, repeats included.
          if (IEquals(h.first, "Content-Type")) {
            answer.content_type = h.second;
          } else {
            answer.headers.push_back(h);
          }
        }
      } else if (fault->action == "malformed_json") {
        answer.status = 200;
        answer.from_file = false;
        answer.content_type = kJsonType;
        // Cuts the normal body to its first half, or to "{" when it is shorter than two bytes.
        answer.body = answer.body.size() >= 2 ? answer.body.substr(0, answer.body.size() / 2) : "{";
      } else if (fault->action == "stall") {
        stall_ms = fault->ms;
        // Without after_bytes, the stall happens before any body byte. drop_after 0 then ends the
        // transfer at once.
        if (fault->after_bytes < 0) {
          Sleep(stall_ms);
          drop_after = 0;
        } else {
          stall_after = fault->after_bytes;
        }
      } else if (fault->action == "drop") {
        // A negative or missing after_bytes drops before the first body byte.
        drop_after = std::max<int64_t>(fault->after_bytes, 0);
      }
    }
    Send(answer, drop_after, stall_after, stall_ms, res);
  }

  void Send(const Answer& a, int64_t drop_after, int64_t stall_after, long stall_ms,
            httplib::Response& res) {
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    const uint64_t length = a.from_file ? a.length : a.body.size();
    // The plain path is taken only with no fault and no file. Everything else is streamed through
    // the content provider.
    if (drop_after < 0 && stall_after < 0 && !a.from_file) {
      res.set_content(a.body, a.content_type);
      return;
    }
    int fd = -1;
    if (a.from_file) {
      fd = open(a.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        res.status = 500;
        res.set_content("cannot open file\n", "text/plain");
        return;
      }
    }
    auto body = std::make_shared<std::string>(a.body);
    const uint64_t base = a.offset;
    res.set_content_provider(
        length, a.content_type,
        [this, fd, body, base, length, drop_after, stall_after, stall_ms](
            size_t offset, size_t, httplib::DataSink& sink) {
          const int64_t at = static_cast<int64_t>(offset);
          // Once the stream reaches the threshold, the worker sleeps and then ends the transfer by
          // returning false.
          if (stall_after >= 0 && at >= stall_after) {
            Sleep(stall_ms);
            return false;
          }
          if (drop_after >= 0 && at >= drop_after) return false;
          // Slices are capped at the stall or drop offset, so exactly that many bytes go out. With
          // drop_after 300 and a 1000-byte body, the first call writes 300 and the next returns
          // false.
          uint64_t n = std::min<uint64_t>(kChunk, length - offset);
          if (stall_after >= 0) n = std::min<uint64_t>(n, stall_after - at);
          if (drop_after >= 0) n = std::min<uint64_t>(n, drop_after - at);
          if (fd < 0) return sink.write(body->data() + offset, n);
          std::string buf(n, '\0');
          // base shifts reads to the start of the requested range. A short read sends what
          // arrived, and the library asks again from the new offset.
          const ssize_t got = pread(fd, buf.data(), n, static_cast<off_t>(base + offset));
          if (got <= 0) return false;
          return sink.write(buf.data(), static_cast<size_t>(got));
        },
        [fd](bool) {
          // The releaser closes the file once the response is finished or abandoned.
          if (fd >= 0) close(fd);
        });
  }
};

Standin::Standin(StandinOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  // Unset paths default to files inside the fixtures folder.
  if (impl_->opt.request_log.empty()) impl_->opt.request_log = impl_->opt.fixtures + "/requests.jsonl";
  if (impl_->opt.faults.empty()) impl_->opt.faults = impl_->opt.fixtures + "/faults.json";
  if (impl_->opt.cert_file.empty()) impl_->opt.cert_file = impl_->opt.fixtures + "/cert.pem";
}

Standin::~Standin() {
  if (impl_->log) std::fclose(impl_->log);
}

// For HTTPS, the certificate is created and written before the SSL server is built from it. Every
// error is printed and returns false, leaving Run unusable.
bool Standin::Start() {
  Impl& s = *impl_;
  if (s.opt.https) {
    std::string error;
    if (!MakeCertificate(s.opt.cert_host, &s.certificate, &error) ||
        !WriteCertificatePem(s.certificate, s.opt.cert_file, &error)) {
      std::fprintf(stderr, "services_standin: %s\n", error.c_str());
      return false;
    }
    s.server = std::make_unique<httplib::SSLServer>(s.certificate.cert, s.certificate.key);
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) {
    std::fprintf(stderr, "services_standin: server set-up failed\n");
    return false;
  }
  s.log = std::fopen(s.opt.request_log.c_str(), "a");
  if (s.log == nullptr) {
    std::fprintf(stderr, "services_standin: cannot open %s\n", s.opt.request_log.c_str());
    return false;
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res);
  };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);
  // Requests the library answers by itself (a bad Range header, an unknown
  // method) are recorded after the fact.
  s.server->set_logger([this](const httplib::Request& req, const httplib::Response&) {
    if (!t_recorded) impl_->Record(req);
    // Cleared after every request, so the next request on this worker starts unrecorded.
    t_recorded = false;
  });
  s.server->set_keep_alive_timeout(2);
  // As a real server does: small writes (headers, the end of a body) go out
  // at once instead of waiting for the peer's delayed acknowledgement.
  s.server->set_tcp_nodelay(true);
  // Stalled answers hold their worker, so keep plenty of them.
  s.server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

  // A port of 0 or below asks for an ephemeral port on the loopback address.
  if (s.opt.port > 0) {
    if (!s.server->bind_to_port("127.0.0.1", s.opt.port)) {
      std::fprintf(stderr, "services_standin: cannot bind 127.0.0.1:%d\n", s.opt.port);
      return false;
    }
    s.port = s.opt.port;
  } else {
    s.port = s.server->bind_to_any_port("127.0.0.1");
    if (s.port <= 0) {
      std::fprintf(stderr, "services_standin: cannot bind 127.0.0.1\n");
      return false;
    }
  }
  if (!s.opt.port_file.empty()) {
    // Written to a temporary file, then renamed, so a waiting process never reads a partial port
    // number.
    const std::string temp = s.opt.port_file + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "%d\n", s.port) < 0 || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), s.opt.port_file.c_str()) != 0) {
      std::fprintf(stderr, "services_standin: cannot write %s\n", s.opt.port_file.c_str());
      return false;
    }
  }
  return true;
}

// Blocks serving requests until Stop is called.
void Standin::Run() { impl_->server->listen_after_bind(); }

void Standin::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mutex);
    // The flag is set under the lock before notifying, so a Sleep that wakes up sees it and does
    // not wait again.
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  if (impl_->server) impl_->server->stop();
}

int Standin::port() const { return impl_->port; }

std::string Standin::base_url() const { return impl_->BaseUrl(); }
