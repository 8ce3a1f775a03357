// The table of connected clients, by node key and by addressing hash:
// registration (a reconnecting node displaces its old connection), removal,
// the idle sweep, the month roll of the clients' own counters, and the
// snapshot that joins them with the usage tables.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/relay/connection.h"
#include "pkg/relay/relay_client.h"
#include "pkg/relay/server.h"

namespace korvel::relay {

using boost::system::error_code;

size_t RelayServer::ClientCount() {
  // A shared lock lets counts and snapshots run alongside each other; only table changes take the
  // unique lock.
  std::shared_lock lock(mu_);
  return clients_.size();
}

bool RelayServer::registerClient(const std::shared_ptr<RelayClient>& cl) {
  std::unique_lock lock(mu_);
  if (auto it = clients_.find(cl->NodeKey); it != clients_.end()) {
    // The node reconnected: its old connection ends and cleans up after
    // itself without touching the entries made here.
    it->second->conn->Close();
  }
  // Another node already owns this hash, so registering would make addressing ambiguous; the same
  // node reconnecting passes.
  if (auto it = byHash_.find(cl->hashKey); it != byHash_.end() && it->second->NodeKey != cl->NodeKey) {
    metrics_->hashCollisions.fetch_add(1);
    // The lock is released before logging so the log call does not hold up the table.
    lock.unlock();
    Logf("[relay] rejecting node {}: addressing hash {} is already in use", cl->NodeKey.substr(0, 8),
         HexEncode(std::string_view(reinterpret_cast<const char*>(cl->hash.data()), cl->hash.size())));
    return false;
  }
  // These assignments replace a reconnecting node's old entries; the old client's unregisterClient
  // then finds a different pointer and leaves them.
  clients_[cl->NodeKey] = cl;
  byHash_[cl->hashKey] = cl;
  // Bumped on every change to either table.
  tableGen_.fetch_add(1);
  return true;
}

void RelayServer::unregisterClient(const std::shared_ptr<RelayClient>& cl) {
  std::unique_lock lock(mu_);
  // Each entry is erased only while it still points to this client, so a displaced connection's
  // cleanup never removes its replacement.
  if (auto it = clients_.find(cl->NodeKey); it != clients_.end() && it->second == cl) clients_.erase(it);
  if (auto it = byHash_.find(cl->hashKey); it != byHash_.end() && it->second == cl) byHash_.erase(it);
  tableGen_.fetch_add(1);
}

asio::awaitable<void> RelayServer::keepaliveLoop() {
  while (!stopping_.load()) {
    keepaliveTimer_->expires_after(opts_.keepaliveInterval);
    error_code ec;
    // The error is captured rather than thrown, so a cancelled wait falls through to the stopping_
    // check.
    co_await keepaliveTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_.load()) break;
    dropIdleClients();
  }
}

void RelayServer::dropIdleClients() {
  // Nanoseconds since the epoch, the same scale as lastSeen; for example, a 5-minute idleTimeout
  // gives now minus 300000000000.
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.idleTimeout).count();
  std::vector<std::shared_ptr<RelayClient>> idle;
  {
    std::unique_lock lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second->lastSeen.load() < cutoff) {
        auto cl = it->second;
        // The hash entry goes only when it is this client's, as in unregisterClient.
        if (auto h = byHash_.find(cl->hashKey); h != byHash_.end() && h->second == cl) byHash_.erase(h);
        it = clients_.erase(it);
        idle.push_back(std::move(cl));
      } else {
        ++it;
      }
    }
    if (!idle.empty()) tableGen_.fetch_add(1);
  }
  // Connections are closed after the lock is released, using the list collected under it.
  for (const auto& cl : idle) {
    Logf("[relay] dropping idle client {}", cl->NodeKey.substr(0, 8));
    cl->conn->Close();
  }
}

void RelayServer::rollPeriodIfNeeded() {
  metrics_->rollPeriod();
  const Time period = metrics_->periodStart();
  // resetMu_ serialises callers, and the strictly-later check lets only the first caller after a
  // roll reset the clients.
  std::lock_guard reset(resetMu_);
  if (!(period > clientsResetFor_)) return;
  clientsResetFor_ = period;
  std::vector<std::shared_ptr<RelayClient>> all;
  {
    std::shared_lock lock(mu_);
    all.reserve(clients_.size());
    for (const auto& [k, cl] : clients_) all.push_back(cl);
  }
  // Resets run on a copied list, outside mu_.
  for (const auto& cl : all) cl->resetUsage();
}

relay::Snapshot RelayServer::Snapshot() {
  rollPeriodIfNeeded();
  LiveUsage live;
  int64_t count = 0;
  {
    std::shared_lock lock(mu_);
    live.reserve(clients_.size());
    for (const auto& [k, cl] : clients_) {
      // Usage is summed per mesh and node key, and count is the number of live clients.
      live[usageKey{cl->MeshID, cl->NodeKey}].add(cl->usage());
      ++count;
    }
  }
  return metrics_->snapshot(live, count, meshQuota_.load());
}

}  // namespace korvel::relay
