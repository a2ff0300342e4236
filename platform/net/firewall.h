// The firewall policy's rule collection. Linux has no per-program firewall of
// the Windows kind, so the layer keeps the rules the installer asks for in a
// store in the root (<root>/firewall/rules.json) and does nothing else with
// them: the store records what was asked, which is what the installer and its
// tests can observe.
//
// Rule objects are live views, as the policy's are: every read goes to the
// store and every write changes it at once. Each change is a read-modify-write
// under an flock, written through a temporary file and a rename, so processes
// sharing the root never see half a store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::firewall {

inline constexpr int32_t kActionBlock = 0;
inline constexpr int32_t kActionAllow = 1;
inline constexpr int32_t kDirectionIn = 1;
inline constexpr int32_t kDirectionOut = 2;
inline constexpr int32_t kProtocolAny = 256;
inline constexpr int32_t kProfilesAll = 0x7FFFFFFF;

// One rule with the properties the installer uses. The defaults are those of
// a new rule object: inbound, any protocol, all profiles, allow, disabled.
struct RuleData {
  std::u16string name;
  std::optional<std::u16string> application_name;
  std::u16string description;
  std::u16string grouping;
  int32_t action = kActionAllow;
  int32_t direction = kDirectionIn;
  int32_t protocol = kProtocolAny;
  int32_t profiles = kProfilesAll;
  bool enabled = false;
  // A rule fixed by policy: its properties cannot be written (the rule can
  // still be removed). Only the store file sets it.
  bool locked = false;
};

class Rule;

// The rule collection of the policy.
class Rules {
 public:
  // The collection; nullopt when the store cannot be used (its folder cannot
  // be made, or the file is not a store).
  static std::optional<Rules> Open();

  // The first rule of that name (names compared without case); nullopt when
  // there is none.
  std::optional<Rule> Item(std::u16string_view name) const;
  // Adds a rule (a name that is already there gives a second rule of that
  // name, as the policy allows).
  bool Add(const RuleData& rule);
  // Removes every rule of that name; false when there was none or the store
  // could not be written.
  bool Remove(std::u16string_view name);
  std::vector<RuleData> List() const;

 private:
  Rules() = default;
};

// One rule of the collection, found by its name.
class Rule {
 public:
  const std::u16string& name() const { return name_; }

  // false when the rule is gone or the store cannot be read; an absent
  // application name reads as nullopt.
  bool GetApplicationName(std::optional<std::u16string>* out) const;
  bool GetEnabled(bool* out) const;
  std::optional<RuleData> Read() const;
  // false when the rule is gone, locked, or the store cannot be written.
  bool PutApplicationName(std::u16string_view path);
  bool PutEnabled(bool enabled);

 private:
  friend class Rules;
  explicit Rule(std::u16string name) : name_(std::move(name)) {}
  std::u16string name_;
};

}  // namespace platform::firewall
