/*
 * Keeps the relay's usage accounts: a capped per-node table and a capped per-mesh table for the
 * current calendar month, plus process-wide atomic counters. Every locked entry point first calls
 * rollPeriodLocked, so the first operation after a month boundary clears the tables before it
 * touches them. Clients share mesh accounts through acquireMesh and releaseMesh, and the clients
 * count decides which accounts survive a roll. snapshot copies the tables under mu_ and merges the
 * caller's live usage outside it. restore replaces the tables from a saved state file only when
 * that file is for the current month.
 */
#include "pkg/relay/usage.h"

#include <algorithm>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/relay/month.h"
#include "pkg/relay/state_file.h"

namespace korvel::relay {

Metrics::Metrics() : Metrics([] { return Time::Now(); }) {}

Metrics::Metrics(Clock clock, size_t maxNodes, size_t maxMeshes)
    : clock_(std::move(clock)), maxTrackedNodes_(maxNodes), maxTrackedMeshes_(maxMeshes) {
  // One clock reading sets both times, so a start just before midnight on a month's last day
  // cannot put startedAt_ in one month and periodStart_ in the next.
  Time now = clock_();
  startedAt_ = now;
  periodStart_ = startOfMonth(now);
}

Time Metrics::periodStart() {
  std::lock_guard lock(mu_);
  return periodStart_;
}

bool Metrics::rollPeriodLocked() {
  Time s = startOfMonth(clock_());
  // Only a later month rolls. A clock that steps back leaves the period and the tables as they
  // are.
  if (!(s > periodStart_)) return false;
  periodStart_ = s;
  nodes_.clear();
  untrackedNodes_ = 0;
  untrackedMeshes_ = 0;
  // Accounts still held by clients are zeroed in place, so their pointers keep counting for the
  // new month. Unheld ones are dropped, and namedMeshes_ follows; the overflow account is never
  // counted in it.
  for (auto it = meshes_.begin(); it != meshes_.end();) {
    if (it->second->clients.load() != 0) {
      it->second->reset();
      ++it;
    } else {
      if (it->first != kOverflowMeshID) --namedMeshes_;
      it = meshes_.erase(it);
    }
  }
  return true;
}

bool Metrics::rollPeriod() {
  std::lock_guard lock(mu_);
  return rollPeriodLocked();
}

std::shared_ptr<meshAccount> Metrics::acquireMesh(const std::string& meshID) {
  std::lock_guard lock(mu_);
  rollPeriodLocked();
  std::string name = meshID;
  auto it = meshes_.find(meshID);
  if (it == meshes_.end()) {
    // A new named mesh past the cap shares the overflow account. untrackedMeshes_ grows per
    // acquisition, not per distinct ID, so acquiring an unknown mesh three times adds 3. The
    // overflow account sits outside the cap, so the table can hold maxTrackedMeshes_ + 1 entries.
    if (meshID != kOverflowMeshID && namedMeshes_ >= maxTrackedMeshes_) {
      ++untrackedMeshes_;
      name = std::string(kOverflowMeshID);
    }
    it = meshes_.find(name);
    if (it == meshes_.end()) {
      it = meshes_.emplace(name, std::make_shared<meshAccount>(name)).first;
      if (name != kOverflowMeshID) ++namedMeshes_;
    }
  }
  // The count is raised while mu_ is held, so a roll cannot drop the account between its lookup
  // and this increment.
  it->second->clients.fetch_add(1);
  return it->second;
}

void Metrics::releaseMesh(const std::shared_ptr<meshAccount>& account) {
  // No lock is taken, because only the atomic count changes. The account stays in the table until
  // a roll finds its count at zero.
  if (account) account->clients.fetch_sub(1);
}

void Metrics::recordNodeUsage(const std::string& meshID, const std::string& nodeKey, const NodeUsage& u) {
  // All-zero usage returns before the lock is taken, so it neither rolls the period nor creates an
  // entry.
  if (u.IsZero()) return;
  std::lock_guard lock(mu_);
  rollPeriodLocked();
  usageKey key{meshID, nodeKey};
  auto it = nodes_.find(key);
  // A known key always accumulates, even when the table is full. Only new keys past
  // maxTrackedNodes_ are counted as untracked, once per call.
  if (it != nodes_.end()) {
    it->second.add(u);
  } else if (nodes_.size() >= maxTrackedNodes_) {
    ++untrackedNodes_;
  } else {
    nodes_.emplace(std::move(key), u);
  }
}

Snapshot Metrics::snapshot(const LiveUsage& live, int64_t connected, uint64_t quota) {
  Snapshot s;
  LiveUsage merged;
  {
    std::lock_guard lock(mu_);
    rollPeriodLocked();
    // The tables are copied under mu_. The merge with live usage and the sorting happen after the
    // lock is released.
    merged = nodes_;
    s.Meshes.reserve(meshes_.size());
    for (const auto& [id, a] : meshes_) {
      MeshReport m;
      m.MeshID = id;
      m.BytesSent = a->bytesSent.load();
      m.BytesReceived = a->bytesReceived.load();
      m.ClientsConnected = a->clients.load();
      // A quota of 0 means no quota. Example: with a quota of 1000, a mesh that has sent 1000
      // bytes is reported over quota.
      m.OverQuota = quota != 0 && m.BytesSent >= quota;
      m.FramesDroppedOverQuota = a->framesDroppedOverQuota.load();
      s.Meshes.push_back(std::move(m));
    }
    s.StartedAt = startedAt_;
    s.PeriodStart = periodStart_;
    s.NodesUntracked = untrackedNodes_;
    s.MeshesUntracked = untrackedMeshes_;
  }
  // Live entries add to the stored usage of the same key, or appear on their own with no cap.
  // NodesTracked therefore counts stored and live keys together.
  for (const auto& [k, u] : live) merged[k].add(u);
  // These counters are read without the lock, so they may include traffic later than the tables
  // copied above.
  s.ConnectionsAccepted = connectionsAccepted.load();
  s.HandshakeFailures = handshakeFailures.load();
  s.FramesReceived = framesReceived.load();
  s.BytesReceived = bytesReceived.load();
  s.FramesForwarded = framesForwarded.load();
  s.BytesSent = bytesSent.load();
  s.DroppedSlowClient = droppedSlowClient.load();
  s.DroppedNoPeer = droppedNoPeer.load();
  s.DroppedOverQuota = droppedOverQuota.load();
  s.HashCollisions = hashCollisions.load();
  s.ClientsConnected = connected;
  s.MeshQuotaBytes = quota;
  s.Nodes.reserve(merged.size());
  for (auto& [k, u] : merged) {
    // Live is set only for keys present in the caller's live map.
    NodeReport n{k.meshID, k.nodeKey, u, live.contains(k)};
    s.PeriodBytesSent += u.BytesSent;
    s.PeriodBytesReceived += u.BytesReceived;
    s.Nodes.push_back(std::move(n));
  }
  s.NodesTracked = static_cast<int64_t>(s.Nodes.size());
  // Nodes are ordered by total usage, largest first, then by mesh ID and node key, so equal totals
  // always come out in the same order.
  std::sort(s.Nodes.begin(), s.Nodes.end(), [](const NodeReport& a, const NodeReport& b) {
    if (a.Usage.Total() != b.Usage.Total()) return a.Usage.Total() > b.Usage.Total();
    if (a.MeshID != b.MeshID) return a.MeshID < b.MeshID;
    return a.NodeKey < b.NodeKey;
  });
  std::sort(s.Meshes.begin(), s.Meshes.end(), [](const MeshReport& a, const MeshReport& b) {
    if (a.BytesSent != b.BytesSent) return a.BytesSent > b.BytesSent;
    return a.MeshID < b.MeshID;
  });
  s.MeshesTracked = static_cast<int64_t>(s.Meshes.size());
  return s;
}

void Metrics::restore(const stateFile& f) {
  std::lock_guard lock(mu_);
  rollPeriodLocked();
  // The state must be for the current month, compared after this call's own roll. Otherwise the
  // log says why and the current tables stay as they are.
  if (startOfMonthAt(f.period_start, f.period_offset) != periodStart_) {
    Logf("[relay] usage state is for the month starting {}, not {}; starting the month at zero",
         MonthTextAt(f.period_start, f.period_offset), MonthText(periodStart_));
    return;
  }
  std::unordered_map<usageKey, NodeUsage, usageKeyHash> nodes;
  // Entries dropped here for the cap add to the untracked count the file already carried.
  uint64_t untrackedNodes = f.nodes_untracked;
  for (const auto& n : f.nodes) {
    usageKey key{n.mesh_id, n.node_key};
    if (auto it = nodes.find(key); it != nodes.end()) {
      it->second = n.usage;  // a repeated key replaces the earlier one
    } else if (nodes.size() < maxTrackedNodes_) {
      nodes.emplace(std::move(key), n.usage);
    } else {
      ++untrackedNodes;
    }
  }
  std::unordered_map<std::string, std::shared_ptr<meshAccount>> meshes;
  size_t named = 0;
  uint64_t untrackedMeshes = f.meshes_untracked;
  for (const auto& m : f.meshes) {
    const bool overflow = m.mesh_id == kOverflowMeshID;
    // A mesh ID listed twice keeps one account with the later entry's values.
    auto it = meshes.find(m.mesh_id);
    if (it == meshes.end()) {
      if (!overflow && named >= maxTrackedMeshes_) {
        ++untrackedMeshes;
        continue;
      }
      // Accounts that clients already hold are updated in place so that
      // their pointers stay the accounts of record.
      auto old = meshes_.find(m.mesh_id);
      auto acct = old != meshes_.end() ? old->second : std::make_shared<meshAccount>(m.mesh_id);
      it = meshes.emplace(m.mesh_id, std::move(acct)).first;
      if (!overflow) ++named;
    }
    // Restored counts overwrite whatever the account held, and overQuotaLogged is cleared on every
    // restored account.
    it->second->bytesSent.store(m.bytes_sent);
    it->second->bytesReceived.store(m.bytes_received);
    it->second->framesDroppedOverQuota.store(m.frames_dropped_over_quota);
    it->second->overQuotaLogged.store(false);
  }
  // Accounts held by clients but absent from the file stay in the table with their current counts.
  // They are added without the cap check, so a held pointer always remains an account of record.
  for (const auto& [id, a] : meshes_) {
    if (a->clients.load() != 0 && !meshes.contains(id)) {
      meshes.emplace(id, a);
      if (id != kOverflowMeshID) ++named;
    }
  }
  // The new tables replace the old ones only after both are built. Unheld accounts that the file
  // does not list are dropped here.
  nodes_ = std::move(nodes);
  meshes_ = std::move(meshes);
  namedMeshes_ = named;
  untrackedNodes_ = untrackedNodes;
  untrackedMeshes_ = untrackedMeshes;
}

}  // namespace korvel::relay
