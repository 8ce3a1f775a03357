/*
 * Collects process counters for the control plane and renders them, together with per-mesh node
 * counts, in the Prometheus text format. Registration outcomes, RPC calls and RPC errors are
 * updated under mu_, while the stream and push counters are atomics. WriteProm reads all of these,
 * takes mu_ for the guarded part and calls the optional listener and fanout callbacks under that
 * lock. MeshNodeCounts supplies the per-mesh node and online figures that WriteProm expects.
 */
#include "pkg/server/metrics.h"

#include "pkg/base/prom.h"

#include <fmt/format.h>

namespace korvel::server {

// The four outcomes are seeded at zero in a fixed order, so they are exported even before any
// registration, and always in that order.
Metrics::Metrics(Time startedAt)
    : startedAt_(startedAt), registrations_{{"new", 0}, {"repeat", 0}, {"reattached", 0}, {"rejected", 0}} {}

// A linear scan over the outcomes; an outcome not seen before is appended with a count of 1.
void Metrics::RecordRegistration(const std::string& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, n] : registrations_) {
    if (name == outcome) {
      ++n;
      return;
    }
  }
  registrations_.emplace_back(outcome, 1);
}

void Metrics::RecordRPC(const std::string& method, const std::string& code) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = method;
  // Once kMaxMethods distinct names are held, further new method names are counted under "other".
  // This bounds the label set, while methods already known keep their own entries.
  if (!rpcs_.count(name) && rpcs_.size() >= kMaxMethods) name = "other";
  ++rpcs_[name];
  // An empty code means the call succeeded, so only the total is counted.
  if (!code.empty()) ++rpcErrors_[{name, code}];
}

std::string escapeLabel(const std::string& v) { return prom::LabelValue(v); }

namespace {
// Every family name gets the "korvel_server_" prefix, matching the sample lines written after each
// header.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  prom::Header(out, std::string("korvel_server_") + name, type, help);
}
}  // namespace

// Node gauges come from counts alone, so they are written even when m is null.
std::string WriteProm(const Metrics* m, const std::vector<MeshNodeCount>& counts, Time now) {
  std::string out;
  Family(out, "nodes", "gauge", "Nodes registered in each mesh.");
  for (const auto& c : counts)
    out += fmt::format("korvel_server_nodes{{mesh=\"{}\"}} {}\n", escapeLabel(c.MeshID), c.Nodes);
  Family(out, "nodes_online", "gauge", "Nodes seen in the last five minutes, per mesh.");
  for (const auto& c : counts)
    out += fmt::format("korvel_server_nodes_online{{mesh=\"{}\"}} {}\n", escapeLabel(c.MeshID), c.Online);
  if (!m) return out;
  Family(out, "start_time_seconds", "gauge", "Start of this control-plane process, in Unix seconds.");
  out += fmt::format("korvel_server_start_time_seconds {}\n", m->startedAt_.Unix());
  Family(out, "uptime_seconds", "gauge", "Seconds since this control-plane process started.");
  out += fmt::format("korvel_server_uptime_seconds {}\n",
                     std::chrono::duration_cast<std::chrono::seconds>(now.Sub(m->startedAt_)).count());
  Family(out, "netmap_streams", "gauge", "Netmap streams currently open, one per connected node.");
  // Atomics are read without taking mu_, so these two values are not a snapshot taken together
  // with the guarded counters.
  out += fmt::format("korvel_server_netmap_streams {}\n", m->netmapStreams_.load(std::memory_order_relaxed));
  Family(out, "netmap_pushes_total", "counter", "Netmaps written to streaming nodes, initial and updates.");
  out += fmt::format("korvel_server_netmap_pushes_total {}\n", m->netmapPushes_.load(std::memory_order_relaxed));
  // m is const, so the cast is what allows locking its mutex here.
  auto& mm = const_cast<Metrics&>(*m);
  std::lock_guard<std::mutex> lock(mm.mu_);
  Family(out, "registrations_total", "counter", "RegisterNode calls by outcome.");
  // Only the first four entries, the outcomes seeded by the constructor, are written; appended
  // outcomes are counted but not exported.
  for (size_t i = 0; i < 4 && i < mm.registrations_.size(); ++i)
    out += fmt::format("korvel_server_registrations_total{{outcome=\"{}\"}} {}\n", mm.registrations_[i].first,
                       mm.registrations_[i].second);
  Family(out, "rpc_total", "counter", "gRPC calls routed to the control service, by full method name.");
  // The maps are iterated in key order, so lines come out sorted by method, then by code.
  for (const auto& [name, n] : mm.rpcs_)
    out += fmt::format("korvel_server_rpc_total{{method=\"{}\"}} {}\n", escapeLabel(name), n);
  Family(out, "rpc_errors_total", "counter", "gRPC calls that returned an error, by method and status code.");
  for (const auto& [key, n] : mm.rpcErrors_)
    out += fmt::format("korvel_server_rpc_errors_total{{method=\"{}\",code=\"{}\"}} {}\n", escapeLabel(key.first),
                       escapeLabel(key.second), n);
  // The refusal and fanout families appear only when their callbacks are set, and each callback
  // runs while mu_ is held.
  if (mm.listenerRefusals_) {
    auto r = mm.listenerRefusals_();
    Family(out, "http_connections_refused_total", "counter",
           "HTTP connections closed at once: over the per-listener cap or at the open-file limit.");
    out += fmt::format("korvel_server_http_connections_refused_total {}\n", r.connections);
    Family(out, "http_requests_refused_total", "counter",
           "HTTP requests answered 503 because the queue of work for the blocking pool was full.");
    out += fmt::format("korvel_server_http_requests_refused_total {}\n", r.requests);
  }
  if (mm.fanout_) {
    auto f = mm.fanout_();
    Family(out, "fanout_connected", "gauge",
           "1 while this instance's connection for sharing changes with other instances is up, else 0.");
    out += fmt::format("korvel_server_fanout_connected {}\n", f.connected ? 1 : 0);
    Family(out, "fanout_reconnects_total", "counter",
           "Times the connection for sharing changes with other instances was lost and made again.");
    out += fmt::format("korvel_server_fanout_reconnects_total {}\n", f.reconnects);
    Family(
        out, "fanout_resyncs_total", "counter",
        "Times every netmap stream of this instance rebuilt from the database because changes may have been missed.");
    out += fmt::format("korvel_server_fanout_resyncs_total {}\n", f.resyncs);
    Family(out, "fanout_events_sent_total", "counter", "Change events sent to the other instances.");
    out += fmt::format("korvel_server_fanout_events_sent_total {}\n", f.sent);
    Family(out, "fanout_events_received_total", "counter", "Change events received from the other instances.");
    out += fmt::format("korvel_server_fanout_events_received_total {}\n", f.received);
    Family(out, "fanout_events_dropped_total", "counter",
           "Change events that could not be sent (queue full or too large); the others resynchronise instead.");
    out += fmt::format("korvel_server_fanout_events_dropped_total {}\n", f.dropped);
  }
  return out;
}

// Produces one row per mesh that has at least one node, ordered by mesh id. With now at 12:00 the
// cutoff is 11:55, and a node last seen at 11:56 adds 1 to online.
Result<std::vector<MeshNodeCount>> MeshNodeCounts(db::Querier& q, Time now) {
  auto rows = q.Query(
      "SELECT \"mesh_id\", COUNT(*) AS nodes, SUM(CASE WHEN \"last_seen\" > ? THEN 1 ELSE 0 END) AS online FROM "
      "\"node_models\" GROUP BY \"mesh_id\" ORDER BY \"mesh_id\" ASC",
      {now.Add(-std::chrono::minutes(5))});
  if (!rows) return Fail(rows.error());
  std::vector<MeshNodeCount> out;
  for (const auto& r : *rows) out.push_back({r.Text(0), r.Int(1), r.Int(2)});
  return out;
}

}  // namespace korvel::server
