// A connection's life: the handshake under one deadline, registration,
// the read loop and send task, and the cleanup when it ends.
#include "pkg/relay/connection.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/relay/relay_client.h"
#include "pkg/relay/server.h"

namespace korvel::relay {

using boost::system::error_code;
using std::chrono::steady_clock;

// Re-arms its timer to the earlier of the two deadlines and checks again after each wake, closing
// the connection once either has passed.
asio::awaitable<void> RelayServer::watchdog(std::shared_ptr<Conn> c) {
  while (!c->closed) {
    const auto now = steady_clock::now();
    if (now >= c->readDeadline || now >= c->writeDeadline) {
      c->CloseNow();
      break;
    }
    c->armedAt = std::min(c->readDeadline, c->writeDeadline);
    c->watchdogTimer.expires_at(c->armedAt);
    error_code ec;
    co_await c->watchdogTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> RelayServer::handleConnection(std::shared_ptr<Conn> c) {
  struct ConnCount {
    std::atomic<int64_t>& n;
    // Runs on every co_return, so the connection count drops however the handler ends.
    ~ConnCount() { n.fetch_sub(1); }
  } countGuard{conns_};

  // authenticate: one deadline for the three handshake messages.
  auto hsTimeout = opts_.handshakeTimeout.count() > 0 ? opts_.handshakeTimeout : std::chrono::milliseconds(10000);
  c->readDeadline = steady_clock::now() + hsTimeout;
  asio::co_spawn(c->ioc, watchdog(c), asio::detached);
  Result<HandshakeResult> hs = Fail("relay: too many handshake attempts");
  // Handshake attempts are rate-limited per limiterKey of the remote address; a refused attempt
  // skips reading and keeps the failure set above.
  if (handshakes_.Allow(limiterKey(c->remote))) {
    hs = co_await ReadHandshake(c->sock, verifyMembership_);
  }
  // Called after every handshake, whether it succeeded or failed.
  handshakeDone();
  // closed may have been set by the watchdog when the handshake deadline passed.
  if (!hs || c->closed) {
    metrics_->handshakeFailures.fetch_add(1);
    c->CloseNow();
    co_return;
  }
  metrics_->connectionsAccepted.fetch_add(1);
  // Clears the handshake deadline so the watchdog stops closing on reads; idle clients are then
  // dropped by dropIdleClients.
  c->readDeadline = steady_clock::time_point::max();

  auto cl = std::make_shared<RelayClient>(std::move(hs->nodeKey), std::move(hs->meshID), c, opts_.sendQueueLen);
  cl->mesh = metrics_->acquireMesh(cl->MeshID);
  // Nanoseconds since the epoch, the scale that dropIdleClients compares against.
  cl->lastSeen.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  if (!registerClient(cl)) {
    c->CloseNow();
    // The mesh acquired above is released on this exit as well as at the end.
    metrics_->releaseMesh(cl->mesh);
    co_return;
  }
  asio::co_spawn(c->ioc, sendLoop(cl), asio::detached);
  co_await readLoop(cl);

  unregisterClient(cl);
  // The period is rolled before the usage is recorded, so the usage is recorded after any pending
  // month roll.
  rollPeriodIfNeeded();
  metrics_->recordNodeUsage(cl->MeshID, cl->NodeKey, cl->usage());
  c->CloseNow();  // also ends the send task
  metrics_->releaseMesh(cl->mesh);
}

}  // namespace korvel::relay
