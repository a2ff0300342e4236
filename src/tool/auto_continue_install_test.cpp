#include "src/tool/auto_continue_install.h"

#include <gtest/gtest.h>

#include <ios>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/fs.h"
#include "platform/root.h"
#include "platform/special_folders.h"
#include "testing/scoped_root.h"

namespace {

using nlohmann::json;

const std::u16string kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class ContinueInstallTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    MultiInst::GetInstance().Init(u"Nuvarel");
    Logger::GetInstance()->Start("continue_task_test", std::ios_base::app);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
  }
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(platform::special_folders::TempPath() +
                                               u"Corvane\\Nuvarel\\continue_task_test.log");
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  static std::u16string Data() { return MultiInst::GetInstance().GetDataPath(false); }
  static std::vector<nuvarel_report::RecordedEvent> Events() {
    return nuvarel_report::Reporter::GetInstance()->EventsNamed("auto_continue_install");
  }
  testing_support::ScopedRoot root_;
};

TEST_F(ContinueInstallTaskTest, ReadsTheFourKeysStrictly) {
  ASSERT_TRUE(platform::fs::CreateDirectories(Data() + u"\\continue_install_task"));
  struct {
    std::string text;
    bool read;
  } cases[] = {
      {R"({"count":1,"display_name":"d","installer_param":"{}","timestamp":7})", true},
      {R"({"count":true,"display_name":"","installer_param":"{}","timestamp":1.9})", true},
      {R"({"count":1,"display_name":"","installer_param":{},"timestamp":0})", false},
      {R"({"count":"1","display_name":"","installer_param":"{}","timestamp":0})", false},
      {R"({"count":1,"installer_param":"{}","timestamp":0})", false},
      {R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::fs::WriteFileAtomic(ContinueInstallTaskFile(Data()), c.text));
    EXPECT_EQ(TryGetContinueInstallTaskInfo().has_value(), c.read) << c.text;
  }
  // Round trip through the writer's form.
  const ContinueInstallTask task{2, R"({"app_id":"com.example"})", "", 0};
  const std::string text = json(task).dump();
  EXPECT_EQ(text, R"({"count":2,"display_name":"","installer_param":"{\"app_id\":\"com.example\"}","timestamp":0})");
  ASSERT_TRUE(platform::fs::WriteFileAtomic(ContinueInstallTaskFile(Data()), text));
  const auto back = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count, 2);
  EXPECT_EQ(back->installer_param, task.installer_param);
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().params,
            (nuvarel_report::Params{{"action", "3"},
                                    {"proc_name", "nuvarel_installer_tests"},
                                    {"result", "1"},
                                    {"from_source", task.installer_param},
                                    {"count", "2"},
                                    {"pkgname", "com.example"},
                                    {"extra_code", "0"},
                                    {"app_id", "com.example"}}));
  Log();
}

TEST_F(ContinueInstallTaskTest, RemovalWithoutFileOrFolderTakesOnlyTheRunValue) {
  for (const bool with_folder : {false, true}) {
    if (with_folder) {
      ASSERT_TRUE(platform::fs::CreateDirectories(Data()));
    }
    ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"x"));
    RemoveContinueInstallTask("{}", 1, 1);
    EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"gone"), u"gone");
  }
  EXPECT_TRUE(Events().empty());
  const std::string log = Log();
  EXPECT_NE(log.find("[RemoveContinueInstallTask]: data dir not exist\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[RemoveContinueInstallTask]: task file not exist\n"), std::string::npos);
}

TEST_F(ContinueInstallTaskTest, ReportWithoutAUsableAppId) {
  for (const char* source : {"not json", "[]", R"({"app_id":5})", "{}"}) {
    report(5, 0, source, 0, 0);
    EXPECT_EQ(Events().back().params.at("pkgname"), "") << source;
    EXPECT_EQ(Events().back().params.at("from_source"), source);
  }
  EXPECT_NE(Log().find("[report]: auto continue install. report. parse json failed e:"), std::string::npos);
}

}  // namespace
