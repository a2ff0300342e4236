/*
 * Starts the servers of an end-to-end run, builds what they serve and writes the deployment file
 * that leads to them. Build does this in a fixed order: the servers come up first because the
 * component list and the deployment file contain their addresses, and the replies are scripted
 * once the list and the policy are filled. client_update_ and policy_ hold the current state of
 * the web API; the replies are texts made from them, so a method that changes either calls
 * ScriptWebApi again. Both web API servers get the same replies and signing key.
 */
#include "testing/fake_backend/fake_backend.h"

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "testing/archive_fixture.h"
#include "testing/fake_client.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/fake_setup.h"
#include "testing/range_server/range_server.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace fake_backend {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ScriptedReply;

namespace {

// The deployment's request-signing key; the web API checks signatures with it.
constexpr const char* kSigningKey = "0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as an empty string, with no error reported.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// The seed fixes the bytes, so each run gets the same padding. Whole groups of 8 bytes are filled
// and a remainder stays zero: of 20 bytes, 16 are random and 4 are zero.
std::string Incompressible(int64_t size, uint64_t seed) {
  std::string data(static_cast<size_t>(size), '\0');
  std::mt19937_64 random(seed);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(&data[i], &v, 8);
  }
  return data;
}

// Returns false whatever happens, so a caller can report and leave in one statement. A null error
// drops the message.
bool Fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

}  // namespace

fs::path DefaultFixtures() { return fs::path(NUVAREL_SOURCE_DIR) / "testing" / "fake_backend" / "fixtures"; }

FakeBackend::FakeBackend() = default;

FakeBackend::~FakeBackend() { Stop(); }

// Tests each server because Build can fail before all of them exist, and the destructor then stops
// what there is. After an explicit call the destructor runs it once more.
void FakeBackend::Stop() {
  if (production_) production_->Stop();
  if (test_) test_->Stop();
  if (downloads_) downloads_->Stop();
  if (collector_) collector_->Stop();
}

std::unique_ptr<FakeBackend> FakeBackend::Start(const Options& options, std::string* error) {
  // Plain new, as the constructor is private and out of reach for make_unique. When Build fails,
  // the backend is destroyed on return and the servers already started are stopped.
  std::unique_ptr<FakeBackend> backend(new FakeBackend());
  if (!backend->Build(options, error)) return nullptr;
  return backend;
}

fs::path FakeBackend::ArchivePath(const std::string& name) const {
  return options_.state_dir / "archives" / (name + ".7z");
}

bool FakeBackend::Build(const Options& options, std::string* error) {
  options_ = options;
  std::error_code ec;
  fs::create_directories(options_.state_dir / "archives", ec);
  if (ec) return Fail(error, "cannot create " + options_.state_dir.string());

  // Made before the web API servers, which are given a raw pointer to it; it is declared before
  // them in the class too, so it is destroyed after them.
  ca_ = std::make_unique<testing_support::TestCa>(options_.state_dir / "ca", options_.web_api_ca_dates);
  if (!ca_->ok()) return Fail(error, "test CA not made");
  production_ = std::make_unique<testing_support::WebApiServer>(ca_.get());
  test_ = std::make_unique<testing_support::WebApiServer>(ca_.get());
  if (!production_->Start() || !test_->Start()) return Fail(error, "web API not started");
  production_->SetSigningKey(kSigningKey);
  test_->SetSigningKey(kSigningKey);
  std::string range_error;
  downloads_ = range_server::RangeServer::Start(/*tls=*/true, &range_error);
  if (!downloads_) return Fail(error, "download server not started: " + range_error);
  range_server::Faults faults;
  faults.throttle_bytes_per_second = options_.throttle_bytes_per_second;
  // A status is set only together with a count; with no failures asked for, both stay 0.
  faults.fail_status = options_.fail_downloads > 0 ? 503 : 0;
  faults.fail_count = options_.fail_downloads;
  faults.stall_after_bytes = options_.stall_after_bytes;
  downloads_->SetFaults(faults);

  // The component archives: each fixture folder with the fake setup program.
  json list;
  try {
    list = json::parse(ReadFile(options_.fixtures / "components.json"));
  } catch (const json::exception& e) {
    return Fail(error, std::string("components.json: ") + e.what());
  }
  json components = json::array();
  uint64_t seed = 1;
  // The component's name is used throughout: for its fixture folder, its archive file, its URL and
  // its line in the list.
  for (const json& c : list.at("components")) {
    const std::string name = c.at("name");
    std::vector<testing_support::ArchiveEntry> entries = testing_support::EntriesOfFolder(options_.fixtures / name);
    entries.push_back(testing_support::FileEntry("Setup.exe", testing_support::FakeSetupStub(), 0755));
    if (options_.runnable_client) {
      for (auto& entry : entries) {
        // The slash makes this match only a program inside a folder; one at the top of the archive
        // is left as it is.
        if (!entry.name.ends_with("/NuvarelStore.exe")) continue;
        // A stub, not the program: the archive stays small, and the process
        // started is still named NuvarelStore.exe.
        entry.data = "#!/bin/sh\nexec '" + testing_support::FakeClientPath().string() + "' \"$@\"\n";
        entry.mode = 0755;
      }
    }
    if (options_.pad_bytes > 0) {
      // The seed rises with each padded component, so no two of them are given the same seed.
      entries.push_back(testing_support::FileEntry("payload/pad.bin", Incompressible(options_.pad_bytes, seed++)));
    }
    const fs::path archive = ArchivePath(name);
    // A test's own archive takes the place of the entries gathered above. It is copied, so
    // ArchivePath names the served archive in either case.
    if (const auto own = options_.archives.find(name); own != options_.archives.end()) {
      fs::copy_file(own->second, archive, fs::copy_options::overwrite_existing, ec);
      if (ec) return Fail(error, "archive not copied: " + own->second.string());
    } else if (!testing_support::Write7z(archive, entries, options_.store)) {
      return Fail(error, "archive not written: " + name);
    }
    // Read back from disk, so the MD5 and size listed are those of the bytes served, for built and
    // copied archives alike. The wrong MD5 keeps the usual length of 32 digits.
    std::string data = ReadFile(archive);
    std::string md5 = testing_support::WebApiServer::Md5LowerHex(data);
    if (name == options_.wrong_md5) md5 = std::string(32, '0');
    const std::string path = "/components/" + name + ".7z";
    components.push_back(json{{"name", name},
                              {"type", c.at("type")},
                              {"version", c.value("version", std::string("1.0.0"))},
                              {"url", downloads_->Url(path)},
                              {"size", options_.listed_sizes.count(name) ? options_.listed_sizes.at(name)
                                                                         : static_cast<int64_t>(data.size())},
                              {"md5", md5}});
    // Moved only here, after the MD5 and the size have been taken from the data.
    downloads_->AddFile(path, std::move(data));
  }
  client_update_ = json{{"version", list.at("version")}, {"components", components}};
  // Sent only when the fixture has it, so a list without the key stays without it.
  if (list.contains("exp_id")) client_update_["exp_id"] = list["exp_id"];

  // The answer for "no update"; OfferNewerInstaller replaces the whole object.
  policy_ = json{{"need_update", 0}, {"policy_id", 1}, {"supply_id", 1}, {"download_url", ""}, {"md5", ""}};
  if (!options_.newer_installer.empty()) OfferNewerInstaller(options_.newer_installer);
  // Needs client_update_ and policy_ in place, and covers the case where no newer installer was
  // offered.
  ScriptWebApi();

  if (options_.collector) {
    std::string collector_error;
    collector_ = fake_collector::FakeCollector::Start(fake_collector::FakeCollector::Options{}, &collector_error);
    if (!collector_) return Fail(error, "report collector not started: " + collector_error);
  }

  // One bundle with both authorities: the web API's and the download server's.
  const fs::path bundle = options_.state_dir / "ca_bundle.pem";
  // PEM certificates can simply follow one another in a file, so the two texts are joined.
  if (!WriteFile(bundle, ReadFile(ca_->ca_path()) + downloads_->ca_pem())) return Fail(error, "CA bundle not written");
  json deployment{
      {"extra_ca_bundle", bundle.string()},
      {"web_api",
       {{"production_host", production_->HostPort()}, {"test_host", test_->HostPort()}, {"signing_key", kSigningKey}}},
      {"diagnosis_upload", {{"production_host", production_->HostPort()}, {"test_host", test_->HostPort()}}}};
  // Merges the collector's settings at the top level, where a key of the same name would replace
  // one set above. Without a collector the file does not mention it.
  if (collector_) deployment.update(collector_->DeploymentSettings());
  deployment_file_ = options_.state_dir / "deployment.json";
  if (!WriteFile(deployment_file_, deployment.dump(2))) return Fail(error, "deployment file not written");
  return true;
}

// Turns the present values into reply texts; a later change to client_update_ or policy_ is not
// seen until this runs again.
void FakeBackend::ScriptWebApi() {
  const fs::path web = options_.fixtures / "web_api";
  const json client_update_reply{{"code", 0}, {"msg", "SUCCESS"}, {"data", client_update_}};
  const json policy_reply{{"code", 0}, {"msg", "SUCCESS"}, {"data", policy_}};
  // The file's text goes in as a JSON string, not as a nested object, so dump escapes it: {"a":1}
  // is sent as "{\"a\":1}".
  const json source_reply{{"source", ReadFile(web / "install_source.json")}};
  for (testing_support::WebApiServer* server : {production_.get(), test_.get()}) {
    server->Script("/v3/dider_client_update", ScriptedReply::Body(client_update_reply.dump()));
    server->Script("/pc_wuk/dider_get_downloader_policy", ScriptedReply::Body(policy_reply.dump()));
    server->Script("/v3/dider_get_install_source", ScriptedReply::Body(source_reply.dump()));
    server->Script("/pc_wuk_client/dider_get_app_detail", ScriptedReply::Body(ReadFile(web / "app_detail.json")));
    server->Script("/pc_wuk/dider_get_app_detail", ScriptedReply::Body(ReadFile(web / "app_detail.json")));
    server->Script("/pcwukopen/dider_recall", ScriptedReply::Body(ReadFile(web / "recall.json")));
  }
}

// The MD5 is taken before the data is moved away. The program is handed to the download server
// before the new policy is scripted, so a client that reads the policy can already fetch it.
void FakeBackend::OfferNewerInstaller(const fs::path& program) {
  std::string data = ReadFile(program);
  policy_ = json{{"need_update", 1},
                 {"policy_id", 7},
                 {"supply_id", 3},
                 {"download_url", downloads_->Url("/installer/NuvarelInstaller.exe")},
                 {"md5", testing_support::WebApiServer::Md5LowerHex(data)}};
  downloads_->AddFile("/installer/NuvarelInstaller.exe", std::move(data));
  if (production_) ScriptWebApi();
}

// Starts from a fresh set of faults, so failures or a stall asked for earlier are not carried
// over.
void FakeBackend::SetThrottle(int64_t bytes_per_second) {
  range_server::Faults faults;
  faults.throttle_bytes_per_second = bytes_per_second;
  downloads_->SetFaults(faults);
}

// Also a fresh set: a throttle set earlier is not carried over, and the count starts anew with
// each call.
void FakeBackend::FailDownloads(int count) {
  range_server::Faults faults;
  faults.fail_status = 503;
  faults.fail_count = count;
  downloads_->SetFaults(faults);
}

// Changes the listed MD5 and size in client_update_ and keeps the URL. A size from listed_sizes or
// a wrong MD5 gives way to the real values here. The file at ArchivePath is not touched, so it
// still holds the archive from the start.
void FakeBackend::ReplaceArchive(const std::string& name, const fs::path& archive) {
  std::string data = ReadFile(archive);
  for (json& c : client_update_["components"]) {
    if (c["name"] != name) continue;
    c["md5"] = testing_support::WebApiServer::Md5LowerHex(data);
    c["size"] = static_cast<int64_t>(data.size());
  }
  // Put in place before the list is scripted again. A name that is not in the list changes no
  // entry, but its bytes are still handed to the server.
  downloads_->AddFile("/components/" + name + ".7z", std::move(data));
  ScriptWebApi();
}

}  // namespace fake_backend
