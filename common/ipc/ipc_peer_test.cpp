// The IPC layer against a second process: testing/ipc_peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_env.h"
#include "common/ipc/ipc_quality.h"
#include "common/ipc/ipc_query.h"
#include "platform/process/ipc.h"
#include "testing/scoped_root.h"

extern char** environ;

namespace ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// One ipc_peer process with its stdin and stdout on pipes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(NUVAREL_BIN_DIR) + "/ipc_peer");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Peer() {
    CloseStdin();
    Wait();
    if (stdout_ >= 0) ::close(stdout_);
  }

  pid_t pid() const { return pid_; }

  // The next line the peer prints, or nullopt when none comes in time.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::duration limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Lines up to and including the first for which `stop` holds.
  std::vector<json> ReadUntil(const std::function<bool(const json&)>& stop) {
    std::vector<json> lines;
    while (auto line = ReadLine()) {
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) j = *line;  // "ready", "done"
      lines.push_back(j);
      if (stop(j)) return lines;
    }
    ADD_FAILURE() << "the peer stopped talking";
    return lines;
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Exit code; -1 when it did not exit normally.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }
  std::string RestOfOutput() {
    std::string all;
    while (auto line = ReadLine()) all += *line + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int exit_code_ = -1;
  std::string buffer_;
};

std::string Id(int32_t v) { return std::to_string(v); }

// A listening peer, ready when constructed.
std::unique_ptr<Peer> Listener(ClientType type, std::vector<std::string> options = {}) {
  options.insert(options.begin(), {"listen", Id(type)});
  auto peer = std::make_unique<Peer>(options);
  EXPECT_EQ(peer->ReadLine(), "ready");
  return peer;
}

// Runs a one-shot peer and gives its exit code and output.
std::pair<int, std::string> RunPeer(std::vector<std::string> args) {
  Peer peer(std::move(args));
  peer.CloseStdin();
  std::string out = peer.RestOfOutput();
  return {peer.Wait(), out};
}

bool IsPacket(const json& line, const json& data) { return line.is_object() && line.value("data", json()) == data; }

std::vector<json> DataOf(const std::vector<json>& lines) {
  std::vector<json> data;
  for (const auto& l : lines) {
    if (l.is_object() && l.contains("data")) data.push_back(l["data"]);
  }
  return data;
}

// Handlers run on a thread per packet, so a listener may log packets in
// another order than they came. Reads until every expected item was logged,
// then until a flush packet sent after that, so a packet that should have
// been dropped has had every chance to show up. Sorted data of the packets.
// Each call flushes with a token of its own and skips every other flush: a
// flush sent for one listener reaches all listeners of its type, and may be
// logged before packets that came earlier.
std::vector<json> Collect(Peer& peer, std::vector<json> expected, const std::function<void(const json&)>& send_flush) {
  static int flushes = 0;
  const json token = "flush " + std::to_string(++flushes);
  const auto is_flush = [](const json& d) { return d.is_string() && d.get<std::string>().starts_with("flush"); };
  const auto next = [&peer]() -> std::optional<json> {
    auto line = peer.ReadUntil([](const json& l) { return l.is_object() && l.contains("data"); });
    if (line.empty() || !line.back().is_object()) return std::nullopt;
    return line.back()["data"];
  };
  std::vector<json> got;
  auto missing = expected;
  while (!missing.empty()) {
    const auto data = next();
    if (!data) break;
    if (is_flush(*data)) continue;
    got.push_back(*data);
    if (auto it = std::find(missing.begin(), missing.end(), got.back()); it != missing.end()) missing.erase(it);
  }
  send_flush(token);
  for (;;) {
    const auto data = next();
    if (!data || *data == token) break;
    if (!is_flush(*data)) got.push_back(*data);
  }
  std::sort(got.begin(), got.end());
  return got;
}

std::vector<json> Sorted(std::vector<json> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sends a packet from this process.
bool Send(ClientType to, int32_t msg_id, json data, std::optional<bool> global,
          std::optional<uint64_t> to_pid = std::nullopt, bool self = false) {
  auto p = MakeIpcPacket(to, msg_id, std::move(data), self);
  if (to_pid) p->to_process_id = *to_pid;
  return SendPacket(p, global);
}

class IpcPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteMachineJson({{"elevated", false}});
    MultiInst::GetInstance().Init(u"Nuvarel");
    IpcContext::Instance().Init(Installer);
  }
  void TearDown() override { IpcContext::Instance().Uninit(); }

  testing_support::ScopedRoot root_;
};

TEST_F(IpcPeerTest, NamespaceChoiceAndProbing) {
  // A non-elevated AppStore listens in the Local namespace.
  auto appstore = Listener(AppStore, {"--handle", "10011"});
  EXPECT_TRUE(IsClientInited(AppStore, false));
  EXPECT_FALSE(IsClientInited(AppStore, true));

  EXPECT_TRUE(Send(AppStore, 10011, "chosen", std::nullopt));  // no Global marker: Local
  EXPECT_FALSE(Send(AppStore, 10011, "forced global", true));  // no marker there: not sent
  EXPECT_TRUE(Send(AppStore, 10011, "forced local", false));
  EXPECT_EQ(Collect(*appstore, {"chosen", "forced local"},
                    [](const json& token) { ASSERT_TRUE(Send(AppStore, 10011, token, false)); }),
            Sorted({"chosen", "forced local"}));

  // A target that is not probed goes to Global without a flag, even when it
  // listens only in Local.
  auto vuziz = Listener(VuzizEri, {"--handle", "80001"});
  EXPECT_FALSE(Send(VuzizEri, 80001, "global", std::nullopt));
  EXPECT_TRUE(Send(VuzizEri, 80001, "local", false));
  EXPECT_EQ(Collect(*vuziz, {"local"}, [](const json& token) { ASSERT_TRUE(Send(VuzizEri, 80001, token, false)); }),
            Sorted({"local"}));
}

TEST_F(IpcPeerTest, AProbedTypeStaysReachableWhileAnyOfItsListenersListens) {
  auto first = Listener(AppStore, {"--handle", "10011"});
  auto second = Listener(AppStore, {"--handle", "10011"});
  first->CloseStdin();
  EXPECT_EQ(first->Wait(), 0);

  EXPECT_TRUE(IsClientInited(AppStore, false));
  EXPECT_TRUE(Send(AppStore, 10011, "after the first left", std::nullopt));
  EXPECT_EQ(DataOf(second->ReadUntil([](const json& l) { return IsPacket(l, "after the first left"); })),
            (std::vector<json>{"after the first left"}));

  second->CloseStdin();
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_FALSE(IsClientInited(AppStore, false));
}

TEST_F(IpcPeerTest, ElevatedListenerIsReachedInGlobal) {
  IpcContext::Instance().Uninit();
  root_.WriteMachineJson({{"elevated", true}});
  auto elevated = Listener(AppStore, {"--handle", "10003"});
  root_.WriteMachineJson({{"elevated", false}});
  auto plain = Listener(AppStore, {"--handle", "10003"});
  IpcContext::Instance().Init(Installer);
  EXPECT_TRUE(IsClientInited(AppStore, true));

  EXPECT_TRUE(Send(AppStore, 10003, "to global", std::nullopt));
  EXPECT_TRUE(Send(AppStore, 10003, "to local", false));
  EXPECT_EQ(DataOf(elevated->ReadUntil([](const json& l) { return IsPacket(l, "to global"); })),
            (std::vector<json>{"to global"}));
  EXPECT_EQ(DataOf(plain->ReadUntil([](const json& l) { return IsPacket(l, "to local"); })),
            (std::vector<json>{"to local"}));
}

TEST_F(IpcPeerTest, FiltersOfTargetTypeTargetPidAndSelf) {
  // Two listeners of one type, and this process as a third.
  IpcContext::Instance().Uninit();
  IpcContext::Instance().Init(Launcher);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> mine;
  IpcContext::Instance().msg_handler()->Register({1, [&](std::shared_ptr<IpcPacket> p) {
                                                    std::lock_guard lock(mu);
                                                    mine.push_back(p->data);
                                                    cv.notify_all();
                                                    return true;
                                                  }});
  auto first = Listener(Launcher, {"--handle", "1"});
  auto second = Listener(Launcher, {"--handle", "1"});

  // Named by pid: only that process.
  EXPECT_TRUE(Send(Launcher, 1, "for the first", false, first->pid()));
  // Another target type on this channel: nobody.
  EXPECT_EQ(RunPeer({"raw", "Launcher", "0",
                     R"({"data":"wrong type","from":10008,"from_process_id":$PID,"msg_id":1,"to":10011})"})
                .first,
            0);
  // From this process to its own type: the others, and this one only when asked.
  EXPECT_TRUE(Send(Launcher, 1, "not for me", false));
  EXPECT_TRUE(Send(Launcher, 1, "for everyone", false, std::nullopt, true));

  const auto flush = [](const json& token) { ASSERT_TRUE(Send(Launcher, 1, token, false)); };
  EXPECT_EQ(Collect(*first, {"for the first", "not for me", "for everyone"}, flush),
            Sorted({"for the first", "not for me", "for everyone"}));
  EXPECT_EQ(Collect(*second, {"not for me", "for everyone"}, flush), Sorted({"not for me", "for everyone"}));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !mine.empty(); }));
  EXPECT_EQ(mine, (std::vector<json>{"for everyone"}));  // sent later than "not for me"
}

TEST_F(IpcPeerTest, DataNullAndNoSenderPidAreAcceptedMissingDataAndForgedSenderAreDropped) {
  auto listener = Listener(Launcher, {"--handle", "1"});
  const struct {
    const char* text;
  } sent[] = {
      {R"({"data":null,"from":10008,"from_process_id":$PID,"msg_id":1,"to":10009})"},
      {R"({"from":10008,"from_process_id":$PID,"msg_id":1,"to":10009})"},
      // Claims to come from another process (this test's).
      {R"({"data":"forged","from":10008,"from_process_id":FORGED,"msg_id":1,"to":10009})"},
      // No claim: taken as from the pid the kernel reports.
      {R"({"data":"no pid","from":10008,"msg_id":1,"to":10009})"},
      {R"({"data":"last","from":10008,"from_process_id":$PID,"msg_id":1,"to":10009})"},
  };
  for (const auto& s : sent) {
    std::string text = s.text;
    if (const auto at = text.find("FORGED"); at != std::string::npos) text.replace(at, 6, std::to_string(::getpid()));
    EXPECT_EQ(RunPeer({"raw", "Launcher", "0", text}).first, 0) << text;
  }
  EXPECT_EQ(Collect(*listener, {nullptr, "no pid", "last"},
                    [](const json& token) { ASSERT_TRUE(Send(Launcher, 1, token, false)); }),
            Sorted({nullptr, "no pid", "last"}));
}

TEST_F(IpcPeerTest, AnySendTimeAPeerWritesGivesACostInRange) {
  // Times far after now (2^63 and the largest) and long before it.
  for (const char* time : {"9223372036854775808", "18446744073709551615", "1", "0"}) {
    const std::string text =
        std::string(R"({"data":1,"from":10009,"from_process_id":$PID,"msg_id":5,"send_time_us":)") + time +
        R"(,"to":10008})";
    EXPECT_EQ(RunPeer({"raw", "Installer", "0", text}).first, 0) << text;
  }
  const IpcQualityKey key{Launcher, Installer, 5};
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  IpcRecvStatsMap stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = IpcContext::Instance().quality_monitor()->recv_stats();
    if (stats.count(key) && stats.at(key).total == 4) break;
    std::this_thread::yield();
  }
  ASSERT_TRUE(stats.count(key));
  EXPECT_EQ(stats.at(key).total, 4u);
  EXPECT_GE(stats.at(key).avg_cost, 0);
}

TEST_F(IpcPeerTest, PacketSentTwiceIsDispatchedTwice) {
  auto listener = Listener(Launcher, {"--handle", "3"});
  const auto [code, out] =
      RunPeer({"send", Id(Update), Id(Launcher), "3", R"({"k":"twice"})", "--global", "false", "--times", "2"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "1\n1\n");
  const json data{{"k", "twice"}};
  auto lines = listener->ReadUntil([&](const json& l) { return IsPacket(l, data); });
  auto more = listener->ReadUntil([&](const json& l) { return IsPacket(l, data); });
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(lines[0]["unique_id"], more[0]["unique_id"]);  // the same packet both times
}

TEST_F(IpcPeerTest, QueriesAnsweredUnansweredAndNull) {
  auto peer = Listener(InstallerDownloader,
                       {"--answer", R"(50001={"stopped":true})", "--answer", "50002=null", "--answer-throw", "50003"});
  const QueryResult answered = IpcQuerier::QueryCore(InstallerDownloader, 50001, {{"channel", 7}}, 60000, false);
  EXPECT_EQ(answered.status, QueryResult::kAnswered);
  EXPECT_EQ(answered.answer, (json{{"stopped", true}}));
  EXPECT_EQ(peer->ReadLine(), R"({"query":{"channel":7}})");

  auto null_answer = IpcQuerier::Query(InstallerDownloader, 50002, json::object(), 60000, false).get();
  ASSERT_TRUE(null_answer);
  EXPECT_TRUE(null_answer->is_null());

  // No handler for the id, and a handler that fails: no answer in time.
  EXPECT_EQ(IpcQuerier::QueryCore(InstallerDownloader, 50004, nullptr, 300, false).status, QueryResult::kTimedOut);
  EXPECT_EQ(IpcQuerier::QueryCore(InstallerDownloader, 50003, nullptr, 300, false).status, QueryResult::kTimedOut);
  EXPECT_FALSE(IpcQuerier::Query(InstallerDownloader, 50004, nullptr, 0, false).get());
  // The peer lives on and answers again.
  EXPECT_EQ(IpcQuerier::QueryCore(InstallerDownloader, 50001, 1, 60000, false).status, QueryResult::kAnswered);
  // Not reachable at all: the probed AppStore is not there.
  EXPECT_EQ(IpcQuerier::QueryCore(AppStore, 1, nullptr, 1000).status, QueryResult::kNotSent);
  peer->CloseStdin();
  EXPECT_EQ(peer->Wait(), 0);
}

TEST_F(IpcPeerTest, PeerAsksThisProcess) {
  IpcContext::Instance().query_responser()->Register({70001, [](const json& d) { return json{{"got", d}}; }});
  const auto [code, out] = RunPeer({"query", Id(Launcher), Id(Installer), "70001", "[1]", "5000", "--global", "false"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "{\"answer\":{\"got\":[1]},\"status\":0}\n");
}

TEST_F(IpcPeerTest, StatisticsAccumulateAcrossRuns) {
  const auto stored = [](const char16_t* name) {
    return base::WideToUtf8(base::RegReadString(HKEY_CURRENT_USER, internal::ProductKey(), name, u"<absent>"));
  };
  const IpcQualityKey key{Update, VuzizEri, 80005};
  auto listener = Listener(VuzizEri, {"--handle", "80005"});
  for (int run = 1; run <= 2; ++run) {
    const auto [code, out] = RunPeer({"send", Id(Update), Id(VuzizEri), "80005", "{}", "--global", "false"});
    ASSERT_EQ(code, 0) << out;
    const auto sends = ParseSendStats(stored(kSendStatsValue));
    ASSERT_TRUE(sends.count(key)) << stored(kSendStatsValue);
    EXPECT_EQ(sends.at(key), (IpcSendStats{static_cast<uint64_t>(run), static_cast<uint64_t>(run)}));
  }
  // One more run that the transport refuses (nobody in Global) counts as a
  // send only where the marker is: not at all.
  EXPECT_EQ(RunPeer({"send", Id(Update), Id(VuzizEri), "80005", "{}", "--global", "true"}).first, 1);
  EXPECT_EQ(ParseSendStats(stored(kSendStatsValue)).at(key), (IpcSendStats{2, 2}));

  listener->ReadUntil([](const json& l) { return IsPacket(l, json::object()); });
  listener->ReadUntil([](const json& l) { return IsPacket(l, json::object()); });
  listener->CloseStdin();
  listener->ReadUntil([](const json& l) { return l == "done"; });
  const auto recvs = ParseRecvStats(stored(kRecvStatsValue));
  ASSERT_TRUE(recvs.count(key)) << stored(kRecvStatsValue);
  EXPECT_EQ(recvs.at(key).total, 2u);
  EXPECT_GE(recvs.at(key).avg_cost, 0);
}

}  // namespace
}  // namespace ipc
