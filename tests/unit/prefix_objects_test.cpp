// The test support's clean-up of the named objects a test's prefixes got:
// every suite relies on it to leave /dev/shm as it found it, killed runs
// included, without pulling a name from under a process that still holds
// it.  The names are the layer's own, so a guard that hashes a prefix
// otherwise than the layer does fails here.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "platform/prefix.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;

class PrefixObjectsTest : public testing_support::PrefixTest {
 protected:
  // Makes `path` the prefix of this process's objects.
  static void UsePrefix(const std::string& path) {
    setenv("PELORIS_PREFIX", path.c_str(), 1);
    platform::ResetPrefixForTesting();
  }
  // The /dev/shm path of the object `name` in the prefix in use.
  static std::string ObjectPath(const std::string& name) { return "/dev/shm" + platform::NamedObjectPosixName(name); }
  void TearDown() override {
    UsePrefix(prefix());
    for (const std::string& path : made_) unlink(path.c_str());
    PrefixTest::TearDown();
  }
  // Names in /dev/shm that the test removes itself, whatever happens.
  std::vector<std::string> made_;
};

TEST_F(PrefixObjectsTest, TheEndRemovesWhatThePrefixesGotOnceNoOtherProcessHoldsIt) {
  UsePrefix(scratch() + "/stranger");
  const std::string stranger = ObjectPath("Global\\theirs");
  const std::string runs = scratch() + "/runs";
  UsePrefix(runs);
  const std::string before = ObjectPath("Global\\before"), killed_name = ObjectPath("Global\\PelorisInstaller.exe"),
                    own_name = ObjectPath("Global\\own"), held = ObjectPath("Global\\held"),
                    temporary = "/dev/shm/pel-" + platform::PrefixHash() + ".new.1.0123456789abcdef";
  made_ = {stranger, before, killed_name, own_name, held, temporary};
  for (const std::string& path : {stranger, before}) testing_support::WriteFileText(path, "");

  // Ends by itself a second after it holds its object, having written down
  // whether the name was still there at that time.
  const std::string ready = scratch() + "/ready", seen = scratch() + "/seen";
  std::unique_ptr<ChildProcess> holder;
  platform::SharedMemory own;
  {
    testing_support::PrefixObjects objects;
    objects.Add(runs);
    // A run killed while it held its single-instance name.
    ChildProcess killed(BuiltProgram("tests/helpers/hold_instance"), {"PelorisInstaller.exe", ready},
                        testing_support::WithEnv({{"PELORIS_PREFIX", runs}}));
    ASSERT_TRUE(killed.WaitForFile(ready, testing_support::kConditionWait));
    killed.Kill(SIGKILL);
    ASSERT_TRUE(fs::exists(killed_name)) << "the killed run left no name: nothing to remove";
    // A creator's temporary, and an object this process holds.
    testing_support::WriteFileText(temporary, "");
    ASSERT_EQ(own.Create("Global\\own", 64), 0u);
    testing_support::WriteFileText(held, "");
    fs::remove(ready);
    holder = std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec 3<\"$0\"; : > \"$1\"; sleep 1; [ -e \"$0\" ] && echo kept > \"$2\"",
                                            held, ready, seen});
    ASSERT_TRUE(holder->WaitForFile(ready, testing_support::kConditionWait));
  }  // `objects` goes
  EXPECT_FALSE(holder->Running()) << "the end did not wait for the holder";
  EXPECT_EQ(testing_support::ReadFileText(seen), "kept\n") << "the name went while a process held it";
  EXPECT_FALSE(fs::exists(held)) << "left once its holder ended";
  EXPECT_FALSE(fs::exists(killed_name)) << "the killed run's name was left";
  EXPECT_FALSE(fs::exists(temporary)) << "the temporary was left";
  EXPECT_TRUE(fs::exists(own_name)) << "the name of an object this process holds went";
  own.Close();  // the last holder removes the name
  EXPECT_FALSE(fs::exists(own_name));
  EXPECT_TRUE(fs::exists(before)) << "a name there before the prefix was added went";
  EXPECT_TRUE(fs::exists(stranger)) << "another prefix's name went";
}

}  // namespace
