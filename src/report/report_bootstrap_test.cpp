// The report start-up: an event after InitReport reaches the test collector
// with the static and the per-event parameters; a second start-up starts no
// second probe; the probe's registry values.
#include "src/report/report_bootstrap.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/env/image_disc.h"
#include "common/env/multi_inst.h"
#include "common/probes/graphic_info.h"
#include "common/report/reporter.h"
#include "farsel_sdk/src/report/utils/log/log.h"
#include "platform/files/fs.h"
#include "platform/store/registry.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::ScopedRoot;

using testing_support::kProductKey;
constexpr uint64_t kAbsent = 0xABCDEF;

std::string ParamOf(const fake_collector::Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "<absent>";
}

bool WaitForQword(std::u16string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, name, kAbsent) != kAbsent) return true;
    std::this_thread::yield();
  }
  return false;
}

class ReportBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (root_.path() / "xdg").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root_.path().c_str(), 1);
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\NuvarelInstaller.exe");
  }
  ScopedRoot root_;
};

TEST_F(ReportBootstrapTest, AnEventReachesTheCollectorWithEveryLayer) {
  const auto collector = fake_collector::FakeCollector::Start();
  ASSERT_TRUE(collector);
  const std::filesystem::path settings = root_.path() / "deployment.json";
  testing_support::WriteHostFile(settings, collector->DeploymentSettings().dump());
  setenv("NUVAREL_DEPLOYMENT", settings.c_str(), 1);

  nuvarel_report::InitReport();
  nuvarel_report::Reporter::GetInstance()->Report("dt_bootstrap", {{"own", "1"}, {"region", "XX"}});
  ASSERT_TRUE(collector->WaitForEvents(1, std::chrono::seconds(20)));

  const auto event = collector->events().at(0);
  EXPECT_EQ(event.event_code, "dt_bootstrap");
  EXPECT_EQ(event.app_key, "0ZKD3WNU615YFJR8");
  EXPECT_EQ(ParamOf(event.params, "own"), "1");
  // Static parameters.
  EXPECT_EQ(ParamOf(event.params, "data_version"), "v0002");
  EXPECT_EQ(ParamOf(event.params, "biz_id"), "Nuvarel");
  EXPECT_EQ(ParamOf(event.params, "system_type"), "windows");
  EXPECT_EQ(ParamOf(event.params, "win_oaid"), "");
  // Per-event parameters, a getter winning over the event's own value.
  EXPECT_EQ(ParamOf(event.params, "region"), "CN");
  EXPECT_EQ(ParamOf(event.params, "media_channel"), "2100100046");
  EXPECT_EQ(ParamOf(event.params, "guid"), FarselClient::FarselDeviceId());
  // The SDK's keys.
  EXPECT_EQ(ParamOf(event.params, "A3"), FarselClient::FarselDeviceId());
  EXPECT_EQ(ParamOf(event.params, "seq"), "0");
  EXPECT_EQ(ParamOf(event.params, "A100"), "1");

  // The probe wrote its states after its half second; a second start-up
  // starts no second probe.
  ASSERT_TRUE(WaitForQword(u"HyperVState"));
  EXPECT_EQ(nuvarel_report::ReportProbesStarted(), 1);
  nuvarel_report::InitReport();
  EXPECT_EQ(nuvarel_report::ReportProbesStarted(), 1);

  nuvarel_report::StopReportProbe();
  nuvarel_report::Reporter::GetInstance()->Stop();
  JoinImageDiscUpdate();  // the image-disk update the events' parameters started
  unsetenv("NUVAREL_DEPLOYMENT");
}

// The developer switch for analytics debugging, as the report server and a
// developer see it: the events go under the debug application key, into a
// queue of that key's own in the installer's data folder, and the SDK writes
// its log. Only a REG_QWORD 1 turns it on.
struct DebugSwitchCase {
  const char* name;
  uint32_t type;  // 0: no value
  uint64_t value;
  bool on;
};

void PrintTo(const DebugSwitchCase& c, std::ostream* out) { *out << c.name; }

class ReportDebugSwitchTest : public ReportBootstrapTest, public ::testing::WithParamInterface<DebugSwitchCase> {};

TEST_P(ReportDebugSwitchTest, KeyQueueAndSdkLog) {
  const DebugSwitchCase& c = GetParam();
  if (c.type != 0) {
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::CreateKey(platform::registry::Root::kLocalMachine, kProductKey,
                                            platform::registry::KEY_ALL_ACCESS, &key),
              0);
    const size_t size = c.type == platform::registry::REG_QWORD ? 8 : 4;
    ASSERT_EQ(key.SetValue(u"DEV_enable_farsel_debug", c.type,
                           std::string_view(reinterpret_cast<const char*>(&c.value), size)),
              0);
  }
  const auto collector = fake_collector::FakeCollector::Start();
  ASSERT_TRUE(collector);
  const std::filesystem::path settings = root_.path() / "deployment.json";
  testing_support::WriteHostFile(settings, collector->DeploymentSettings().dump());
  setenv("NUVAREL_DEPLOYMENT", settings.c_str(), 1);
  const std::filesystem::path sdk_log = root_.path() / "farsel_report.log";
  Farsel::Logger::SetProcessLogPathForTesting(sdk_log.string());

  nuvarel_report::InitReport();
  nuvarel_report::Reporter::GetInstance()->Report("dt_switch", {{"own", "1"}});
  const bool arrived = collector->WaitForEvents(1, std::chrono::seconds(20));
  nuvarel_report::StopReportProbe();
  nuvarel_report::Reporter::GetInstance()->Stop();
  JoinImageDiscUpdate();
  unsetenv("NUVAREL_DEPLOYMENT");
  ASSERT_TRUE(arrived);

  const std::string in_use = c.on ? "TQLMRAVEXO47215D" : "0ZKD3WNU615YFJR8";
  const std::string other = c.on ? "0ZKD3WNU615YFJR8" : "TQLMRAVEXO47215D";
  for (const auto& event : collector->events()) EXPECT_EQ(event.app_key, in_use) << event.event_code;
  const auto db = platform::fs::ToHostPath(MultiInst::GetInstance().GetAppDataPath(kAppDataDb, false));
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(*db / ("fq_" + in_use + "_0e.db"))) << *db;
  EXPECT_FALSE(std::filesystem::exists(*db / ("fq_" + other + "_0e.db"))) << *db;
  EXPECT_EQ(std::filesystem::exists(sdk_log), c.on);
}

INSTANTIATE_TEST_SUITE_P(Values, ReportDebugSwitchTest,
                         ::testing::Values(DebugSwitchCase{"Absent", 0, 0, false},
                                           DebugSwitchCase{"Qword1", platform::registry::REG_QWORD, 1, true},
                                           DebugSwitchCase{"Qword2", platform::registry::REG_QWORD, 2, false},
                                           DebugSwitchCase{"Dword1", platform::registry::REG_DWORD, 1, false}),
                         [](const ::testing::TestParamInfo<DebugSwitchCase>& info) { return info.param.name; });

// From now on this process can start no thread, as when the system has none
// left to give: clone3 is unknown (the C library then uses clone) and a
// clone of a thread fails with EAGAIN. Other clones (a new process) pass.
bool RefuseNewThreads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // the flags' low half
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A machine out of threads: the report start-up cannot start the SDK's
// threads, the queue's worker or the probe, and the install still goes on:
// nothing is thrown, and an event is still handed over (on the caller's
// thread).
TEST_F(ReportBootstrapTest, NoThreadsLeftDoesNotStopTheStart) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!RefuseNewThreads()) ::_exit(2);
    try {
      std::thread([] {}).join();
      ::_exit(3);  // the filter did not take
    } catch (const std::system_error&) {
    }
    try {
      nuvarel_report::InitReport();
    } catch (...) {
      ::_exit(4);
    }
    auto* reporter = nuvarel_report::Reporter::GetInstance();
    reporter->ClearEvents();
    reporter->Report("dt_after_start", {{"own", "1"}});
    ::_exit(reporter->EventsNamed("dt_after_start").size() == 1 && nuvarel_report::ReportProbesStarted() == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;  // an exception ends it with SIGABRT
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ReportBootstrapTest, ProbeStoresTheStates) {
  param::RefreshVirtualizationState();
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"HyperVState", kAbsent),
            static_cast<uint64_t>(base::IsHyperVActive()));
  const uint64_t vt = base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"VtState", kAbsent);
  if (base::IsHyperVActive() == 1) {
    EXPECT_EQ(vt, 1u);
  } else if (base::IsCpuVirtualizationSupported() == -1) {
    EXPECT_EQ(vt, kAbsent);
  } else {
    EXPECT_TRUE(vt == 0 || vt == 1) << vt;
  }
  EXPECT_TRUE(GraphicInfoDetector::GetInstance().fetched());
}

TEST_F(ReportBootstrapTest, OnWindows7TheProbeOnlyWakesTheGraphicsWaiters) {
  root_.WriteMachineJson({{"windows_version", "6.1.7601"}});
  param::RefreshVirtualizationState();
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"HyperVState", kAbsent), kAbsent);
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"VtState", kAbsent), kAbsent);
  EXPECT_TRUE(GraphicInfoDetector::GetInstance().fetched());
}

TEST_F(ReportBootstrapTest, StopBeforeTheHalfSecondWritesNothing) {
  nuvarel_report::InitReport();
  nuvarel_report::StopReportProbe();
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"HyperVState", kAbsent), kAbsent);
  nuvarel_report::StopReportProbe();  // again: nothing left to do
  nuvarel_report::Reporter::GetInstance()->Stop();
}

}  // namespace
