// Usage accounting: process-wide counters since start, and per-node and
// per-mesh usage for the current calendar month (local time) in bounded
// tables, with the state file that carries the month across restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/json/json.h"

namespace korvel::relay {

inline constexpr size_t kMaxTrackedNodes = 10000;
inline constexpr size_t kMaxTrackedMeshes = 10000;
inline constexpr std::string_view kOverflowMeshID = "(untracked)";
inline constexpr int64_t kStateVersion = 1;

// Midnight at the start of day 1 of t's month in the process's local zone.
Time startOfMonth(Time t);
// The same in a fixed zone given as seconds east of UTC.
Time startOfMonthAt(Time t, int offsetSeconds);
// "YYYY-MM" of t in the local zone or in a fixed offset.
std::string MonthText(Time t);
std::string MonthTextAt(Time t, int offsetSeconds);

struct NodeUsage {
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  uint64_t FramesSent = 0;
  uint64_t FramesReceived = 0;
  uint64_t FramesDropped = 0;

  uint64_t Total() const { return BytesSent + BytesReceived; }
  bool IsZero() const { return (BytesSent | BytesReceived | FramesSent | FramesReceived | FramesDropped) == 0; }
  void add(const NodeUsage& o) {
    BytesSent += o.BytesSent;
    BytesReceived += o.BytesReceived;
    FramesSent += o.FramesSent;
    FramesReceived += o.FramesReceived;
    FramesDropped += o.FramesDropped;
  }
  bool operator==(const NodeUsage&) const = default;
  json::Record ToJSON() const;
};

// One mesh's account for the month. Clients hold a shared pointer to it, so
// a roll that drops the account from the table never frees it under them.
struct meshAccount {
  explicit meshAccount(std::string meshID) : id(std::move(meshID)) {}
  const std::string id;
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> framesDroppedOverQuota{0};
  std::atomic<bool> overQuotaLogged{false};
  std::atomic<int64_t> clients{0};

  void reset() {
    bytesSent.store(0);
    bytesReceived.store(0);
    framesDroppedOverQuota.store(0);
    overQuotaLogged.store(false);
  }
};

struct usageKey {
  std::string meshID;
  std::string nodeKey;
  bool operator==(const usageKey&) const = default;
  bool operator<(const usageKey& o) const { return meshID != o.meshID ? meshID < o.meshID : nodeKey < o.nodeKey; }
};
struct usageKeyHash {
  size_t operator()(const usageKey& k) const {
    return std::hash<std::string>()(k.meshID) * 31 ^ std::hash<std::string>()(k.nodeKey);
  }
};
using LiveUsage = std::unordered_map<usageKey, NodeUsage, usageKeyHash>;

struct MeshReport {
  std::string MeshID;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  int64_t ClientsConnected = 0;
  bool OverQuota = false;
  uint64_t FramesDroppedOverQuota = 0;
};

struct NodeReport {
  std::string MeshID;
  std::string NodeKey;
  NodeUsage Usage;
  bool Live = false;
};

struct Snapshot {
  Time StartedAt;
  Time PeriodStart;
  int64_t ClientsConnected = 0;
  uint64_t ConnectionsAccepted = 0;
  uint64_t HandshakeFailures = 0;
  uint64_t FramesReceived = 0;
  uint64_t BytesReceived = 0;
  uint64_t FramesForwarded = 0;
  uint64_t BytesSent = 0;
  uint64_t DroppedSlowClient = 0;
  uint64_t DroppedNoPeer = 0;
  uint64_t DroppedOverQuota = 0;
  uint64_t HashCollisions = 0;
  uint64_t PeriodBytesSent = 0;
  uint64_t PeriodBytesReceived = 0;
  uint64_t MeshQuotaBytes = 0;
  int64_t NodesTracked = 0;
  uint64_t NodesUntracked = 0;
  int64_t MeshesTracked = 0;
  uint64_t MeshesUntracked = 0;
  std::vector<MeshReport> Meshes;
  std::vector<NodeReport> Nodes;

  json::Record ToJSON() const;
  // Prometheus text exposition, version 0.0.4.
  void WriteProm(std::string& out) const;
};

// Label value escaping for the exposition format.
std::string promLabel(std::string_view v);
void writePromMeshes(const Snapshot& s, std::string& out);

// JSON indented by two spaces per level, from the compact Go-compatible text.
std::string IndentJSON(std::string_view compact);

// The decoded state file.
struct stateNode {
  std::string mesh_id;
  std::string node_key;
  NodeUsage usage;
};
struct stateMesh {
  std::string mesh_id;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t frames_dropped_over_quota = 0;
};
struct stateFile {
  int64_t version = kStateVersion;
  Time period_start;
  int period_offset = 0;  // zone of period_start as written in the file
  Time saved_at;
  std::vector<stateNode> nodes;
  uint64_t nodes_untracked = 0;
  std::vector<stateMesh> meshes;
  uint64_t meshes_untracked = 0;
};

std::string EncodeStateFile(const Snapshot& s, Time savedAt);
// Errors carry the decoder's message; callers add the path.
Result<stateFile> DecodeStateFile(std::string_view data);

// Replaces path with data through a 0600 temporary file in the same
// directory, synced and renamed; readers see the old file or the new one.
Status writeFileAtomically(const std::string& path, std::string_view data);

class Metrics {
 public:
  using Clock = std::function<Time()>;

  Metrics();  // system clock, standard limits
  // newMetricsWithClock: for tests, with a fake clock and small tables.
  explicit Metrics(Clock clock, size_t maxNodes = kMaxTrackedNodes, size_t maxMeshes = kMaxTrackedMeshes);

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Process-wide counters since start, updated without the lock.
  std::atomic<uint64_t> connectionsAccepted{0};
  std::atomic<uint64_t> handshakeFailures{0};
  std::atomic<uint64_t> framesReceived{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> framesForwarded{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> droppedSlowClient{0};
  std::atomic<uint64_t> droppedNoPeer{0};
  std::atomic<uint64_t> droppedOverQuota{0};
  std::atomic<uint64_t> hashCollisions{0};

  std::shared_ptr<meshAccount> acquireMesh(const std::string& meshID);
  void releaseMesh(const std::shared_ptr<meshAccount>& account);
  void recordNodeUsage(const std::string& meshID, const std::string& nodeKey, const NodeUsage& u);
  bool rollPeriod();
  Snapshot snapshot(const LiveUsage& live, int64_t connected, uint64_t quota);
  void restore(const stateFile& f);

  Time now() const { return clock_(); }
  Time periodStart();

 private:
  bool rollPeriodLocked();

  Clock clock_;
  const size_t maxTrackedNodes_;
  const size_t maxTrackedMeshes_;
  std::mutex mu_;
  Time periodStart_;
  Time startedAt_;
  std::unordered_map<usageKey, NodeUsage, usageKeyHash> nodes_;
  std::unordered_map<std::string, std::shared_ptr<meshAccount>> meshes_;
  size_t namedMeshes_ = 0;  // entries of meshes_ other than the overflow account
  uint64_t untrackedNodes_ = 0;
  uint64_t untrackedMeshes_ = 0;
};

}  // namespace korvel::relay
