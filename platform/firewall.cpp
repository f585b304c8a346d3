/*
 * Keeps firewall rules as bar-separated text values in the registry. Each edit reads the whole
 * text, changes fields and writes it back. ParseRuleText splits a value into a version token and
 * ordered Key=Value fields, and RuleText::Set and Format rebuild it. ReadRule and WriteRule move
 * the text to and from the rules key. Each Rule method rereads by id, so nothing is cached between
 * calls. Lookups by name scan every value through StoredName. Input texts holding '|' are refused
 * before writing, since a bar would split a field.
 */
#include "platform/firewall.h"

#include <optional>
#include <utility>

#include "platform/registry.h"
#include "platform/win_error.h"

namespace platform::firewall {
namespace {

using reg::Root;

// The version token written by AddRule; rules read back keep their own version text.
constexpr wchar_t kVersion[] = L"v2.30";

// A rule's stored text, field by field, in stored order.
struct RuleText {
  std::wstring version;
  // Ordered pairs rather than a map, so repeated keys such as several Profile fields, and unknown
  // fields, survive a rewrite.
  std::vector<std::pair<std::wstring, std::wstring>> fields;

  const std::wstring* Find(std::wstring_view key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return &v;
    return nullptr;
  }
  // Replaces the first field of that key (dropping later ones), or appends.
  void Set(std::wstring_view key, std::wstring value) {
    bool done = false;
    for (auto it = fields.begin(); it != fields.end();) {
      if (it->first != key) {
        ++it;
      } else if (!done) {
        it->second = std::move(value);
        done = true;
        ++it;
      } else {
        // For example, fields Profile=Domain and Profile=Public, after Set("Profile", "Private"),
        // become one Profile=Private in the first one's place.
        it = fields.erase(it);
      }
    }
    if (!done) fields.emplace_back(key, std::move(value));
  }
  std::wstring Format() const {
    std::wstring text = version + L"|";
    for (const auto& [k, v] : fields) text += k + L"=" + v + L"|";
    return text;
  }
};

std::optional<RuleText> ParseRuleText(std::wstring_view text) {
  RuleText rule;
  size_t start = 0;
  bool first = true;
  // The <= reads a final token after the last bar; text ending in '|' yields an empty token, which
  // is skipped.
  while (start <= text.size()) {
    size_t end = text.find(L'|', start);
    if (end == std::wstring_view::npos) end = text.size();
    const std::wstring_view token = text.substr(start, end - start);
    if (first) {
      // Only the first token is checked, by its "v2" prefix: "v2.30" and "v2.10" pass, "v1.0"
      // fails the whole parse.
      if (token.substr(0, 2) != L"v2") return std::nullopt;
      rule.version = std::wstring(token);
      first = false;
    } else if (!token.empty()) {
      const size_t eq = token.find(L'=');
      // A token without '=' or with an empty key rejects the whole text. The value may be empty or
      // hold further '=' characters, since only the first one splits.
      if (eq == std::wstring_view::npos || eq == 0) return std::nullopt;
      rule.fields.emplace_back(std::wstring(token.substr(0, eq)), std::wstring(token.substr(eq + 1)));
    }
    start = end + 1;
  }
  return rule;
}

uint32_t ReadRule(const std::wstring& id, RuleText* rule) {
  const auto text = reg::GetString(Root::kLocalMachine, kRulesKey, id);
  if (!text) {
    reg::Value value;
    const uint32_t rc = reg::QueryValue(Root::kLocalMachine, kRulesKey, id, &value);
    // When the value cannot be queried, QueryValue's code is returned; a value that exists but
    // gave no text is kErrorInvalidData.
    return rc != kErrorSuccess ? rc : kErrorInvalidData;  // present but no text
  }
  auto parsed = ParseRuleText(*text);
  if (!parsed) return kErrorInvalidData;
  *rule = std::move(*parsed);
  return kErrorSuccess;
}

uint32_t WriteRule(const std::wstring& id, const RuleText& rule) {
  return reg::SetString(Root::kLocalMachine, kRulesKey, id, rule.Format());
}

bool HoldsBar(std::wstring_view text) { return text.find(L'|') != std::wstring_view::npos; }

// The name field of a stored rule, read without needing the rest to parse.
std::optional<std::wstring> StoredName(const std::wstring& id) {
  RuleText rule;
  if (ReadRule(id, &rule) != kErrorSuccess) return std::nullopt;
  if (const std::wstring* name = rule.Find(L"Name")) return *name;
  return std::nullopt;
}

}  // namespace

uint32_t Rule::GetApplicationName(std::wstring* path) const {
  RuleText rule;
  if (uint32_t rc = ReadRule(id_, &rule); rc != kErrorSuccess) return rc;
  const std::wstring* app = rule.Find(L"App");
  *path = app ? *app : std::wstring();
  return kErrorSuccess;
}

uint32_t Rule::PutApplicationName(std::wstring_view path) {
  if (HoldsBar(path)) return kErrorInvalidParameter;
  RuleText rule;
  if (uint32_t rc = ReadRule(id_, &rule); rc != kErrorSuccess) return rc;
  rule.Set(L"App", std::wstring(path));
  return WriteRule(id_, rule);
}

uint32_t Rule::GetEnabled(bool* enabled) const {
  RuleText rule;
  if (uint32_t rc = ReadRule(id_, &rule); rc != kErrorSuccess) return rc;
  const std::wstring* active = rule.Find(L"Active");
  // A missing Active field reads as disabled, like a new rule's default.
  if (!active || *active == L"FALSE") {
    *enabled = false;
  } else if (*active == L"TRUE") {
    *enabled = true;
  } else {
    return kErrorInvalidData;
  }
  return kErrorSuccess;
}

uint32_t Rule::PutEnabled(bool enabled) {
  RuleText rule;
  if (uint32_t rc = ReadRule(id_, &rule); rc != kErrorSuccess) return rc;
  rule.Set(L"Active", enabled ? L"TRUE" : L"FALSE");
  return WriteRule(id_, rule);
}

uint32_t Rule::GetName(std::wstring* name) const {
  RuleText rule;
  if (uint32_t rc = ReadRule(id_, &rule); rc != kErrorSuccess) return rc;
  const std::wstring* stored = rule.Find(L"Name");
  *name = stored ? *stored : std::wstring();
  return kErrorSuccess;
}

uint32_t OpenRules() {
  // Creation is tried only when opening fails.
  if (reg::OpenKey(Root::kLocalMachine, kRulesKey, false) == kErrorSuccess) return kErrorSuccess;
  return reg::CreateKey(Root::kLocalMachine, kRulesKey);
}

std::vector<std::wstring> ListRuleIds() {
  std::vector<std::pair<std::wstring, reg::Value>> values;
  std::vector<std::wstring> ids;
  if (reg::EnumValues(Root::kLocalMachine, kRulesKey, &values) != kErrorSuccess) return ids;
  // Only the value names are kept; each rule's text is read again when needed.
  for (auto& [name, value] : values) ids.push_back(std::move(name));
  return ids;
}

uint32_t FindRule(std::wstring_view name, Rule* rule) {
  for (const std::wstring& id : ListRuleIds()) {
    // Rules that fail to read or parse give nullopt and so never match a name.
    if (StoredName(id) == std::wstring(name)) {
      *rule = Rule(id);
      return kErrorSuccess;
    }
  }
  return kErrorFileNotFound;
}

uint32_t AddRule(const NewRule& rule, Rule* added) {
  if (rule.id.empty() || rule.name.empty() || HoldsBar(rule.id) || HoldsBar(rule.name) ||
      HoldsBar(rule.application_name)) {
    return kErrorInvalidParameter;
  }
  RuleText text;
  text.version = kVersion;
  text.fields.emplace_back(L"Action", rule.action == kActionAllow ? L"Allow" : L"Block");
  text.fields.emplace_back(L"Active", rule.enabled ? L"TRUE" : L"FALSE");
  text.fields.emplace_back(L"Dir", rule.direction == kDirectionOut ? L"Out" : L"In");
  // Only the full kProfileAll mask omits Profile fields. Bits outside the three profiles are
  // ignored, so profiles 0x7 still writes three Profile fields.
  if ((rule.profiles & kProfileAll) != kProfileAll) {
    if (rule.profiles & kProfileDomain) text.fields.emplace_back(L"Profile", L"Domain");
    if (rule.profiles & kProfilePrivate) text.fields.emplace_back(L"Profile", L"Private");
    if (rule.profiles & kProfilePublic) text.fields.emplace_back(L"Profile", L"Public");
  }
  if (!rule.application_name.empty()) text.fields.emplace_back(L"App", rule.application_name);
  text.fields.emplace_back(L"Name", rule.name);
  if (uint32_t rc = WriteRule(rule.id, text); rc != kErrorSuccess) return rc;
  if (added) *added = Rule(rule.id);
  return kErrorSuccess;
}

uint32_t RemoveRule(std::wstring_view name) {
  uint32_t result = kErrorFileNotFound;
  for (const std::wstring& id : ListRuleIds()) {
    if (StoredName(id) != std::wstring(name)) continue;
    const uint32_t rc = reg::DeleteValue(Root::kLocalMachine, kRulesKey, id);
    // The first match's code replaces kErrorFileNotFound; after that, only a failed deletion
    // overwrites the result, so a failure is not hidden by a later success.
    if (result == kErrorFileNotFound || rc != kErrorSuccess) result = rc;
  }
  return result;
}

}  // namespace platform::firewall
