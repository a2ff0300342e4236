/*
 * Counts sent and received packets per key in two maps behind one mutex, and folds them into JSON
 * text kept in two registry values. A save reads the stored text, parses it, merges it into the
 * map, writes the sum back and empties the map, all under one lock. A load reads and deletes the
 * stored text without touching the maps. Parsing is all or nothing: one unreadable entry gives an
 * empty map.
 */
#include "common/ipc/ipc_quality.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/ipc/ipc_env.h"
#include "common/log/logger.h"
#include "common/records/json_read.h"

namespace ipc {
namespace {

using nlohmann::json;

// Not valid JSON, so a value that was never written parses to an empty map like other unreadable
// text.
constexpr char16_t kDefaultText[] = u"DEFAULT_VALUE";

json KeyJson(const IpcQualityKey& k) { return json{{"from", k.from}, {"msg_id", k.msg_id}, {"to", k.to}}; }

// Stored numbers are read strictly: a float, a negative count or a value out
// of range throws, and the whole stored value counts as unreadable.
IpcQualityKey KeyFrom(const json& j) {
  using records_json::Int32;
  // The initialiser follows the member order from, to, msg_id, while the JSON text has its keys
  // sorted by name.
  return IpcQualityKey{Int32(j.at("from")), Int32(j.at("to")), Int32(j.at("msg_id"))};
}

// Counts of many runs add up without wrapping.
uint64_t AddCounts(uint64_t a, uint64_t b) {
  // The room left is compared first, as a + b would already have wrapped: for the maximum and 1, 1
  // > 0 holds and the maximum is returned.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Each element is [key, stats]; further elements are ignored, the first
// occurrence of a key counts.
template <typename Map, typename ReadStats>
Map ParseStats(std::string_view text, ReadStats read_stats) {
  Map out;
  // With exceptions off, malformed text comes back as a discarded value, tested on the next line.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};
  try {
    for (const json& e : doc) {
      if (!e.is_array() || e.size() < 2) return {};
      auto stats = read_stats(e.at(1));
      out.emplace(KeyFrom(e.at(0)), stats);
    }
  } catch (const json::exception&) {
    // An empty map and not `out`, so that entries read before the bad one are dropped too.
    return {};
  }
  return out;
}

// Without a product key (the product environment not set up) nothing is
// read or written: the values would land at the top of the hive.
std::u16string ReadStored(const char16_t* name) {
  const std::u16string key = internal::ProductKey();
  if (key.empty()) return kDefaultText;
  return base::RegReadString(HKEY_CURRENT_USER, key, name, kDefaultText);
}

void DeleteStored(const char16_t* name) {
  const std::u16string key = internal::ProductKey();
  if (!key.empty() && !base::RegDeleteValues(key, {std::u16string(name)})) {
    LogCallSite("[ERROR] the IPC statistics {} could not be deleted")(base::WideToUtf8(name));
  }
}

void WriteStored(const char16_t* name, const std::string& text) {
  const std::u16string key = internal::ProductKey();
  if (!key.empty() && !base::RegWriteString(HKEY_CURRENT_USER, key, name, base::Utf8ToWide(text))) {
    LogCallSite("[ERROR] the IPC statistics {} could not be written")(base::WideToUtf8(name));
  }
}

int64_t ClampCost(int64_t cost) { return std::max<int64_t>(cost, 0); }

}  // namespace

std::size_t IpcQualityKeyHash::operator()(const IpcQualityKey& k) const {
  std::hash<int32_t> h;
  // Keys with the same numbers in another order, such as from and to swapped, share a hash; the
  // map tells them apart by operator==.
  return h(k.from) ^ h(k.to) ^ h(k.msg_id);
}

int64_t MergeAverage(uint64_t n, int64_t a, uint64_t m, int64_t b) {
  // Widened before the addition: two counts of 2^63 would wrap to 0 in 64 bits and be taken for no
  // packets.
  const __int128 count = static_cast<__int128>(n) + m;
  if (count == 0) return 0;
  const __int128 sum = static_cast<__int128>(n) * a + static_cast<__int128>(m) * b;
  // Division truncates toward zero: one packet at 10 and one at 11 give 21 / 2 = 10.
  const __int128 avg = sum / count;
  if (avg > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (avg < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(avg);
}

void IpcQualityMonitor::RecordSend(const IpcQualityKey& key, bool accepted) {
  std::lock_guard lock(mu_);
  // The first packet of a key creates its entry with zero counts.
  IpcSendStats& s = send_[key];
  ++s.total;
  if (accepted) ++s.success;
}

void IpcQualityMonitor::RecordRecv(const IpcQualityKey& key, int64_t cost_us) {
  std::lock_guard lock(mu_);
  IpcRecvStats& s = recv_[key];
  // The average comes before the increment, as s.total must still be the number of earlier
  // packets: with two at 10 and a new cost of 13, (2 * 10 + 13) / 3 = 11.
  s.avg_cost = MergeAverage(s.total, s.avg_cost, 1, ClampCost(cost_us));
  ++s.total;
}

std::string SerializeSendStats(const IpcSendStatsMap& stats) {
  json doc = json::array();
  for (const auto& [key, s] : stats) {
    doc.push_back(json::array({KeyJson(key), json{{"success", s.success}, {"total", s.total}}}));
  }
  return doc.dump();
}

std::string SerializeRecvStats(const IpcRecvStatsMap& stats) {
  json doc = json::array();
  for (const auto& [key, s] : stats) {
    doc.push_back(json::array({KeyJson(key), json{{"avg_cost", s.avg_cost}, {"total", s.total}}}));
  }
  return doc.dump();
}

IpcSendStatsMap ParseSendStats(std::string_view text) {
  return ParseStats<IpcSendStatsMap>(text, [](const json& j) {
    using records_json::Uint64;
    return IpcSendStats{Uint64(j.at("total")), Uint64(j.at("success"))};
  });
}

IpcRecvStatsMap ParseRecvStats(std::string_view text) {
  return ParseStats<IpcRecvStatsMap>(text, [](const json& j) {
    // An average below 0 cannot come from a clock; it counts as 0.
    return IpcRecvStats{records_json::Uint64(j.at("total")),
                        ClampCost(records_json::Integer<int64_t>(j.at("avg_cost")))};
  });
}

IpcSendStatsMap IpcQualityMonitor::LoadSendStats() {
  std::lock_guard lock(mu_);
  IpcSendStatsMap stats = ParseSendStats(base::WideToUtf8(ReadStored(kSendStatsValue)));
  DeleteStored(kSendStatsValue);
  return stats;
}

IpcRecvStatsMap IpcQualityMonitor::LoadRecvStats() {
  std::lock_guard lock(mu_);
  IpcRecvStatsMap stats = ParseRecvStats(base::WideToUtf8(ReadStored(kRecvStatsValue)));
  DeleteStored(kRecvStatsValue);
  return stats;
}

// The lock spans the read, the write and the clear, so a packet recorded meanwhile on another
// thread waits and is counted for the next save.
void IpcQualityMonitor::SaveSendStats() {
  std::lock_guard lock(mu_);
  const IpcSendStatsMap stored = ParseSendStats(base::WideToUtf8(ReadStored(kSendStatsValue)));
  for (const auto& [key, s] : stored) {
    // A key known only from earlier runs gets an entry here, so it is written back and not lost.
    IpcSendStats& mine = send_[key];
    mine.total = AddCounts(mine.total, s.total);
    mine.success = AddCounts(mine.success, s.success);
  }
  WriteStored(kSendStatsValue, SerializeSendStats(send_));
  // What was counted lives in the stored value now; a later save (after a
  // second Init) must not add it again.
  send_.clear();
}

void IpcQualityMonitor::SaveRecvStats() {
  std::lock_guard lock(mu_);
  const IpcRecvStatsMap stored = ParseRecvStats(base::WideToUtf8(ReadStored(kRecvStatsValue)));
  for (const auto& [key, s] : stored) {
    IpcRecvStats& mine = recv_[key];
    // Must run before mine.total grows, since that count is the weight of this run's average: one
    // packet at 400 and two stored at 100 give 600 / 3 = 200.
    mine.avg_cost = MergeAverage(mine.total, mine.avg_cost, s.total, s.avg_cost);
    mine.total = AddCounts(mine.total, s.total);
  }
  WriteStored(kRecvStatsValue, SerializeRecvStats(recv_));
  recv_.clear();
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
IpcSendStatsMap IpcQualityMonitor::send_stats() const {
  std::lock_guard lock(mu_);
  return send_;
}

IpcRecvStatsMap IpcQualityMonitor::recv_stats() const {
  std::lock_guard lock(mu_);
  return recv_;
}

}  // namespace ipc
