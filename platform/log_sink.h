// Where the platform layer's log lines go.
//
// The platform layer sits below the installer's log writer and must not
// call it, so it logs through this one hook: a function that takes the
// calling function's name and the finished message.  The log writer installs
// it at start-up (LogWriter::Init); until then, and in programs that never
// install one, platform lines are dropped.  The sink is called on the
// logging thread, so the writer can still stamp that thread's id.
//
// Use the PLATFORM_LOG macro: PLATFORM_LOG("cannot open {}, errno {}", path, errno);
#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace platform {

// Receives one platform log line: the function that logged it and the
// message, formatted.  Called on the logging thread; must not block long.
using LogSink = void (*)(const char* function, std::string_view message);

// Installs `sink` for the whole process (nullptr drops every line from then
// on).  Any thread; lines logged concurrently go to the old or the new sink.
void SetLogSink(LogSink sink);
// The installed sink, or nullptr.
LogSink CurrentLogSink();

namespace log_detail {
template <typename... Args>
std::string FormatMessage(std::string_view format, Args&&... args) {
  try {
    return fmt::vformat(format, fmt::make_format_args(args...));
  } catch (const fmt::format_error&) {
    return std::string(format);  // a bad format never loses the line
  }
}
}  // namespace log_detail

// Formats the line and hands it to the sink; nothing is formatted when no
// sink is installed.
template <typename... Args>
void Log(const char* function, std::string_view format, Args&&... args) {
  const LogSink sink = CurrentLogSink();
  if (sink == nullptr) return;
  sink(function, log_detail::FormatMessage(format, std::forward<Args>(args)...));
}

// True the first time `key` is given in this process, false afterwards: a
// refusal that every later call meets again is logged once.  Any thread.
bool FirstTimeFor(std::string_view key);

}  // namespace platform

#define PLATFORM_LOG(format, ...) ::platform::Log(__func__, format, ##__VA_ARGS__)
// Logs the line only the first time `key` comes in this process.
#define PLATFORM_LOG_ONCE(key, format, ...) \
  do {                                      \
    if (::platform::CurrentLogSink() != nullptr && ::platform::FirstTimeFor(key)) \
      PLATFORM_LOG(format, ##__VA_ARGS__);                                     \
  } while (false)
