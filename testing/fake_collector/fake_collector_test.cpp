// The fake_collector program end to end: started as a separate process,
// pointed at through the deployment settings it writes, it prints what the
// SDK sends and follows its commands.
#include "testing/fake_collector/fake_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/deployment/deployment_settings.h"
#include "farsel_sdk/src/report/client/active_config.h"
#include "farsel_sdk/src/report/pack/session_key.h"
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/transport/transport_mgr.h"
#include "farsel_sdk/src/report/utils/log/log.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace {

using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

std::filesystem::path CollectorPath() { return std::filesystem::path(NUVAREL_BIN_DIR) / "fake_collector"; }

nlohmann::json NextLine(testing_support::TestChild& child) {
  const std::optional<std::string> line = child.ReadLine(std::chrono::seconds(30));
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
}

void Send(const std::filesystem::path& fifo, const std::string& command) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
  close(fd);
}

// Uploads one event the way the SDK does; whether it counted as delivered.
bool Report(const std::string& event_code, const Farsel::ParamMap& params) {
  FarselRequest::Build(event_code, params)->Run();
  const auto tasks = TransportMgr::GetInstance().TakeTasks();
  return tasks.size() == 1 && tasks[0].succeeded;
}

TEST(FakeCollectorProgram, PrintsEveryEventAndFollowsCommands) {
  ScopedRoot root;
  Farsel::SetLogOff(true);
  const auto deployment_file = root.path() / "deployment.json";
  const auto fifo = root.path() / "control";
  auto child = testing_support::StartTestChild({"--deployment", deployment_file.string(), "--control", fifo.string()},
                                               CollectorPath());
  ASSERT_TRUE(child);
  const nlohmann::json ready = NextLine(*child);
  ASSERT_TRUE(ready.contains("ready")) << ready;

  // The installer reads the report server from its deployment settings and
  // hands it to the SDK.
  const auto settings = deployment::Parse(ReadHostFile(deployment_file), deployment::Compiled());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->report_server.host, "127.0.0.1");
  EXPECT_EQ(settings->report_server.port, ready["ready"]["port"].get<int>());
  EXPECT_EQ(settings->report_server.public_key, ready["ready"]["public_key"].get<std::string>());
  FarselConfig& config = Farsel::MutableActiveConfig();
  config.app_key = "TESTAPPKEY000001";
  config.report_host = settings->report_server.host;
  config.report_port = settings->report_server.port;
  config.report_public_key = settings->report_server.public_key;
  Farsel::ProcessSessionKeys().ResetForTesting();
  TransportMgr::GetInstance().running = true;

  EXPECT_TRUE(Report("dt_one", {{"event_time", "1700000000000"}, {"log_id", "1"}, {"x", "a|b"}}));
  const nlohmann::json event = NextLine(*child);
  EXPECT_EQ(event["event_code"], "dt_one") << event;
  EXPECT_EQ(event["event_time"], 1700000000000);
  EXPECT_EQ(event["app_key"], "TESTAPPKEY000001");
  EXPECT_EQ(event["connection"], 1);
  EXPECT_EQ(event["frs_key"].get<std::string>().size(), 172u);
  EXPECT_EQ(event["params"], (nlohmann::json{{"event_time", "1700000000000"}, {"log_id", "1"}, {"x", "a%7Cb"}}));

  Send(fifo, "mode fail\n");
  EXPECT_EQ(NextLine(*child), (nlohmann::json{{"mode", "fail"}}));
  EXPECT_FALSE(Report("dt_two", {{"log_id", "2"}}));
  EXPECT_EQ(NextLine(*child)["event_code"], "dt_two");

  // Bytes that are not a request are counted, not printed as an event.
  const int raw = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(settings->report_server.port);
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(send(raw, "hello\r\n", 7, 0), 7);
  shutdown(raw, SHUT_WR);
  char byte;
  EXPECT_EQ(recv(raw, &byte, 1, 0), 0);  // closed without an answer
  close(raw);

  Send(fifo, "count\n");
  const nlohmann::json counts = {
      {"connections", 3}, {"requests", 2}, {"events", 2}, {"undecodable", 1}, {"verdicts", 2}};
  EXPECT_EQ(NextLine(*child), (nlohmann::json{{"counts", counts}}));

  ASSERT_EQ(kill(static_cast<pid_t>(child->process.pid()), SIGTERM), 0);
  EXPECT_EQ(NextLine(*child), (nlohmann::json{{"counts", counts}}));
  uint32_t exit_code = 99;
  EXPECT_EQ(child->process.Wait(std::chrono::seconds(30), &exit_code), platform::process::WaitResult::kExited);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_FALSE(std::filesystem::exists(fifo));
}

}  // namespace

namespace {

TEST(FakeCollector, StopResetsAConnectionWhoseRequestItHasNotRead) {
  // A client connected, and the collector gone before the request came:
  // the client must see a failure, never a normal close, which the SDK
  // would count as a delivery without an answer.
  auto collector = fake_collector::FakeCollector::Start();
  ASSERT_TRUE(collector);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(collector->port());
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(collector->WaitForConnections(1, std::chrono::seconds(20)));
  collector->Stop();

  // The reset is reported once, to whichever call comes first.
  const std::string request = "a request the collector never reads";
  const ssize_t sent = send(client, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(client, SHUT_WR);
  char answer[64];
  const ssize_t received = sent < 0 ? -1 : recv(client, answer, sizeof answer, 0);
  EXPECT_TRUE(sent < 0 || received < 0) << "sent " << sent << ", then read " << received << " bytes";
  close(client);
}

}  // namespace
