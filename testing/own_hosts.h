// A hosts file of the test's own, which the test rewrites as it goes, and a
// name server that refuses every query at once, made the ones of this
// process and of the programs it starts: both are bound over /etc/hosts and
// /etc/resolv.conf in a mount namespace of the test's own. A name in the
// hosts file is found there; any other name fails at once (the query to the
// name server is refused on a loopback address nothing listens on).
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testing/private_mounts.h"

namespace testing_support {

class OwnHosts {
 public:
  // Null, with the reason, when this process may not make them (it needs
  // root, for the mounts). Call it before starting the threads that are to
  // look names up. The files are written into `folder`.
  static std::unique_ptr<OwnHosts> Start(const std::filesystem::path& folder, std::string* why) {
    std::unique_ptr<OwnHosts> own(new OwnHosts);
    if (!PrivateMounts()) return Fail(why, "no mount namespace of our own");
    std::filesystem::create_directories(folder);
    own->hosts_ = folder / "hosts";
    const std::filesystem::path conf = folder / "resolv.conf";
    // 127.54/16 is bound by nothing (the silent name servers of other tests
    // take 127.53/16): the query comes back refused at once.
    if (!own->Write("") || !WriteFile(conf, "nameserver 127.54.0.1\noptions timeout:1 attempts:1\n")) {
      return Fail(why, "files not written");
    }
    if (::mount(own->hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return Fail(why, "hosts file not mounted");
    }
    own->hosts_mounted_ = true;
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return Fail(why, "resolv.conf not mounted");
    }
    own->conf_mounted_ = true;
    return own;
  }
  ~OwnHosts() {
    if (conf_mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    if (hosts_mounted_) ::umount2("/etc/hosts", MNT_DETACH);
  }
  OwnHosts(const OwnHosts&) = delete;
  OwnHosts& operator=(const OwnHosts&) = delete;

  // Replaces what the hosts file says, in place (the mount shows the file,
  // not its name); true when written.
  bool Write(const std::string& lines) { return WriteFile(hosts_, lines); }

 private:
  OwnHosts() = default;
  static std::unique_ptr<OwnHosts> Fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return nullptr;
  }
  static bool WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
  }

  std::filesystem::path hosts_;
  bool hosts_mounted_ = false;
  bool conf_mounted_ = false;
};

}  // namespace testing_support
