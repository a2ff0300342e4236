// The installer's IPC handlers: what each message hands the front end, what
// is dropped, the stop-download query, and the handler threads' end. Packets
// come from a second process (testing/ipc_peer) where the path matters;
// record tables are handed to the handlers directly.
#include "src/impl/install_ipc_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <ios>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_env.h"
#include "common/ipc/ipc_query.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "src/global_config.h"
#include "src/impl/install_ipc_messages.h"
#include "src/program_globals.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A front end that records every slot call; InitIpc as the real ones call it.
class RecordingNotify : public IInstallNotify {
 public:
  // InitIpc registers this object's pointer, so a handler thread may call a slot as soon as it
  // returns; the members are initialised before the body runs, so mu and cv are ready by then.
  // Tests that pass the object straight to a handler give false and register nothing.
  explicit RecordingNotify(bool init_ipc = true) {
    if (init_ipc) InitIpc();
  }
  void PostInstallCtrl(const InstallNotice& n) override {
    Add([&] { notices.push_back(n); });
  }
  void PostAppInstallCtrl(const AppInstallNotice& n) override {
    // Throws ahead of Add, so a failing call leaves neither a record nor a count behind.
    if (throw_from_slot) throw std::runtime_error("slot failed");
    Add([&] { app_notices.push_back(n); });
  }
  void PostInstallerParamsChange(const InstallerParams& p) override {
    Add([&] { params.push_back(p); });
  }
  void OnInstallCtrl(const InstallNotice&) override {}
  void OnAppInstallCtrl(const AppInstallNotice&) override {}
  void OnUserInstallCtrl(const InstallCtrl& c) override {
    // The control is recorded and counted before the wait below, so WaitCalls(1) can return while
    // this slot is still running. With hold at its default of false the wait ends at once.
    Add([&] { ctrls.push_back(c); });
    // Holds its handler thread until the test lets it go.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !hold; });
    ctrl_done = true;
  }

  // Runs f under mu so that a vector and calls change together, then wakes the waiters with the
  // lock free. It has to be notify_all, because WaitCalls and a held slot wait on the same cv for
  // different conditions.
  template <typename F>
  void Add(F f) {
    {
      std::lock_guard lock(mu);
      f();
      ++calls;
    }
    cv.notify_all();
  }
  // Returns false if fewer than n calls, counted over the different slots together, arrive within
  // 30 seconds. A true result says nothing of calls still to come; tests that need an exact number
  // close the endpoint first.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return calls >= n; });
  }
  void Release() {
    {
      // Changing hold under mu keeps the wake-up from falling between the slot's check of hold and
      // its going to sleep.
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool hold = false;
  bool ctrl_done = false;
  bool throw_from_slot = false;
  // Handler threads append to these under mu. A test that reads them without the lock needs the
  // writers to be done, or to have seen the record through WaitCalls.
  std::vector<InstallNotice> notices;
  std::vector<AppInstallNotice> app_notices;
  std::vector<InstallerParams> params;
  std::vector<InstallCtrl> ctrls;
};

// Fills in just the data, which is what the handlers decode; the packet is meant for a direct call
// and never travels through the endpoint.
std::shared_ptr<ipc::IpcPacket> Packet(const json& data) {
  auto p = std::make_shared<ipc::IpcPacket>();
  p->data = data;
  return p;
}

// A record that decodes as it stands: the numbers travel as strings, engineProgress as a bool.
// Tests derive their malformed records from it by erasing or replacing one key, so that key alone
// causes the failure.
json State(const std::string& status) {
  return json{{"pkgname", "com.example.game"},
              {"actualPkgname", "com.example.game"},
              {"percent", "0.5"},
              {"status", status},
              {"completedLength", "5"},
              {"totalLength", "10"},
              {"downloadSpeed", "1"},
              {"engineProgress", true}};
}

// The endpoint, the logger and the configuration are process-wide, so what one test sets can reach
// the next; SetUp resets just part of it. Front ends are locals of the test body and are destroyed
// before TearDown, which is why tests that receive packets mostly close the endpoint themselves.
class InstallIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    // Truncating matters because the tests search the log for text, and a line left by an earlier
    // test would satisfy them.
    Logger::GetInstance()->Start("ipc_handlers_test", std::ios_base::trunc);
    GlobalConfig& config = GlobalConfig::GetInstance();
    // A stop query is turned into a control that carries these two values as app_id and source;
    // StopDownloadQueryMatchesTheChannel compares against them.
    config.install_config.app_id = "com.example.game";
    config.sdk_product = "sdk";
  }
  // Runs after tests that have already closed the endpoint and after tests that never opened it,
  // so Uninit has to accept both.
  void TearDown() override { ipc::IpcContext::Instance().Uninit(); }

  // The tests open the endpoint before they construct a front end that registers. The type given
  // here is the one that Send and Query must address.
  void Listen(ipc::ClientType own) { ipc::IpcContext::Instance().Init(own); }

  // The namespace this process listens in.
  static std::string Namespace() { return ipc::internal::ProcessElevated() ? "true" : "false"; }
  // One message from a second process; true when the peer could send it.
  static bool Send(int32_t to, int32_t msg_id, const json& data) {
    // The JSON goes to the peer as one command-line argument, and the peer prints 1 once it has
    // sent the message. Sent does not mean handled: callers still wait with WaitCalls or Uninit
    // before they look at the records.
    auto peer = testing_support::StartTestChild(
        {"send", "10001", std::to_string(to), std::to_string(msg_id), data.dump(), "--global", Namespace()},
        std::filesystem::path(NUVAREL_BIN_DIR) / "ipc_peer");
    if (!peer) return false;
    const auto line = peer->ReadLine();
    return line && *line == "1";
  }
  // A query from a second process: {"status":..,"answer":..}.
  static json Query(int32_t to, const json& data, int timeout_ms = 5000) {
    auto peer = testing_support::StartTestChild({"query", "10008", std::to_string(to), "50001", data.dump(),
                                                 std::to_string(timeout_ms), "--global", Namespace()},
                                                std::filesystem::path(NUVAREL_BIN_DIR) / "ipc_peer");
    // A peer that does not start and one that prints nothing both yield null. Taking ["status"] of
    // that gives null again, which equals no status number, so the caller's expectation fails
    // instead of passing by accident.
    if (!peer) return nullptr;
    const auto line = peer->ReadLine();
    return line ? json::parse(*line) : json();
  }

  std::string Log() {
    // Stops the logger before reading its file, so call this after the work whose lines are
    // wanted. A path that cannot be mapped gives an empty string, in which no search succeeds.
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  testing_support::ScopedRoot root_;
};

TEST_F(InstallIpcTest, StatusMapTable) {
  // The 19 rows below that name an action, together with this size, show that the map holds no
  // further status. A new status needs both a row and a new count.
  EXPECT_EQ(AppStatusActionMap().size(), 19u);
  struct Case {
    const char* status;
    const char* action;  // none: dropped
  };
  const Case cases[] = {
      {"INIT", "app_download_start"},
      {"active", "app_downloading"},
      {"waiting", "app_download_waiting"},
      {"paused", "app_download_pause"},
      {"complete", "app_download_complete"},
      {"removed", "app_download_removed"},
      {"error", "app_download_error"},
      {"BeginInstall", "app_install_start"},
      {"Installing", "app_installing"},
      {"Installed", "app_install_complete"},
      {"InstallError", "app_install_error"},
      {"BeginUninstall", "app_uninstall_start"},
      {"UnInstalling", "app_uninstalling"},
      {"EndUninstall", "app_uninstall_complete"},
      {"UnInstallError", "app_uninstall_error"},
      {"NeedUpdate", "app_need_update"},
      {"BeginLaunch", "app_launch_start"},
      {"CompleteLaunch", "app_launch_complete"},
      {"LaunchError", "app_launch_error"},
      {"installed", nullptr},
      {"NoNeedUpdate", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh front end for each row, so that the size of 1 below counts this row's notice alone.
    // Matching is case-sensitive: "Installed" gives app_install_complete, while "installed" is
    // dropped and the handler returns false.
    RecordingNotify front_end(false);
    EXPECT_EQ(HandleAppInstallState(front_end, Packet(State(c.status))), c.action != nullptr) << c.status;
    if (c.action) {
      ASSERT_EQ(front_end.app_notices.size(), 1u);
      EXPECT_EQ(front_end.app_notices[0].action, c.action);
    } else {
      EXPECT_TRUE(front_end.app_notices.empty());
    }
  }
  EXPECT_NE(Log().find("[operator ()]: Ignore handle status in installer, status:NoNeedUpdate"), std::string::npos);
}

TEST_F(InstallIpcTest, AppStatesFromAPeerReachTheFrontEndAndMalformedOnesAreDropped) {
  Listen(ipc::Installer);
  RecordingNotify front_end;
  json with_code = State("Installed");
  with_code["code"] = 7;
  json named = State("Installing");
  named["engine_name"] = "ovu";
  named["gameType"] = 2;
  json missing = State("Installed");
  missing.erase("engineProgress");
  json number_percent = State("Installed");
  number_percent["percent"] = 0.5;
  json null_optional = State("Installed");
  null_optional["engine_name"] = nullptr;
  // Two records decode and four do not: a missing required key, a number where a string belongs, a
  // null in an optional key, and an array in place of an object.
  for (const json& data : {with_code, named, missing, number_percent, null_optional, json::array()}) {
    ASSERT_TRUE(Send(ipc::Installer, kMsgClientAppInstallState, data));
  }
  ASSERT_TRUE(front_end.WaitCalls(2));
  // Closing the endpoint waits for every handler, so all six are done.
  ipc::IpcContext::Instance().Uninit();
  ASSERT_EQ(front_end.app_notices.size(), 2u);
  // The two packets may be handled in either order, so the notices are sorted by action.
  // "app_install_complete" comes before "app_installing" because '_' sorts before 'i', which puts
  // the record with code 7 at index 0.
  std::sort(front_end.app_notices.begin(), front_end.app_notices.end(),
            [](const auto& a, const auto& b) { return a.action < b.action; });
  const AppInstallNotice& installed = front_end.app_notices[0];
  EXPECT_EQ(installed.action, "app_install_complete");
  EXPECT_EQ(installed.engine_name, "UNKNOWN");
  EXPECT_EQ(installed.game_type, 0);
  EXPECT_EQ(installed.code, 7);
  // The record carries no new code, and the field stays unset instead of becoming 0 as game_type
  // does.
  EXPECT_FALSE(installed.new_code);
  EXPECT_EQ(installed.percent, "0.5");
  EXPECT_TRUE(installed.engineProgress);
  EXPECT_EQ(front_end.app_notices[1].engine_name, "ovu");
  EXPECT_EQ(front_end.app_notices[1].game_type, 2);
  const std::string log = Log();
  size_t errors = 0;
  // Starting again at at + 1 steps past the match just found; starting at at would find it for
  // ever.
  for (size_t at = log.find("Json parse error, please check InstallerAppInstallState, "); at != std::string::npos;
       at = log.find("Json parse error, please check InstallerAppInstallState, ", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 4u);
}

TEST_F(InstallIpcTest, EnvironmentCheckResults) {
  struct Case {
    json data;
    std::optional<InstallStage> stage;  // none: no notice
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {{{"result", 1}}, std::nullopt, std::nullopt},
      {{{"result", 2}}, InstallStage::EnvironmentCheckCancelled, std::nullopt},
      {{{"result", 3}}, InstallStage::EnvironmentCheckPassed, std::nullopt},
      {{{"result", 4}}, InstallStage::EnvironmentCheckFailed, std::nullopt},
      {{{"result", 4}, {"msg", "no VT"}}, InstallStage::EnvironmentCheckFailed, "no VT"},
      {{{"result", 0}}, std::nullopt, std::nullopt},
      {{{"result", 5}}, std::nullopt, std::nullopt},
  };
  // The heartbeat time is process-wide and SetUp does not reset it, so this holds while no earlier
  // test in the same process handles a result 1.
  ASSERT_EQ(LastEnvCheckHeartbeat.load(), 0);
  for (const Case& c : cases) {
    RecordingNotify front_end(false);
    // Results 0 and 5 decode but match no known result: the handler still returns true and gives
    // no notice. False is kept for records that fail to decode, as below.
    EXPECT_TRUE(HandleEnvironmentCheck(front_end, Packet(c.data))) << c.data;
    if (c.stage) {
      ASSERT_EQ(front_end.notices.size(), 1u) << c.data;
      // Comparing whole notices also shows that percent, component_type and component_count stay
      // unset.
      InstallNotice expected(*c.stage);
      expected.detail = c.detail;
      EXPECT_EQ(front_end.notices[0], expected);
    } else {
      EXPECT_TRUE(front_end.notices.empty()) << c.data;
    }
  }
  EXPECT_GT(LastEnvCheckHeartbeat.load(), 0);
  RecordingNotify front_end(false);
  EXPECT_FALSE(HandleEnvironmentCheck(front_end, Packet({{"result", "1"}})));
  EXPECT_FALSE(HandleEnvironmentCheck(front_end, Packet({{"result", 4}, {"msg", nullptr}})));
  EXPECT_TRUE(front_end.notices.empty());

  // And the heartbeat through a peer.
  Listen(ipc::Installer);
  RecordingNotify listening;
  // A heartbeat calls no slot, so WaitCalls cannot show that it was handled. The test closes the
  // endpoint, which joins the handler thread, and then compares the time with this earlier one.
  const int64_t before = LastEnvCheckHeartbeat.load();
  ASSERT_TRUE(Send(ipc::Installer, kMsgCheckEnvironmentResult, {{"result", 1}}));
  ipc::IpcContext::Instance().Uninit();
  EXPECT_GT(LastEnvCheckHeartbeat.load(), before);
  EXPECT_TRUE(listening.notices.empty());
  const std::string log = Log();
  // The text has to match the handler's log line letter for letter, spelling included.
  EXPECT_NE(log.find(R"([operator ()]: check envrionment: {"result":1})"), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check CheckEnvironmentResultMessage, "), std::string::npos);
}

TEST_F(InstallIpcTest, InstallerParamsKeepOnlyTheClientsCommands) {
  struct Case {
    const char* sent;
    const char* kept;
  };
  const Case cases[] = {
      {"nuvarel://app/open?pkg=x", "nuvarel://app/open?pkg=x"},
      {"nuvarel://client/windowActive", "nuvarel://client/windowActive"},
      {"", ""},
      {"https://evil.example/x", ""},
      {"nuvarel://apps/x", ""},
      {"NUVAREL://app/x", ""},
      {" nuvarel://app/x", ""},
  };
  for (const Case& c : cases) {
    RecordingNotify front_end(false);
    EXPECT_TRUE(
        HandleInstallerParams(front_end, Packet({{"app_id", "a"}, {"pseudo_protocol", c.sent}, {"show", true}})));
    ASSERT_EQ(front_end.params.size(), 1u);
    EXPECT_EQ(front_end.params[0], (InstallerParams{"a", c.kept, true})) << c.sent;
  }
  RecordingNotify front_end(false);
  // The first record lacks the required pseudo_protocol; the next has its code as a string.
  // Neither may reach a slot, not even in part.
  EXPECT_FALSE(HandleInstallerParams(front_end, Packet({{"app_id", "a"}})));
  EXPECT_FALSE(HandleInstallCtrl(front_end, Packet({{"code", "2"}})));
  EXPECT_TRUE(front_end.params.empty());
  EXPECT_TRUE(front_end.ctrls.empty());
  const std::string log = Log();
  EXPECT_NE(log.find("pseudo_protocol refused: https://evil.example/x"), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check InstallerParams, "), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check InstallCtrl, "), std::string::npos);
}

TEST_F(InstallIpcTest, StopDownloadQueryMatchesTheChannel) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // With 1 the front end registers the stop query and with 0 it does not, so this has to be set
  // before RecordingNotify is constructed.
  config.install_action = 1;
  // Other tests in this file leave a channel id of 9 in the shared configuration.
  config.install_config.channel_id.reset();
  Listen(ipc::InstallerDownloader);
  RecordingNotify front_end;

  // Same (absent) channel: stopped, answered null.
  EXPECT_EQ(Query(ipc::InstallerDownloader, json::object()), (json{{"status", 0}, {"answer", nullptr}}));
  ASSERT_TRUE(front_end.WaitCalls(1));
  ASSERT_EQ(front_end.ctrls.size(), 1u);
  EXPECT_EQ(front_end.ctrls[0], (InstallCtrl{kInstallCtrlStop, "com.example.game", "sdk"}));
  // Another channel, and a channel id that is not a number: answered, no
  // stop, and the process goes on.
  EXPECT_EQ(Query(ipc::InstallerDownloader, {{"channel_id", 42}}), (json{{"status", 0}, {"answer", nullptr}}));
  EXPECT_EQ(Query(ipc::InstallerDownloader, {{"channel_id", "42"}}), (json{{"status", 0}, {"answer", nullptr}}));
  EXPECT_EQ(Query(ipc::InstallerDownloader, {{"channel_id", -1}}), (json{{"status", 0}, {"answer", nullptr}}));
  ipc::IpcContext::Instance().Uninit();
  EXPECT_EQ(front_end.ctrls.size(), 1u);
  EXPECT_NE(Log().find("Json parse error, please check QueryStopDownload, "), std::string::npos);

  // A run with a channel stops only for that channel.
  config.install_config.channel_id = 42;
  RecordingNotify direct(false);
  AnswerStopDownload(direct, json::object());
  EXPECT_TRUE(direct.ctrls.empty());
  EXPECT_TRUE(AnswerStopDownload(direct, {{"channel_id", 42}}).is_null());
  EXPECT_EQ(direct.ctrls.size(), 1u);
}

TEST_F(InstallIpcTest, OnlyADownloadOnlyRunAnswersTheStopQuery) {
  GlobalConfig::GetInstance().install_action = 0;
  Listen(ipc::Installer);
  RecordingNotify front_end;
  // Nobody answers, so the peer has to wait out its whole timeout; 1000 ms instead of the default
  // keeps the test short.
  EXPECT_EQ(Query(ipc::Installer, json::object(), 1000)["status"], ipc::QueryResult::kTimedOut);
  EXPECT_TRUE(front_end.ctrls.empty());
}

TEST_F(InstallIpcTest, ASecondInitIpcLeavesTheFirstRegistrations) {
  GlobalConfig::GetInstance().install_action = 1;
  GlobalConfig::GetInstance().install_config.channel_id = 9;
  Listen(ipc::InstallerDownloader);
  // This one gets the registrations and the next is refused. The query's channel equals the
  // configured 9, so the stop would reach whichever front end the handler points to.
  RecordingNotify first;
  RecordingNotify second;
  ASSERT_TRUE(Send(ipc::InstallerDownloader, kMsgInstallerParams, {{"app_id", "x"}, {"pseudo_protocol", ""}}));
  EXPECT_EQ(Query(ipc::InstallerDownloader, {{"channel_id", 9}})["status"], 0);
  ipc::IpcContext::Instance().Uninit();
  EXPECT_EQ(first.params.size(), 1u);
  EXPECT_EQ(first.ctrls.size(), 1u);
  EXPECT_TRUE(second.params.empty());
  EXPECT_TRUE(second.ctrls.empty());
}

// A front end that goes takes its handlers with it: the next front end's
// registrations are its own, and the messages and the stop query reach that
// one, never the one gone (whose pointer they held).
TEST_F(InstallIpcTest, AFrontEndThatGoesTakesItsHandlersWithIt) {
  GlobalConfig::GetInstance().install_action = 1;
  GlobalConfig::GetInstance().install_config.channel_id = 9;
  Listen(ipc::InstallerDownloader);
  // Registers and unregisters within this one statement, before the next front end is constructed.
  std::make_unique<RecordingNotify>().reset();
  RecordingNotify front_end;
  ASSERT_TRUE(Send(ipc::InstallerDownloader, kMsgInstallerParams, {{"app_id", "x"}, {"pseudo_protocol", ""}}));
  EXPECT_EQ(Query(ipc::InstallerDownloader, {{"channel_id", 9}})["status"], 0);
  ipc::IpcContext::Instance().Uninit();
  EXPECT_EQ(front_end.params.size(), 1u);
  EXPECT_EQ(front_end.ctrls.size(), 1u);
}

// A front end whose registrations were refused leaves, when it goes, the
// handlers of the one that made them; the log tells of the refusal.
TEST_F(InstallIpcTest, ARefusedFrontEndThatGoesLeavesTheFirstOnesHandlers) {
  GlobalConfig::GetInstance().install_action = 1;
  GlobalConfig::GetInstance().install_config.channel_id = 9;
  Listen(ipc::InstallerDownloader);
  RecordingNotify first;
  // Built and destroyed while first is alive: its registrations are refused, and its destruction
  // must not remove first's.
  std::make_unique<RecordingNotify>().reset();
  ASSERT_TRUE(Send(ipc::InstallerDownloader, kMsgInstallerParams, {{"app_id", "x"}, {"pseudo_protocol", ""}}));
  EXPECT_EQ(Query(ipc::InstallerDownloader, {{"channel_id", 9}})["status"], 0);
  ipc::IpcContext::Instance().Uninit();
  EXPECT_EQ(first.params.size(), 1u);
  EXPECT_EQ(first.ctrls.size(), 1u);
  const std::string log = Log();
  for (const int32_t id : {kMsgClientAppInstallState, kMsgInstallCtrl, kMsgInstallerParams, kMsgCheckEnvironmentResult,
                           kQueryStopDownload}) {
    // The leading space ties the match to the whole id, so that a longer number ending in the same
    // digits does not count.
    EXPECT_NE(log.find(" " + std::to_string(id) + " is handled by another front end already; not registered again"),
              std::string::npos)
        << id << "\n"
        << log;
  }
}

TEST_F(InstallIpcTest, ClosingTheEndpointWaitsForRunningHandlers) {
  Listen(ipc::Installer);
  RecordingNotify front_end;
  {
    // Read by the handler thread under the lock.
    std::lock_guard lock(front_end.mu);
    front_end.hold = true;
  }
  ASSERT_TRUE(Send(ipc::Installer, kMsgInstallCtrl, {{"code", 1}, {"app_id", "com.example.game"}}));
  ASSERT_TRUE(front_end.WaitCalls(1));  // the handler now waits in the slot
  // One message was sent and its slot is held, so exactly one handler thread is alive.
  EXPECT_EQ(ipc::IpcContext::Instance().handler_threads().count(), 1u);
  std::mutex closer_mu;
  std::condition_variable closer_cv;
  bool closed = false;
  // Uninit blocks until the held handler ends, and this test is what lets it go, so the close
  // needs a thread of its own. Until the join below use EXPECT, not ASSERT: returning early would
  // destroy a joinable thread, which terminates the process.
  std::thread closer([&] {
    ipc::IpcContext::Instance().Uninit();
    {
      std::lock_guard lock(front_end.mu);
      EXPECT_TRUE(front_end.ctrl_done) << "the endpoint closed while a handler still ran";
    }
    std::lock_guard lock(closer_mu);
    closed = true;
    closer_cv.notify_all();
  });
  // The close has begun (no packet is taken any more). An endpoint that
  // does not wait for its handlers returns at once from here; one that waits
  // is still closing when the handler is let go.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !ipc::IpcContext::Instance().stopped() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(ipc::IpcContext::Instance().stopped());
  {
    std::unique_lock lock(closer_mu);
    // The wait is expected to time out: false means that closed was still unset after 200 ms with
    // the slot held.
    EXPECT_FALSE(closer_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return closed; }))
        << "the endpoint closed before its handler was let go";
  }
  // Letting the slot finish ends its handler thread, which lets Uninit return and the closer set
  // closed. The join must come before closer_mu, closer_cv and closed go out of scope, as the
  // thread uses them by reference.
  front_end.Release();
  closer.join();
  EXPECT_EQ(ipc::IpcContext::Instance().handler_threads().count(), 0u);
}

TEST_F(InstallIpcTest, WhatASlotThrowsStaysInTheHandler) {
  RecordingNotify front_end(false);
  front_end.throw_from_slot = true;
  // Called directly on the test's thread, so an exception that left the handler would fail the
  // test here. The record itself is valid, which leaves the slot as the only cause of the false.
  EXPECT_FALSE(HandleAppInstallState(front_end, Packet(State("Installed"))));
  EXPECT_NE(Log().find("app install state not handled: slot failed"), std::string::npos);
}

}  // namespace
