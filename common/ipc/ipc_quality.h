// Per sender, target and message id: how many packets this process sent and
// how many the transport accepted, how many it received and their average
// time on the way. Kept in memory during the run and added at shutdown to two
// values under the user's product key, where the runs accumulate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ipc {

struct IpcQualityKey {
  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  bool operator==(const IpcQualityKey&) const = default;
};

struct IpcQualityKeyHash {
  std::size_t operator()(const IpcQualityKey& k) const;
};

struct IpcSendStats {
  uint64_t total = 0;
  uint64_t success = 0;
  bool operator==(const IpcSendStats&) const = default;
};

struct IpcRecvStats {
  uint64_t total = 0;
  int64_t avg_cost = 0;  // microseconds
  bool operator==(const IpcRecvStats&) const = default;
};

using IpcSendStatsMap = std::unordered_map<IpcQualityKey, IpcSendStats, IpcQualityKeyHash>;
using IpcRecvStatsMap = std::unordered_map<IpcQualityKey, IpcRecvStats, IpcQualityKeyHash>;

inline constexpr char16_t kSendStatsValue[] = u"ipc_send_analysis_10";
inline constexpr char16_t kRecvStatsValue[] = u"ipc_recv_analysis_10";

// Every operation takes the monitor's lock, so senders on any thread, the
// receive loop and the shutdown save may meet.
class IpcQualityMonitor {
 public:
  void RecordSend(const IpcQualityKey& key, bool accepted);
  // A negative cost (clocks of two processes disagree) counts as 0.
  void RecordRecv(const IpcQualityKey& key, int64_t cost_us);

  // Read the stored value, parse it, delete the value.
  IpcSendStatsMap LoadSendStats();
  IpcRecvStatsMap LoadRecvStats();

  // Merge the stored value into memory, write the result over it and empty
  // the map in memory (its counts are stored now). The stored value is never
  // deleted first, so a failed write keeps the totals of earlier runs.
  void SaveSendStats();
  void SaveRecvStats();

  IpcSendStatsMap send_stats() const;
  IpcRecvStatsMap recv_stats() const;

 private:
  mutable std::mutex mu_;
  IpcSendStatsMap send_;
  IpcRecvStatsMap recv_;
};

// The stored text of each map, and its reader (empty map on any fault, a
// number of the wrong kind or range included).
std::string SerializeSendStats(const IpcSendStatsMap& stats);
std::string SerializeRecvStats(const IpcRecvStatsMap& stats);
IpcSendStatsMap ParseSendStats(std::string_view text);
IpcRecvStatsMap ParseRecvStats(std::string_view text);

// (n * a + m * b) / (n + m) in wide signed arithmetic, 0 when n + m is 0.
int64_t MergeAverage(uint64_t n, int64_t a, uint64_t m, int64_t b);

}  // namespace ipc
