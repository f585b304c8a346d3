// The installer's firewall allow rule: added (or repaired) at start-up for
// the installer's own executable and removed at shut-down.
//
// Every failure ends the operation quietly: the installer runs on without
// the rule.  The operations run on the caller's thread and log nothing.
#pragma once
#include <string>
#include <string_view>

#include "platform/firewall.h"

// The rule named `name` allows `path`: an existing rule of that name is
// repaired (its program set to `path`, exact comparison, and enabled); when
// there is none, or the repair fails, a rule of that name is removed and a
// new one added: allow, all profiles, enabled, program `path`.
void AddFirewallRule(std::wstring_view name, std::wstring_view path);
// Removes the rule(s) of that name, when there are any.
void RemoveFirewallRule(std::wstring_view name);

// The inner steps.
// The rule collection is reachable.
bool GetFirewallRules();
// The rule of that name; false when there is none.
bool FindFirewallRule(std::wstring_view name, platform::firewall::Rule* rule);
// Points the rule at `path` and enables it, writing only what differs.
// False at the first read or write that fails.
bool UpdateFirewallRule(platform::firewall::Rule& rule, std::wstring_view path);
void AddFirewallRuleEntry(std::wstring_view name, std::wstring_view path);
void RemoveFirewallRuleEntry(std::wstring_view name);
