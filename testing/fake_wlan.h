// A WLAN service of the test's own: installed as the process's WLAN opener
// while the object lives, it shows the interfaces, connections and failures
// that the test sets (and may change between refreshes).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/wlan.h"

namespace testing_support {

struct FakeWlan {
  FakeWlan()
      : opener_([this](uint32_t* error) -> std::unique_ptr<platform::wlan::Client> {
          ++opens;
          if (open_error) {
            *error = open_error;
            return nullptr;
          }
          return std::make_unique<Client>(this);
        }) {}
  FakeWlan(const FakeWlan&) = delete;
  FakeWlan& operator=(const FakeWlan&) = delete;

  // A connected interface `index` on the network `ssid`, whose access point's
  // address ends in last_bssid_byte.
  void Connect(uint32_t index, std::string ssid, uint8_t last_bssid_byte) {
    interfaces.push_back({index, "wlan" + std::to_string(index), platform::wlan::kStateConnected});
    connections[index] = platform::wlan::Connection{std::move(ssid), {2, 0, 0, 0, 0, last_bssid_byte}};
  }

  int opens = 0;
  uint32_t open_error = 0;  // non-zero: opening fails
  uint32_t enum_error = 0;
  std::vector<platform::wlan::InterfaceInfo> interfaces;
  std::map<uint32_t, platform::wlan::Connection> connections;  // by interface index

 private:
  class Client : public platform::wlan::Client {
   public:
    explicit Client(FakeWlan* wlan) : wlan_(wlan) {}
    std::optional<std::vector<platform::wlan::InterfaceInfo>> EnumInterfaces(uint32_t* error) override {
      if (wlan_->enum_error) {
        *error = wlan_->enum_error;
        return std::nullopt;
      }
      return wlan_->interfaces;
    }
    std::optional<platform::wlan::Connection> QueryCurrentConnection(const platform::wlan::InterfaceInfo& iface,
                                                                     uint32_t* error) override {
      const auto it = wlan_->connections.find(iface.index);
      if (it == wlan_->connections.end()) {
        *error = 5023;
        return std::nullopt;
      }
      return it->second;
    }

   private:
    FakeWlan* wlan_;
  };

  platform::wlan::ScopedWlanOpener opener_;
};

}  // namespace testing_support
