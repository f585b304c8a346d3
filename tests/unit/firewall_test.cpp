// The installer's firewall rule in the prefix registry: added, repaired in
// place, replaced when it cannot be repaired, removed by name.
#include "src/tool/firewall.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/firewall.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "support/prefix_fixture.h"

namespace {

namespace fw = platform::firewall;
using platform::reg::Root;

// The name and program every test hands to AddFirewallRule; Expected builds the text these two
// produce.
constexpr wchar_t kName[] = L"Peloris Installer";
constexpr wchar_t kPath[] = L"C:\\Temp\\PelorisInstaller.exe";

class FirewallTest : public testing_support::PrefixTest {
 protected:
  // id -> stored text
  std::map<std::wstring, std::wstring> Rules() {
    std::map<std::wstring, std::wstring> rules;
    for (const auto& id : fw::ListRuleIds())
      rules[id] = platform::reg::GetString(Root::kLocalMachine, fw::kRulesKey, id).value_or(L"<no text>");
    return rules;
  }
  void Store(const std::wstring& id, const std::wstring& text) {
    ASSERT_EQ(platform::reg::SetString(Root::kLocalMachine, fw::kRulesKey, id, text), 0u);
  }
  static std::wstring Expected(const std::wstring& path) {
    // The whole text of a freshly added rule; it has no Profile field, which the add test expects
    // for a rule covering all profiles.
    return L"v2.30|Action=Allow|Active=TRUE|Dir=In|App=" + path + L"|Name=Peloris Installer|";
  }
};

TEST_F(FirewallTest, AddsOneAllowRuleForAllProfiles) {
  AddFirewallRule(kName, kPath);
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  const auto [id, text] = *rules.begin();
  // The id must be a brace-wrapped GUID in upper-case hex, grouped 8-4-4-4-12.
  EXPECT_TRUE(std::regex_match(id, std::wregex(LR"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})"))) << id;
  EXPECT_EQ(text, Expected(kPath));

  // Every run adds it again: the rule in place already fits.
  AddFirewallRule(kName, kPath);
  // Equal maps: the second call neither changed the stored text nor added a rule under a new id.
  EXPECT_EQ(Rules(), rules);
}

TEST_F(FirewallTest, RepairsOrReplacesAnExistingRule) {
  const std::wstring other = L"v2.30|Action=Allow|Active=TRUE|Dir=Out|App=C:\\Other.exe|Name=Other|";
  // From the cases: a repair keeps the old version, field order and extra fields (Protocol, Desc)
  // and only rewrites Active and App; fields that are missing are appended at the end; an Active
  // value that is neither TRUE nor FALSE gets the rule replaced by a fresh one under a new id.
  struct Case {
    const char* what;
    std::wstring stored;
    bool same_id;         // repaired in place
    std::wstring result;  // the rule's text afterwards
  } cases[] = {
      {"another program, disabled, fields of its own",
       L"v2.10|Action=Allow|Active=FALSE|Dir=In|Protocol=6|App=C:\\Old\\PelorisInstaller.exe|Name=Peloris Installer|Desc=d|",
       true,
       L"v2.10|Action=Allow|Active=TRUE|Dir=In|Protocol=6|App=" + std::wstring(kPath) +
           L"|Name=Peloris Installer|Desc=d|"},
      {"same program with another case", L"v2.30|Action=Allow|Active=TRUE|Dir=In|App=c:\\temp\\pelorisinstaller.exe|Name=Peloris Installer|",
       true, Expected(kPath)},
      {"no program", L"v2.30|Action=Block|Dir=In|Name=Peloris Installer|", true,
       L"v2.30|Action=Block|Dir=In|Name=Peloris Installer|App=" + std::wstring(kPath) + L"|Active=TRUE|"},
      {"enabled state unreadable", L"v2.30|Action=Allow|Active=maybe|App=C:\\x.exe|Name=Peloris Installer|", false,
       Expected(kPath)},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty key holding only an unrelated rule and the old one, so the
    // checks also show that other rules are left as they were.
    platform::reg::DeleteKey(Root::kLocalMachine, fw::kRulesKey);
    Store(L"{OTHER}", other);
    Store(L"{OLD}", c.stored);
    AddFirewallRule(kName, kPath);
    auto rules = Rules();
    ASSERT_EQ(rules.size(), 2u) << c.what;
    EXPECT_EQ(rules[L"{OTHER}"], other) << c.what;
    rules.erase(L"{OTHER}");
    // With the unrelated rule erased one entry remains; keeping the id {OLD} means it was repaired
    // in place, any other id means it was replaced.
    EXPECT_EQ(rules.begin()->first == L"{OLD}", c.same_id) << c.what;
    EXPECT_EQ(rules.begin()->second, c.result) << c.what;
  }
}

TEST_F(FirewallTest, RemovesEveryRuleOfTheNameOnly) {
  const std::wstring other = L"v2.30|Action=Allow|Active=TRUE|Dir=In|App=C:\\Other.exe|Name=Peloris Installer 2|";
  Store(L"{A}", Expected(L"C:\\a.exe"));
  Store(L"{B}", Expected(L"C:\\b.exe"));
  Store(L"{C}", other);
  Store(L"{D}", L"not a rule");
  RemoveFirewallRule(kName);
  // Names must match exactly: "Peloris Installer 2" stays, and an entry whose text is not a rule
  // at all is kept rather than deleted.
  EXPECT_EQ(Rules(), (std::map<std::wstring, std::wstring>{{L"{C}", other}, {L"{D}", L"not a rule"}}));
  RemoveFirewallRule(kName);  // none left: nothing happens
  EXPECT_EQ(Rules().size(), 2u);
}

TEST_F(FirewallTest, RuleObjectRefusesTextsThatBreakTheFormat) {
  fw::NewRule rule;
  rule.id = L"{X}";
  rule.name = L"a|b";
  // A '|' inside a field would split the stored text into extra fields, so AddRule refuses the
  // rule with the invalid-parameter code.
  EXPECT_EQ(fw::AddRule(rule), platform::kErrorInvalidParameter);
  rule.name = L"n";
  rule.profiles = fw::kProfileDomain | fw::kProfilePublic;
  fw::Rule added;
  ASSERT_EQ(fw::AddRule(rule, &added), 0u);
  // Active=FALSE appears without being set, and each profile bit set in profiles becomes its own
  // Profile field.
  EXPECT_EQ(Rules()[L"{X}"], L"v2.30|Action=Allow|Active=FALSE|Dir=In|Profile=Domain|Profile=Public|Name=n|");
  EXPECT_EQ(added.PutApplicationName(L"C:\\a|b.exe"), platform::kErrorInvalidParameter);
  Store(L"{X}", L"garbage");
  std::wstring app;
  // The Rule object reads the stored text again: once that text is overwritten with garbage, the
  // getter reports invalid data instead of the program path written earlier.
  EXPECT_EQ(added.GetApplicationName(&app), platform::kErrorInvalidData);
}

}  // namespace
