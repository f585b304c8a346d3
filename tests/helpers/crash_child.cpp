// Opens the log "crash_child" in the prefix of PELORIS_PREFIX, installs the
// crash logger, and then crashes the way its argument says:
//   crash_child segv | overflow | abort | throw-uncaught | throw-caught | rethrow-caught | none
// A child that survives closes the log and exits with 0.  Core dumps are off.
// Standard output gets "fault=<address> throw=<address>": where the two
// functions that fault and throw begin.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/log_writer.h"
#include "src/tool/crash_logger.h"

namespace {

volatile int* g_null = nullptr;

__attribute__((noinline)) void Fault() { *g_null = 1; }

// Never returns: each call takes more of the stack until it runs out.
__attribute__((noinline)) int Recurse(int depth) {
  if (depth == 1 << 30) return 0;  // far beyond any stack
  volatile char frame[512];
  frame[depth % sizeof(frame)] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

__attribute__((noinline, noreturn)) void ThrowRuntimeError() {
  throw std::runtime_error("crash_child");
}

}  // namespace

int main(int argc, char** argv) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  std::printf("fault=%p throw=%p\n", reinterpret_cast<void*>(&Fault),
              reinterpret_cast<void*>(&ThrowRuntimeError));
  std::fflush(stdout);

  LogWriter::Instance().Init("crash_child");
  // A throw before the logger is installed passes unlogged.
  try {
    throw std::logic_error("before install");
  } catch (const std::exception&) {
  }
  InstallCrashLogger();
  PLOG("crash logger installed");
  LogWriter::Instance().Flush(std::chrono::seconds(5));

  if (mode == "segv") {
    Fault();
  } else if (mode == "overflow") {
    std::printf("%d\n", Recurse(0));
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "throw-uncaught") {
    ThrowRuntimeError();
  } else if (mode == "throw-caught") {
    try {
      ThrowRuntimeError();
    } catch (const std::exception&) {
      PLOG("caught");
    }
    // A throw made inside the C++ runtime library.
    try {
      std::string().at(1);
    } catch (const std::out_of_range&) {
      PLOG("caught out_of_range");
    }
  } else if (mode == "rethrow-caught") {
    try {
      try {
        ThrowRuntimeError();
      } catch (...) {
        throw;
      }
    } catch (const std::exception&) {
      PLOG("caught rethrow");
    }
  } else if (mode != "none") {
    return 2;
  }
  LogWriter::Instance().Uninit();
  return 0;
}
