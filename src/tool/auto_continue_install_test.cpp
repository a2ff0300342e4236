/*
 * Exercises the continue-install task against real files, registry values, log text and recorded
 * events under a scoped root. The fixture prepares the folder layout, the instance paths and the
 * logger and clears the recorded events before each test. Tests then place files or folders where
 * the code expects them, call one of its functions, and compare what is left behind. Several cases
 * put the wrong kind of entry at a path to force a particular failure.
 */
#include "src/tool/auto_continue_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ios>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "testing/kept_copies.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

using nlohmann::json;

using testing_support::kRunKey;

// The reporter, logger and instance settings are singletons shared by the tests, so SetUp has to
// bring them to a known state; otherwise the event counts below would include events from an
// earlier test.
class ContinueInstallTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    MultiInst::GetInstance().Init(u"Nuvarel");
    Logger::GetInstance()->Start("continue_task_test", std::ios_base::app);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
  }
  // Stops the logger before reading its file, so tests call this last, after the actions whose
  // lines they look for. A path without a host form gives an empty string, which makes a search
  // for a line fail.
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path =
        platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\continue_task_test.log");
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
  // The second case shows the lenient numbers: true reads as 1 and 1.9 is cut to 1. The refused
  // ones are an object where a string belongs, a count in quotes, a missing display_name, text
  // after the object, and an empty file.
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
  // Each case overwrites the same task file, so a result can't come from the case before it.
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::fs::WriteFileAtomic(ContinueInstallTaskFile(Data()), c.text));
    EXPECT_EQ(TryGetContinueInstallTaskInfo().has_value(), c.read) << c.text;
  }
  // Round trip through the writer's form.
  const ContinueInstallTask task{2, R"({"app_id":"com.example"})", "", 0};
  const std::string text = json(task).dump();
  // The library's default object sorts its keys, so the text has a fixed order. The installer
  // parameter is a string that itself holds JSON, hence the escaped quotes.
  EXPECT_EQ(text, R"({"count":2,"display_name":"","installer_param":"{\"app_id\":\"com.example\"}","timestamp":0})");
  ASSERT_TRUE(platform::fs::WriteFileAtomic(ContinueInstallTaskFile(Data()), text));
  const auto back = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count, 2);
  EXPECT_EQ(back->installer_param, task.installer_param);
  // The two accepted table cases have sent events as well, so the last event is the one for this
  // read.
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().params, (nuvarel_report::Params{{"action", "3"},
                                                          {"proc_name", "nuvarel_installer_tests"},
                                                          {"result", "1"},
                                                          {"from_source", task.installer_param},
                                                          {"count", "2"},
                                                          {"pkgname", "com.example"},
                                                          {"extra_code", "0"},
                                                          {"app_id", "com.example"}}));
  // Called here to stop the logger; the text is not needed.
  Log();
}

TEST_F(ContinueInstallTaskTest, RemovalWithoutFileOrFolderTakesOnlyTheRunValue) {
  // The first pass has no data folder and the second has one without a task file, so each pass
  // leaves through a different early return.
  for (const bool with_folder : {false, true}) {
    if (with_folder) {
      ASSERT_TRUE(platform::fs::CreateDirectories(Data()));
    }
    // Written anew in each pass, because the removal in the pass before has deleted it.
    ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"x"));
    RemoveContinueInstallTask("{}", 1, 1);
    // The last argument is the fallback, so reading "gone" proves that the value is missing.
    EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"gone"), u"gone");
  }
  // Both early returns come before the report call.
  EXPECT_TRUE(Events().empty());
  const std::string log = Log();
  EXPECT_NE(log.find("[RemoveContinueInstallTask]: data dir not exist\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[RemoveContinueInstallTask]: task file not exist\n"), std::string::npos);
}

TEST_F(ContinueInstallTaskTest, ReportWithoutAUsableAppId) {
  // Each source fails at another step: the parse, looking up a key in an array, the string check
  // on 5, and the missing key.
  for (const char* source : {"not json", "[]", R"({"app_id":5})", "{}"}) {
    report(5, 0, source, 0, 0);
    ASSERT_FALSE(Events().empty()) << source;
    EXPECT_EQ(Events().back().params.at("pkgname"), "") << source;
    EXPECT_EQ(Events().back().params.at("from_source"), source);
  }
  EXPECT_NE(Log().find("[report]: auto continue install. report. parse json failed e:"), std::string::npos);
}

TEST_F(ContinueInstallTaskTest, SaveReadsBackOwnerOnly) {
  const ContinueInstallTask task{1, R"({"app_id":"com.example","n":"é"})", "", 0};
  ASSERT_TRUE(SaveContinueInstallTaskInfo(task));
  const std::u16string file = ContinueInstallTaskFile(Data());
  std::string text;
  ASSERT_TRUE(platform::fs::ReadFile(file, &text));
  EXPECT_EQ(
      text,
      R"({"count":1,"display_name":"","installer_param":"{\"app_id\":\"com.example\",\"n\":\"é\"}","timestamp":0})");
  // Permissions belong to the host's file, so the Windows-form path is converted before stat. The
  // mask 0777 drops the file-type bits and leaves the permissions to compare.
  struct stat st {};
  ASSERT_EQ(::stat(platform::fs::ToHostPath(file)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the task is left in the folder (no half-written sibling).
  EXPECT_EQ(platform::fs::ListDirectory(Data() + u"\\continue_install_task"),
            std::vector<std::u16string>{u"task.json"});

  const auto back = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count, task.count);
  EXPECT_EQ(back->installer_param, task.installer_param);
  EXPECT_EQ(back->display_name, task.display_name);
  EXPECT_EQ(back->timestamp, task.timestamp);
  const auto events = Events();
  // One event from the save and one from the read, in that order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("action"), "2");
  EXPECT_EQ(events[0].params.at("result"), "1");
  EXPECT_EQ(events[0].params.at("pkgname"), "com.example");
  EXPECT_EQ(events[1].params.at("action"), "3");
  EXPECT_EQ(events[1].params.at("result"), "1");
  EXPECT_NE(Log().find("[SaveContinueInstallTaskInfo]: save task info "), std::string::npos);
}

// Three failures run in one fixture, and each prepares its own obstacle after clearing the one
// before. The log is read once at the end, since reading it stops the logger.
TEST_F(ContinueInstallTaskTest, SaveRefusedOrFailed) {
  // An earlier task that a refused save must leave as it is.
  const std::string earlier = R"({"count":2,"display_name":"","installer_param":"{}","timestamp":0})";
  ASSERT_TRUE(platform::fs::CreateDirectories(Data() + u"\\continue_install_task"));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(ContinueInstallTaskFile(Data()), earlier));
  // Count 3 meets the limit. The refusal reports result 1, the same as a written task, so the
  // return value and the unchanged file are what tell the two apart here.
  EXPECT_FALSE(SaveContinueInstallTaskInfo({3, R"({"app_id":"a"})", "", 0}));
  std::string text;
  ASSERT_TRUE(platform::fs::ReadFile(ContinueInstallTaskFile(Data()), &text));
  EXPECT_EQ(text, earlier);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].params.at("action"), "2");
  EXPECT_EQ(Events()[0].params.at("result"), "1");
  EXPECT_EQ(Events()[0].params.at("count"), "3");

  // A file where the task folder belongs: result 0, nothing logged.
  ASSERT_TRUE(platform::fs::RemoveAll(Data() + u"\\continue_install_task"));
  // The name exists but is not a folder, so the directory test fails and the creation after it
  // fails too.
  ASSERT_TRUE(platform::fs::WriteFileAtomic(Data() + u"\\continue_install_task", "x"));
  EXPECT_FALSE(SaveContinueInstallTaskInfo({1, "{}", "", 0}));
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().back().params.at("result"), "0");

  // A folder where the task file belongs: logged, no event.
  ASSERT_TRUE(platform::fs::Remove(Data() + u"\\continue_install_task"));
  // The extra "x" makes task.json a folder with something in it, which a rename cannot replace
  // with a file.
  ASSERT_TRUE(platform::fs::CreateDirectories(ContinueInstallTaskFile(Data()) + u"\\x"));
  // Compared with the count after the save, because the two earlier failures have already sent
  // events.
  const size_t before = Events().size();
  EXPECT_FALSE(SaveContinueInstallTaskInfo({1, "{}", "", 0}));
  EXPECT_EQ(Events().size(), before);
  const std::string log = Log();
  EXPECT_NE(log.find("[SaveContinueInstallTaskInfo]: save continue install task limit! 3 3\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[SaveContinueInstallTaskInfo]: file save fail "), std::string::npos);
}

TEST_F(ContinueInstallTaskTest, SaveWithoutADataFolder) {
  // The data folder's drive is missing, so the folder cannot be made.
  ASSERT_TRUE(MultiInst::GetInstance().SetDataPath(u"Q:\\NuvarelData"));
  EXPECT_FALSE(SaveContinueInstallTaskInfo({1, "{}", "", 0}));
  // The save stops at the data folder check, before it touches the task folder, and sends a single
  // event with result 2.
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].params.at("result"), "2");
  EXPECT_NE(Log().find("[SaveContinueInstallTaskInfo]: data dir not exist\n"), std::string::npos);
}

// Two damaged tasks set aside in the same second are both kept: a kept copy
// is never replaced.
TEST_F(ContinueInstallTaskTest, SetAsideNeverReplacesAKeptCopy) {
  ASSERT_TRUE(platform::fs::CreateDirectories(Data() + u"\\continue_install_task"));
  const std::u16string file = ContinueInstallTaskFile(Data());
  const auto host = platform::fs::ToHostPath(file);
  ASSERT_TRUE(host);
  // Occupies the names that the set-aside could choose, so that it has to fall back to a numbered
  // one.
  const auto taken = testing_support::TakeCorruptNames(*host);
  ASSERT_TRUE(platform::fs::WriteFileAtomic(file, "damaged"));
  SetAsideContinueInstallTask();
  EXPECT_FALSE(platform::fs::Exists(file));
  // An empty list means that none of the occupied names was overwritten.
  EXPECT_EQ(testing_support::ReplacedCopies(taken), std::vector<std::filesystem::path>{});
  std::vector<std::string> kept;
  // The folder also holds the occupying files, so the kept copy is found by its content instead of
  // its name.
  for (const auto& entry : std::filesystem::directory_iterator(host->parent_path())) {
    if (testing_support::ReadHostFile(entry.path()) == "damaged") kept.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The ending ".1" shows that the plain name was in use and the next free one was taken.
  EXPECT_EQ(kept[0].substr(kept[0].size() - 2), ".1") << kept[0];
  const std::string log = Log();
  EXPECT_NE(log.find("continue install task damaged: " + base::WideToUtf8(file) + ", kept as " +
                     base::WideToUtf8(file) + ".corrupt-"),
            std::string::npos)
      << log;
}

TEST_F(ContinueInstallTaskTest, RunValueStartsTheLauncher) {
  ASSERT_TRUE(SetInstallerAutoStart());
  const std::u16string launcher = MultiInst::GetInstance().GetComponentRootPath(1, false) + u"\\NuvarelLauncher.exe";
  // The options end with a blank, which belongs to the stored text and must match too.
  const std::u16string expected =
      u"\"" + launcher + u"\" --auto-continue-install \"1\" --from \"9\" --launch-proc-name \"NuvarelInstaller.exe\" ";
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u""), expected);
  // Pins the absolute path, since the expected text above is built from the same path lookup as
  // the code under test.
  EXPECT_EQ(launcher, u"C:\\Program Files\\Corvane\\Nuvarel\\Application\\NuvarelLauncher.exe");
  // Removal takes the value away again.
  RemoveContinueInstallTask("{}", 1, 0);
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"gone"), u"gone");
}

}  // namespace
