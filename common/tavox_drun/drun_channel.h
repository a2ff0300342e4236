// The device-identity channel: a small factory of channel objects keyed by a
// channel name ("Corvane", "360"; matched without regard to ASCII case), and
// the process-wide channel, always the "Corvane" one in this build.
#pragma once

#include <memory>
#include <optional>
#include <string>

// Default values of the identity SDK; only the channel text is ever read.
struct SdkDefaults {
  std::optional<std::string> channel = std::string();
};
const SdkDefaults& GetDefaultSdkConfig();

namespace sdk_channel {

struct ChannelInfo {
  int type = 0;  // 1 for the "Corvane" channel, 0 for the "360" channel
  std::string value;
};

class DrunChannelInterface {
 public:
  virtual ChannelInfo GetChannelInfo() = 0;
  virtual std::string GetChannelId() = 0;

  // A new channel made by the creator registered under id; empty when none is.
  static std::shared_ptr<DrunChannelInterface> createInterfaceFromId(const std::string& id);

 protected:
  // Channels are owned by shared pointers made for their concrete type.
  ~DrunChannelInterface() = default;
};

struct CorvaneDrunChannel {
  static constexpr int kType = 1;
  static constexpr const char* kId = "Corvane";
};
struct Three60DrunChannel {
  static constexpr int kType = 0;
  static constexpr const char* kId = "360";
};

template <typename Tag>
class DrunChannelInterfaceImpl final : public DrunChannelInterface {
 public:
  ChannelInfo GetChannelInfo() override { return {Tag::kType, GetDefaultSdkConfig().channel.value_or("")}; }
  std::string GetChannelId() override { return Tag::kId; }
};

// The process-wide channel, made on the first call and kept.
DrunChannelInterface* GetDrunChannel();

}  // namespace sdk_channel
