/*
 * Renders a usage snapshot as Prometheus text: one unlabelled sample per relay-wide family, a
 * labelled family for dropped frames, then per-mesh families. Every family's name gets the
 * korvel_relay_ prefix and goes through prom::Header before its samples, and mesh ids go through
 * promLabel so quotes, backslashes and newlines in them stay inside the label. Output is appended
 * to the caller's string in a fixed order.
 */
#include "pkg/relay/prometheus.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "pkg/base/prom.h"

namespace korvel::relay {

std::string promLabel(std::string_view v) { return prom::LabelValue(v); }

namespace {
template <typename V>
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help, V v) {
  // Prefixes the bare name here, so callers pass names like "bytes_sent_total" and the header and
  // sample line always agree.
  std::string full = fmt::format("korvel_relay_{}", name);
  prom::Header(out, full, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", full, v);
}
// The int64_t parameter converts each signed value, such as PeriodStart.Unix(), to one type before
// Family formats it.
void FamilySigned(std::string& out, std::string_view name, std::string_view type, std::string_view help, int64_t v) {
  Family(out, name, type, help, v);
}
}  // namespace

void Snapshot::WriteProm(std::string& out) const {
  FamilySigned(out, "clients_connected", "gauge", "Clients currently connected to the relay.", ClientsConnected);
  Family(out, "connections_accepted_total", "counter", "Connections that completed the handshake.",
         ConnectionsAccepted);
  Family(out, "handshake_failures_total", "counter", "Connections rejected before the handshake completed.",
         HandshakeFailures);
  Family(out, "frames_received_total", "counter", "Frames read from clients.", FramesReceived);
  Family(out, "bytes_received_total", "counter", "Bytes read from clients.", BytesReceived);
  Family(out, "frames_forwarded_total", "counter", "Frames queued for their destination.", FramesForwarded);
  Family(out, "bytes_sent_total", "counter",
         "Bytes written to clients. This is the relay's egress, and what a cloud provider bills for.", BytesSent);
  // Written by hand because the family has one sample per reason label; the doubled braces are
  // fmt's escape for literal braces.
  fmt::format_to(std::back_inserter(out),
                 "# HELP korvel_relay_frames_dropped_total Frames the relay did not deliver, by reason.\n"
                 "# TYPE korvel_relay_frames_dropped_total counter\n"
                 "korvel_relay_frames_dropped_total{{reason=\"slow_client\"}} {}\n"
                 "korvel_relay_frames_dropped_total{{reason=\"peer_not_connected\"}} {}\n"
                 "korvel_relay_frames_dropped_total{{reason=\"over_quota\"}} {}\n",
                 DroppedSlowClient, DroppedNoPeer, DroppedOverQuota);
  // The over-quota count is also exposed as its own unlabelled family, with the same value as the
  // reason="over_quota" sample.
  Family(out, "frames_dropped_over_quota_total", "counter",
         "Frames dropped because their mesh had spent its monthly quota.", DroppedOverQuota);
  Family(out, "mesh_quota_bytes", "gauge", "Configured monthly egress cap per mesh, in bytes. Zero means none.",
         MeshQuotaBytes);
  Family(out, "hash_collisions_total", "counter",
         "Node keys that claimed an addressing hash already held by another key.", HashCollisions);
  Family(out, "period_bytes_sent", "gauge", "Bytes written to clients this calendar month.", PeriodBytesSent);
  Family(out, "period_bytes_received", "gauge", "Bytes read from clients this calendar month.", PeriodBytesReceived);
  FamilySigned(out, "period_start_seconds", "gauge", "Start of the current accounting month, in Unix seconds.",
               PeriodStart.Unix());
  FamilySigned(out, "nodes_tracked", "gauge", "Nodes in the per-node usage table.", NodesTracked);
  Family(out, "nodes_untracked_total", "counter", "Nodes dropped from the usage table because it was full.",
         NodesUntracked);
  FamilySigned(out, "meshes_tracked", "gauge", "Meshes in the per-mesh usage table.", MeshesTracked);
  Family(out, "meshes_untracked_total", "counter",
         "Meshes folded into the shared overflow account because the table was full.", MeshesUntracked);
  writePromMeshes(*this, out);
}

void writePromMeshes(const Snapshot& s, std::string& out) {
  constexpr size_t kListed = 200;
  // Takes the first n meshes in the snapshot's own order; nothing here sorts them, so which meshes
  // appear depends on how the snapshot lists them.
  const size_t n = std::min(kListed, s.Meshes.size());
  struct Fam {
    const char* name;
    const char* type;
    const char* help;
    // A plain function pointer works because none of the lambdas below captures anything.
    std::string (*value)(const MeshReport&);
  };
  static const Fam kFams[] = {
      {"period_bytes_sent", "gauge",
       "Bytes written this calendar month to the clients of a mesh. What the per-mesh quota is measured against.",
       [](const MeshReport& m) { return std::to_string(m.BytesSent); }},
      {"period_bytes_received", "gauge", "Bytes read this calendar month from the clients of a mesh.",
       [](const MeshReport& m) { return std::to_string(m.BytesReceived); }},
      {"clients_connected", "gauge", "Clients of a mesh currently connected.",
       [](const MeshReport& m) { return std::to_string(m.ClientsConnected); }},
      {"over_quota", "gauge", "1 while a mesh is over its monthly quota and its frames are being dropped.",
       [](const MeshReport& m) { return std::string(m.OverQuota ? "1" : "0"); }},
      {"frames_dropped_over_quota_total", "counter",
       "Frames of a mesh dropped this calendar month because it was over quota.",
       [](const MeshReport& m) { return std::to_string(m.FramesDroppedOverQuota); }},
  };
  // Families are the outer loop, so each family's header appears once, followed by all of its
  // per-mesh samples.
  for (const auto& f : kFams) {
    prom::Header(out, fmt::format("korvel_relay_mesh_{}", f.name), f.type, f.help);
    for (size_t i = 0; i < n; ++i) {
      fmt::format_to(std::back_inserter(out), "korvel_relay_mesh_{}{{mesh=\"{}\"}} {}\n", f.name,
                     promLabel(s.Meshes[i].MeshID), f.value(s.Meshes[i]));
    }
  }
  // n never exceeds the mesh count, so this difference cannot wrap; 250 meshes give 200 listed and
  // 50 here.
  fmt::format_to(std::back_inserter(out),
                 "# HELP korvel_relay_meshes_unlisted Meshes with usage this month that did not fit in the "
                 "per-mesh series above.\n# TYPE korvel_relay_meshes_unlisted gauge\nkorvel_relay_meshes_unlisted {}\n",
                 s.Meshes.size() - n);
}

}  // namespace korvel::relay
