// nl80211 over generic netlink: interfaces from NL80211_CMD_GET_INTERFACE,
// the current connection from the scan results (NL80211_CMD_GET_SCAN), where
// the BSS this interface is associated with carries the status ASSOCIATED.
// Both are dumps any user may ask for; nothing here needs privileges.
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cerrno>
#include <cstring>

#include "platform/net/wlan.h"

namespace platform::wlan {
namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorServiceNotActive = 1062;
// Bounds of one dump; a sane kernel answers far below them.
constexpr size_t kMaxInterfaces = 64;
constexpr size_t kMaxSsid = 32;

uint32_t Win32FromNlError(int err) {
  err = err < 0 ? -err : err;
  if (err == NLE_PERM) return kErrorAccessDenied;
  if (err == NLE_OBJ_NOTFOUND || err == NLE_NOADDR) return kErrorServiceNotActive;
  return kErrorGenFailure;
}

struct InterfaceDump {
  std::vector<InterfaceInfo> list;
};

int OnInterface(nl_msg* msg, void* arg) {
  auto* dump = static_cast<InterfaceDump*>(arg);
  auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
  if (!tb[NL80211_ATTR_IFINDEX] || dump->list.size() >= kMaxInterfaces) return NL_SKIP;
  // Only stations connect to a network the way WLAN reports it.
  if (tb[NL80211_ATTR_IFTYPE] && nla_get_u32(tb[NL80211_ATTR_IFTYPE]) != NL80211_IFTYPE_STATION) return NL_SKIP;
  InterfaceInfo info;
  info.index = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
  if (tb[NL80211_ATTR_IFNAME]) info.name = nla_get_string(tb[NL80211_ATTR_IFNAME]);
  // The kernel names the SSID of an interface only while it is connected.
  info.state = tb[NL80211_ATTR_SSID] ? kStateConnected : kStateDisconnected;
  dump->list.push_back(std::move(info));
  return NL_SKIP;
}

struct ScanDump {
  std::optional<Connection> connection;
};

int OnBss(nl_msg* msg, void* arg) {
  auto* dump = static_cast<ScanDump*>(arg);
  auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
  if (!tb[NL80211_ATTR_BSS]) return NL_SKIP;
  nlattr* bss[NL80211_BSS_MAX + 1] = {};
  if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) != 0) return NL_SKIP;
  if (!bss[NL80211_BSS_STATUS] || !bss[NL80211_BSS_BSSID]) return NL_SKIP;
  const uint32_t status = nla_get_u32(bss[NL80211_BSS_STATUS]);
  if (status != NL80211_BSS_STATUS_ASSOCIATED && status != NL80211_BSS_STATUS_IBSS_JOINED) return NL_SKIP;
  if (nla_len(bss[NL80211_BSS_BSSID]) != 6) return NL_SKIP;
  Connection c;
  std::memcpy(c.bssid.data(), nla_data(bss[NL80211_BSS_BSSID]), 6);
  if (bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
    nlattr* ies = bss[NL80211_BSS_INFORMATION_ELEMENTS];
    c.ssid = SsidFromInformationElements(static_cast<const uint8_t*>(nla_data(ies)), static_cast<size_t>(nla_len(ies)))
                 .value_or("");
  }
  dump->connection = std::move(c);
  return NL_SKIP;
}

class Nl80211Client : public Client {
 public:
  Nl80211Client(nl_sock* sock, int family) : sock_(sock), family_(family) {}
  ~Nl80211Client() override { nl_socket_free(sock_); }

  std::optional<std::vector<InterfaceInfo>> EnumInterfaces(uint32_t* error) override {
    InterfaceDump dump;
    if (const int err = Dump(NL80211_CMD_GET_INTERFACE, 0, OnInterface, &dump); err < 0) {
      *error = Win32FromNlError(err);
      return std::nullopt;
    }
    return std::move(dump.list);
  }

  std::optional<Connection> QueryCurrentConnection(const InterfaceInfo& iface, uint32_t* error) override {
    ScanDump dump;
    if (const int err = Dump(NL80211_CMD_GET_SCAN, iface.index, OnBss, &dump); err < 0) {
      *error = Win32FromNlError(err);
      return std::nullopt;
    }
    if (!dump.connection) {
      // WlanQueryInterface's answer for an interface that is not connected:
      // ERROR_INVALID_STATE.
      *error = 5023;
      return std::nullopt;
    }
    return dump.connection;
  }

 private:
  int Dump(uint8_t cmd, uint32_t ifindex, nl_recvmsg_msg_cb_t handler, void* arg) {
    nl_msg* msg = nlmsg_alloc();
    if (!msg) return -NLE_NOMEM;
    genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP, cmd, 0);
    if (ifindex != 0 && nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) < 0) {
      nlmsg_free(msg);
      return -NLE_NOMEM;
    }
    nl_socket_modify_cb(sock_, NL_CB_VALID, NL_CB_CUSTOM, handler, arg);
    int err = nl_send_auto(sock_, msg);
    nlmsg_free(msg);
    if (err < 0) return err;
    // Reads until the dump's closing NLMSG_DONE (the default callback set
    // stops there) or an error message.
    err = nl_recvmsgs_default(sock_);
    return err < 0 ? err : 0;
  }

  nl_sock* sock_;
  int family_;
};

}  // namespace

std::optional<std::string> SsidFromInformationElements(const uint8_t* ies, size_t len) {
  size_t pos = 0;
  // Each element: id, length, then that many bytes; the access point chose
  // them, so a length running past the end ends the walk.
  while (pos + 2 <= len) {
    const uint8_t id = ies[pos];
    const uint8_t elen = ies[pos + 1];
    if (pos + 2 + elen > len) break;
    if (id == 0) {
      if (elen > kMaxSsid) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(ies + pos + 2), elen);
    }
    pos += 2 + elen;
  }
  return std::nullopt;
}

std::unique_ptr<Client> OpenNl80211(uint32_t* error) {
  nl_sock* sock = nl_socket_alloc();
  if (!sock) {
    *error = kErrorGenFailure;
    return nullptr;
  }
  if (const int err = genl_connect(sock); err < 0) {
    *error = Win32FromNlError(err);
    nl_socket_free(sock);
    return nullptr;
  }
  const int family = genl_ctrl_resolve(sock, "nl80211");
  if (family < 0) {
    // No wireless stack in this kernel: as if the WLAN service were stopped.
    *error = kErrorServiceNotActive;
    nl_socket_free(sock);
    return nullptr;
  }
  return std::make_unique<Nl80211Client>(sock, family);
}

}  // namespace platform::wlan
