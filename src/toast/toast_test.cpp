// The start toast as the install job shows it: against a notification
// service of the test's own, one that does not show it, and no bus at all.
// The set-up and the bus connection are made once per process, so each case
// runs in a child process of its own.
#include "src/toast/toast.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ios>
#include <nlohmann/json.hpp>

#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "testing/notify_bus.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::Occurrences;

class StartToast : public ::testing::Test {
 protected:
  // Runs `body` in a child process that starts with no toast set up; the
  // child's failures are printed there and fail the test here.
  void InChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
      Logger::GetInstance()->Start("toast_test", std::ios_base::trunc);
      body();
      Logger::GetInstance()->Stop();
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case failed in its child process";
  }
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  testing_support::ScopedRoot root_;
};

TEST_F(StartToast, BothLinesUnderTheInstallersName) {
  InChild([&] {
    auto bus = testing_support::StartNotifyBus(root_.path());
    ASSERT_TRUE(bus);
    ShowToast(u"岚舟拾贝匣开始下载", u"岚舟拾贝匣将为您在电脑上启动手机软件，请稍候");
    const auto line = bus->service.ReadLine();
    ASSERT_TRUE(line);
    const auto shown = nlohmann::json::parse(*line);
    EXPECT_EQ(shown["app_name"], "岚舟拾贝匣安装器");
    EXPECT_EQ(shown["summary"], "岚舟拾贝匣开始下载");
    EXPECT_EQ(shown["body"], "岚舟拾贝匣将为您在电脑上启动手机软件，请稍候");
    const std::string log = Log();
    EXPECT_EQ(log.find("[ShowToast]"), std::string::npos) << log;
  });
}

TEST_F(StartToast, AToastTheServiceDoesNotShowIsALogLine) {
  InChild([&] {
    auto bus = testing_support::StartNotifyBus(root_.path(), {"--id", "0"});
    ASSERT_TRUE(bus);
    ShowToast(u"a", u"b");
    EXPECT_TRUE(bus->service.ReadLine());
    const std::string log = Log();
    EXPECT_NE(log.find("[ShowToast]: showToast fail\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("initialize fail"), std::string::npos) << log;
  });
}

// No bus: one line per toast, and a service that comes later is not looked
// for again.
TEST_F(StartToast, NoBusGivesOneLinePerToastAndNoRetry) {
  InChild([&] {
    testing_support::PointAtNoBus(root_.path());
    ShowToast(u"a", u"b");
    auto bus = testing_support::StartNotifyBus(root_.path());
    ASSERT_TRUE(bus);
    ShowToast(u"c", u"d");
    const std::string log = Log();
    const std::string line = "[ShowToast]: WinToast::initialize fail\n";
    EXPECT_EQ(Occurrences(log, line), 2u) << log;
    EXPECT_EQ(Occurrences(log, "[ShowToast]"), 2u) << log;
    EXPECT_EQ(log.find("showToast fail"), std::string::npos) << log;
  });
}

}  // namespace
