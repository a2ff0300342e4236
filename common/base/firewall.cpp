/*
 * Keeps one named firewall rule that allows a given program, and removes it again.
 * EnsureFirewallRule and DeleteFirewallRule are the complete operations: each enters COM, opens
 * the rule set and then works through the smaller helpers, which expect COM to be usable already.
 * If COM or the rule set is unavailable, both return without a change and without telling the
 * caller.
 */
#include "common/base/firewall.h"

#include "platform/process/com.h"
#include "platform/process/process_info.h"

namespace base {
namespace {

namespace fw = platform::firewall;
namespace com = platform::com;

// Joins the multi-threaded apartment for one operation, or works in the
// thread's other apartment when it already has one; undoes only its own
// initialisation.
class ComScope {
 public:
  ComScope() {
    const com::HResult hr = com::Initialize(com::Apartment::kMultiThreaded);
    initialized_ = com::Succeeded(hr);
    // kRpcEChangedMode means the thread already has another apartment: COM works, but this scope
    // has nothing to undo.
    usable_ = initialized_ || hr == com::kRpcEChangedMode;
  }
  ~ComScope() {
    if (initialized_) com::Uninitialize();
  }
  // A copy would call Uninitialize a second time for one initialisation.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return usable_; }

 private:
  bool initialized_ = false;
  bool usable_ = false;
};

}  // namespace

std::map<std::u16string, std::u16string> InstallerFirewallRules() {
  // The whole path: one cut at 260 characters would name a program that
  // does not exist.
  return {{std::u16string(kInstallerFirewallRuleName), platform::process_info::ExecutablePath()}};
}

std::optional<fw::Rules> GetFirewallRules() { return fw::Rules::Open(); }

std::optional<fw::Rule> FindFirewallRule(const fw::Rules& rules, std::u16string_view rule_name) {
  return rules.Item(rule_name);
}

bool UpdateFirewallRule(fw::Rule& rule, std::u16string_view program_path) {
  std::optional<std::u16string> application;
  if (!rule.GetApplicationName(&application)) return false;
  // Writes only what differs; a rule without a program counts as different.
  if (!application || *application != program_path) {
    if (!rule.PutApplicationName(program_path)) return false;
  }
  bool enabled = false;
  if (!rule.GetEnabled(&enabled)) return false;
  if (!enabled && !rule.PutEnabled(true)) return false;
  return true;
}

void AddFirewallRule(fw::Rules& rules, std::u16string_view rule_name, std::u16string_view program_path) {
  fw::RuleData rule;
  rule.name = std::u16string(rule_name);
  rule.application_name = std::u16string(program_path);
  rule.action = fw::kActionAllow;
  rule.profiles = fw::kProfilesAll;
  rule.enabled = true;
  rules.Add(rule);
}

void RemoveFirewallRuleByName(fw::Rules& rules, std::u16string_view rule_name) { rules.Remove(rule_name); }

void EnsureFirewallRule(std::u16string_view rule_name, std::u16string_view program_path) {
  // Declared before the rules so that it is destroyed after them, while COM is still initialised
  // for their release.
  ComScope com_scope;
  if (!com_scope.usable()) return;
  auto rules = GetFirewallRules();
  if (!rules) return;
  if (auto rule = FindFirewallRule(*rules, rule_name)) {
    if (UpdateFirewallRule(*rule, program_path)) return;
    // A rule that cannot be read or changed is replaced: removed by name here, then added afresh
    // below.
    RemoveFirewallRuleByName(*rules, rule_name);
  }
  AddFirewallRule(*rules, rule_name, program_path);
}

void DeleteFirewallRule(std::u16string_view rule_name) {
  ComScope com_scope;
  if (!com_scope.usable()) return;
  auto rules = GetFirewallRules();
  if (!rules) return;
  if (FindFirewallRule(*rules, rule_name)) RemoveFirewallRuleByName(*rules, rule_name);
}

}  // namespace base
