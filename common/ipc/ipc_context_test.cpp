/*
 * Drives the process-wide context from Init through sending, filtering and querying to Uninit,
 * with the process mostly acting as its own peer. A packet sent to the own type comes back through
 * the receive loop and ends on a handler or responder thread. The context is a singleton, so each
 * test that calls Init must end with Uninit, or the next Init would do nothing. Registrations
 * survive Uninit, so tests sharing a process need ids of their own.
 */
#include "common/ipc/ipc_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_env.h"
#include "common/ipc/ipc_quality.h"
#include "common/ipc/ipc_query.h"
#include "platform/process/ipc.h"
#include "testing/scoped_root.h"

namespace ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects what handlers of this process get.
struct Inbox {
  // Guards items, which handler threads fill while the test thread searches them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> items;

  void Add(json item) {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
    cv.notify_all();
  }
  // Searches everything received so far, so an item that came before the call is found at once.
  // Gives false when the limit passes without it.
  bool WaitFor(const json& item, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(items.begin(), items.end(), item) != items.end(); });
  }
  // Looks once without waiting: false means only that the item has not come yet.
  bool Has(const json& item) {
    std::lock_guard lock(mu);
    return std::find(items.begin(), items.end(), item) != items.end();
  }
};

class IpcContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ProcessElevated keeps its first reading for the life of the process, so this has to be in
    // place before any Init. Without elevation the channel and marker are made outside the global
    // namespace, which is why the tests pass false for it.
    root_.WriteMachineJson({{"elevated", false}});
    MultiInst::GetInstance().Init(u"Nuvarel");
  }
  testing_support::ScopedRoot root_;
};

TEST_F(IpcContextTest, LifecycleRulesOfInitSendAndRegister) {
  auto& context = IpcContext::Instance();
  EXPECT_TRUE(context.stopped());
  // stopped_ starts out true, and SendPacket gives up on it before it looks for a marker or opens
  // a channel.
  EXPECT_FALSE(SendPacket(MakeIpcPacket(Installer, 1, nullptr, true), false));  // before Init

  context.Init(Installer);
  // Returns at the initialized_ check, before client_type_ is assigned, so the type stays
  // Installer.
  context.Init(Launcher);  // a second Init does nothing
  EXPECT_EQ(context.client_type(), Installer);
  EXPECT_TRUE(context.holds_marker());
  EXPECT_TRUE(IsClientInited(Installer, false));
  EXPECT_FALSE(IsClientInited(Installer, true));

  EXPECT_TRUE(context.msg_handler()->Register({5, [](std::shared_ptr<IpcPacket>) { return true; }}));
  // emplace leaves an existing entry alone, so the second handler is refused rather than swapped
  // in.
  EXPECT_FALSE(context.msg_handler()->Register({5, [](std::shared_ptr<IpcPacket>) { return false; }}));

  for (const int32_t target : {0, 10007, 12345}) {
    EXPECT_FALSE(SendPacket(MakeIpcPacket(static_cast<ClientType>(target), 1, nullptr, true), false)) << target;
  }
  // The own channel listens: a packet to the own type is taken.
  EXPECT_TRUE(SendPacket(MakeIpcPacket(Installer, 1, nullptr, true), false));

  // Returns only after the loop has stopped, the handler threads are joined and the marker is
  // dropped, so the checks below need no waiting.
  context.Uninit();
  EXPECT_TRUE(context.stopped());
  EXPECT_FALSE(context.holds_marker());
  EXPECT_FALSE(IsClientInited(Installer, false));
  EXPECT_FALSE(SendPacket(MakeIpcPacket(Installer, 1, nullptr, true), false));
}

TEST_F(IpcContextTest, FiltersDropByTargetTypeTargetPidAndSelf) {
  // Sets the own type that TargetClientFilter compares with. The packets below are passed straight
  // to Filtered and never travel through the channel.
  IpcContext::Instance().Init(Launcher);
  const uint64_t me = static_cast<uint64_t>(::getpid());
  // A target pid of 0 means any process, while an absent one is refused. me + 1 merely has to
  // differ from the own pid; no such process need exist. An absent handle_self counts as false.
  // The last row fails all three filters and shows that the target type is checked first.
  const struct {
    ClientType to;
    std::optional<uint64_t> to_pid;
    std::optional<uint64_t> from_pid;
    std::optional<bool> handle_self;
    std::optional<std::string> reason;
  } cases[] = {
      {Launcher, 0, me + 1, false, std::nullopt},
      {Launcher, me, me + 1, false, std::nullopt},
      {Installer, 0, me + 1, false, "Target client not matched."},
      {Launcher, me + 1, me + 1, false, "Target pid not matched."},
      {Launcher, std::nullopt, me + 1, false, "Target pid not matched."},
      {Launcher, 0, me, false, "Skip self ipc message."},
      {Launcher, 0, me, std::nullopt, "Skip self ipc message."},
      {Launcher, 0, me, true, std::nullopt},
      {Installer, me + 1, me, false, "Target client not matched."},  // the first reason wins
  };
  for (const auto& c : cases) {
    IpcPacket p;
    p.to = c.to;
    p.to_process_id = c.to_pid;
    p.from_process_id = c.from_pid;
    p.handle_self_ipc = c.handle_self;
    EXPECT_EQ(Filtered(p), c.reason) << c.to << " " << c.to_pid.value_or(0) << " " << c.from_pid.value_or(0);
  }
  IpcContext::Instance().Uninit();
}

TEST_F(IpcContextTest, ThrowingHandlersAndAnswersDoNotEndTheProcess) {
  auto& context = IpcContext::Instance();
  Inbox inbox;
  // Registered before Init, so the handlers are in place before the first packet can arrive. This
  // exception is caught on the handler's own thread, in HandlerThreads::Start.
  context.msg_handler()->Register({1, [](std::shared_ptr<IpcPacket>) -> bool { throw std::runtime_error("x"); }});
  context.msg_handler()->Register({2, [&](std::shared_ptr<IpcPacket> p) {
                                     inbox.Add(p->data);
                                     return true;
                                   }});
  context.query_responser()->Register({7, [](const json&) -> json { throw std::logic_error("y"); }});
  context.query_responser()->Register({8, [](const json& data) { return json{{"echo", data}}; }});
  context.Init(Installer);

  // The receiver stamps the packet with the sender's pid, here the own one, so it must carry
  // handle_self_ipc or SelfMessageFilter would drop it.
  ASSERT_TRUE(SendPacket(MakeIpcPacket(Installer, 1, "boom", true), false));
  ASSERT_TRUE(SendPacket(MakeIpcPacket(Installer, 2, "after", true), false));
  // Shows that the loop still delivers after the failing packet. The two handlers run on separate
  // threads, so this does not prove the first has already thrown; Uninit joins both.
  EXPECT_TRUE(inbox.WaitFor("after"));

  // The asker learns nothing of the exception: a responder that throws is expected to look like
  // one that stays silent.
  EXPECT_EQ(IpcQuerier::QueryCore(Installer, 7, nullptr, 0, false, true).status, QueryResult::kTimedOut);
  const QueryResult r = IpcQuerier::QueryCore(Installer, 8, {1, 2}, 60000, false, true);
  EXPECT_EQ(r.status, QueryResult::kAnswered);
  // The braces {1, 2} make a JSON array, so the echo is {"echo":[1,2]}.
  EXPECT_EQ(r.answer, (json{{"echo", {1, 2}}}));
  context.Uninit();
}

// What comes back on a query's private channel is the answer only when it is
// JSON (read up to the first NUL); anything else is no answer.
TEST_F(IpcContextTest, AnAnswerThatIsNotJsonIsNoAnswer) {
  auto& context = IpcContext::Instance();
  context.Init(Installer);
  // Stands in for a Launcher that answers with bytes of its choosing.
  platform::ipc::Channel launcher(ClientTypeName(Launcher), false);
  // Has to listen before the first query is sent, or there would be no receiver to take it.
  ASSERT_TRUE(launcher.Connect(platform::ipc::Channel::Mode::kReceiver));
  // The explicit lengths keep the NUL bytes that a plain literal would end at: in the last row 16
  // bytes of JSON, the NUL and 4 more bytes make 21. The 200 nested brackets are well-formed JSON,
  // refused for their depth alone.
  const struct {
    const char* name;
    std::string wire;
    int32_t status;
    json answer;
  } cases[] = {
      {"not JSON", std::string("not json\0", 9), QueryResult::kTimedOut, nullptr},
      {"cut short", std::string("{\"stopped\":", 11), QueryResult::kTimedOut, nullptr},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), QueryResult::kTimedOut, nullptr},
      {"JSON up to the NUL", std::string("{\"stopped\":true}\0junk", 21), QueryResult::kAnswered, {{"stopped", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // QueryCore blocks until it has a result, so it runs on another thread while this one plays
    // the peer.
    auto result =
        std::async(std::launch::async, [] { return IpcQuerier::QueryCore(Launcher, 1, nullptr, 30000, false); });
    const std::optional<platform::ipc::Message> query = launcher.Receive(20s);
    ASSERT_TRUE(query);
    const std::optional<IpcPacket> packet = ParseWirePacket(query->data);
    ASSERT_TRUE(packet && packet->response_channel);
    // The query names the channel it waits on, and uac tells which namespace that channel is in;
    // absent, it is taken as global.
    platform::ipc::Channel reply(*packet->response_channel, packet->uac.value_or(true));
    ASSERT_TRUE(reply.Connect(platform::ipc::Channel::Mode::kSender));
    // Sent raw, without SerializeWire, so the asker reads exactly these bytes.
    ASSERT_TRUE(reply.Send(c.wire));
    const QueryResult r = result.get();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.answer, c.answer);
  }
  context.Uninit();
}

TEST_F(IpcContextTest, QueriesGoToTheResponderWhateverTheirMessageHandlers) {
  auto& context = IpcContext::Instance();
  Inbox inbox;
  // Handle looks at response_channel before the message id, so this handler must stay unused
  // although its id matches every query.
  context.msg_handler()->Register({kQueryMsgId, [&](std::shared_ptr<IpcPacket>) {
                                     inbox.Add("message handler");
                                     return true;
                                   }});
  context.query_responser()->Register({3, [](const json&) { return json(nullptr); }});
  context.query_responser()->Register({4, [](const json& d) { return d; }});
  // If this one replaced the echo, the int queries below would get a string and come back empty.
  context.query_responser()->Register({4, [](const json&) { return json("second"); }});  // first stays
  context.Init(Installer);

  // A null answer is an answer: the optional holds a null value.
  auto null_answer = IpcQuerier::Query(Installer, 3, json::object(), 60000, false, true).get();
  ASSERT_TRUE(null_answer);
  EXPECT_TRUE(null_answer->is_null());
  // Two queries at once get their own answers.
  auto a = IpcQuerier::Query<int, int>(Installer, 4, 11, 60000, false, true);
  auto b = IpcQuerier::Query<int, int>(Installer, 4, 22, 60000, false, true);
  // Responder 4 returns its input, so swapped replies would show up as 22 here and 11 below.
  EXPECT_EQ(a.get(), 11);
  EXPECT_EQ(b.get(), 22);
  // An answer that does not convert gives an empty optional.
  EXPECT_FALSE((IpcQuerier::Query<std::string, int>(Installer, 4, 5, 60000, false, true).get()));
  EXPECT_FALSE(inbox.Has("message handler"));

  // Not reachable: a probed target without its marker, an unknown target.
  EXPECT_EQ(IpcQuerier::QueryCore(AppStore, 1, nullptr, 1000).status, QueryResult::kNotSent);
  // SendPacket refuses a target named UNKNOWN before it probes for a marker or opens a channel.
  EXPECT_EQ(IpcQuerier::QueryCore(UNKNOWN, 1, nullptr, 1000).status, QueryResult::kNotSent);
  context.Uninit();
  // The marker is gone by now as well, yet the stopped context is what gets reported, not
  // kNotSent.
  EXPECT_EQ(IpcQuerier::QueryCore(Installer, 3, nullptr, 1000, false, true).status, QueryResult::kStopped);
}

TEST_F(IpcContextTest, ReceiverStopsEvenWhenTheMarkerCouldNotBeMade) {
  // A file where the kernel namespace folders go: no named mutex can be made.
  testing_support::WriteHostFile(root_.path() / "kernel", "in the way");
  auto& context = IpcContext::Instance();
  context.Init(Installer);
  // CreateMarker returned null, but Init had already set initialized_ and started the receiver.
  EXPECT_FALSE(context.holds_marker());
  const auto channel_dir = platform::ipc::NamespaceDir(false) / "Installer";
  ASSERT_TRUE(std::filesystem::exists(channel_dir));  // the receiver runs

  // Uninit goes by initialized_, not by the marker; otherwise it would return early here and leave
  // the loop running.
  context.Uninit();
  EXPECT_FALSE(std::filesystem::exists(channel_dir));  // and is gone
  EXPECT_TRUE(context.stopped());
  // The statistics were saved as well.
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, internal::ProductKey(), kSendStatsValue, u"<absent>"), u"[]");
  // And the context can start again.
  context.Init(Installer);
  // Uninit cleared initialized_, so this Init builds a new receiver instead of returning at once.
  EXPECT_TRUE(std::filesystem::exists(channel_dir));
  context.Uninit();
}

}  // namespace
}  // namespace ipc
