/*
 * Checks the counting in memory, the averaging arithmetic, the strict parsing and the cycle of
 * save, merge and load against the registry. The first tests use a monitor or MergeAverage alone;
 * those that store something set up a ScopedRoot and MultiInst before touching the product key.
 * Stored and Store go to the registry directly, so the text that a monitor reads or leaves behind
 * is checked apart from the monitor itself.
 */
#include "common/ipc/ipc_quality.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_env.h"
#include "testing/scoped_root.h"

namespace ipc {
namespace {

using testing_support::ScopedRoot;

const IpcQualityKey kKey{10008, 20001, 80001};
const IpcQualityKey kOther{10008, 10001, 10003};

// The "<absent>" default tells a missing value from a written one, as a save writes a JSON array
// even when it has nothing to store.
std::string Stored(const char16_t* name) {
  return base::WideToUtf8(base::RegReadString(HKEY_CURRENT_USER, internal::ProductKey(), name, u"<absent>"));
}

// A failed ASSERT_TRUE leaves only this helper; the calling test is marked failed but runs on.
void Store(const char16_t* name, const std::string& text) {
  ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, internal::ProductKey(), name, base::Utf8ToWide(text)));
}

// The first case goes 10, then (10 + 11) / 2 = 10, then (2 * 10 + 13) / 3 = 11. In the third, -500
// enters as 0, so the next average is (0 + 100) / 2 = 50 and not negative.
TEST(IpcQuality, RunningAverageTruncatesAndClampsNegativeCosts) {
  const struct {
    std::vector<int64_t> costs;
    std::vector<int64_t> averages;
  } cases[] = {
      {{10, 11, 13}, {10, 10, 11}},
      {{0}, {0}},
      {{-500, 100}, {0, 50}},                            // a sender's clock ahead of ours
      {{INT64_MAX, INT64_MAX}, {INT64_MAX, INT64_MAX}},  // no overflow on the way
  };
  for (const auto& c : cases) {
    IpcQualityMonitor m;
    for (std::size_t i = 0; i < c.costs.size(); ++i) {
      m.RecordRecv(kKey, c.costs[i]);
      // Checked after each packet, as the average is truncated at every step and an error midway
      // could vanish from the final figure.
      EXPECT_EQ(m.recv_stats().at(kKey), (IpcRecvStats{i + 1, c.averages[i]})) << i;
    }
  }
}

// In the last case the weighted sum is near 2^126, far beyond 64 bits, yet the average of two
// equal values must come back unchanged.
TEST(IpcQuality, MergedAverages) {
  const struct {
    uint64_t n;
    int64_t a;
    uint64_t m;
    int64_t b;
    int64_t want;
  } cases[] = {
      {1, 400, 2, 100, 200},
      {0, 0, 0, 0, 0},  // a stored entry with total 0 meets nothing: no division by zero
      {0, 0, 3, 70, 70},
      {1ull << 62, INT64_MAX, 1ull << 62, INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeAverage(c.n, c.a, c.m, c.b), c.want) << c.n << " " << c.m;
}

// Eight threads with 2000 rounds make 16000 sends on one shared key, half of them accepted. The
// receives use 8 values of t times 3 message ids, hence 24 keys, so new entries are inserted while
// other threads update theirs.
TEST(IpcQuality, CountsFromManyThreadsAreNotLost) {
  IpcQualityMonitor m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) {
        m.RecordSend(kKey, i % 2 == 0);
        m.RecordRecv(IpcQualityKey{t, 0, i % 3}, 5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.send_stats().at(kKey), (IpcSendStats{16000, 8000}));
  EXPECT_EQ(m.recv_stats().size(), 24u);
  for (const auto& [key, s] : m.recv_stats()) EXPECT_EQ(s.avg_cost, 5);
}

// Sends for kKey add up to 4 + 2 = 6 with 3 + 2 = 5 accepted, and kOther survives though this run
// never used it. The received average is (1 * 400 + 2 * 100) / 3 = 200. The stored entry with
// total 0 loses its average of 9, as nothing weighs it.
TEST(IpcQuality, SaveMergesWithWhatEarlierRunsStored) {
  ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel");
  Store(kSendStatsValue, R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":3,"total":4}],)"
                         R"([{"from":10008,"msg_id":10003,"to":10001},{"success":0,"total":7}]])");
  Store(kRecvStatsValue, R"([[{"from":10008,"msg_id":80001,"to":20001},{"avg_cost":100,"total":2}],)"
                         R"([{"from":1,"msg_id":1,"to":1},{"avg_cost":9,"total":0}]])");
  IpcQualityMonitor m;
  m.RecordSend(kKey, true);
  m.RecordSend(kKey, true);
  m.RecordRecv(kKey, 400);
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(ParseSendStats(Stored(kSendStatsValue)), (IpcSendStatsMap{{kKey, {6, 5}}, {kOther, {7, 0}}}));
  EXPECT_EQ(ParseRecvStats(Stored(kRecvStatsValue)),
            (IpcRecvStatsMap{{kKey, {3, 200}}, {IpcQualityKey{1, 1, 1}, {0, 0}}}));
}

// Unreadable text counts as nothing stored, so a save replaces it with an empty array and later
// runs start from a readable value.
TEST(IpcQuality, NothingCountedAndNothingValidStoredWritesEmptyArrays) {
  const char* stored[] = {"<none>",
                          "DEFAULT_VALUE",
                          "not json",
                          "{}",
                          R"([[{"from":1},{"total":1}]])",
                          R"([[{"from":1,"msg_id":1,"to":1},{"total":"1","success":1}]])"};
  for (const char* text : stored) {
    ScopedRoot root;
    MultiInst::GetInstance().Init(u"Nuvarel");
    if (std::string(text) != "<none>") {
      Store(kSendStatsValue, text);
      Store(kRecvStatsValue, text);
    }
    IpcQualityMonitor m;
    m.SaveSendStats();
    m.SaveRecvStats();
    EXPECT_EQ(Stored(kSendStatsValue), "[]") << text;
    EXPECT_EQ(Stored(kRecvStatsValue), "[]") << text;
  }
}

TEST(IpcQuality, StoredNumbersOfTheWrongKindOrRangeMakeTheWholeValueUnreadable) {
  // One good entry beside each bad one: the bad one spoils the value.
  const std::string good = R"([{"from":1,"msg_id":1,"to":1},{"avg_cost":1,"success":1,"total":1}])";
  // The integers sit one step outside their range: 18446744073709551616 is 2^64, 2147483648 is
  // 2^31 and -2147483649 is -2^31 - 1. The entries serve both readers, so each carries avg_cost as
  // well as success.
  const char* bad_entries[] = {
      R"([{"from":1,"msg_id":2,"to":1},{"avg_cost":1,"success":1,"total":-1}])",
      R"([{"from":1,"msg_id":2,"to":1},{"avg_cost":1,"success":1,"total":1.5}])",
      R"([{"from":1,"msg_id":2,"to":1},{"avg_cost":1,"success":1,"total":3.1e19}])",
      R"([{"from":1,"msg_id":2,"to":1},{"avg_cost":1,"success":1,"total":18446744073709551616}])",
      R"([{"from":1,"msg_id":2,"to":1},{"avg_cost":1,"success":1,"total":true}])",
      R"([{"from":1.5,"msg_id":2,"to":1},{"avg_cost":1,"success":1,"total":1}])",
      R"([{"from":2147483648,"msg_id":2,"to":1},{"avg_cost":1,"success":1,"total":1}])",
      R"([{"from":1,"msg_id":-2147483649,"to":1},{"avg_cost":1,"success":1,"total":1}])",
  };
  for (const char* bad : bad_entries) {
    const std::string text = "[" + good + "," + bad + "]";
    EXPECT_TRUE(ParseSendStats(text).empty()) << text;
    EXPECT_TRUE(ParseRecvStats(text).empty()) << text;
  }
  EXPECT_TRUE(ParseSendStats(R"([[{"from":1,"msg_id":1,"to":1},{"success":-1,"total":1}]])").empty());
  // 9223372036854775808 is 2^63, one more than an int64_t holds; the last text is a JSON string,
  // not a number.
  for (const char* avg : {"3.1e19", "1.5", "9223372036854775808", "\"1\""}) {
    const std::string text = R"([[{"from":1,"msg_id":1,"to":1},{"avg_cost":)" + std::string(avg) + R"(,"total":1}]])";
    EXPECT_TRUE(ParseRecvStats(text).empty()) << text;
  }
  // The good entry alone does parse, which shows that the empty maps above came from the bad
  // entries beside it.
  EXPECT_EQ(ParseSendStats("[" + good + "]").size(), 1u);
  // The lowest int64_t is in range, so it is read and then raised to 0, unlike the out-of-range
  // averages that spoil the value.
  EXPECT_EQ(ParseRecvStats(R"([[{"from":1,"msg_id":1,"to":1},{"avg_cost":-9223372036854775808,"total":1}]])"),
            (IpcRecvStatsMap{{IpcQualityKey{1, 1, 1}, {1, 0}}}));
}

// The second pair of saves merges empty maps with the stored 1 of 1 and must leave it so; without
// the clear it would become 2 of 2. The refused send then raises only the total, giving 2 with 1
// accepted.
TEST(IpcQuality, SavingAgainAddsOnlyWhatWasCountedSince) {
  // Uninit saves; a second Init and Uninit in the same process saves again.
  ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel");
  IpcQualityMonitor m;
  m.RecordSend(kKey, true);
  m.RecordRecv(kKey, 10);
  m.SaveSendStats();
  m.SaveRecvStats();
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(ParseSendStats(Stored(kSendStatsValue)), (IpcSendStatsMap{{kKey, {1, 1}}}));
  EXPECT_EQ(ParseRecvStats(Stored(kRecvStatsValue)), (IpcRecvStatsMap{{kKey, {1, 10}}}));
  m.RecordSend(kKey, false);
  m.SaveSendStats();
  EXPECT_EQ(ParseSendStats(Stored(kSendStatsValue)), (IpcSendStatsMap{{kKey, {2, 1}}}));
  // Counts stored near the top add up without wrapping.
  Store(
      kSendStatsValue,
      R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":18446744073709551615,"total":18446744073709551615}]])");
  // One more packet on top of the largest count keeps both numbers at the maximum, where wrapping
  // would give 0.
  m.RecordSend(kKey, true);
  m.SaveSendStats();
  EXPECT_EQ(ParseSendStats(Stored(kSendStatsValue)), (IpcSendStatsMap{{kKey, {UINT64_MAX, UINT64_MAX}}}));
}

// The expected text has its object keys in alphabetical order, as nlohmann::json sorts them. One
// key per map keeps the comparison exact, since the order of several entries in an unordered map
// is not fixed.
TEST(IpcQuality, StoredTextFormAndLoadDeletes) {
  ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel");
  IpcQualityMonitor m;
  m.RecordSend(kKey, true);
  m.RecordSend(kKey, false);
  m.RecordSend(kKey, true);
  m.RecordSend(kKey, true);
  m.RecordRecv(kKey, 7);
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(Stored(kSendStatsValue), R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":3,"total":4}]])");
  EXPECT_EQ(Stored(kRecvStatsValue), R"([[{"from":10008,"msg_id":80001,"to":20001},{"avg_cost":7,"total":1}]])");
  // Extra elements and keys are ignored; the first of a repeated key counts.
  Store(kSendStatsValue, R"([[{"from":10008,"msg_id":80001,"to":20001,"x":0},{"success":1,"total":2},9],)"
                         R"([{"from":10008,"msg_id":80001,"to":20001},{"success":5,"total":5}]])");
  // A new monitor has counted nothing, so what it loads can come only from the stored values.
  IpcQualityMonitor fresh;
  EXPECT_EQ(fresh.LoadSendStats(), (IpcSendStatsMap{{kKey, {2, 1}}}));
  EXPECT_EQ(Stored(kSendStatsValue), "<absent>");
  EXPECT_TRUE(fresh.LoadRecvStats().size() == 1);
  EXPECT_EQ(Stored(kRecvStatsValue), "<absent>");
}

}  // namespace
}  // namespace ipc
