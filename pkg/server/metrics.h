// In-memory counters of the control plane, rendered as Prometheus text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/db/db.h"

namespace korvel::server {

struct MeshNodeCount {
  std::string MeshID;
  int64_t Nodes = 0;
  int64_t Online = 0;
};

class Metrics {
 public:
  explicit Metrics(Time startedAt = Time::Now());

  void RecordRegistration(const std::string& outcome);
  // `code` is the canonical gRPC code name ("NotFound"); empty on success.
  void RecordRPC(const std::string& method, const std::string& code);
  void NetmapPushed() { netmapPushes_.fetch_add(1, std::memory_order_relaxed); }
  void StreamOpened() { netmapStreams_.fetch_add(1, std::memory_order_relaxed); }
  void StreamClosed() { netmapStreams_.fetch_sub(1, std::memory_order_relaxed); }

  static constexpr size_t kMaxMethods = 32;

  // What the HTTP listeners refused, read at each scrape. Set once, before
  // serving; unset, the two families are left out.
  struct ListenerRefusals {
    uint64_t connections = 0;  // over the per-listener cap or at the descriptor limit
    uint64_t requests = 0;     // answered 503 because the worker queue was full
  };
  // Under mu_: the listeners serve (and may be scraped) before start-up
  // hands their counters over.
  void SetListenerRefusals(std::function<ListenerRefusals()> fn) {
    std::lock_guard lock(mu_);
    listenerRefusals_ = std::move(fn);
  }

  // The change fan-out between instances on one PostgreSQL database, read
  // at each scrape; unset (SQLite), its families are left out.
  struct Fanout {
    bool connected = false;
    uint64_t reconnects = 0, resyncs = 0, sent = 0, received = 0, dropped = 0;
  };
  void SetFanout(std::function<Fanout()> fn) {
    std::lock_guard lock(mu_);
    fanout_ = std::move(fn);
  }

  // Writes the exposition text; `m` may be null (then only the per-mesh
  // families are written).
  friend std::string WriteProm(const Metrics* m, const std::vector<MeshNodeCount>& counts, Time now);

 private:
  Time startedAt_;
  std::atomic<uint64_t> netmapPushes_{0};
  std::atomic<int64_t> netmapStreams_{0};
  std::mutex mu_;
  std::vector<std::pair<std::string, uint64_t>> registrations_;
  std::map<std::string, uint64_t> rpcs_;
  std::map<std::pair<std::string, std::string>, uint64_t> rpcErrors_;
  std::function<ListenerRefusals()> listenerRefusals_;
  std::function<Fanout()> fanout_;
};

std::string WriteProm(const Metrics* m, const std::vector<MeshNodeCount>& counts, Time now);
Result<std::vector<MeshNodeCount>> MeshNodeCounts(db::Querier& q, Time now);
std::string escapeLabel(const std::string& v);

}  // namespace korvel::server
