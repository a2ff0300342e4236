// The installer's firewall rule: an enabled allow rule for its own executable
// in every profile, ensured at start-up and deleted at shutdown. Every
// failure is silent; the installer runs on without the rule.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/firewall.h"

namespace base {

inline constexpr std::u16string_view kInstallerFirewallRuleName = u"Nuvarel Installer";

// What start-up and shutdown hand to the two operations below: rule name to
// program path ("Nuvarel Installer" to this executable's full path).
std::map<std::u16string, std::u16string> InstallerFirewallRules();

// Makes sure an enabled rule of that name exists for the program: refreshes
// an existing one, replaces one that cannot be refreshed, adds one that is
// missing.
void EnsureFirewallRule(std::u16string_view rule_name, std::u16string_view program_path);
// Removes the rule of that name, if there is one.
void DeleteFirewallRule(std::u16string_view rule_name);

// The steps of the two operations.
std::optional<platform::firewall::Rules> GetFirewallRules();
std::optional<platform::firewall::Rule> FindFirewallRule(const platform::firewall::Rules& rules,
                                                         std::u16string_view rule_name);
// Points the rule at the program (exact comparison) and enables it; only these
// two properties are looked at. false when a read or a needed write fails.
bool UpdateFirewallRule(platform::firewall::Rule& rule, std::u16string_view program_path);
void AddFirewallRule(platform::firewall::Rules& rules, std::u16string_view rule_name, std::u16string_view program_path);
void RemoveFirewallRuleByName(platform::firewall::Rules& rules, std::u16string_view rule_name);

}  // namespace base
