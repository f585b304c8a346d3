#include "platform/download_kit.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/curl_global.h"
#include "platform/curl_tls.h"
#include "platform/digest.h"
#include "platform/download_state.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/write_all.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kUnknownEnd = UINT64_MAX;
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr int kMaxRestarts = 1;  // a file that changes twice in one run fails it
constexpr size_t kHashBlockBytes = 1024 * 1024;
constexpr uint64_t kMaxPieces = 1024;  // well inside what a state file may list

ssize_t RealPwrite(int fd, const void* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}
int RealFsync(int fd) { return ::fsync(fd); }
int RealRename(const char* from, const char* to) { return ::rename(from, to); }
int RealFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

std::optional<std::string> HostTarget(const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  return ToHostPath(Utf8ToWide(target));
}

// Transport failures that a later attempt cannot cure: a bad URL, a peer
// whose certificate is not trusted, a CA file that cannot be read.
bool Retryable(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_OUT_OF_MEMORY:
      return false;
    default:
      return true;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxStateFileBytes) break;
  }
  ::close(fd);
  return n >= 0;
}

// Why a connection's attempt ended, beyond libcurl's own code.
enum class Verdict {
  kNone,
  kCut,          // reached the end of its slice; the rest belongs to others
  kChanged,      // the file changed on the server: start over
  kWriteFailed,  // the part file could not be written
  kHttpRetry,    // 5xx, 408, 429
  kHttpFatal,    // any other non-2xx answer
  kBadRange,     // the answer did not cover the bytes asked for
  kTooLarge,     // the file is larger than the caller allows
};

// Hashes the part file from its first byte as it becomes whole: the worker
// tells how far the file is whole from byte 0 (Advance), and this thread
// reads that prefix back in blocks (from the page cache: the bytes were just
// written) into the MD5.  When the last byte lands only the bytes since the
// last block are left to hash; the file is never read a second time.
class PrefixHasher {
 public:
  explicit PrefixHasher(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PrefixHasher() {
    if (!thread_.joinable()) return;  // Finish has ended it
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The file is whole over [0, end).  A smaller end than before means the
  // bytes are being written again from there: the hash starts over.
  void Advance(uint64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end == whole_) return;
    if (end < whole_) StartOverLocked();
    whole_ = end;
    changed_.notify_all();
  }
  // The file is fetched anew: nothing of it counts any more.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    StartOverLocked();
    whole_ = 0;
  }

  // Waits until [0, total) is hashed and gives its MD5 (upper-case hex);
  // empty when the file could not be read back, or `stop` was set first.
  // The last call of the hasher.
  std::string Finish(uint64_t total, const std::atomic<bool>& stop) {
    Advance(total);
    std::unique_lock<std::mutex> lock(mutex_);
    while (hashed_ < total && !failed_ && !stop.load())
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    bool whole = hashed_ == total && !failed_;
    quit_ = true;
    lock.unlock();
    changed_.notify_all();
    thread_.join();
    return whole ? md5_.FinishHexUpper() : std::string();
  }

 private:
  void StartOverLocked() {
    ++generation_;
    hashed_ = 0;
    failed_ = false;
  }

  void Run() {
    std::vector<char> block(kHashBlockBytes);
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t generation = generation_;
    while (!quit_) {
      if (generation != generation_) {
        generation = generation_;
        md5_.Reset();
      }
      if (failed_ || hashed_ >= whole_) {
        changed_.wait(lock);
        continue;
      }
      const uint64_t from = hashed_;
      const size_t size = static_cast<size_t>(std::min<uint64_t>(block.size(), whole_ - from));
      lock.unlock();
      size_t got = 0;
      int error = 0;
      while (got < size) {
        ssize_t n = ::pread(fd_, block.data() + got, size - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = n < 0 ? errno : 0;
          break;
        }
        got += static_cast<size_t>(n);
      }
      // A block of a hash that has since started over is thrown away with
      // the context at the top of the loop.
      if (got == size) md5_.Update(block.data(), size);
      lock.lock();
      if (generation != generation_) continue;
      if (got == size) {
        hashed_ = from + size;
      } else {
        PLATFORM_LOG("cannot read back {} at {} for its digest, errno {}", name_, from + got, error);
        failed_ = true;
      }
      changed_.notify_all();
    }
  }

  const int fd_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t whole_ = 0;   // the file is whole over [0, whole_)
  uint64_t hashed_ = 0;  // the MD5 holds [0, hashed_)
  uint64_t generation_ = 0;
  bool failed_ = false;
  bool quit_ = false;
  Md5Stream md5_;  // the hashing thread's alone until it has ended
  std::thread thread_;
};

}  // namespace

// One download: owns the multi handle, the part file and the slices; every
// member but the atomics is touched by the worker thread alone.
class DownloadKit::Worker {
 public:
  Worker(DownloadOptions options, std::string url, std::string target_utf8,
         std::atomic<int>* status, ResultCallback on_result, ProgressCallback on_progress,
         SpeedCallback on_speed)
      : options_(options),
        url_(std::move(url)),
        target_utf8_(std::move(target_utf8)),
        status_(status),
        on_result_(std::move(on_result)),
        on_progress_(std::move(on_progress)),
        on_speed_(std::move(on_speed)) {
    EnsureCurlGlobal();
    multi_ = curl_multi_init();
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  }
  ~Worker() {
    if (multi_) curl_multi_cleanup(multi_);
  }

  std::shared_future<int> future() const { return future_; }
  bool done() const { return done_.load(); }
  // Set before done().
  const std::string& digest() const { return digest_; }
  void RequestStop() {
    stop_.store(true);
    Wake();
  }
  void Wake() {
    if (multi_) curl_multi_wakeup(multi_);
  }

  void Run() {
    int code = Download();
    status_->store(static_cast<int>(DownloadStatus::kStopped));
    if (on_result_) on_result_(code);
    done_.store(true);
    promise_.set_value(code);
  }

 private:
  struct Slice {
    uint64_t pos = 0;            // next byte to write
    uint64_t end = kUnknownEnd;  // one past the slice's last byte
    bool probe = false;          // the first request of a fresh download: "bytes=0-"
    // The running attempt.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    uint64_t attempt_start = 0;
    bool accepted = false;
    Verdict verdict = Verdict::kNone;
    long http_status = 0;
    std::string content_range, etag, last_modified;
    // Between attempts.
    int failures = 0;
    Clock::time_point retry_at{};
    Worker* owner = nullptr;
  };

  // --- the download ------------------------------------------------------

  int Download() {
    auto host = HostTarget(target_utf8_);
    if (!host || host->empty()) {
      PLATFORM_LOG("download target has no host path: {}", target_utf8_);
      return CURLE_WRITE_ERROR;
    }
    target_ = *host;
    part_ = target_ + ".part";
    state_ = target_ + ".state";
    if (!multi_) return CURLE_FAILED_INIT;
    int code = OpenPart();
    if (code == CURLE_OK) {
      if (options_.digest) hasher_ = std::make_unique<PrefixHasher>(fd_, part_);
      code = Loop();
      hasher_.reset();
    }
    if (fd_ >= 0) ::close(fd_);  // also drops the lock
    fd_ = -1;
    return code;
  }

  int OpenPart() {
    fd_ = ::open(part_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      PLATFORM_LOG("cannot open download file {}, errno {}", part_, errno);
      return CURLE_WRITE_ERROR;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      PLATFORM_LOG("download file {} is in use by another download", part_);
      return CURLE_WRITE_ERROR;
    }
    if (!Resume()) StartOver();
    return CURLE_OK;
  }

  // Takes up the state file when it belongs to this URL and the part file.
  bool Resume() {
    std::string text;
    if (!ReadSmallFile(state_, &text)) return false;
    auto state = DecodeDownloadState(text);
    struct stat st {};
    if (!state || state->url != url_ || ::fstat(fd_, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) != state->total || TooLarge(state->total)) {
      PLATFORM_LOG("download state of {} not usable, starting over", target_);
      return false;
    }
    ranges_ = true;
    total_ = state->total;
    validator_ = state->validator;
    for (const ByteRange& r : state->missing) AddSlice(r.begin, r.end);
    PLATFORM_LOG("download resumes {}: {} of {} bytes on disk", target_, Downloaded(), total_);
    return true;
  }

  void StartOver() {
    ranges_ = false;
    total_ = kUnknownEnd;
    length_from_end_ = false;
    validator_.clear();
    slices_.clear();
    if (hasher_) hasher_->Reset();
    // Old bytes of the part file stay until the first answer gives the new
    // length (SetPartLength); they are all written over.  Never emptied:
    // on ext4 a truncation to zero makes the final close write the whole
    // file back synchronously.
    ::unlink(state_.c_str());
    Slice* probe = AddSlice(0, kUnknownEnd);
    probe->probe = true;
  }

  Slice* AddSlice(uint64_t begin, uint64_t end) {
    auto slice = std::make_unique<Slice>();
    slice->pos = begin;
    slice->end = end;
    slice->owner = this;
    slices_.push_back(std::move(slice));
    return slices_.back().get();
  }

  int Loop() {
    Clock::time_point start = Clock::now();
    last_tick_ = start;
    last_state_save_ = start;
    while (true) {
      if (stop_.load()) return End(kDownloadStopped, "stopped");
      ApplyPause();
      if (result_) return End(*result_, "failed");
      if (restart_) {
        AbortAll();
        if (++restarts_ > kMaxRestarts) return End(CURLE_RANGE_ERROR, "changed again");
        PLATFORM_LOG("download {}: file changed on the server, starting over", url_);
        restart_ = false;
        StartOver();
      }
      if (Complete()) return Finish();
      if (!paused_) StartDue();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Slice* slice = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slice));
        if (slice) Ended(*slice, msg->data.result);
      }
      Tick();
      if (hasher_) hasher_->Advance(WholePrefix());
      curl_multi_poll(multi_, nullptr, 0, PollTimeoutMs(), nullptr);
    }
  }

  // Ends the loop: closes the transfers and keeps what is on disk for a later run.
  int End(int code, const char* why) {
    AbortAll();
    if (code == CURLE_FILESIZE_EXCEEDED) {
      // Nothing past the limit stays, and what is left is no resume point.
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > options_.max_bytes)
        SetPartLength(options_.max_bytes);
      ::unlink(state_.c_str());
    } else {
      SaveState();
    }
    // A download that wrote nothing (refused, or failed before its first
    // byte) leaves no empty part file behind.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size == 0) ::unlink(part_.c_str());
    if (code != kDownloadStopped) PLATFORM_LOG("download {} {}, code {}", url_, why, code);
    return code;
  }

  bool TooLarge(uint64_t bytes) const { return options_.max_bytes > 0 && bytes > options_.max_bytes; }

  bool Complete() const {
    if (slices_.empty()) return true;
    return false;
  }

  int Finish() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || (total_ != kUnknownEnd && static_cast<uint64_t>(st.st_size) != total_)) {
      PLATFORM_LOG("download {}: {} has {} bytes, expected {}", url_, part_, st.st_size, total_);
      return CURLE_PARTIAL_FILE;
    }
    // Mostly hashed already; the bytes of the last moments are left.
    std::string digest = hasher_ ? hasher_->Finish(static_cast<uint64_t>(st.st_size), stop_) : "";
    if (stop_.load()) return End(kDownloadStopped, "stopped");
    if (file_ops().rename(part_.c_str(), target_.c_str()) != 0) {
      PLATFORM_LOG("cannot rename {} to {}, errno {}", part_, target_, errno);
      SaveState();
      return CURLE_WRITE_ERROR;
    }
    ::unlink(state_.c_str());
    digest_ = std::move(digest);
    return kDownloadOk;
  }

  // How far the part file is whole from its first byte: up to the first
  // byte still missing.
  uint64_t WholePrefix() const {
    uint64_t whole = total_;
    for (auto& s : slices_)
      if (s->pos < s->end) whole = std::min(whole, s->pos);
    return whole == kUnknownEnd ? 0 : whole;
  }

  // --- connections -------------------------------------------------------

  void StartDue() {
    Clock::time_point now = Clock::now();
    int active = 0;
    for (auto& s : slices_) active += s->easy ? 1 : 0;
    for (auto& s : slices_) {
      if (active >= options_.slices) break;
      if (s->easy || s->retry_at > now) continue;
      if (!Open(*s)) {
        result_ = CURLE_FAILED_INIT;
        return;
      }
      ++active;
    }
  }

  bool Open(Slice& s) {
    CURL* easy = curl_easy_init();
    if (!easy) return false;
    s.easy = easy;
    s.attempt_start = s.pos;
    s.accepted = false;
    s.verdict = Verdict::kNone;
    s.http_status = 0;
    s.content_range.clear();
    s.etag.clear();
    s.last_modified.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
    if (ApplyCurlTlsPolicy(easy) != CURLE_OK) {
      curl_easy_cleanup(easy);
      s.easy = nullptr;
      return false;
    }
    if (s.probe) {
      curl_easy_setopt(easy, CURLOPT_RANGE, "0-");
    } else if (ranges_) {
      std::string range = std::to_string(s.pos) + "-" + std::to_string(s.end - 1);
      curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
      if (!validator_.empty()) {
        s.headers = curl_slist_append(nullptr, ("If-Range: " + validator_).c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, s.headers);
      }
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      Close(s);
      return false;
    }
    if (paused_) curl_easy_pause(easy, CURLPAUSE_ALL);
    return true;
  }

  void Close(Slice& s) {
    if (s.easy) {
      curl_multi_remove_handle(multi_, s.easy);
      curl_easy_cleanup(s.easy);
    }
    if (s.headers) curl_slist_free_all(s.headers);
    s.easy = nullptr;
    s.headers = nullptr;
  }

  void AbortAll() {
    for (auto& s : slices_) Close(*s);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Slice*>(user);
    std::string_view line(data, size * count);
    if (StartsWithNoCase(line, "HTTP/")) {  // a new answer (e.g. after 100 Continue)
      s->content_range.clear();
      s->etag.clear();
      s->last_modified.clear();
    } else if (StartsWithNoCase(line, "Content-Range:")) {
      s->content_range = Trim(line.substr(14));
    } else if (StartsWithNoCase(line, "ETag:")) {
      s->etag = Trim(line.substr(5));
    } else if (StartsWithNoCase(line, "Last-Modified:")) {
      s->last_modified = Trim(line.substr(14));
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Slice*>(user);
    return s->owner->Write(*s, data, size * count);
  }

  size_t Write(Slice& s, const char* data, size_t length) {
    if (!s.accepted && !Accept(s)) return 0;
    // A length only the end of the answer tells: the body may run on.
    if (s.end == kUnknownEnd && TooLarge(s.pos + length)) {
      s.verdict = Verdict::kTooLarge;
      return 0;
    }
    uint64_t room = s.end == kUnknownEnd ? length : s.end - s.pos;
    size_t take = static_cast<size_t>(std::min<uint64_t>(room, length));
    const WriteOutcome out = WriteAllWith(data, take, [this, &s](const char* bytes, size_t count, size_t done) {
      return file_ops().pwrite(fd_, bytes, count, static_cast<off_t>(s.pos + done));
    });
    if (!out) {
      PLATFORM_LOG("cannot write {} at {}, errno {}", part_, s.pos + out.written, out.error);
      s.verdict = Verdict::kWriteFailed;
      return 0;
    }
    s.pos += take;
    received_ += take;
    if (take < length) s.verdict = Verdict::kCut;
    return take;
  }

  // Judges an answer at its first body byte (or at its end when it has none).
  bool Accept(Slice& s) {
    s.accepted = true;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &s.http_status);
    long code = s.http_status;
    if (s.probe && code == 416 && s.content_range == "bytes */0") {  // an empty file
      s.probe = false;
      total_ = s.end = 0;
      if (SetPartLength(0)) return true;
      s.verdict = Verdict::kWriteFailed;
      return false;
    }
    if (code < 200 || code >= 300) {
      bool retry = code >= 500 || code == 408 || code == 429;
      s.verdict = retry ? Verdict::kHttpRetry : Verdict::kHttpFatal;
      return false;
    }
    if (s.probe) return AcceptProbe(s);
    if (!ranges_) {
      if (code == 200) return true;
      s.verdict = Verdict::kBadRange;
      return false;
    }
    if (code == 200) {  // If-Range did not match, or the server stopped serving ranges
      s.verdict = validator_.empty() ? Verdict::kBadRange : Verdict::kChanged;
      return false;
    }
    auto range = code == 206 ? ParseContentRange(s.content_range) : std::nullopt;
    if (range && range->total != total_) {
      s.verdict = Verdict::kChanged;
      return false;
    }
    if (!range || range->first != s.pos) {
      s.verdict = Verdict::kBadRange;
      return false;
    }
    return true;
  }

  bool SetPartLength(uint64_t length) {
    if (file_ops().ftruncate(fd_, static_cast<off_t>(length)) == 0) return true;
    PLATFORM_LOG("cannot size {} to {}, errno {}", part_, length, errno);
    return false;
  }

  bool AcceptProbe(Slice& s) {
    s.probe = false;
    if (s.http_status == 206) {
      auto range = ParseContentRange(s.content_range);
      if (!range || range->first != 0) {
        s.verdict = Verdict::kBadRange;
        s.probe = true;
        return false;
      }
      if (TooLarge(range->total)) {
        s.verdict = Verdict::kTooLarge;
        return false;
      }
      // Sized first: no state is saved for a part file of another length.
      if (!SetPartLength(range->total)) {
        s.verdict = Verdict::kWriteFailed;
        return false;
      }
      ranges_ = true;
      total_ = range->total;
      // If-Range needs a strong validator; a weak ETag gives way to the date.
      bool strong_etag = !s.etag.empty() && !StartsWithNoCase(s.etag, "W/");
      validator_ = strong_etag ? s.etag : s.last_modified;
      // Pieces go out in file order, so the file becomes whole from its
      // start while it downloads (and its digest follows it).
      uint64_t pieces = static_cast<uint64_t>(options_.slices);
      if (options_.piece_bytes > 0)
        pieces = std::max(pieces, std::min(kMaxPieces, (total_ + options_.piece_bytes - 1) /
                                                           options_.piece_bytes));
      std::vector<ByteRange> plan =
          PlanSlices(total_, static_cast<int>(pieces), options_.min_slice_bytes);
      s.end = plan.front().end;
      for (size_t i = 1; i < plan.size(); ++i) AddSlice(plan[i].begin, plan[i].end);
      PLATFORM_LOG("download {}: {} bytes in {} slices{}", url_, total_, plan.size(),
           validator_.empty() ? ", no validator: not resumable" : "");
      SaveState();
      return true;
    }
    // 200: the whole file on this one connection.
    curl_off_t length = -1;
    curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && TooLarge(static_cast<uint64_t>(length))) {
      s.verdict = Verdict::kTooLarge;
      return false;
    }
    if (length >= 0) {
      total_ = static_cast<uint64_t>(length);
      s.end = total_;
      if (!SetPartLength(total_)) {
        s.verdict = Verdict::kWriteFailed;
        return false;
      }
    }
    PLATFORM_LOG("download {}: no ranges served, one connection, length {}", url_,
         length >= 0 ? std::to_string(length) : std::string("unknown"));
    return true;
  }

  // An attempt has ended; the slice's handle goes in every case.
  void Ended(Slice& s, CURLcode code) {
    if (!s.accepted && code == CURLE_OK) Accept(s);  // an answer without a body
    Close(s);
    switch (s.verdict) {
      case Verdict::kCut:
        return SliceDone(s);
      case Verdict::kChanged:
        restart_ = true;
        return;
      case Verdict::kWriteFailed:
        result_ = CURLE_WRITE_ERROR;
        return;
      case Verdict::kHttpFatal:
        PLATFORM_LOG("download {}: http status {}", url_, s.http_status);
        result_ = CURLE_HTTP_RETURNED_ERROR;
        return;
      case Verdict::kHttpRetry:
        return Retry(s, CURLE_HTTP_RETURNED_ERROR, "http status " + std::to_string(s.http_status));
      case Verdict::kBadRange:
        return Retry(s, CURLE_RANGE_ERROR, "answer does not match the range asked for");
      case Verdict::kTooLarge:
        PLATFORM_LOG("download {}: larger than the {} bytes allowed", url_, options_.max_bytes);
        result_ = CURLE_FILESIZE_EXCEEDED;
        return;
      case Verdict::kNone:
        break;
    }
    if (code != CURLE_OK && !Retryable(code)) {
      PLATFORM_LOG("download {}: {} (code {})", url_, curl_easy_strerror(code), static_cast<int>(code));
      result_ = code;
      return;
    }
    if (code != CURLE_OK) return Retry(s, code, curl_easy_strerror(code));
    if (s.end == kUnknownEnd) {
      total_ = s.end = s.pos;
      length_from_end_ = true;
      if (!SetPartLength(total_)) result_ = CURLE_WRITE_ERROR;
    }
    if (s.pos != s.end) return Retry(s, CURLE_PARTIAL_FILE, "answer ended early");
    SliceDone(s);
  }

  void Retry(Slice& s, int code, const std::string& why) {
    bool progress = ranges_ && s.pos > s.attempt_start;
    if (!ranges_ && !s.probe) s.pos = 0;  // no ranges: the file comes again from the start
    s.failures = progress ? 1 : s.failures + 1;
    PLATFORM_LOG("download {}: slice at {} failed ({}), attempt {} of {}", url_, s.pos, why, s.failures,
         options_.max_slice_retries + 1);
    if (s.failures > options_.max_slice_retries) {
      result_ = code;
      return;
    }
    s.retry_at = Clock::now() + std::chrono::milliseconds(options_.retry_delay_ms * s.failures);
  }

  void SliceDone(Slice& s) {
    slices_.erase(std::find_if(slices_.begin(), slices_.end(),
                               [&](const auto& p) { return p.get() == &s; }));
    if (!ranges_) return;
    // Give the freed connection the second half of the slice with most left.
    while (static_cast<int>(slices_.size()) < options_.slices) {
      Slice* widest = nullptr;
      for (auto& p : slices_)
        if (!widest || p->end - p->pos > widest->end - widest->pos) widest = p.get();
      auto mid = widest ? SplitPoint(widest->pos, widest->end, options_.min_slice_bytes) : std::nullopt;
      if (!mid) break;
      uint64_t end = widest->end;
      widest->end = *mid;
      AddSlice(*mid, end);
    }
  }

  // --- control, progress, state -----------------------------------------

  void ApplyPause() {
    bool want = status_->load() == static_cast<int>(DownloadStatus::kPaused);
    if (want == paused_) return;
    paused_ = want;
    for (auto& s : slices_)
      if (s->easy) curl_easy_pause(s->easy, want ? CURLPAUSE_ALL : CURLPAUSE_CONT);
    if (want) SaveState();
    PLATFORM_LOG("download {} {}", url_, want ? "paused" : "resumed");
  }

  uint64_t Downloaded() const {
    if (total_ == kUnknownEnd) return 0;
    uint64_t missing = 0;
    for (auto& s : slices_)
      if (s->end != kUnknownEnd) missing += s->end - s->pos;
    return total_ - std::min(missing, total_);
  }

  void Tick() {
    Clock::time_point now = Clock::now();
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick_).count();
    if (since >= options_.progress_interval_ms) {
      bool running = status_->load() == static_cast<int>(DownloadStatus::kRunning);
      uint64_t speed = since > 0 ? received_ * 1000 / static_cast<uint64_t>(since) : 0;
      received_ = 0;
      last_tick_ = now;
      if (running && on_speed_) on_speed_(speed);
      if (running && on_progress_ && total_ != kUnknownEnd && !length_from_end_ && !stop_.load())
        on_progress_(total_, Downloaded());
    }
    if (now - last_state_save_ >= std::chrono::milliseconds(options_.state_interval_ms)) SaveState();
  }

  long PollTimeoutMs() const {
    Clock::time_point now = Clock::now();
    auto next = last_tick_ + std::chrono::milliseconds(options_.progress_interval_ms);
    if (!paused_)
      for (auto& s : slices_)
        if (!s->easy && s->retry_at < next) next = s->retry_at;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return std::clamp<long>(static_cast<long>(ms), 1, 250);
  }

  // Writes what is missing to the state file: temporary file, fsync, rename.
  // Only a download served in ranges with a validator can be resumed.
  void SaveState() {
    last_state_save_ = Clock::now();
    if (!ranges_ || validator_.empty() || fd_ < 0) return;
    DownloadState state{url_, total_, validator_, {}};
    for (auto& s : slices_)
      if (s->pos < s->end) state.missing.push_back({s->pos, s->end});
    std::sort(state.missing.begin(), state.missing.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    std::string text = EncodeDownloadState(state);
    if (text.empty()) return;
    std::string temp = state_ + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 &&
              WriteAllWith(text.data(), text.size(), [fd](const char* bytes, size_t count, size_t done) {
                return file_ops().pwrite(fd, bytes, count, static_cast<off_t>(done));
              }).ok;
    ok = ok && file_ops().fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && file_ops().rename(temp.c_str(), state_.c_str()) == 0;
    if (!ok) {
      PLATFORM_LOG("cannot write download state {}, errno {}", state_, errno);
      ::unlink(temp.c_str());
    }
  }

  const DownloadOptions options_;
  const std::string url_;
  const std::string target_utf8_;
  std::atomic<int>* const status_;
  ResultCallback on_result_;
  ProgressCallback on_progress_;
  SpeedCallback on_speed_;

  std::promise<int> promise_;
  std::shared_future<int> future_{promise_.get_future().share()};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  CURLM* multi_ = nullptr;

  std::string target_, part_, state_;
  int fd_ = -1;
  bool ranges_ = false;
  uint64_t total_ = kUnknownEnd;
  // The length came only from the end of the answer: the total was unknown
  // for the whole download, so it reports no progress.
  bool length_from_end_ = false;
  std::string validator_;
  std::vector<std::unique_ptr<Slice>> slices_;
  std::optional<int> result_;
  std::unique_ptr<PrefixHasher> hasher_;
  std::string digest_;
  bool restart_ = false;
  int restarts_ = 0;
  bool paused_ = false;
  uint64_t received_ = 0;
  Clock::time_point last_tick_{}, last_state_save_{};
};

DownloadKit::DownloadKit() {
  std::promise<int> none;
  none.set_value(kDownloadOk);
  result_ = none.get_future().share();
}

DownloadKit::~DownloadKit() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void DownloadKit::SetOptions(const DownloadOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
  options_.slices = std::clamp(options_.slices, 1, 100);
}

DownloadOptions DownloadKit::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

void DownloadKit::SetThreadCount(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.slices = std::clamp(count, 1, 100);
}

std::shared_future<int> DownloadKit::Start(const std::string& url, const std::string& target,
                                           ResultCallback on_result, ProgressCallback on_progress,
                                           SpeedCallback on_speed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (worker_ && !worker_->done()) {
    PLATFORM_LOG("download kit busy, refusing {}", url);
    std::promise<int> busy;
    busy.set_value(CURLE_FAILED_INIT);
    return busy.get_future().share();
  }
  if (thread_.joinable()) thread_.join();  // past its last callback already
  worker_ = std::make_shared<Worker>(options_, url, target, &status_, std::move(on_result),
                                     std::move(on_progress), std::move(on_speed));
  result_ = worker_->future();
  status_.store(static_cast<int>(DownloadStatus::kRunning));
  thread_ = std::thread([w = worker_] { w->Run(); });
  return result_;
}

std::shared_future<int> DownloadKit::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

std::string DownloadKit::digest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return worker_ && worker_->done() ? worker_->digest() : std::string();
}

bool DownloadKit::Pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  int running = static_cast<int>(DownloadStatus::kRunning);
  if (!status_.compare_exchange_strong(running, static_cast<int>(DownloadStatus::kPaused)))
    return false;
  if (worker_) worker_->Wake();
  return true;
}

bool DownloadKit::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  int paused = static_cast<int>(DownloadStatus::kPaused);
  if (!status_.compare_exchange_strong(paused, static_cast<int>(DownloadStatus::kRunning)))
    return false;
  if (worker_) worker_->Wake();
  return true;
}

void DownloadKit::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.exchange(static_cast<int>(DownloadStatus::kStopped)) == 0) return;
  if (worker_) worker_->RequestStop();
}

bool DownloadKit::DiscardPartial(const std::string& target) {
  auto host = HostTarget(target);
  if (!host) return false;
  std::string part = *host + ".part";
  int fd = ::open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  ::unlink((*host + ".state").c_str());
  ::unlink(part.c_str());
  if (fd >= 0) ::close(fd);
  return true;
}

DownloadKit::FileOps& DownloadKit::file_ops() {
  static FileOps ops{&RealPwrite, &RealFsync, &RealRename, &RealFtruncate};
  return ops;
}

}  // namespace platform
