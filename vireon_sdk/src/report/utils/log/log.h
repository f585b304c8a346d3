// The analytics SDK's debug log: "vireon_report.log" beside the executable.
//
// A log call builds a LogRecord on the caller's stack; at the end of the
// statement the record is handed to Logger::Write, which stamps it with the
// local time, queues a heap copy under the logger's mutex and returns.  One
// detached writer thread formats and appends the queued records, one line
// each:
//
//   2024-05-01 12:00:00:123 [tid=4242][Error][transport.cpp:TransportMgr::InitDB@:87] text
//
// (CR LF at the end of each line, as the Windows text-mode stream writes it).
// After a batch that leaves the file beyond 8 MiB the log is moved to
// "<log>.bak" (replacing an older backup) and a new empty log is started.
//
// The log is on only in debug mode: VireonClient::InitSDK turns it off for
// the process unless VireonConfig::debug is set.  With logging off no logger
// is made and no file is touched.  At process exit the logger stops: later
// calls do nothing, the writer writes " End..." and closes the file.
//
// Use the macro with the function name as the SDK reports it:
//   VIREON_LOG(Vireon::kLogError, "TransportMgr::InitDB") << "Storage init failed";
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Vireon {

enum LogLevel : int32_t {
  kLogDebug = 0,  // shown as "Info"
  kLogInfo = 1,
  kLogWarn = 2,
  kLogError = 3,
};

// "Info", "Info", "Warn", "Error"; other numbers have no name ("").
const char* LogLevelName(int32_t level);

// Local calendar time of one log call, with milliseconds.
struct LogTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
// The current local time (whole seconds through the local time zone; the
// millisecond part of the same instant).
LogTime GetLogTime();
// "%04d-%02d-%02d %02d:%02d:%02d:%03d".
std::string FormatLogTime(const LogTime& time);

// The process-wide switches read before every log call.  Logging is off
// when either is set.  SetLoggingOff is called by VireonClient::InitSDK.
void SetLoggingOff(bool off);
bool LoggingEnabled();

// Where every record goes instead of a log file, in a process that sends
// its lines elsewhere (the user-database host hands them to the run it
// serves): the record's level, function and text.  Called on the logging
// thread at the end of the statement; set before any thread logs.
using LogRecordHook = void (*)(int32_t level, std::string_view function, std::string_view utf8_text);
void SetLogRecordHook(LogRecordHook hook);

// One queued line (the heap copy that Logger::Write makes).
struct QueuedRecord {
  int32_t level = 0;
  std::string file;      // at most 259 bytes
  std::string function;  // at most 259 bytes
  int32_t line = 0;
  uint32_t thread_id = 0;
  std::wstring text;
  LogTime time;
};

// The complete line for one record, without its line end.
std::string FormatLogLine(const QueuedRecord& record);

class Logger {
 public:
  // The process's logger, logging beside the executable; the first call
  // starts it.  Never destroyed.  Any thread.
  static Logger& Instance();
  // The process's logger if a log call has made it, else nullptr.  Any thread.
  static Logger* IfMade();

  // A logger writing to `host_path` (used by Instance and by tests).  The
  // writer thread runs until Stop.
  explicit Logger(std::string host_path);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Stops and waits for the writer (see Stop).
  ~Logger();

  // Queues one record with the current local time and wakes the writer.
  // Never blocks on file work and never fails.  Does nothing once stopped.
  void Write(int32_t level, std::string_view file, std::string_view function, int32_t line,
             uint32_t thread_id, std::wstring text);

  // Sets the stop flag and wakes the writer, which writes what it has taken,
  // then the end line, and closes the file.  Waits for that at most
  // `wait_ms`; idempotent.
  void Stop(int wait_ms = 1500);

  const std::string& path() const { return path_; }

  static constexpr uint64_t kRotateBytes = 8ull * 1024 * 1024;

 private:
  struct Shared;
  void StartWriter();
  static void WriterLoop(std::shared_ptr<Shared> shared);
  static void RotateLog(const std::string& path);

  std::string path_;
  std::shared_ptr<Shared> shared_;
};

// One line under construction at a call site.  Appending is cheap; the
// destructor hands the record to the process's logger.  With logging off,
// appending and handing over do nothing.
class LogRecord {
 public:
  LogRecord(int32_t level, const char* file, const char* function, int32_t line,
            uint32_t thread_id);
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  LogRecord& operator<<(std::string_view utf8);
  LogRecord& operator<<(const char* utf8) { return *this << std::string_view(utf8 ? utf8 : ""); }
  LogRecord& operator<<(const std::string& utf8) { return *this << std::string_view(utf8); }
  LogRecord& operator<<(int64_t value);
  LogRecord& operator<<(int32_t value) { return *this << static_cast<int64_t>(value); }
  LogRecord& operator<<(uint32_t value) { return *this << static_cast<int64_t>(value); }
  LogRecord& operator<<(bool value) { return *this << (value ? "true" : "false"); }

 private:
  bool active_;
  int32_t level_;
  const char* file_;
  const char* function_;
  int32_t line_;
  uint32_t thread_id_;
  std::wstring text_;
};

// The calling thread's id as the log shows it.
uint32_t LogThreadId();

}  // namespace Vireon

#define VIREON_LOG(level, function_name) \
  ::Vireon::LogRecord((level), __FILE__, (function_name), __LINE__, ::Vireon::LogThreadId())
