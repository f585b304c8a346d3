// The log writer: callers format and queue, one thread writes.
//
// Every line is formatted on the caller's thread and appended to `lines_`
// under `mutex_`; the writer thread drains the queue under the same mutex,
// writing each text with a line feed and flushing after each, so the file
// shows the lines in the order the callers took the mutex and never mixes
// two lines.  `enabled_` is tested before the mutex (cheap drop when closed)
// and again under it, so nothing is queued once Uninit has stopped the run.
#include "common/log_writer.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/crash_signals.h"
#include "platform/folders.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

constexpr char kBannerRule[] =
    "=================================================================";  // 65 "="

// Set while this thread holds LogWriter::mutex_.
thread_local bool t_holds_log_lock = false;

// A lock of the writer's mutex that marks the thread while held.
class MarkedLock {
 public:
  explicit MarkedLock(std::mutex& mutex) : lock_(mutex) {
    previous_ = t_holds_log_lock;
    t_holds_log_lock = true;
  }
  ~MarkedLock() { t_holds_log_lock = previous_; }
  std::unique_lock<std::mutex>& get() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool previous_ = false;
};

uint32_t ProcessId() {
  static const uint32_t pid = platform::CurrentProcessId();
  return pid;
}

// The platform layer's lines join the log through its sink.
void LogPlatformLine(const char* function, std::string_view message) {
  LogWriter::Instance().Log("{}", LogCallSite{0, 0, "", function}, CurrentThreadId(), message);
}

}  // namespace

LogWriter& LogWriter::Instance() {
  // Never destroyed: detached threads may log until the process ends.
  static LogWriter* writer = new LogWriter();
  return *writer;
}

void LogWriter::Init(std::string_view name) {
  if (enabled_.load(std::memory_order_acquire) || writer_.joinable()) return;
  platform::SetLogSink(&LogPlatformLine);

  const std::wstring temp = platform::GetKnownFolder(platform::KnownFolder::kTemp);
  const std::wstring folder = temp + L"\\Quendar\\Peloris";
  log_path_ = folder + L"\\" + platform::Utf8ToWide(name) + L".log";
  host_path_.clear();
  // The log lies in the user's Temp: opened with the desktop user's rights,
  // so a link planted at its path leads nowhere the user could not write.
  platform::ProfileScope as_user(temp);
  if (auto temp_host = platform::ToHostPath(temp)) {
    // The shared root belongs to the desktop user; a file, or in an
    // administrator run a link, standing at the folder's path is replaced.
    const std::string vendor = platform::JoinHost(*temp_host, "Quendar");
    platform::EnsureChildFolder(*temp_host, "Quendar", platform::FolderAccess::kShared);
    platform::EnsureChildFolder(vendor, "Peloris", platform::FolderAccess::kShared,
                                /*replace_non_folder=*/true);
    host_path_ = platform::JoinHost(platform::JoinHost(vendor, "Peloris"), std::string(name) + ".log");
    if (file_.Open(host_path_) == platform::AppendFile::OpenResult::kNotAFile) {
      std::fprintf(stderr, "%s is not a regular file: the log is not written\n",
                   platform::WideToUtf8(log_path_).c_str());
    }
  }

  {
    MarkedLock lock(mutex_);
    enabled_.store(true, std::memory_order_release);
  }
  writer_ = std::thread(&LogWriter::WriterLoop, this);
  LogRaw("\n\n{}\n{} log start", kBannerRule, GetLogTimestamp());
}

void LogWriter::Uninit() {
  if (file_.is_open()) LogRaw("{} log end\n{}", GetLogTimestamp(), kBannerRule);
  {
    MarkedLock lock(mutex_);
    enabled_.exchange(false, std::memory_order_acq_rel);
  }
  drained_.notify_all();
  if (writer_.joinable()) {
    line_ready_.notify_one();
    writer_.join();
  }
  file_.Close();
}

std::string LogWriter::host_path() const { return host_path_; }

bool LogWriter::Flush(std::chrono::milliseconds timeout) {
  MarkedLock lock(mutex_);
  return drained_.wait_for(lock.get(), timeout, [this] {
    return lines_.empty() || !enabled_.load(std::memory_order_relaxed);
  });
}

bool LogWriter::LockHeldByThisThread() { return t_holds_log_lock; }

int LogWriter::OpenAppendDescriptor() const {
  if (!is_open()) return -1;
  return file_.Duplicate();
}

void LogWriter::QueueLine(const LogCallSite& site, int32_t thread_id, std::string message) {
  const uint32_t pid = ProcessId();
  MarkedLock lock(mutex_);
  if (!enabled_.load(std::memory_order_relaxed)) return;
  lines_.push_back(fmt::format("{}[{}.{}][{}]: {}", GetLogTimestamp(), thread_id, pid,
                               site.function ? site.function : "", message));
  line_ready_.notify_one();
}

void LogWriter::QueueRaw(std::string text) {
  MarkedLock lock(mutex_);
  if (!enabled_.load(std::memory_order_relaxed)) return;
  lines_.push_back(std::move(text));
  line_ready_.notify_one();
}

void LogWriter::WriterLoop() {
  MarkedLock marked(mutex_);
  std::unique_lock<std::mutex>& lock = marked.get();
  for (;;) {
    line_ready_.wait(lock, [this] {
      return !lines_.empty() || !enabled_.load(std::memory_order_relaxed);
    });
    while (!lines_.empty()) {
      lines_.front() += '\n';
      file_.Append(lines_.front());
      lines_.pop_front();
    }
    drained_.notify_all();
    if (!enabled_.load(std::memory_order_relaxed)) return;
  }
}

std::string GetLogTimestamp() {
  // 100-ns ticks since 1970-01-01, as the platform clock counts.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const time_t seconds = static_cast<time_t>(ticks / 10000000);
  const int64_t millis = ticks / 10000 - static_cast<int64_t>(seconds) * 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  if (std::strftime(text, sizeof(text), "%m-%d %H:%M:%S", &local) == 0) text[0] = '\0';
  return fmt::format("[{}.{:03}] ", text, millis);
}

int32_t CurrentThreadId() { return static_cast<int32_t>(platform::CurrentThreadId()); }
