#include "platform/log_sink.h"

#include <atomic>
#include <mutex>
#include <set>

namespace platform {
namespace {
std::atomic<LogSink> g_sink{nullptr};
// Keys past this many are not remembered: their lines are logged again.
constexpr size_t kMaxOnceKeys = 4096;
}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

LogSink CurrentLogSink() { return g_sink.load(std::memory_order_acquire); }

bool FirstTimeFor(std::string_view key) {
  static std::mutex* mutex = new std::mutex();  // never destroyed: used until exit
  static auto* seen = new std::set<std::string, std::less<>>();
  std::lock_guard<std::mutex> lock(*mutex);
  if (seen->count(key) != 0) return false;
  if (seen->size() < kMaxOnceKeys) seen->emplace(key);
  return true;
}

}  // namespace platform
