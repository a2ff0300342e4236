// The deployment settings of an elevated run that keeps root (a root only
// root may change), reached through the login user's environment (sudo -E):
// the settings file NUVAREL_DEPLOYMENT names, and the CA bundle it names,
// are taken only where root alone may change them. Otherwise the run ends
// before any request with exit code 110 and one line naming the file and
// who else may change it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "src/install_faults_fixture.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/web_api_server/web_api_server.h"

namespace install_faults {
namespace {

constexpr uid_t kUser = 65534;  // nobody

// The installer as sudo -E starts it for the user: root, with the user's
// uid in SUDO_UID and `deployment` in NUVAREL_DEPLOYMENT; its exit code,
// its standard error in *err.
int RunElevated(const fs::path& deployment, std::string* err) {
  return testing_support::RunToEndReadingStderr(
      [&](int stderr_fd) {
        return testing_support::StartAsSudoDoes(kUser, testing_support::InstallerPath(), {"--mode=2"},
                                                {"NUVAREL_DEPLOYMENT=" + deployment.string()}, stderr_fd);
      },
      err);
}

// A folder of its own directly in /tmp (sticky, everyone's): root's 0755,
// or the user's.
class TmpFolder {
 public:
  explicit TmpFolder(bool users) {
    std::string pattern = "/tmp/nuvarel-deployment-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
    if (users && ::chown(path_.c_str(), kUser, kUser) != 0) ADD_FAILURE() << "chown";
  }
  ~TmpFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A copy of `from` at `to`, root's or the user's, readable by everybody;
// JSON settings with `bundle`, when given, as their CA bundle.
void CopyAs(const fs::path& from, const fs::path& to, bool users, const fs::path& bundle = {}) {
  std::string text = ReadHostFile(from);
  if (!bundle.empty()) {
    nlohmann::json settings = nlohmann::json::parse(text);
    settings["extra_ca_bundle"] = bundle.string();
    text = settings.dump();
  }
  testing_support::WriteHostFile(to, text);
  ASSERT_EQ(::chmod(to.c_str(), 0644), 0);
  if (users) {
    ASSERT_EQ(::chown(to.c_str(), kUser, kUser), 0);
  }
}

struct DeploymentCase {
  const char* name;
  // Places the backend's settings (and bundle) and answers the file the run
  // is given, and in *named the entry the refusal names (empty: accepted).
  std::function<fs::path(const fake_backend::FakeBackend& backend, const TmpFolder& roots, const TmpFolder& users,
                         std::string* named)>
      place;
};

// In a root of root's alone, the elevated run takes the settings file and
// its CA bundle only where root alone may change them: a file of the
// user's, root's file in a folder of the user's, and a CA bundle of the
// user's end the run at its start, before any request reaches the servers
// the file names; root's file directly in /tmp (sticky: nobody else may
// rename or remove it) is taken and the install completes.
TEST_F(InstallFaultsTest, AnElevatedRunTakesDeploymentSettingsOnlyRootAloneMayChange) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  const DeploymentCase kCases[] = {
      {"the user's settings file",
       [](const fake_backend::FakeBackend& backend, const TmpFolder& roots, const TmpFolder&, std::string* named) {
         const fs::path file = roots.path() / "deployment.json";
         CopyAs(backend.deployment_file(), file, true);
         *named = "user nobody (65534) may change it: the file " + file.string() + " is theirs";
         return file;
       }},
      {"root's settings file in the user's folder",
       [](const fake_backend::FakeBackend& backend, const TmpFolder&, const TmpFolder& users, std::string* named) {
         const fs::path file = users.path() / "deployment.json";
         CopyAs(backend.deployment_file(), file, false);
         *named = "user nobody (65534) may change it: the folder " + users.path().string() + " is theirs";
         return file;
       }},
      {"root's settings naming the user's CA bundle",
       [](const fake_backend::FakeBackend& backend, const TmpFolder& roots, const TmpFolder&, std::string* named) {
         const fs::path bundle = roots.path() / "ca_bundle.pem";
         CopyAs(backend.deployment_file().parent_path() / "ca_bundle.pem", bundle, true);
         const fs::path file = roots.path() / "deployment.json";
         CopyAs(backend.deployment_file(), file, false, bundle);
         *named = "names the CA bundle " + bundle.string() +
                  ", which cannot be used by a run as root: user nobody (65534) may change it: the file " +
                  bundle.string() + " is theirs";
         return file;
       }},
      {"root's settings file in /tmp",
       [](const fake_backend::FakeBackend& backend, const TmpFolder& roots, const TmpFolder&, std::string* named) {
         // Named directly below /tmp, as root's own file there.
         const fs::path file = roots.path().string() + ".json";
         CopyAs(backend.deployment_file(), file, false);
         named->clear();
         return file;
       }},
  };
  for (const DeploymentCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    StartBackend();
    const TmpFolder roots(false);
    const TmpFolder users(true);
    std::string named;
    const fs::path file = c.place(*backend_, roots, users, &named);
    std::string err;
    const int code = RunElevated(file, &err);
    const size_t requests = backend_->web_api().Requests().size() + backend_->web_api_test_host().Requests().size() +
                            backend_->downloads().requests().size();
    if (named.empty()) {
      EXPECT_EQ(code, 0) << err;
      EXPECT_GT(requests, 0u);
    } else {
      EXPECT_EQ(code, 110) << err;
      EXPECT_NE(err.find("the deployment settings file " + file.string() + " (NUVAREL_DEPLOYMENT) "), std::string::npos)
          << err;
      EXPECT_NE(err.find(named), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(requests, 0u);
    }
    std::error_code ec;
    if (named.empty()) fs::remove(file, ec);
    platform::registry::CloseHives();
    backend_.reset();
  }
}

}  // namespace
}  // namespace install_faults
