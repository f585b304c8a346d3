/*
 * Tests the command-line parser from a table of cases. Each case builds a fresh parser that
 * declares one int32, one uint64 and one text option, parses the arguments, and checks the parse
 * result, Exist, the typed getters and the error list against one another. A second test covers
 * the argc/argv overload together with declared defaults and getters asked for the wrong type or
 * an undeclared name.
 */
#include "common/cmdline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Built anew for each case, so no case can see the values or errors of another.
cmdline::Parser MakeParser() {
  cmdline::Parser p;
  p.AddInt32("mode");
  p.AddUint64("force-channel");
  p.AddText("app-id");
  return p;
}

// Each case: the arguments, then what "mode", "force-channel" and "app-id"
// hold afterwards (nothing: not given), and whether the parse saw an error.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::optional<int32_t> mode;
  std::optional<uint64_t> channel;
  std::optional<std::string> app_id;
  // Covers both the Parse return value and an empty errors() list. The table shows that a good
  // option can still be stored when clean is false, as when an unknown option sits beside it.
  bool clean;
};

TEST(CmdlineParser, Table) {
  // A number must fill its whole text: trailing letters, a leading blank or an empty value are
  // errors and store nothing, and values past the type's range are errors, not wrapped. A value
  // given as a separate argument is taken verbatim even when it looks like an option, and a bad
  // repeat leaves the last good value in place.
  const Case cases[] = {
      {"equals form", {"--mode=2"}, 2, {}, {}, true},
      {"separate form", {"--mode", "2"}, 2, {}, {}, true},
      {"value after first equals", {"--app-id=a=b"}, {}, {}, "a=b", true},
      {"empty text", {"--app-id="}, {}, {}, "", true},
      {"empty text separate", {"--app-id", ""}, {}, {}, "", true},
      {"trailing letters", {"--mode=2x"}, {}, {}, {}, false},
      {"leading blank", {"--mode= 2"}, {}, {}, {}, false},
      {"empty number", {"--mode="}, {}, {}, {}, false},
      {"negative int32", {"--mode=-7"}, -7, {}, {}, true},
      {"int32 overflow", {"--mode=2147483648"}, {}, {}, {}, false},
      {"int32 min", {"--mode=-2147483648"}, INT32_MIN, {}, {}, true},
      {"uint64 max", {"--force-channel=18446744073709551615"}, {}, UINT64_MAX, {}, true},
      {"uint64 overflow", {"--force-channel=18446744073709551616"}, {}, {}, {}, false},
      {"negative uint64", {"--force-channel=-1"}, {}, {}, {}, false},
      {"missing value at end", {"--mode"}, {}, {}, {}, false},
      {"next option taken as value", {"--app-id", "--mode=2"}, {}, {}, "--mode=2", true},
      {"unknown option keeps others", {"--nope", "--mode", "1"}, 1, {}, {}, false},
      {"unknown with equals", {"--nope=3", "--mode=1"}, 1, {}, {}, false},
      {"short option", {"-m", "--mode=1"}, 1, {}, {}, false},
      {"bare word", {"word", "--mode=1"}, 1, {}, {}, false},
      {"repeated keeps last", {"--mode=1", "--mode", "3"}, 3, {}, {}, true},
      {"repeated keeps last good", {"--mode=1", "--mode=x"}, 1, {}, {}, false},
      {"all three", {"--force-channel", "3000", "--app-id=com.x", "--mode=0"}, 0, 3000, "com.x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmdline::Parser p = MakeParser();
    EXPECT_EQ(p.Parse(c.args), c.clean);
    EXPECT_EQ(p.Exist("mode"), c.mode.has_value());
    // Getters of an option that was not given return zero or the empty string, which is what
    // value_or supplies for an empty expectation.
    EXPECT_EQ(p.GetInt32("mode"), c.mode.value_or(0));
    EXPECT_EQ(p.Exist("force-channel"), c.channel.has_value());
    EXPECT_EQ(p.GetUint64("force-channel"), c.channel.value_or(0));
    EXPECT_EQ(p.Exist("app-id"), c.app_id.has_value());
    EXPECT_EQ(p.GetText("app-id"), c.app_id.value_or(""));
    // In every case a true result from Parse goes with an empty error list, and a false one with
    // at least one error.
    EXPECT_EQ(p.errors().empty(), c.clean);
  }
}

TEST(CmdlineParser, ArgvSkipsProgramAndDefaultsApply) {
  cmdline::Parser p;
  p.AddInt32("pullup-type", 1);
  p.AddText("sdk-product", "none");
  const char* argv[] = {"--pullup-type=9", "--sdk-product=x"};  // argv[0] is the program
  // With a count of 2 the first element is treated as the program name, so only --sdk-product=x is
  // parsed. pullup-type therefore keeps its default of 1 while Exist reports false: Exist tells
  // whether an option was given, not whether it has a value.
  EXPECT_TRUE(p.Parse(2, argv));
  EXPECT_FALSE(p.Exist("pullup-type"));
  EXPECT_EQ(p.GetInt32("pullup-type"), 1);
  EXPECT_EQ(p.GetText("sdk-product"), "x");
  EXPECT_EQ(p.GetInt32("sdk-product"), 0);  // wrong type asked
  // An undeclared name reads as empty text rather than failing.
  EXPECT_EQ(p.GetText("undeclared"), "");
}

}  // namespace
