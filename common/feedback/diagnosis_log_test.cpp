/*
 * Checks the text of the log against a made-up process tree with fixed system ticks, then once
 * against a real running child. The fixture puts fixed sources in place of the probes, so the
 * adapter and environment lines are known in advance. Sources, processor samplers and the previous
 * system sample belong to the whole test process, not to the fixture. The tests that expect a load
 * of 25 therefore need a process in which no earlier call has taken a sample.
 */
#include "common/feedback/diagnosis_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/base/encoding.h"
#include "common/base/system_info.h"
#include "common/env/multi_inst.h"
#include "common/feedback/process_probes.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "testing/proc_tree.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace {

using testing_support::MakeProcess;
using testing_support::ProcTree;
using testing_support::ScopedRoot;

class DiagnosisLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\stage"));
    MultiInst::GetInstance().Init(u"Nuvarel");
    // The adapter names are repeated and out of order on purpose: the log has to show each once,
    // sorted.
    diagnosis::SetDiagnosisLogSources({[] {
                                         return std::vector<std::string>{"Beta GPU", "Alpha GPU", "Beta GPU"};
                                       },
                                       [] {
                                         return EnvDescription{{u"操作系统", u"Debian 64位"}, {u"内存", u"8GB"}};
                                       }});
  }

  std::string Write() {
    diagnosis::WriteDiagnosisLog(u"C:\\stage");
    return testing_support::ReadHostFile(*platform::fs::ToHostPath(u"C:\\stage\\diagnosis.log"));
  }

  // Adds a process whose private memory in the log is the sum of the clean and dirty amounts, for
  // example 100 + 28 = 128.
  void AddProcess(uint32_t pid, const std::string& exe, uint64_t clean_kb, uint64_t dirty_kb) {
    auto p = MakeProcess(pid, exe, {exe});
    p.private_kb = std::make_pair(clean_kb, dirty_kb);
    tree_->Write(p);
  }

  // Declared before the tree because the tree is built from it; the reverse order of destruction
  // also ends the tree first.
  ScopedRoot root_;
  std::unique_ptr<ProcTree> tree_ =
      std::make_unique<ProcTree>(root_, nlohmann::json{{"windows_version", "10.0.19045"}, {"machine_id", "m-1"}});
};

TEST_F(DiagnosisLog, WholeTextWithNoEngineRunning) {
  tree_->SetSystemTicks(100, 150, 750);
  int32_t vendor = 0;
  std::string brand;
  base::GetCpuInfo(&vendor, &brand);
  // The processor brand and the device id differ between machines, so they are asked for here
  // through the same calls the log uses. The rest of the text is fixed.
  const std::string expected = "CPU: " + brand + "\r\n" +
                               "windows version: 10.0.19045\r\n"
                               "GPU: \r\nAlpha GPU\r\nBeta GPU\r\n"
                               "MainVersion: 1.0.0.0\r\n"
                               "NuvarelVersion: 1.0.0.0\r\n"
                               "ImageVersion: 1.0.0.0\r\n"
                               "NuboxVersion: 5.10.1399.1196\r\n"
                               "GUID: " +
                               FarselClient::FarselDeviceId() + "\r\n" +
                               "ChannelId: 2100100046\r\n"
                               "env detect desc: \r\n" +
                               base::WideToAnsi(u"操作系统") + ": " + base::WideToAnsi(u"Debian 64位") + "\r\n" +
                               base::WideToAnsi(u"内存") + ": 8GB\r\n" +
                               "NuBoxHeadless.exe cpu:-1 private memory:0\r\n"
                               "Nuvarel.exe cpu:-1 private memory:0\r\n"
                               "NuvarelStore.exe cpu:-1 private memory:0\r\n"
                               // The first run measures the load since start: 250 of 1000 ticks busy.
                               "system cpu usage:25\r\n";
  EXPECT_EQ(Write(), expected);
}

TEST_F(DiagnosisLog, EngineProcessesAndMessengersFromTheEnginesFolders) {
  tree_->SetSystemTicks(100, 150, 750);
  // Three clients: one line, the memory of all three.
  AddProcess(5000011, "/opt/Nuvarel/Application/NuvarelStore.exe", 100, 28);
  AddProcess(5000012, "/opt/Nuvarel/Application/NuvarelStore.exe", 0, 256);
  // The odd spelling shows that names are compared without regard to case. The three clients add
  // up to 128 + 256 + 128 = 512.
  AddProcess(5000013, "/opt/Nuvarel/Application/nuvarelstore.EXE", 64, 64);
  AddProcess(5000021, "/opt/Nuvarel/Palvok/PalvokAppEx.exe", 10, 20);
  // The same messenger started by another product gets no line.
  AddProcess(5000022, "/opt/OtherProduct/PalvokAppEx.exe", 1, 1);
  {
    // A sampler left over for a process that is not in the tree, which the run has to drop. The
    // block releases the lock before Write works on the same samplers.
    std::lock_guard lock(CpuSamplers().lock);
    CpuSamplers().samplers[4242] = std::make_shared<base::ProcessCpuUsage>(4242);
  }
  const std::string log = Write();
  // One unbroken piece of text also proves what is absent: any line for the other product's
  // messenger would stand between these lines and break the match.
  EXPECT_NE(log.find("\r\nNuBoxHeadless.exe cpu:-1 private memory:0\r\nNuvarel.exe cpu:-1 private memory:0\r\n"
                     "NuvarelStore.exe cpu:-1 private memory:512\r\n"
                     "PalvokAppEx.exe cpu:-1 private memory:30\r\nsystem cpu usage:"),
            std::string::npos)
      << log;
  // Samplers are kept only for the processes this run looked at.
  std::set<uint32_t> sampled;
  {
    std::lock_guard lock(CpuSamplers().lock);
    for (const auto& [pid, sampler] : CpuSamplers().samplers) sampled.insert(pid);
  }
  // Of the three clients only the first is sampled, since the percent is taken from it alone. The
  // other product's messenger is passed over before it is measured.
  EXPECT_EQ(sampled, (std::set<uint32_t>{5000011, 5000021}));
}

TEST_F(DiagnosisLog, LaterRunMeasuresTheLoadSinceThePreviousOne) {
  tree_->SetSystemTicks(100, 150, 750);
  EXPECT_NE(Write().find("\r\nsystem cpu usage:25\r\n"), std::string::npos);
  // 300 more ticks, 100 of them idle.
  tree_->SetSystemTicks(200, 250, 850);
  // The total goes from 1000 to 1300 and idle from 750 to 850, so the load is 1 - 100/300, cut to
  // 66.
  EXPECT_NE(Write().find("\r\nsystem cpu usage:66\r\n"), std::string::npos);
  tree_->RemoveSystemTimes();
  const std::string log = Write();
  // The load is the last line of the log, and this text with its CR LF is 21 characters long.
  EXPECT_EQ(log.substr(log.size() - 21), "system cpu usage:-1\r\n");
  // A failed read leaves the previous sample: the load is again measured from it.
  tree_->SetSystemTicks(300, 350, 850);
  // Measured from the total of 1300, there are 200 new ticks and none idle, hence 100. Had the
  // failed read cleared the sample, the result would be 43.
  EXPECT_NE(Write().find("\r\nsystem cpu usage:100\r\n"), std::string::npos);
}

TEST_F(DiagnosisLog, DefaultSourcesAreTheEnvironmentProbes) {
  // Empty members bring back the probes that the fixture had replaced.
  diagnosis::SetDiagnosisLogSources({});
  tree_->SetSystemTicks(100, 150, 750);
  const std::string log = Write();
  // The pairs lie between this heading, 19 characters with its CR LF, and the first engine line,
  // which is written whether or not that program runs.
  const size_t begin = log.find("env detect desc: \r\n");
  const size_t end = log.find("NuBoxHeadless.exe cpu:");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The system description's nine pairs, one line each.
  const std::string pairs = log.substr(begin + 19, end - begin - 19);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), '\n'), static_cast<long>(GetEnvDetectDesc().size())) << pairs;
  EXPECT_EQ(GetEnvDetectDesc().size(), 9u);
}

// Stands outside the fixture, so no made-up tree or sources are set up here, and the figures come
// from a live process.
TEST(DiagnosisLogReal, RunningClientIsMeasured) {
  ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\stage"));
  MultiInst::GetInstance().Init(u"Nuvarel");
  const auto client = root.path() / "NuvarelStore.exe";
  // Processes are found by executable name, so the test child is copied under the client's name
  // and started from there.
  std::filesystem::copy_file(testing_support::TestChildPath(), client);
  auto child = testing_support::StartTestChild({"spin"}, client);
  ASSERT_TRUE(child);
  // Waits until the child reports that it is running; only then can the log be expected to find
  // it.
  ASSERT_EQ(child->ReadLine(), "ready");
  // Each engine process name gets one line, measured on the first process
  // of that name: another test's client of the same name may come first and
  // end while being measured. Such clients come and go, so the log is
  // written again until a line shows a process measured.
  std::string log;
  bool measured = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!measured && std::chrono::steady_clock::now() < deadline) {
    diagnosis::WriteDiagnosisLog(u"C:\\stage");
    log = testing_support::ReadHostFile(*platform::fs::ToHostPath(u"C:\\stage\\diagnosis.log"));
    // Looks at every client line until one passes. The search text begins with the CR LF before
    // the line, so two characters are skipped to reach the name.
    for (size_t at = log.find("\r\nNuvarelStore.exe cpu:"); at != std::string::npos && !measured;
         at = log.find("\r\nNuvarelStore.exe cpu:", at + 1)) {
      const std::string line = log.substr(at + 2, log.find('\r', at + 2) - at - 2);
      // "NuvarelStore.exe cpu:" is 21 characters long, so index 21 holds the first character of
      // the percent, and a minus there means -1. A nonzero memory figure never starts with 0, so
      // the plain search is enough.
      measured = line[21] != '-' && line.find("private memory:0") == std::string::npos;
    }
  }
  EXPECT_TRUE(measured) << log;
}

}  // namespace
