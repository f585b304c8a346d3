// One fixture, one fresh prefix: every test gets its own prefix folder under
// the temp dir, set as PELORIS_PREFIX (so child processes use it too), and
// removed afterwards.  Tests never touch the host's prefix and can run in
// parallel.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The first line of a test of what only root may do (administrator runs,
// children run as another user).  CI runs the suite as root, so anywhere
// else such a test fails instead of skipping.
#define PELORIS_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_FAIL() << "needs root: run the tests as root, as CI does"

namespace testing_support {

// The desktop user of administrator runs, and the plain user children drop to.
constexpr uid_t kNobody = 65534;

// The named objects that a test's processes make in its prefixes: the
// /dev/shm names "pel-HASH-..." of each prefix (HASH as the layer takes it
// from the prefix's path) and their creators' temporaries "pel-HASH.new...".
// The test's end removes them whether its runs ended or were killed, so that
// a test leaves /dev/shm as it found it.
//
// When it goes (a fixture's member: after the fixture's other members, its
// children among them), it waits until no other process holds one of them
// (a descriptor or a mapping of it), at most kConditionWait, then removes
// every such name that was not there when its prefix was added.  A prefix
// is the test's alone, so a holder is one of the test's processes.  Names
// that the test's own process holds stay: its exit removes them, as the
// layer does for the last holder.  A process that still holds one when the
// wait runs out fails the test, and what it holds stays.  One thread.
class PrefixObjects {
 public:
  PrefixObjects() = default;
  ~PrefixObjects();
  PrefixObjects(const PrefixObjects&) = delete;
  PrefixObjects& operator=(const PrefixObjects&) = delete;

  // Adds the prefix at `path`, which need not exist yet.
  void Add(const std::string& path);

 private:
  // The names of the prefixes' objects and temporaries now in /dev/shm.
  std::set<std::string> Names() const;

  // "pel-HASH" of each prefix added.
  std::vector<std::string> starts_;
  // Names that were there before their prefix was added.
  std::set<std::string> before_;
};

// Makes this process the user-database host of an administrator run in
// the prefix at `prefix` (platform/prefix.h: AdoptAdministratorRunPrefix):
// from then on the databases of its profile are checked and guarded as the
// host's are, in this process, where a test can watch their connections.
// For a test run again in a process of its own (RunThisTestAgain), as no
// desktop user's run.
void BecomeUserDatabaseHost(const std::string& prefix);

class PrefixTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds a prefix of the test's other than prefix(): the objects that the
  // test's processes make there go at its end too.
  void AddPrefix(const std::string& path) { objects_.Add(path); }

  // Host path of the test's prefix, and of a scratch folder beside it.
  const std::string& prefix() const { return prefix_; }
  const std::string& scratch() const { return scratch_; }
  // Host path of the installer's log in the prefix's temp folder.
  std::string InstallLogPath() const;

 private:
  // First, so that it goes last: after the members of derived fixtures.
  PrefixObjects objects_;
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
