/*
 * Turns a node's usage and a whole relay snapshot into JSON records with snake_case keys, writing
 * times as RFC 3339 text through json::TimeText. Snapshot::ToJSON writes every scalar counter
 * first, then the mesh reports and the node reports as arrays in the order their vectors hold
 * them. Each node's usage is written by NodeUsage::ToJSON, so a node's usage has the same keys
 * here and in the state file.
 */
#include "pkg/relay/snapshot.h"
#include "pkg/json/json.h"

#include <utility>

namespace korvel::relay {

json::Record NodeUsage::ToJSON() const {
  json::Record r;
  r["bytes_sent"] = BytesSent;
  r["bytes_received"] = BytesReceived;
  r["frames_sent"] = FramesSent;
  r["frames_received"] = FramesReceived;
  r["frames_dropped"] = FramesDropped;
  return r;
}

json::Record Snapshot::ToJSON() const {
  json::Record r;
  r["started_at"] = json::TimeText(StartedAt, true);
  r["period_start"] = json::TimeText(PeriodStart, true);
  r["clients_connected"] = ClientsConnected;
  r["connections_accepted"] = ConnectionsAccepted;
  r["handshake_failures"] = HandshakeFailures;
  r["frames_received"] = FramesReceived;
  r["bytes_received"] = BytesReceived;
  r["frames_forwarded"] = FramesForwarded;
  r["bytes_sent"] = BytesSent;
  r["dropped_slow_client"] = DroppedSlowClient;
  r["dropped_peer_not_connected"] = DroppedNoPeer;
  // The key differs from the field name: DroppedNoPeer is published as
  // "dropped_peer_not_connected".
  r["dropped_over_quota"] = DroppedOverQuota;
  r["hash_collisions"] = HashCollisions;
  r["period_bytes_sent"] = PeriodBytesSent;
  r["period_bytes_received"] = PeriodBytesReceived;
  r["mesh_quota_bytes"] = MeshQuotaBytes;
  r["nodes_tracked"] = NodesTracked;
  r["nodes_untracked"] = NodesUntracked;
  r["meshes_tracked"] = MeshesTracked;
  r["meshes_untracked"] = MeshesUntracked;
  // The value is created as an array before the loop, so a snapshot with no meshes still writes an
  // array under "meshes".
  json::Record meshes = json::Record::array();
  for (const auto& m : Meshes) {
    json::Record e;
    e["mesh_id"] = m.MeshID;
    e["bytes_sent"] = m.BytesSent;
    e["bytes_received"] = m.BytesReceived;
    e["clients_connected"] = m.ClientsConnected;
    e["over_quota"] = m.OverQuota;
    e["frames_dropped_over_quota"] = m.FramesDroppedOverQuota;
    meshes.push_back(std::move(e));
  }
  r["meshes"] = std::move(meshes);
  json::Record nodes = json::Record::array();
  for (const auto& n : Nodes) {
    json::Record e;
    e["mesh_id"] = n.MeshID;
    e["node_key"] = n.NodeKey;
    e["usage"] = n.Usage.ToJSON();
    // Live is the only per-node field that goes here and not into the state file.
    e["live"] = n.Live;
    nodes.push_back(std::move(e));
  }
  r["nodes"] = std::move(nodes);
  return r;
}

}  // namespace korvel::relay
