#include "platform/net/name_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "platform/process/process_stop.h"
#include "testing/own_hosts.h"
#include "testing/own_process.h"
#include "testing/scoped_root.h"
#include "testing/silent_resolver.h"

namespace {

namespace nl = platform::name_lookup;
using Clock = std::chrono::steady_clock;
constexpr auto kNever = Clock::time_point::max();

using testing_support::ThreadCount;

TEST(NameLookup, AnAddressIsItsOwnAnswerWithoutALookup) {
  const struct {
    const char* host;
    const char* address;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"}, {"10.1.2.3", "10.1.2.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> addresses;
    // Stopped already: an address needs no lookup that a stop could end.
    EXPECT_EQ(nl::Resolve(
                  c.host, kNever, [] { return true; }, &addresses),
              nl::Result::kFound);
    EXPECT_EQ(addresses, std::vector<std::string>{c.address});
  }
  EXPECT_EQ(nl::LookupsUnderWay(), 0u);
  std::vector<std::string> addresses;
  EXPECT_EQ(nl::Resolve("", kNever, {}, &addresses), nl::Result::kNoAddress);
}

TEST(NameLookup, ANameFromTheHostsFileIsFound) {
  std::vector<std::string> addresses;
  ASSERT_EQ(nl::Resolve("localhost", Clock::now() + std::chrono::seconds(60), {}, &addresses), nl::Result::kFound);
  ASSERT_FALSE(addresses.empty());
  for (const std::string& address : addresses) EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

// A finished lookup is not kept: the next request for the host looks it up
// again and gets what the system answers now, an answer as much as a
// failure (a name that was missing, then added, is found).
TEST(NameLookup, AFinishedLookupIsNotKept) {
  testing_support::ScopedRoot root;
  std::string why;
  const auto hosts = testing_support::OwnHosts::Start(root.path() / "hosts", &why);
  if (!hosts) GTEST_SKIP() << "needs a hosts file of its own (root): " << why;
  const struct {
    const char* hosts;
    nl::Result result;
    std::vector<std::string> addresses;
  } steps[] = {
      {"10.20.30.40 moving.example\n", nl::Result::kFound, {"10.20.30.40"}},
      {"10.20.30.41 moving.example\n", nl::Result::kFound, {"10.20.30.41"}},
      {"", nl::Result::kNoAddress, {}},
      {"10.20.30.42 moving.example\n", nl::Result::kFound, {"10.20.30.42"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.hosts);
    ASSERT_TRUE(hosts->Write(step.hosts));
    std::vector<std::string> addresses;
    EXPECT_EQ(nl::Resolve("moving.example", Clock::now() + std::chrono::seconds(60), {}, &addresses), step.result);
    EXPECT_EQ(addresses, step.addresses);
    EXPECT_EQ(nl::LookupsUnderWay(), 0u);
  }
}

class SilentNameServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    resolver_ = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
    if (!resolver_) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  }
  void TearDown() override { platform::ResetProcessStopForTesting(); }

  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::SilentResolver> resolver_;
};

// Against a name server that never answers, the wait for a lookup ends on
// the caller's stop, on the process-wide stop and at the caller's deadline,
// long before the resolver's own time-outs (minutes) would end it.
TEST_F(SilentNameServer, EveryStopEndsTheWaitForTheAnswer) {
  enum class Stop { kCallers, kProcess, kDeadline };
  const struct {
    Stop stop;
    nl::Result result;
  } cases[] = {{Stop::kCallers, nl::Result::kStopped},
               {Stop::kProcess, nl::Result::kStopped},
               {Stop::kDeadline, nl::Result::kTimedOut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stop));
    platform::ResetProcessStopForTesting();
    std::atomic<bool> stop{false};
    const auto deadline = c.stop == Stop::kDeadline ? Clock::now() + std::chrono::milliseconds(300) : kNever;
    auto ended = std::async(std::launch::async, [&] {
      std::vector<std::string> addresses;
      const nl::Result result = nl::Resolve(
          "api.nuvarel.corvane.com", deadline, [&stop] { return stop.load(); }, &addresses);
      EXPECT_TRUE(addresses.empty());
      return result;
    });
    ASSERT_TRUE(resolver_->WaitForQuery(std::chrono::seconds(60))) << "nothing was looked up";
    if (c.stop == Stop::kCallers) stop = true;
    if (c.stop == Stop::kProcess) platform::RequestProcessStop();
    // The resolver's time-outs are 150 s: an end within 20 s is the stop's.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end the wait";
    EXPECT_EQ(ended.get(), c.result);
  }
}

// Requests repeated while a host's lookup hangs share that lookup: one
// thread, however many tries and callers.
TEST_F(SilentNameServer, RepeatedRequestsForAHostShareOneLookup) {
  std::vector<std::string> addresses;
  ASSERT_EQ(nl::Resolve("report.nuvarel.corvane.com", Clock::now() + std::chrono::milliseconds(10), {}, &addresses),
            nl::Result::kTimedOut);
  ASSERT_TRUE(resolver_->WaitForQuery(std::chrono::seconds(60)));
  const int threads = ThreadCount();
  ASSERT_GT(threads, 0);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(nl::Resolve("REPORT.nuvarel.corvane.com", Clock::now() + std::chrono::milliseconds(10), {}, &addresses),
              nl::Result::kTimedOut);
  }
  std::vector<std::future<nl::Result>> callers;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&stop] {
      std::vector<std::string> found;
      return nl::Resolve(
          "report.nuvarel.corvane.com", kNever, [&stop] { return stop.load(); }, &found);
    }));
  }
  EXPECT_EQ(nl::LookupsUnderWay(), 1u);
  stop = true;
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(caller.get(), nl::Result::kStopped);
  }
  // The callers' threads are gone; no lookup thread came besides the first.
  EXPECT_LE(ThreadCount(), threads);
  EXPECT_EQ(nl::LookupsUnderWay(), 1u);
}

}  // namespace
