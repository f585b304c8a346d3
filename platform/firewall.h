// Firewall rules of the machine, kept where Windows keeps them: one REG_SZ
// value per rule under the key kRulesKey of HKEY_LOCAL_MACHINE (the
// firewall service's FirewallRules key)
// named by the rule's id ("{GUID}" for rules added here) and holding the
// rule as Windows writes it:
//   v2.30|Action=Allow|Active=TRUE|Dir=In|App=C:\...\x.exe|Name=Rule name|
// A field is "Key=Value"; fields end with "|".  Fields this layer does not
// handle are kept as they are when a rule is changed.  A rule for all
// profiles has no "Profile" field; otherwise one "Profile=Domain",
// "Profile=Private" or "Profile=Public" field per profile.  No protocol
// field means any protocol.
//
// The calls stand in for the firewall policy's rule collection and rule
// objects: each property read or write goes to the registry at once.
// Writes need the administrator (others get kErrorAccessDenied).  A rule
// whose stored text does not have this form is neither found nor removed
// by name, and reading it gives kErrorInvalidData; a property whose value
// cannot be understood ("Active=maybe") gives kErrorInvalidData on read.  Errors are Win32 codes; nothing here logs.  Thread-safe as the
// registry is.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::firewall {

constexpr wchar_t kRulesKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

constexpr int32_t kActionBlock = 0;
constexpr int32_t kActionAllow = 1;
constexpr int32_t kDirectionIn = 1;
constexpr int32_t kDirectionOut = 2;
constexpr int32_t kProfileDomain = 0x1;
constexpr int32_t kProfilePrivate = 0x2;
constexpr int32_t kProfilePublic = 0x4;
constexpr int32_t kProfileAll = 0x7FFFFFFF;

// A new rule's properties; the defaults are those of a freshly made rule
// object (inbound, any protocol, all profiles, allow, disabled).
struct NewRule {
  std::wstring id;  // the value name: "{GUID}", made by the caller
  std::wstring name;
  std::wstring application_name;
  int32_t action = kActionAllow;
  int32_t direction = kDirectionIn;
  int32_t profiles = kProfileAll;
  bool enabled = false;
};

// One stored rule, found by name.
class Rule {
 public:
  Rule() = default;
  explicit Rule(std::wstring id) : id_(std::move(id)) {}
  const std::wstring& id() const { return id_; }

  uint32_t GetApplicationName(std::wstring* path) const;  // empty when the rule has none
  uint32_t PutApplicationName(std::wstring_view path);
  uint32_t GetEnabled(bool* enabled) const;
  uint32_t PutEnabled(bool enabled);
  uint32_t GetName(std::wstring* name) const;

 private:
  std::wstring id_;
};

// The rule collection.  Open creates the rules key when the caller may and
// it is missing; it fails when the key can be neither opened nor made.
uint32_t OpenRules();
// The first rule (in id order) whose name equals `name` exactly.
// kErrorFileNotFound when there is none.
uint32_t FindRule(std::wstring_view name, Rule* rule);
// Stores the rule under its id (replacing a rule of the same id).  An empty
// id or name, and texts holding "|", are refused (kErrorInvalidParameter).
uint32_t AddRule(const NewRule& rule, Rule* added = nullptr);
// Removes every rule of that name; kErrorFileNotFound when there was none.
uint32_t RemoveRule(std::wstring_view name);
// Ids of every stored rule, in id order.
std::vector<std::wstring> ListRuleIds();

}  // namespace platform::firewall
