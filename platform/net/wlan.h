// The WLAN client in the Windows model (open a session, list the interfaces,
// ask one for its current connection), answered on Linux by nl80211 over
// generic netlink. The opener is a seam: tests install their own client
// (ScopedWlanOpener) and so control interfaces, connections and failures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::wlan {

// WLAN_INTERFACE_STATE values that matter here.
inline constexpr uint32_t kStateNotReady = 0;
inline constexpr uint32_t kStateConnected = 1;
inline constexpr uint32_t kStateDisconnected = 4;

struct InterfaceInfo {
  uint32_t index = 0;  // the kernel's interface index
  std::string name;
  uint32_t state = kStateNotReady;
};

struct Connection {
  std::string ssid;  // raw bytes, at most 32, not necessarily UTF-8
  std::array<uint8_t, 6> bssid{};
};

// One open client session (WlanOpenHandle); closed when destroyed.
class Client {
 public:
  virtual ~Client() = default;
  // WlanEnumInterfaces: the wireless interfaces, or nullopt with *error set.
  virtual std::optional<std::vector<InterfaceInfo>> EnumInterfaces(uint32_t* error) = 0;
  // WlanQueryInterface for the current connection, or nullopt with *error.
  virtual std::optional<Connection> QueryCurrentConnection(const InterfaceInfo& iface, uint32_t* error) = 0;
};

using Opener = std::function<std::unique_ptr<Client>(uint32_t* error)>;

// Opens a session through the installed opener, else nl80211; nullptr with
// *error set (a Win32 code: 1062 service not running when the kernel has no
// nl80211, 5 access denied, 31 other) when it cannot be opened.
std::unique_ptr<Client> Open(uint32_t* error);

// The nl80211 client itself (what Open uses when no opener is installed).
std::unique_ptr<Client> OpenNl80211(uint32_t* error);

// The SSID element (id 0, at most 32 bytes) of a BSS's information elements
// as an access point sent them; nullopt when the elements hold none or end
// inside an element.
std::optional<std::string> SsidFromInformationElements(const uint8_t* ies, size_t len);

// Replaces the opener for its lifetime (tests).
class ScopedWlanOpener {
 public:
  explicit ScopedWlanOpener(Opener opener);
  ~ScopedWlanOpener();
  ScopedWlanOpener(const ScopedWlanOpener&) = delete;
  ScopedWlanOpener& operator=(const ScopedWlanOpener&) = delete;

 private:
  Opener previous_;
};

}  // namespace platform::wlan
