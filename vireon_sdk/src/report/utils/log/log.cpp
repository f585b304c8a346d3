/*
 * Implements the SDK's queued file log. Each LogRecord gathers wide text on the caller's stack
 * and, when destroyed, gives it to a hook or to Logger::Write, which stamps it and queues a heap
 * record. A detached writer thread drains the queue in batches through FormatLogLine and appends
 * them to the file. It rotates the file past kRotateBytes, and on stop it writes the end line and
 * sets finished. Logger and writer share only the Shared block, so the writer may outlive the
 * logger.
 */
#include "report/utils/log/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace Vireon {
namespace {

std::atomic<bool> g_logging_off{false};
// Set by the exit handler registered in Instance, so log calls made after that point do nothing.
std::atomic<bool> g_process_ending{false};
// Published only after the first record is queued; IfMade reads it.
std::atomic<Logger*> g_instance{nullptr};

std::string CutTo259(std::string_view text) {
  // For example, a 300-byte name keeps its first 259 bytes.
  return std::string(text.substr(0, std::min<size_t>(text.size(), 259)));
}

std::string_view BaseName(std::string_view path) {
  // Both separators count: "a/b\c.cpp" gives "c.cpp", and a name without either is returned whole.
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Everything the writer thread shares with the logger.  Held by shared
// pointers, so a detached writer never outlives what it touches.
struct Logger::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<QueuedRecord>> queue;
  bool stop = false;
  bool finished = false;
  std::condition_variable finished_cv;
  std::string path;
};

const char* LogLevelName(int32_t level) {
  switch (level) {
    case kLogDebug:
    case kLogInfo:
      return "Info";
    case kLogWarn:
      return "Warn";
    case kLogError:
      return "Error";
    default:
      return "";
  }
}

LogTime GetLogTime() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Seconds and milliseconds come from one reading; for example, 5123 ms since the epoch gives
  // second 5 and millisecond 123.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  LogTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

std::string FormatLogTime(const LogTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

void SetLoggingOff(bool off) { g_logging_off.store(off, std::memory_order_relaxed); }

namespace {
std::atomic<LogRecordHook> g_record_hook{nullptr};
}  // namespace

void SetLogRecordHook(LogRecordHook hook) { g_record_hook.store(hook); }

bool LoggingEnabled() {
  return !g_logging_off.load(std::memory_order_relaxed) &&
         !g_process_ending.load(std::memory_order_relaxed);
}

std::string FormatLogLine(const QueuedRecord& r) {
  // The prefix is formatted in a 512-byte buffer, as the Windows writer did;
  // a longer prefix is cut.
  char prefix[512];
  const std::string file(BaseName(r.file));
  // File and function may each be 259 bytes long, so snprintf cuts a prefix longer than 511 bytes.
  std::snprintf(prefix, sizeof(prefix), " [tid=%d][%s][%s:%s@:%d] ",
                static_cast<int>(r.thread_id), LogLevelName(r.level), file.c_str(),
                r.function.c_str(), r.line);
  return FormatLogTime(r.time) + prefix + platform::WideToUtf8(r.text);
}

Logger& Logger::Instance() {
  // The lambda runs once even when first calls race; the directory is the executable path up to
  // its last '/', or "." when there is none.
  static Logger* logger = [] {
    const std::string& exe = platform::ExecutableHostPath();
    const size_t slash = exe.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    auto* made = new Logger(dir + "/vireon_report.log");
    // At exit logging turns off first, then the writer gets up to Stop's default wait to finish.
    std::atexit([] {
      g_process_ending.store(true);
      Instance().Stop();
    });
    made->Write(kLogDebug, __FILE__, "Vireon::Logger::Start", __LINE__, LogThreadId(), L"Start...");
    g_instance.store(made);
    return made;
  }();
  return *logger;
}

Logger* Logger::IfMade() { return g_instance.load(); }

Logger::Logger(std::string host_path) : path_(std::move(host_path)), shared_(std::make_shared<Shared>()) {
  shared_->path = path_;
  StartWriter();
}

Logger::~Logger() { Stop(); }

void Logger::StartWriter() {
  // The thread holds its own shared_ptr to Shared, which stays valid after the logger is gone.
  std::thread(&Logger::WriterLoop, shared_).detach();
}

void Logger::Write(int32_t level, std::string_view file, std::string_view function, int32_t line,
                   uint32_t thread_id, std::wstring text) {
  // The record and its time stamp are built before the lock is taken, so the lock covers only the
  // push.
  auto record = std::make_unique<QueuedRecord>();
  record->level = level;
  record->file = CutTo259(file);
  record->function = CutTo259(function);
  record->line = line;
  record->thread_id = thread_id;
  record->text = std::move(text);
  record->time = GetLogTime();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // After Stop the record is dropped, since the writer may already have taken its last batch.
    if (shared_->stop) return;
    shared_->queue.push_back(std::move(record));
  }
  shared_->wake.notify_one();
}

void Logger::Stop(int wait_ms) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->stop = true;
  shared_->wake.notify_all();
  // Returns at once when finished is already set, so a repeated Stop after the writer has ended
  // does not wait.
  shared_->finished_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                [&] { return shared_->finished; });
}

void Logger::RotateLog(const std::string& path) {
  platform::AsDesktopUser as_user;
  std::error_code ec;
  const std::string backup = path + ".bak";
  // The older backup is removed only when there is a log to replace it; errors go to ec and are
  // ignored.
  if (std::filesystem::exists(path, ec)) std::filesystem::remove(backup, ec);
  std::filesystem::rename(path, backup, ec);
}

void Logger::WriterLoop(std::shared_ptr<Shared> shared) {
  // This thread only writes the log: in an administrator run it does so
  // with the desktop user's rights for its whole life, so a link planted at
  // the log's path leads nowhere the user could not write.
  platform::AsDesktopUser as_user;
  std::ofstream out(shared->path, std::ios::out | std::ios::app | std::ios::binary);
  for (;;) {
    std::deque<std::unique_ptr<QueuedRecord>> batch;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      while (!shared->stop && shared->queue.empty())
        shared->wake.wait_for(lock, std::chrono::seconds(1));
      batch.swap(shared->queue);
      // The stop flag is read together with the batch, so records taken before the stop are still
      // written.
      stopping = shared->stop;
    }
    for (const auto& record : batch) {
      out << FormatLogLine(*record) << "\r\n";
      out.flush();
    }
    if (stopping) break;
    out.flush();
    const auto pos = out.tellp();
    // Checked after each batch: past 8 MiB the file is moved to .bak and a new one is opened
    // empty.
    if (pos != std::streampos(-1) && static_cast<uint64_t>(pos) > kRotateBytes) {
      out.close();
      RotateLog(shared->path);
      out.open(shared->path, std::ios::out | std::ios::trunc | std::ios::binary);
    }
  }
  out << FormatLogTime(GetLogTime()) << " End...\r\n";
  out.close();
  std::error_code ec;
  const auto size = std::filesystem::file_size(shared->path, ec);
  // The end line may push the file past the limit, so the size is checked once more after closing.
  if (!ec && size > kRotateBytes) RotateLog(shared->path);
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->queue.clear();
  shared->finished = true;
  shared->finished_cv.notify_all();
}

LogRecord::LogRecord(int32_t level, const char* file, const char* function, int32_t line,
                     uint32_t thread_id)
    : active_(g_record_hook.load() != nullptr || LoggingEnabled()),
      level_(level),
      file_(file),
      function_(function),
      line_(line),
      thread_id_(thread_id) {
  if (active_) text_.reserve(512);
}

LogRecord::~LogRecord() {
  if (!active_) return;
  // The hook takes the record in place of the file and skips the logging checks below.
  if (const LogRecordHook hook = g_record_hook.load()) {
    hook(level_, function_ ? function_ : "", platform::WideToUtf8(text_));
    return;
  }
  // Checked again, because logging may have been turned off since the record was made, for example
  // by the exit handler.
  if (!LoggingEnabled()) return;
  Logger::Instance().Write(level_, file_ ? file_ : "", function_ ? function_ : "", line_,
                           thread_id_, std::move(text_));
}

LogRecord& LogRecord::operator<<(std::string_view utf8) {
  if (active_) text_ += platform::Utf8ToWide(utf8);
  return *this;
}

LogRecord& LogRecord::operator<<(int64_t value) {
  if (active_) text_ += std::to_wstring(value);
  return *this;
}

uint32_t LogThreadId() { return platform::CurrentThreadId(); }

}  // namespace Vireon
