// The product's servers for end-to-end runs, on 127.0.0.1: the web API over
// HTTPS with a test CA (install source, component list, installer update
// policy, app detail, the recall configuration), a download server for the
// component archives and a newer installer, and the report collector. The
// component archives are built at start from fixture folders, each with the
// fake setup program inside (testing/fake_setup.h).
//
// Start writes a deployment file that points the installer at all of this
// (web-API hosts, an extra CA bundle with both authorities, the report
// server); name it in NUVAREL_DEPLOYMENT. Nothing in the product knows it
// talks to a test backend.
//
// Switches (Options, and the setters for a running backend): a newer
// installer offered by the update policy, throttled or failing downloads,
// a wrong MD5 in the component list, padding for large archives, a test's
// own archives and listed sizes, downloads that go silent, an archive
// replaced under the same URL, a web-API authority out of its dates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/web_api_server/test_ca.h"

namespace testing_support {
class WebApiServer;
}  // namespace testing_support
namespace range_server {
class RangeServer;
}
namespace fake_collector {
class FakeCollector;
}

namespace fake_backend {

// The fixture folders of the source tree (testing/fake_backend/fixtures).
std::filesystem::path DefaultFixtures();

struct Options {
  // Certificates, archives and the deployment file go here (created).
  std::filesystem::path state_dir;
  // components.json, one folder per component, web_api/*.json.
  std::filesystem::path fixtures = DefaultFixtures();
  // Offered by the update policy as the newer installer; empty: no update.
  std::filesystem::path newer_installer;
  // Per connection; 0 for no limit.
  int64_t throttle_bytes_per_second = 0;
  // The next N downloads (GET) are answered 503.
  int fail_downloads = 0;
  // The component of this name is listed with a wrong MD5.
  std::string wrong_md5;
  // Incompressible bytes added to every component archive.
  int64_t pad_bytes = 0;
  // Archives without compression (fast to build).
  bool store = false;
  // Run the report collector (the deployment then names it).
  bool collector = true;
  // A test's own archives, by component name: served (and listed with
  // their MD5 and size) in place of the one built from the fixture folder.
  std::map<std::string, std::filesystem::path> archives;
  // The size the component list gives, by component name, whatever the
  // archive served holds.
  std::map<std::string, int64_t> listed_sizes;
  // Downloads go silent after this many body bytes of each response
  // (-1: never).
  int64_t stall_after_bytes = -1;
  // The client's NuvarelStore.exe starts the fake client (testing/
  // fake_client.h) instead of being an inert file, so that the hand-over
  // to the client starts a process that records its start.
  bool runnable_client = false;
  // The web API's authority is valid between these dates (out of them, its
  // servers' certificates verify nothing); unset: from an hour ago for a
  // week.
  std::optional<testing_support::CertificateDates> web_api_ca_dates;
};

class FakeBackend {
 public:
  static std::unique_ptr<FakeBackend> Start(const Options& options, std::string* error = nullptr);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  void Stop();

  const std::filesystem::path& deployment_file() const { return deployment_file_; }
  // The component list as the web API sends it ("data" of the reply).
  const nlohmann::json& client_update() const { return client_update_; }
  // Host path of each built archive, by component name.
  std::filesystem::path ArchivePath(const std::string& name) const;

  testing_support::WebApiServer& web_api() { return *production_; }
  testing_support::WebApiServer& web_api_test_host() { return *test_; }
  range_server::RangeServer& downloads() { return *downloads_; }
  fake_collector::FakeCollector* collector() { return collector_.get(); }

  // Switches of a running backend.
  void OfferNewerInstaller(const std::filesystem::path& program);
  void SetThrottle(int64_t bytes_per_second);
  void FailDownloads(int count);
  // Serves `archive` in place of the component's archive, under the same
  // URL, and lists it with its MD5 and size from now on.
  void ReplaceArchive(const std::string& name, const std::filesystem::path& archive);

 private:
  FakeBackend();
  bool Build(const Options& options, std::string* error);
  void ScriptWebApi();

  Options options_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<testing_support::WebApiServer> production_;
  std::unique_ptr<testing_support::WebApiServer> test_;
  std::unique_ptr<range_server::RangeServer> downloads_;
  std::unique_ptr<fake_collector::FakeCollector> collector_;
  std::filesystem::path deployment_file_;
  nlohmann::json client_update_;
  nlohmann::json policy_;
};

}  // namespace fake_backend
