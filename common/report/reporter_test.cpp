/*
 * Drives the process-wide Reporter through the public report functions and checks the events it
 * recorded, not what reached the SDK. No test here starts the queue, so each Report call records
 * its event and hands it over on the test's own thread, and Events can be read straight
 * afterwards. The tests share state: recorded events stay until ClearEvents, and a registered
 * common-parameter provider stays until it is replaced. The first test expects exactly one event,
 * so nothing may have been reported before it in the same process. The last test checks the SDK's
 * device id instead.
 */
#include "common/report/reporter.h"

#include <gtest/gtest.h>

#include <ios>

#include "common/log/logger.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "testing/scoped_root.h"

namespace {

using nuvarel_report::Params;
using nuvarel_report::Reporter;
using testing_support::ScopedRoot;

// Without the developer switch an event stays readable in the process but
// never reaches the program log (the switch's dump is report_queue_test's).
TEST(Reporter, EventStaysReadableAndOutOfTheLogWithoutTheSwitch) {
  ScopedRoot root;
  Logger::GetInstance()->Start("report_test", std::ios_base::app);
  Reporter::GetInstance()->Report("cgi_monitor", {{"type", "1"}, {"cgi_request_url", "https://h/\"x\""}});
  Logger::GetInstance()->Stop();

  const auto events = Reporter::GetInstance()->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "cgi_monitor");
  // The whole map is compared: Report itself adds no common parameters, only the helper functions
  // do.
  EXPECT_EQ(events[0].params, (Params{{"type", "1"}, {"cgi_request_url", "https://h/\"x\""}}));

  const auto log =
      platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\report_test.log");
  ASSERT_TRUE(log);
  const std::string text = testing_support::ReadHostFile(*log);
  // Guards the next check, which an empty log would pass without proving anything.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("cgi_monitor"), std::string::npos) << text;
}

TEST(Reporter, HelpersBuildTheirEventsWithCommonParams) {
  // Stays registered after this test; the next test that needs other common parameters replaces
  // it.
  nuvarel_report::SetCommonParamsProvider([](Params& p) { p["channel_id"] = "2100100046"; });
  struct Case {
    std::function<void()> send;
    std::string name;
    Params params;  // without the common parameter
  };
  // The completion cases take each branch of the result mapping: 0 gives "0", 102 gives "2", and 5
  // stands for every other code, giving "-1". The largest uint64_t as a duration shows that the
  // value is printed unsigned and in full width.
  const std::vector<Case> cases = {
      {[] { nuvarel_report::ReportInstallComplete(0, 1500); },
       "installer_install_complete",
       {{"error_code", "0"}, {"result", "0"}, {"duration_time", "1500"}}},
      {[] { nuvarel_report::ReportInstallComplete(102, 7); },
       "installer_install_complete",
       {{"error_code", "102"}, {"result", "2"}, {"duration_time", "7"}}},
      {[] { nuvarel_report::ReportInstallComplete(5, 0); },
       "installer_install_complete",
       {{"error_code", "5"}, {"result", "-1"}, {"duration_time", "0"}}},
      {[] { nuvarel_report::ReportDownloadComplete(102, 18446744073709551615ull); },
       "installer_download_complete",
       {{"error_code", "102"}, {"result", "2"}, {"duration_time", "18446744073709551615"}}},
      {[] { nuvarel_report::ReportInstallerStage(3, false, 12, 250, -1); },
       "installer_stage",
       {{"state", "3"}, {"begin", "0"}, {"type", "12"}, {"duration", "250"}, {"error_code", "-1"}}},
      {[] { nuvarel_report::ReportUpdateEnd(-7); }, "installer_update_end", {{"result", "-7"}}},
      {[] { nuvarel_report::ReportUpdateException(2); }, "installer_update_exception", {{"type", "2"}}},
      {[] {
         // Neither the caller nor the provider gives a "disk_strategy" here, so the event must not
         // contain that key at all.
         nuvarel_report::ReportDiskConfirm({{"disk", "D:"}});
       },
       "installer_disk_confirm",
       {{"disk", "D:"}}},
      {[] { nuvarel_report::ReportLaunchStore(false, "nuvarel://client/windowActive?a=1"); },
       "installer_launch_store",
       {{"result", "0"}, {"protocol", "nuvarel://client/windowActive?a=1"}}},
      {[] {
         // Fields left at their defaults are still sent, as "0" or an empty text, so the event has
         // its eight keys whatever was set.
         ErrorEvent e;
         e.error_code = 103;
         e.detail_code_2 = -4;
         e.error_message = "install_task exit stuck";
         nuvarel_report::ReportError(e);
       },
       "dt_error",
       {{"error_code", "103"},
        {"detail_code_0", "0"},
        {"detail_code_1", "0"},
        {"detail_code_2", "-4"},
        {"detail_code_3", "0"},
        {"error_message", "install_task exit stuck"},
        {"error_message_1", ""},
        {"error_message_2", ""}}},
  };
  for (const auto& c : cases) {
    // Empties the ring so that the single event found below is this case's own.
    Reporter::GetInstance()->ClearEvents();
    c.send();
    const auto events = Reporter::GetInstance()->Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    Params expected = c.params;
    expected["channel_id"] = "2100100046";
    EXPECT_EQ(events[0].name, c.name);
    EXPECT_EQ(events[0].params, expected) << c.name;
  }
}

// The common keys win over an event's own keys of the same name, except the
// disk choice's strategy: the drive's own strategy is what the event reports.
TEST(Reporter, DiskConfirmKeepsItsOwnStrategy) {
  // The provider assigns through operator[], which overwrites a key the event already has; that is
  // how common keys win.
  nuvarel_report::SetCommonParamsProvider([](Params& p) {
    p["disk_strategy"] = "0";
    p["pkgname"] = "com.corvane.app";
  });
  struct Case {
    const char* label;
    std::function<void()> send;
    std::string name, key, value;
  } cases[] = {
      {"the drive's strategy",
       [] {
         // The provider first overwrites "3" with "0", then ReportDiskConfirm puts the caller's
         // "3" back.
         nuvarel_report::ReportDiskConfirm({{"disk_strategy", "3"}, {"disk_id", "D"}});
       },
       "installer_disk_confirm", "disk_strategy", "3"},
      {"no strategy of its own",
       [] {
         // With no strategy from the caller there is nothing to put back, so the provider's "0"
         // stays.
         nuvarel_report::ReportDiskConfirm({{"disk_id", "D"}});
       },
       "installer_disk_confirm", "disk_strategy", "0"},
      {"another key still the common one",
       [] {
         nuvarel_report::ReportDiskConfirm({{"pkgname", "other"}});
       },
       "installer_disk_confirm", "pkgname", "com.corvane.app"},
  };
  for (const auto& c : cases) {
    Reporter::GetInstance()->ClearEvents();
    c.send();
    const auto events = Reporter::GetInstance()->EventsNamed(c.name);
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0].params.at(c.key), c.value) << c.label;
  }
  // An empty provider makes FillCommonParams return without adding anything, so later tests don't
  // inherit these keys.
  nuvarel_report::SetCommonParamsProvider(nullptr);
}

TEST(Reporter, KeepsOnlyTheMostRecentEvents) {
  // Three more than fit: i runs from 0 to 4098, the last three events push out 0, 1 and 2, and 3
  // becomes the oldest. Events left by earlier tests don't matter, since they are older and are
  // dropped first.
  const size_t total = Reporter::kKeptEvents + 3;
  for (size_t i = 0; i < total; ++i) Reporter::GetInstance()->Report("e", {{"i", std::to_string(i)}});
  const auto events = Reporter::GetInstance()->Events();
  ASSERT_EQ(events.size(), Reporter::kKeptEvents);
  EXPECT_EQ(events.front().params.at("i"), "3");
  EXPECT_EQ(events.back().params.at("i"), std::to_string(total - 1));
}

TEST(DeviceId, RealMachineGivesAStableHexId) {
  ScopedRoot root;
  const std::string id = FarselClient::FarselDeviceId();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // A second call in the same process must give the same id.
  EXPECT_EQ(FarselClient::FarselDeviceId(), id);
}

}  // namespace
