// Usage accounting: process-wide counters since start, and per-node and
// per-mesh usage for the current calendar month (month.h) in bounded
// tables. Snapshots of them are what the relay reports (snapshot.h) and
// what the state file keeps (state_file.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/base/time.h"
#include "pkg/relay/snapshot.h"

namespace korvel::relay {

inline constexpr size_t kMaxTrackedNodes = 10000;
inline constexpr size_t kMaxTrackedMeshes = 10000;
inline constexpr std::string_view kOverflowMeshID = "(untracked)";

struct stateFile;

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
