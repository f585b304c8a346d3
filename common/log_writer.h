// The installer's log: <temp>\Quendar\Peloris\<name>.log.
//
// A log call formats its line on the caller's thread ("{}" placeholders,
// fmt) and queues it under the writer's mutex; one writer thread appends each
// queued line with a line feed and flushes.  Lines read
//   [MM-DD HH:MM:SS.mmm] [tid.pid][Function]: message
// A run is framed by a start and an end banner.  No levels, no rotation.
// Calls before Init and after Uninit are dropped and never block.
//
// Use the PLOG macro: PLOG("install source: {}", text);
#pragma once
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/folder_reader.h"

struct LogCallSite {
  uint32_t line;
  uint32_t column;
  const char* file;
  const char* function;
};

class LogWriter {
 public:
  // The process-wide writer; built on first use and never destroyed, so
  // detached threads may log until the process ends.
  static LogWriter& Instance();

  // Opens <temp>\Quendar\Peloris\<name>.log for append, starts the writer
  // thread and queues the start banner.  Main thread, once per run: a second
  // Init before Uninit is ignored; after Uninit a new Init opens a new run.
  // The folder is the desktop user's (the store client writes beside it); a
  // non-folder standing at its path is removed first.  When the file cannot
  // be opened the log stays silent; when something other than a regular
  // file stands at its name (a FIFO, a device), one line on the standard
  // error says so.  Also installs the
  // platform layer's log sink (platform/log_sink.h), so its lines join this log.
  void Init(std::string_view name);
  // Queues the end banner, stops and joins the writer (every queued line is
  // written first), closes the file.  Main thread.
  void Uninit();

  template <typename... Args>
  void Log(std::string_view format, const LogCallSite& site, int32_t thread_id, Args&&... args) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    QueueLine(site, thread_id, FormatMessage(format, std::forward<Args>(args)...));
  }

  template <typename... Args>
  void LogRaw(std::string_view format, Args&&... args) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    QueueRaw(FormatMessage(format, std::forward<Args>(args)...));
  }

  // True between Init and Uninit.
  bool is_open() const { return enabled_.load(std::memory_order_acquire); }
  // Waits until every line queued so far is written, at most `timeout`;
  // true when the queue is empty (or the writer closed).  Must not be
  // called by a thread that holds the writer's lock.
  bool Flush(std::chrono::milliseconds timeout);
  // True while the calling thread holds the writer's lock (a throw raised
  // there must not log, or it would wait for itself).
  static bool LockHeldByThisThread();
  // A new descriptor of the log file for appending (close-on-exec), for
  // writers that cannot take the lock (the crash logger's signal path); -1
  // when the log is not open or the file could not be opened.
  int OpenAppendDescriptor() const;

  // Host path of the log file (empty before Init).
  std::string host_path() const;
  std::wstring log_path() const { return log_path_; }

 private:
  LogWriter() = default;

  template <typename... Args>
  static std::string FormatMessage(std::string_view format, Args&&... args) {
    try {
      return fmt::vformat(format, fmt::make_format_args(args...));
    } catch (const fmt::format_error&) {
      return std::string(format);  // a bad format never loses the line
    }
  }
  void QueueLine(const LogCallSite& site, int32_t thread_id, std::string message);
  void QueueRaw(std::string text);
  void WriterLoop();

  std::wstring log_path_;
  std::string host_path_;
  platform::AppendFile file_;
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::condition_variable line_ready_;
  std::condition_variable drained_;
  std::thread writer_;
  std::deque<std::string> lines_;
};

// "[MM-DD HH:MM:SS.mmm] " in local time.
std::string GetLogTimestamp();
// The calling thread's id as the log shows it (the kernel thread id).
int32_t CurrentThreadId();

#define PLOG(format, ...)                                                          \
  LogWriter::Instance().Log(format, LogCallSite{__LINE__, 0, __FILE__, __func__}, \
                            CurrentThreadId(), ##__VA_ARGS__)
// PLOG under the name of another function: for a helper whose lines belong
// to the operation that called it.
#define PLOG_AS(function, format, ...)                                             \
  LogWriter::Instance().Log(format, LogCallSite{__LINE__, 0, __FILE__, function}, \
                            CurrentThreadId(), ##__VA_ARGS__)
