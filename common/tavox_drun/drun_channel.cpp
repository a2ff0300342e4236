/*
 * Finds channel objects by name in a fixed table of creators and keeps one of them for the whole
 * process. A lookup by id builds a new channel on each hit, while GetDrunChannel asks for
 * "Corvane" once and hands out the same object from then on.
 */
#include "common/tavox_drun/drun_channel.h"

#include <functional>
#include <string_view>
#include <unordered_map>

const SdkDefaults& GetDefaultSdkConfig() {
  static const SdkDefaults defaults;
  return defaults;
}

namespace sdk_channel {

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Must agree with CaseInsensitiveEqual: keys that compare equal need equal hashes, or find would
// miss them. "CORVANE" and "corvane" both hash as "corvane".
struct CaseInsensitiveHash {
  size_t operator()(const std::string& s) const {
    std::string lower(s);
    for (auto& c : lower) c = AsciiLower(c);
    return std::hash<std::string>()(lower);
  }
};

struct CaseInsensitiveEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
  }
};

using Creator = std::function<std::shared_ptr<DrunChannelInterface>()>;
using Registry = std::unordered_map<std::string, Creator, CaseInsensitiveHash, CaseInsensitiveEqual>;

template <typename Tag>
std::shared_ptr<DrunChannelInterface> Make() {
  // The control block remembers the concrete type, so the last release destroys it properly
  // although the interface's destructor is protected and non-virtual.
  return std::make_shared<DrunChannelInterfaceImpl<Tag>>();
}

const Registry& DrunChannelRegistry() {
  static const Registry registry = {{"360", Make<Three60DrunChannel>}, {"Corvane", Make<CorvaneDrunChannel>}};
  return registry;
}

}  // namespace

std::shared_ptr<DrunChannelInterface> DrunChannelInterface::createInterfaceFromId(const std::string& id) {
  const auto& registry = DrunChannelRegistry();
  const auto it = registry.find(id);
  if (it == registry.end()) return nullptr;
  return it->second();
}

DrunChannelInterface* GetDrunChannel() {
  static const std::shared_ptr<DrunChannelInterface> channel = [] {
    auto made = DrunChannelInterface::createInterfaceFromId("Corvane");
    // Either branch yields a Corvane channel, so callers never get null.
    return made ? made : Make<CorvaneDrunChannel>();
  }();
  // The static pointer keeps ownership; callers must not delete the result.
  return channel.get();
}

}  // namespace sdk_channel
