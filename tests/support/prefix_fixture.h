// One fixture, one fresh prefix: every test gets its own prefix folder under
// the temp dir, set as PELORIS_PREFIX (so child processes use it too), and
// removed afterwards.  Tests never touch the host's prefix and can run in
// parallel.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// The first line of a test of what only root may do (administrator runs,
// children run as another user).  CI runs the suite as root, so anywhere
// else such a test fails instead of skipping.
#define PELORIS_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_FAIL() << "needs root: run the tests as root, as CI does"

namespace testing_support {

// The desktop user of administrator runs, and the plain user children drop to.
constexpr uid_t kNobody = 65534;

class PrefixTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Host path of the test's prefix, and of a scratch folder beside it.
  const std::string& prefix() const { return prefix_; }
  const std::string& scratch() const { return scratch_; }
  // Host path of the installer's log in the prefix's temp folder.
  std::string InstallLogPath() const;

 private:
  std::string root_;
  std::string prefix_;
  std::string scratch_;
};

// Path of a program built by this tree (e.g. "PelorisInstaller.exe",
// "tools/reg/reg").
std::string BuiltProgram(const std::string& relative);

// A case's description as the name of a parameterised test's case:
// "full run" -> "full_run".
std::string ParamName(std::string_view text);

// How often `what` occurs in `text` (overlapping occurrences counted).
size_t CountOf(std::string_view text, std::string_view what);

// The bound of a test's wait for something the code under test brings
// about.  The wait ends as soon as it holds, so the bound only matters when
// the code is wrong: it is generous, for busy machines, and a test whose
// waits can run out one after another without ending it keeps their sum
// within the ctest time-out of its case (120 s for a unit case).
constexpr std::chrono::seconds kConditionWait{60};

// Looks at `condition` every 10 ms until it holds, at most `bound`; whether
// it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = kConditionWait);

// Reads a whole file; empty when missing.
std::string ReadFileText(const std::string& path);
// Writes a whole file (its folder must exist); a failed write fails the test.
void WriteFileText(const std::string& path, const std::string& text);

}  // namespace testing_support
