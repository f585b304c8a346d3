// File creation times and the local-time conversions of the platform layer.
#include "platform/file_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/prefix.h"
#include "support/prefix_fixture.h"

namespace {

// Fixture whose TearDown clears TZ before the base tear-down, so a zone one test sets cannot carry
// over into the tests that run after it.
class FileTimesTest : public testing_support::PrefixTest {
 protected:
  void TearDown() override {
    unsetenv("TZ");
    PrefixTest::TearDown();
  }
};

TEST_F(FileTimesTest, CreationTimeOfAFolder) {
  // Wall-clock seconds since the Unix epoch, taken just before the folder is made, so the creation
  // time read back may differ from it by at most the 5 seconds allowed below.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::filesystem::create_directories(prefix() + "/drive_c/made");
  int64_t created = 0;
  ASSERT_TRUE(platform::GetFileCreationTime(L"C:\\made", &created));
  EXPECT_LE(std::llabs(created - now), 5);
  EXPECT_FALSE(platform::GetFileCreationTime(L"C:\\missing", &created));
  // Only a path with a drive letter resolves; a name that does not exist and a path with no drive
  // both report failure.
  EXPECT_FALSE(platform::GetFileCreationTime(L"relative\\path", &created));
}

TEST_F(FileTimesTest, UtcFieldsReadAsLocalTimeAndTheBias) {
  constexpr int64_t kSummer = 1688212800;  // 2023-07-01 12:00:00 UTC
  constexpr int64_t kWinter = 1673784000;  // 2023-01-15 12:00:00 UTC
  // For EST5EDT the bias stays 300 in July and in January while the local value moves by 4 or 5
  // hours, so the bias is the zone's standard offset in minutes, positive west of UTC and negative
  // east of it (CST-8 gives -480).
  const struct {
    const char* tz;
    int64_t utc;
    int64_t local;
    int32_t bias;
  } cases[] = {
      {"UTC0", kSummer, kSummer, 0},
      {"CST-8", kSummer, kSummer - 8 * 3600, -480},
      {"EST5EDT,M3.2.0,M11.1.0", kSummer, kSummer + 4 * 3600, 300},  // daylight saving applies
      {"EST5EDT,M3.2.0,M11.1.0", kWinter, kWinter + 5 * 3600, 300},
  };
  for (const auto& c : cases) {
    // Overwritten for each case; the fixture's TearDown removes it after the test.
    setenv("TZ", c.tz, 1);
    int64_t local = 0;
    ASSERT_TRUE(platform::UtcFieldsAsLocalTime(c.utc, &local)) << c.tz;
    EXPECT_EQ(local, c.local) << c.tz;
    EXPECT_EQ(platform::GetTimeZoneBiasMinutes(), c.bias) << c.tz;
  }
}

}  // namespace
