// What the relay reports: a node's usage, and the snapshot of every counter
// and table that /metrics, /metrics.json and the state file are made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/json/fwd.h"

namespace korvel::relay {

// Per-node traffic counters, all starting at zero; they are unsigned 64-bit, so sums wrap rather
// than fail if they overflow.
struct NodeUsage {
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  uint64_t FramesSent = 0;
  uint64_t FramesReceived = 0;
  uint64_t FramesDropped = 0;

  // Only bytes count toward the total, in both directions: 1 sent and 2 received give 3, and frame
  // counts are ignored.
  uint64_t Total() const { return BytesSent + BytesReceived; }
  // ORing all five counters gives zero only when every one of them is zero.
  bool IsZero() const { return (BytesSent | BytesReceived | FramesSent | FramesReceived | FramesDropped) == 0; }
  // Adds field by field with no cap, merging another usage record into this one.
  void add(const NodeUsage& o) {
    BytesSent += o.BytesSent;
    BytesReceived += o.BytesReceived;
    FramesSent += o.FramesSent;
    FramesReceived += o.FramesReceived;
    FramesDropped += o.FramesDropped;
  }
  // Compares all five counters; the state file test uses this to check a decoded usage against the
  // one it encoded.
  bool operator==(const NodeUsage&) const = default;
  json::Record ToJSON() const;
};

struct MeshReport {
  std::string MeshID;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  int64_t ClientsConnected = 0;
  bool OverQuota = false;
  uint64_t FramesDroppedOverQuota = 0;
};

// A node restored from a saved state file and not connected reports Live as false, as the server
// test checks after LoadState.
struct NodeReport {
  std::string MeshID;
  std::string NodeKey;
  NodeUsage Usage;
  bool Live = false;
};

// Only PeriodStart, Nodes, Meshes and the two untracked counts go into the state file; the other
// counters are kept only for the life of the process.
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
  // These period totals return to zero when the relay's clock enters a new month, while process
  // counters such as ConnectionsAccepted keep counting.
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
  // Prometheus text exposition, version 0.0.4 (prometheus.cc).
  void WriteProm(std::string& out) const;
};

}  // namespace korvel::relay
