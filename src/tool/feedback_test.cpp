#include "src/tool/feedback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/module_version.h"
#include "common/base/system_info.h"
#include "common/env/multi_inst.h"
#include "common/feedback/diagnosis_log.h"
#include "common/log/logger.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/desktop/clipboard.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process_stop.h"
#include "src/boot/stop_signals.h"
#include "src/global_config.h"
#include "src/tool/diagnosis_upload.h"
#include "testing/proc_tree.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"
#include "testing/xvfb.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedReply;
using testing_support::WebApiServer;

// 2026-12-12 12:00:00 UTC in 100 ns ticks.
constexpr uint64_t kStartTicks = 1797076800ull * 10000000ull;

// Wall clock and steady clock moved by the test only. The steady clock
// starts at its epoch, where a throttle that counts from 0 would refuse the
// first request.
struct VirtualClock {
  std::atomic<uint64_t> ticks{kStartTicks};
  std::atomic<int64_t> seconds{0};
  void Advance(std::chrono::seconds s) {
    ticks += static_cast<uint64_t>(s.count()) * 10000000ull;
    seconds += s.count();
  }
};

std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The link's address before "?" and its query pairs in order, decoded.
struct SplitUrl {
  std::string base;
  std::vector<std::pair<std::string, std::string>> query;
  std::string Value(const std::string& key) const {
    for (const auto& [k, v] : query) {
      if (k == key) return v;
    }
    return "<missing>";
  }
};
SplitUrl Split(const std::string& url) {
  SplitUrl out;
  const size_t q = url.find('?');
  out.base = url.substr(0, q);
  std::string rest = url.substr(q + 1);
  for (size_t start = 0; start <= rest.size();) {
    size_t amp = rest.find('&', start);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(start, amp - start);
    const size_t eq = pair.find('=');
    out.query.emplace_back(pair.substr(0, eq), Decode(pair.substr(eq + 1)));
    start = amp + 1;
  }
  return out;
}

// A machine of fixtures: process table, display adapters and memory in the
// host tree, no system journal, the test child as the desktop's opener, the
// upload endpoint and the feedback page's sites on 127.0.0.1.
class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    // Run as root, the opener starts for the login user: root itself here,
    // as in root's own session.
    ::setenv("SUDO_UID", std::to_string(::geteuid()).c_str(), 1);
    ::tzset();
    ASSERT_TRUE(platform::root::EnsureLayout());
    tree_ = std::make_unique<testing_support::ProcTree>(
        root_,
        nlohmann::json{
            {"journalctl", ""}, {"machine_id", "m-1"}, {"shell_open", testing_support::TestChildPath().string()}});
    tree_->SetSystemTicks(100, 100, 800);
    tree_->host().Write("/proc/meminfo", "MemTotal:       16314980 kB\nMemAvailable:    8000000 kB\n");
    MultiInst::GetInstance().Init(u"Nuvarel");
    diagnosis::SetDiagnosisLogSources({[] { return std::vector<std::string>{}; }, [] { return EnvDescription{}; }});
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    server_ = std::make_unique<WebApiServer>(ca_.get());
    ASSERT_TRUE(server_->Start());
    server_->Script("/upload/callback_log", ScriptedReply::Body("ok"));
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json",
        nlohmann::json{{"extra_ca_bundle", ca_->ca_path().string()},
                       {"diagnosis_upload", {{"production_host", server_->HostPort()}, {"test_host", "127.0.0.1:9"}}},
                       {"feedback_page", {{"host", "feedback.test"}, {"static_host", "static.test"}}}});
    SetDiagnosisClock(
        {[this] { return clock_.ticks.load(); },
         [this] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(clock_.seconds); }});
    Logger::GetInstance()->Start("feedback_test", std::ios_base::app);
  }
  void TearDown() override {
    StopDiagnosisUploads(0ms);
    Logger::GetInstance()->Stop();
  }

  void AddDisplay(const std::string& slot, const char* vendor, const char* device) {
    const std::string dir = "/sys/bus/pci/devices/" + slot + "/";
    tree_->host().Write(dir + "class", "0x030000\n");
    tree_->host().Write(dir + "vendor", std::string(vendor) + "\n");
    tree_->host().Write(dir + "device", std::string(device) + "\n");
  }

  // argv of the opener's run, once it has written its report.
  std::vector<std::string> OpenerArgv() {
    const auto report = root_.path() / "test_child_report.json";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const auto json = nlohmann::json::parse(testing_support::ReadHostFile(report), nullptr, false);
    if (!json.is_object()) return {};
    return json["argv"].get<std::vector<std::string>>();
  }

  std::string Log() {
    const auto path = platform::fs::ToHostPath(GetProductTempPath(kTempProduct) + u"feedback_test.log");
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  // Whether the log gets the text within 30 s (its writer runs on a thread).
  bool LogGets(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::ProcTree> tree_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<WebApiServer> server_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
  VirtualClock clock_;
};

// Two requests 30 s apart make one upload and name the same archive; the
// first request uploads although the steady clock stands at its epoch; a
// request 60 s after the first starts a second upload under a new key.
TEST_F(Feedback, RequestsInsideTheWindowShareOneUpload) {
  const std::string device = FarselClient::FarselDeviceId();
  const std::string first = StartDiagnosisUpload();
  EXPECT_EQ(first, "nuvarel/diagnosis/2026/12/12/" + device + "/" + std::to_string(kStartTicks) + ".7z");
  clock_.Advance(30s);
  EXPECT_EQ(StartDiagnosisUpload(), first);
  clock_.Advance(29s);
  EXPECT_EQ(StartDiagnosisUpload(), first);

  ASSERT_TRUE(server_->WaitForRequests(1, 60s));
  clock_.Advance(1s);  // 60 s after the first
  const std::string second = StartDiagnosisUpload();
  EXPECT_EQ(second,
            "nuvarel/diagnosis/2026/12/12/" + device + "/" + std::to_string(kStartTicks + 600000000ull) + ".7z");
  ASSERT_TRUE(server_->WaitForRequests(2, 60s));
  StopDiagnosisUploads();

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "remote_path=" + first);
  EXPECT_EQ(requests[1].query, "remote_path=" + second);
  for (const auto& part : requests[0].parts) {
    if (part.name == "file") {
      EXPECT_EQ(part.content.substr(0, 6), std::string("7z\xBC\xAF\x27\x1C", 6));
    }
  }
  // The archive stays where the key's ticks name it.
  EXPECT_TRUE(platform::fs::IsRegularFile(MakeDiagnosisArchivePath(std::to_string(kStartTicks))));
}

// Shutdown does not wait for an upload that hangs: the transfer is aborted
// and the worker joined; no upload starts afterwards.
TEST_F(Feedback, ShutdownStopsAHangingUpload) {
  server_->Script("/upload/callback_log", ScriptedReply::Delayed("ok", 10min));
  StartDiagnosisUpload();
  ASSERT_TRUE(server_->WaitForRequests(1, 60s));
  StopDiagnosisUploads(0ms);
  EXPECT_TRUE(LogGets("upload diagnosis fail, error code [42]")) << Log();

  clock_.Advance(61s);
  const std::string late = StartDiagnosisUpload();
  EXPECT_TRUE(LogGets("diagnosis " + late + " not started: the installer is closing")) << Log();
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// A stop signal while a diagnosis is being built ends the build where it
// is and leaves nothing of it: not the archive, not a part of one, not the
// staging folder, and nothing is uploaded. Shutdown then waits only for the
// worker to see the stop. The stop comes while a large engine log is copied
// or packed, or while the journal program (one that never ends) runs.
enum class StopPoint { kLargeLog, kJournalProgram };
class DiagnosisStop : public Feedback, public ::testing::WithParamInterface<StopPoint> {};

TEST_P(DiagnosisStop, AStopSignalEndsTheBuildAndLeavesNoArchive) {
  const std::filesystem::path temp = *platform::fs::ToHostPath(GetProductTempPath(kTempProduct));
  const std::filesystem::path journal_pid = root_.path() / "journal_pid";
  std::function<bool()> under_way;  // the build has reached the point to stop at
  if (GetParam() == StopPoint::kLargeLog) {
    testing_support::WriteHostFile(temp / "nuvarel_install.log", "");
    std::filesystem::resize_file(temp / "nuvarel_install.log", uint64_t{160} << 20);
    under_way = [&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(temp, ec)) {
        if (e.path().filename().string().starts_with("NuvarelDiagnosis-") &&
            std::filesystem::exists(e.path() / "[temp-install]nuvarel_install.log")) {
          return true;
        }
      }
      return false;
    };
  } else {
    const auto script = root_.path() / "journalctl";
    testing_support::WriteHostFile(script, "#!/bin/sh\necho $$ > '" + journal_pid.string() + "'\nexec sleep 600\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    root_.WriteMachineJson({{"host_root", "host"},
                            {"journalctl", script.string()},
                            {"machine_id", "m-1"},
                            {"shell_open", testing_support::TestChildPath().string()}});
    under_way = [&] { return !testing_support::ReadHostFile(journal_pid).empty(); };
  }
  boot::StopSignals signals;
  signals.OnStop([](int) { platform::RequestProcessStop(); });
  const std::string key = StartDiagnosisUpload();
  const std::u16string archive = MakeDiagnosisArchivePath(std::to_string(kStartTicks));
  ASSERT_TRUE(testing_support::WaitUntil(under_way, 2min)) << Log();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Shutdown's grace is far longer than the rest of this build: the stop
  // alone ends it.
  StopDiagnosisUploads();
  EXPECT_TRUE(LogGets("diagnosis archive " + base::WideToUtf8(archive) + " not made: stopped")) << Log();
  EXPECT_TRUE(LogGets("diagnosis " + key + " not uploaded: the installer is closing")) << Log();
  EXPECT_FALSE(platform::fs::Exists(archive));
  for (const auto& e : std::filesystem::directory_iterator(temp)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("NuvarelDiagnosis")) << e.path();
  }
  EXPECT_TRUE(server_->Requests().empty());
  if (GetParam() == StopPoint::kJournalProgram) {
    const int pid = std::stoi(testing_support::ReadHostFile(journal_pid));
    EXPECT_NE(::kill(pid, 0), 0) << "the journal program outlived the stop";
  }
  platform::ResetProcessStopForTesting();
}

INSTANTIATE_TEST_SUITE_P(Points, DiagnosisStop, ::testing::Values(StopPoint::kLargeLog, StopPoint::kJournalProgram),
                         [](const ::testing::TestParamInfo<StopPoint>& info) {
                           return info.param == StopPoint::kLargeLog ? std::string("LargeLog")
                                                                     : std::string("JournalProgram");
                         });

TEST_F(Feedback, FeedbackCodeCarriesTheExitCode) {
  EXPECT_EQ(GetFeedbackCode(), "code-0-d0-0-d1-0-d2-0-d3-0");
  GlobalConfig::GetInstance().SetRunResult(kInstClientLaunch);
  EXPECT_EQ(GetFeedbackCode(), "code-105-d0-0-d1-0-d2-0-d3-0");
}

// Without diagnosis the page gets the feedback code, nothing is uploaded and
// the clipboard keeps what it had. The page's address reaches the opener as
// one argument with every value encoded.
TEST_F(Feedback, PageWithoutDiagnosisCarriesTheFeedbackCode) {
  testing_support::ScopedXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  CopyDiagnosisInfoToClipboard("earlier", "text");
  const auto before = platform::clipboard::ReadText();
  ASSERT_TRUE(before);

  OpenFeedbackPage(false);
  const auto argv = OpenerArgv();
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], testing_support::TestChildPath().string());
  const SplitUrl url = Split(argv[1]);
  EXPECT_EQ(url.base, "https://feedback.test/feedback/731905");
  std::vector<std::string> keys;
  for (const auto& [k, v] : url.query) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nickname", "avatar", "openid", "clientInfo", "clientVersion", "osVersion",
                                            "customInfo"}));
  const std::string device = FarselClient::FarselDeviceId();
  EXPECT_EQ(url.Value("nickname"), "隐士" + device.substr(28));
  EXPECT_EQ(url.Value("avatar"), "\"https://static.test/static/img/default-logo.png\"");
  EXPECT_EQ(url.Value("openid"), device);
  EXPECT_EQ(url.Value("clientVersion"), base::GetModuleVersion());
  EXPECT_EQ(url.Value("osVersion"), "windows|" + base::GetOsVersionString());
  EXPECT_EQ(url.Value("customInfo"), "nuvarel-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0");

  EXPECT_EQ(platform::clipboard::ReadText(), before);
  EXPECT_TRUE(server_->Requests().empty());
}

// Hardware names and texts that hold "&", "=", "#", "|", spaces, quotes or
// non-ASCII bytes stay inside their own values; two adapters of one name are
// listed once, in byte order.
TEST_F(Feedback, EveryValueIsEncodedAndAdaptersAreListedOnce) {
  tree_->host().Write("/usr/share/misc/pci.ids",
                      "10de  NVIDIA Corporation\n\t1c03  GP106 [GeForce GTX 1060 6GB]\n"
                      "8086  Intel Corporation\n\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n");
  AddDisplay("0000:01:00.0", "0x10de", "0x1c03");
  AddDisplay("0000:02:00.0", "0x10de", "0x1c03");
  AddDisplay("0000:00:02.0", "0x8086", "0x3e92");
  const std::string info = "a&openid=evil#frag x|\"y\"";
  const std::string extra = "é=1%20";
  const std::string link = BuildSupportPageUrl("0123456789abcdef0123456789abcdef", "tag", info, extra, "1.2.3.4");
  EXPECT_EQ(link.find_first_of(" #\"|"), std::string::npos) << link;
  const SplitUrl url = Split(link);
  ASSERT_EQ(url.query.size(), 7u) << link;
  EXPECT_EQ(url.Value("openid"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(url.Value("nickname"), "隐士cdef");
  EXPECT_EQ(url.Value("customInfo"), "tag|" + info + "|" + extra + "|null|null|0");

  int32_t vendor = 0;
  std::string brand;
  base::GetCpuInfo(&vendor, &brand);
  EXPECT_EQ(url.Value("clientInfo"), brand +
                                         "|Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630];"
                                         "NVIDIA Corporation GP106 [GeForce GTX 1060 6GB]|15");
  EXPECT_EQ(Split(BuildSupportPageUrl("abc", "", "", "", "1.0.0.0")).Value("customInfo"), "null|null|null|null|null|0");
}

// The diagnosis text reaches the clipboard; a clipboard held by another
// program leaves it unchanged and raises nothing.
TEST_F(Feedback, CopyPutsKeyChannelAndCodeOnTheClipboard) {
  testing_support::ScopedXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  GlobalConfig::GetInstance().SetRunResult(kInstDownload);
  CopyDiagnosisInfoToClipboard("nuvarel/diagnosis/k.7z", GetFeedbackCode());
  const std::string expected = "Diagnosis Path: nuvarel/diagnosis/k.7z\nChannel Id: " +
                               std::to_string(static_cast<uint32_t>(MultiInst::GetInstance().GetChannelId())) +
                               "\ncode-2-d0-0-d1-0-d2-0-d3-0";
  EXPECT_EQ(platform::clipboard::ReadText(), expected);

  int32_t error = 0;
  ASSERT_TRUE(platform::clipboard::Open(&error));  // another opener holds it
  EXPECT_NO_THROW(CopyDiagnosisInfoToClipboard("other", "code"));
  platform::clipboard::Close();
  EXPECT_EQ(platform::clipboard::ReadText(), expected);
}

// The support link opens as it is, as one argument, with an upload whose key
// lands on the clipboard; a link that is no web page is not opened.
TEST_F(Feedback, LinkWithDiagnosisOpensTheLinkAndCopiesTheKey) {
  testing_support::ScopedXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string link = "https://join.example/group/invite?v=1&k=a%2Fb&auth=x y";
  OpenLinkWithDiagnosis(link, true);
  EXPECT_EQ(OpenerArgv(), (std::vector<std::string>{testing_support::TestChildPath().string(), link}));
  ASSERT_TRUE(server_->WaitForRequests(1, 60s));
  const std::string key = server_->Requests()[0].query.substr(std::string("remote_path=").size());
  const auto text = platform::clipboard::ReadText();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, text->find('\n')), "Diagnosis Path: " + key);

  std::filesystem::remove(root_.path() / "test_child_report.json");
  for (const char* bad : {"C:\\Windows\\System32\\calc.exe", "file:///etc/passwd", "/usr/bin/xterm", "javascript:x"}) {
    OpenLinkWithDiagnosis(bad, false);
    EXPECT_TRUE(LogGets(std::string("not a web link, not opened: ") + bad)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "test_child_report.json"));
}

}  // namespace
