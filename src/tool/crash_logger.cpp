/*
 * Logs crashes in two ways: a fault signal builds its line in a stack buffer and writes it
 * straight to a log descriptor, while throws go through the log writer. InstallCrashLogger first
 * records the process id, the UTC offset and that descriptor, then hooks the terminate, signal and
 * throw paths. Those paths only read the recorded state and never allocate or query it themselves.
 */
#include "src/tool/crash_logger.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "common/log_writer.h"
#include "platform/crash_signals.h"
#include "platform/thread.h"

namespace {

constexpr char kFunctionName[] = "ExceptionHandler";

// Set once at install, read by the signal path.
int g_log_fd = -1;
int64_t g_utc_offset_ms = 0;
uint32_t g_process_id = 0;
std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_install_once;

// ---- Async-signal-safe line building (no allocation, no locale) ----

class LineBuffer {
 public:
  void Append(const char* text) {
    while (*text != '\0') Put(*text++);
  }
  // Writes value in decimal, padded on the left with zeros to min_digits: Decimal(7, 2) gives
  // "07". Twenty digits hold any uint64_t.
  void Decimal(uint64_t value, int min_digits = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int pad = n; pad < min_digits; ++pad) Put('0');
    while (n > 0) Put(digits[--n]);
  }
  void Pointer(uintptr_t value) {
    Append("0x");
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n > 0) Put(digits[--n]);
  }
  const char* data() const { return text_; }
  size_t size() const { return size_; }

 private:
  // Characters past 256 are dropped, so an overlong line is cut instead of overrunning the stack
  // buffer.
  void Put(char c) {
    if (size_ < sizeof(text_)) text_[size_++] = c;
  }
  char text_[256];
  size_t size_ = 0;
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  // Shifts the count so day 0 is 1 March of year 0, which puts each leap day at the end of a year;
  // 146097 is the number of days in a 400-year era. Day 0 traces to doe 135080, yoe 369, doy 306
  // and mp 10, which gives 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// The log writer's line layout: "[MM-DD HH:MM:SS.mmm] [tid.pid][Function]: ".
void AppendLinePrefix(LineBuffer* line) {
  const int64_t local_ms = platform::SignalSafeUnixTimeMs() + g_utc_offset_ms;
  int64_t days = local_ms / 86400000;
  int64_t ms_of_day = local_ms % 86400000;
  // Division truncates towards zero, so a local time before the epoch leaves a negative remainder:
  // -1 ms becomes day -1 at 23:59:59.999.
  if (ms_of_day < 0) {
    ms_of_day += 86400000;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  line->Append("[");
  line->Decimal(month, 2);
  line->Append("-");
  line->Decimal(day, 2);
  line->Append(" ");
  line->Decimal(static_cast<uint64_t>(ms_of_day / 3600000), 2);
  line->Append(":");
  line->Decimal(static_cast<uint64_t>(ms_of_day / 60000 % 60), 2);
  line->Append(":");
  line->Decimal(static_cast<uint64_t>(ms_of_day / 1000 % 60), 2);
  line->Append(".");
  line->Decimal(static_cast<uint64_t>(ms_of_day % 1000), 3);
  line->Append("] [");
  line->Decimal(platform::CurrentThreadId());
  line->Append(".");
  line->Decimal(g_process_id);
  line->Append("][");
  line->Append(kFunctionName);
  line->Append("]: ");
}

// Signal context.
void OnCrashSignal(uint32_t code, uintptr_t address) {
  LineBuffer line;
  AppendLinePrefix(&line);
  line.Append("Crash!!!, exception code: ");
  line.Decimal(code);
  line.Append(", exception address: ");
  line.Pointer(address);
  line.Append("\n");
  platform::SignalSafeWrite(g_log_fd, line.data(), line.size());
}

// ---- Throws ----

thread_local bool t_logging_throw = false;

void ExceptionHandler(uint32_t code, const void* address) {
  LogWriter& log = LogWriter::Instance();
  // The thread-local flag stops a throw raised while a throw is being logged from recursing.
  // Nothing is logged while this thread holds the writer's lock or while the writer is closed.
  if (t_logging_throw || LogWriter::LockHeldByThisThread() || !log.is_open()) return;
  t_logging_throw = true;
  try {
    log.Log("Crash!!!, exception code: {}, exception address: {}",
            LogCallSite{__LINE__, 0, __FILE__, kFunctionName}, CurrentThreadId(), code, address);
  } catch (...) {
    // A failure to log a throw must not change the throw.
  }
  t_logging_throw = false;
}

// The runtime's end for an uncaught throw: the throw's line is still in the
// writer's queue, and abort() will end the process before the writer runs.
[[noreturn]] void FlushLogThenTerminate() {
  // Skipped when this thread already holds the writer's lock; otherwise the queued lines get up to
  // kTerminateFlushWait to reach the file.
  if (!LogWriter::LockHeldByThisThread()) LogWriter::Instance().Flush(kTerminateFlushWait);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // Reached when there was no previous handler or when that handler returned, since a terminate
  // handler must not return.
  std::abort();
}

}  // namespace

void InstallCrashLogger() {
  std::call_once(g_install_once, [] {
    g_process_id = platform::CurrentProcessId();
    g_utc_offset_ms = platform::LocalUtcOffsetSeconds() * 1000;
    g_log_fd = LogWriter::Instance().OpenAppendDescriptor();
    g_previous_terminate = std::set_terminate(&FlushLogThenTerminate);
    platform::InstallCrashSignalHandlers(&OnCrashSignal);
    platform::SetThrowObserver(&ExceptionHandler);
  });
}
