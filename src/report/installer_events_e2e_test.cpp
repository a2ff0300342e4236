// The installer's events through the front end, the reporting SDK and its
// upload to the local test collector: all arrive, in the order raised, each
// with the run's common keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/env/image_disc.h"
#include "common/env/multi_inst.h"
#include "common/report/reporter.h"
#include "src/global_config.h"
#include "src/report/installer_events.h"
#include "src/report/report_bootstrap.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/scoped_root.h"

namespace {

std::string Get(const fake_collector::Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST(InstallerEventsEndToEnd, EventsReachTheCollectorInOrderWithTheCommonKeys) {
  testing_support::ScopedRoot root;
  setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.path().c_str(), 1);
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\NuvarelInstaller.exe");
  const auto collector = fake_collector::FakeCollector::Start();
  ASSERT_TRUE(collector);
  const std::filesystem::path settings = root.path() / "deployment.json";
  testing_support::WriteHostFile(settings, collector->DeploymentSettings().dump());
  setenv("NUVAREL_DEPLOYMENT", settings.c_str(), 1);

  auto& config = GlobalConfig::GetInstance();
  config.from = 7;
  config.ad_recommend_id = "rid42";
  nuvarel_report::RegisterInstallerCommonParams();
  nuvarel_report::InitReport();

  // Raised quickly one after another, as start-up and the first card do.
  nuvarel_report::ReportInstallerStage(0, true, 0, 0, 0);
  nuvarel_report::ReportPageIn("install_start_card");
  nuvarel_report::ReportInstallStartCardExposure(true, false);
  ErrorEvent error;
  error.error_code = 101;
  nuvarel_report::ReportError(error);
  nuvarel_report::ReportInstallerStage(0, false, 0, 12, 0);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"installer_stage", ""},   {"dt_pgin", ""},           {"dt_imp", "close_btn"},
      {"dt_imp", "mini_btn"},    {"dt_imp", "install_btn"}, {"dt_imp", "authorize_option"},
      {"dt_imp", "terms_label"}, {"dt_imp", "expand_btn"},  {"dt_error", ""},
      {"installer_stage", ""},
  };
  const bool arrived = collector->WaitForEvents(expected.size(), std::chrono::seconds(120));
  nuvarel_report::StopReportProbe();
  nuvarel_report::Reporter::GetInstance()->Stop();
  JoinImageDiscUpdate();  // the image-disk update the events' parameters started
  ASSERT_TRUE(arrived);

  auto events = collector->events();
  // Upload batches may arrive in any order; the SDK numbers events as they
  // are handed over.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return std::stoll(Get(a.params, "seq")) < std::stoll(Get(b.params, "seq"));
  });
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].event_code, expected[i].first) << i;
    if (!expected[i].second.empty()) {
      EXPECT_EQ(Get(events[i].params, "element_id"), expected[i].second) << i;
    }
    EXPECT_EQ(Get(events[i].params, "from"), "7") << i;
    EXPECT_EQ(Get(events[i].params, "ad_recommend_id"), "rid42") << i;
    EXPECT_EQ(Get(events[i].params, "brand_code"), "0") << i;
  }
  EXPECT_EQ(Get(events[0].params, "begin"), "1");
  EXPECT_EQ(Get(events[8].params, "error_code"), "101");
  EXPECT_EQ(Get(events[9].params, "duration"), "12");
  unsetenv("NUVAREL_DEPLOYMENT");
}

}  // namespace
