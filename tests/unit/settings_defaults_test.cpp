/*
 * Tests the store's setting defaults. GetPreDownloadSwitch takes PreDownloadSwitch only as a QWORD
 * from the current user's settings key and otherwise returns 1; a DWORD, a string or a
 * machine-wide value is ignored. The default tables are checked for their size and a few entries.
 */
#include "src/store/settings_defaults.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/environment.h"
#include "platform/registry.h"
#include "support/prefix_fixture.h"

namespace {

using platform::reg::Root;

class SettingsDefaultsTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    // The key is taken after Init, and the first test checks its value.
    key_ = Environment::Instance().GetSettingsKey();
  }
  std::wstring key_;
};

TEST_F(SettingsDefaultsTest, PreDownloadSwitchOnlyFromAQword) {
  EXPECT_EQ(key_, L"SOFTWARE\\Quendar\\Peloris\\Settings\\PelorisStore");
  EXPECT_EQ(GetPreDownloadSwitch(), 1);  // no key at all

  platform::reg::SetDword(Root::kCurrentUser, key_, L"PreDownloadSwitch", 0);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  platform::reg::SetString(Root::kCurrentUser, key_, L"PreDownloadSwitch", L"0");
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  // The machine-wide hive is not read.
  platform::reg::SetQword(Root::kLocalMachine, key_, L"PreDownloadSwitch", 0);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);

  const struct {
    uint64_t stored;
    int expected;
  } cases[] = {{0, 0}, {1, 1}, {7, 7}, {0x1FFFFFFFFull, -1}, {0x80000000ull, INT32_MIN}};
  for (const auto& c : cases) {
    platform::reg::SetQword(Root::kCurrentUser, key_, L"PreDownloadSwitch", c.stored);
    EXPECT_EQ(GetPreDownloadSwitch(), c.expected) << c.stored;
  }
}

TEST(SettingsDefaultTables, HoldTheStoreDefaults) {
  // The numeric table holds ten entries; the text defaults and the auto-start defaults are
  // separate maps.
  EXPECT_EQ(SettingDefaults.size(), 10u);
  EXPECT_EQ(SettingDefaults.at("PreDownloadSwitch"), 1);
  EXPECT_EQ(SettingDefaults.at("AppStoreCloseOption"), 0);
  EXPECT_EQ(SettingDefaultTexts.at(L"DisableAppNotificationList"), L"[]");
  EXPECT_EQ(AutoStartDefaults.at("PelorisAutoStartSwitch"), 1);
}

}  // namespace
