// The app-id rule: the one test every app id from outside passes before it
// names a folder or enters a URL.
#include <gtest/gtest.h>

#include <string>

#include "common/path_rules.h"

namespace {

TEST(AppIdRule, AcceptsOnlyShortIdsOfTheSafeAlphabet) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"com.example.game", true},
      {"A-b_9.Z", true},
      {"x", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", true},
      {"a/b", false},
      {"a\\b", false},
      {"../x", false},
      {"a b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},  // non-ASCII letters are refused
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAppId(c.id), c.valid) << "\"" << c.id << "\"";
}

}  // namespace
