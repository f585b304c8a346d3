#include "platform/log_sink.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

LogSink CurrentLogSink() { return g_sink.load(std::memory_order_acquire); }

}  // namespace platform
