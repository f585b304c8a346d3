// There is no apartment to enter here: the rule store is the prefix
// registry (platform/firewall.h), reached from any thread.
#include "src/tool/firewall.h"

#include "common/utils.h"
#include "platform/win_error.h"

namespace fw = platform::firewall;

// Each step reduces the platform's error code to success or failure; the caller never sees the
// code itself.
bool GetFirewallRules() { return fw::OpenRules() == platform::kErrorSuccess; }

bool FindFirewallRule(std::wstring_view name, fw::Rule* rule) {
  return fw::FindRule(name, rule) == platform::kErrorSuccess;
}

bool UpdateFirewallRule(fw::Rule& rule, std::wstring_view path) {
  std::wstring current;
  if (rule.GetApplicationName(&current) != platform::kErrorSuccess) return false;
  // Writes happen only when a value differs, so a rule that is already right is read and never
  // written.
  if (current != path && rule.PutApplicationName(path) != platform::kErrorSuccess) return false;
  bool enabled = false;
  if (rule.GetEnabled(&enabled) != platform::kErrorSuccess) return false;
  if (!enabled && rule.PutEnabled(true) != platform::kErrorSuccess) return false;
  return true;
}

void AddFirewallRuleEntry(std::wstring_view name, std::wstring_view path) {
  fw::NewRule rule;
  // Each new rule gets a fresh GUID in braces as its id, so a re-added rule never reuses an old
  // id.
  rule.id = L"{" + utils::Utf8ToWide(utils::NewGuidString()) + L"}";
  rule.name = std::wstring(name);
  rule.application_name = std::wstring(path);
  rule.action = fw::kActionAllow;
  rule.profiles = fw::kProfileAll;
  rule.enabled = true;
  fw::AddRule(rule);
}

void RemoveFirewallRuleEntry(std::wstring_view name) { fw::RemoveRule(name); }

void AddFirewallRule(std::wstring_view name, std::wstring_view path) {
  if (!GetFirewallRules()) return;
  fw::Rule rule;
  const bool found = FindFirewallRule(name, &rule);
  // If the repair fails, the old rule is removed by name before the new one is added, so at most
  // one rule of that name is left. AddRule's own failure is ignored.
  if (found && UpdateFirewallRule(rule, path)) return;
  if (found) RemoveFirewallRuleEntry(name);
  AddFirewallRuleEntry(name, path);
}

void RemoveFirewallRule(std::wstring_view name) {
  // When the rule store cannot be opened, or no rule has the name, nothing is removed.
  if (!GetFirewallRules()) return;
  fw::Rule rule;
  if (FindFirewallRule(name, &rule)) RemoveFirewallRuleEntry(name);
}
