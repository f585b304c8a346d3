// The crash logger in children that crash (core dumps off): a fault and an
// uncaught throw each leave their line in the log and the child still dies
// of its signal; caught throws and rethrows are logged too, with the address
// of the code that threw; the signal codes of the exception table.
#include "src/tool/crash_logger.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/crash_signals.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileText;

struct ChildRun {
  bool signaled = false;
  int signal = 0;
  int exit_code = -1;
  uintptr_t fault_fn = 0;
  uintptr_t throw_fn = 0;
  std::string log;
};

class CrashLoggerTest : public testing_support::PrefixTest {
 protected:
  // Runs the child in a prefix of its own.
  ChildRun Run(const std::string& mode) {
    ChildRun run;
    const std::string child_prefix = scratch() + "/" + mode;
    AddPrefix(child_prefix);
    const std::string program = testing_support::BuiltProgram("tests/helpers/crash_child");
    testing_support::ChildOptions options = testing_support::WithEnv({{"PELORIS_PREFIX", child_prefix}});
    options.error_to_test = true;  // standard output is the one line of addresses
    testing_support::ChildProcess child(program, {mode}, options);
    EXPECT_TRUE(child.started());
    run.exit_code = child.Wait();
    EXPECT_FALSE(child.timed_out());
    const std::string output = child.output();
    run.signal = child.term_signal();
    run.signaled = run.signal != 0;
    void* fault = nullptr;
    void* thrower = nullptr;
    EXPECT_EQ(std::sscanf(output.c_str(), "fault=%p throw=%p", &fault, &thrower), 2) << output;
    run.fault_fn = reinterpret_cast<uintptr_t>(fault);
    run.throw_fn = reinterpret_cast<uintptr_t>(thrower);
    for (const auto& entry : fs::recursive_directory_iterator(child_prefix))
      if (entry.path().filename() == "crash_child.log") run.log = ReadFileText(entry.path());
    return run;
  }

  // The addresses of the crash lines with `code`, in log order.
  static std::vector<uintptr_t> CrashAddresses(const std::string& log, uint32_t code) {
    const std::regex line(
        R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\]\[ExceptionHandler\]: )"
        R"(Crash!!!, exception code: (\d+), exception address: 0x([0-9a-f]+)\n)");
    std::vector<uintptr_t> addresses;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      if (std::stoul((*it)[1]) == code) addresses.push_back(std::stoull((*it)[2], nullptr, 16));
    }
    return addresses;
  }
  static size_t CountCrashLines(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("Crash!!!"); at != std::string::npos; at = log.find("Crash!!!", at + 1))
      ++n;
    return n;
  }
};

constexpr uint32_t kThrow = 3765269347u;

TEST_F(CrashLoggerTest, FaultLogsTheFaultingInstructionAndDiesOfItsSignal) {
  const ChildRun run = Run("segv");
  EXPECT_TRUE(run.signaled);
  EXPECT_EQ(run.signal, SIGSEGV);
  const std::vector<uintptr_t> at = CrashAddresses(run.log, 0xC0000005);
  ASSERT_EQ(at.size(), 1u) << run.log;
  // The instruction, not the address it touched (0).
  EXPECT_GE(at[0], run.fault_fn);
  EXPECT_LT(at[0], run.fault_fn + 64) << run.log;
  EXPECT_EQ(CountCrashLines(run.log), 1u) << run.log;

  // A main thread out of stack still gets its line (the alternate stack).
  const ChildRun overflow = Run("overflow");
  EXPECT_EQ(overflow.signal, SIGSEGV);
  EXPECT_EQ(CrashAddresses(overflow.log, 0xC0000005).size(), 1u) << overflow.log;
}

TEST_F(CrashLoggerTest, UncaughtThrowLogsTheThrowAndTheAbort) {
  const ChildRun run = Run("throw-uncaught");
  EXPECT_TRUE(run.signaled);
  EXPECT_EQ(run.signal, SIGABRT);
  const std::vector<uintptr_t> thrown = CrashAddresses(run.log, kThrow);
  ASSERT_FALSE(thrown.empty()) << run.log;
  EXPECT_GE(thrown[0], run.throw_fn);
  EXPECT_LT(thrown[0], run.throw_fn + 256) << run.log;
  EXPECT_EQ(CrashAddresses(run.log, 0xC0000409).size(), 1u) << run.log;
  // The throw's line comes before the abort's.
  EXPECT_LT(run.log.find("3765269347"), run.log.find("3221226505")) << run.log;

  const ChildRun aborted = Run("abort");
  EXPECT_EQ(aborted.signal, SIGABRT);
  EXPECT_EQ(CrashAddresses(aborted.log, 0xC0000409).size(), 1u) << aborted.log;
}

TEST_F(CrashLoggerTest, CaughtThrowsAreLoggedToo) {
  const ChildRun run = Run("throw-caught");
  EXPECT_FALSE(run.signaled);
  EXPECT_EQ(run.exit_code, 0);
  // Our own throw and one inside the C++ runtime library; the throw made
  // before the logger was installed is not there.
  const std::vector<uintptr_t> thrown = CrashAddresses(run.log, kThrow);
  ASSERT_EQ(thrown.size(), 2u) << run.log;
  EXPECT_GE(thrown[0], run.throw_fn);
  EXPECT_LT(thrown[0], run.throw_fn + 256);
  EXPECT_EQ(CountCrashLines(run.log), 2u) << run.log;
  EXPECT_LT(run.log.find("Crash!!!"), run.log.find("]: caught\n")) << run.log;

  const ChildRun rethrown = Run("rethrow-caught");
  EXPECT_EQ(rethrown.exit_code, 0);
  EXPECT_EQ(CrashAddresses(rethrown.log, kThrow).size(), 2u) << rethrown.log;
}

TEST(CrashCodeTest, SignalsMapToExceptionCodes) {
  const struct {
    int signal, code;
    uint32_t expected;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0xC0000005}, {SIGSEGV, SI_USER, 0xC0000005},
      {SIGBUS, BUS_ADRERR, 0xC0000006},   {SIGBUS, BUS_ADRALN, 0x80000002},
      {SIGFPE, FPE_INTDIV, 0xC0000094},   {SIGFPE, SI_USER, 0xC0000094},
      {SIGFPE, FPE_INTOVF, 0xC0000095},   {SIGFPE, FPE_FLTDIV, 0xC000008E},
      {SIGFPE, FPE_FLTOVF, 0xC0000090},   {SIGFPE, FPE_FLTUND, 0xC0000090},
      {SIGFPE, FPE_FLTRES, 0xC0000090},   {SIGFPE, FPE_FLTINV, 0xC0000090},
      {SIGFPE, FPE_FLTSUB, 0xC0000090},   {SIGILL, ILL_ILLOPC, 0xC000001D},
      {SIGILL, ILL_PRVOPC, 0xC0000096},   {SIGTRAP, TRAP_BRKPT, 0x80000003},
      {SIGTRAP, TRAP_TRACE, 0x80000004},  {SIGABRT, SI_TKILL, 0xC0000409},
      {SIGTERM, SI_USER, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CrashCodeForSignal(c.signal, c.code), c.expected)
        << c.signal << "/" << c.code;
  }
}

}  // namespace
