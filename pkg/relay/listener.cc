/*
 * Opens the relay's listening socket and runs its accept loop. Listen tries each candidate address
 * until one binds and listens; acceptLoop then hands each accepted socket to the next io_context
 * in turn, admits it against the connection and pending limits, and spawns handleConnection on
 * that context. When the loop ends, finish records the error (empty on a stop) and wakes whoever
 * waits on serveCv_.
 */
#include "pkg/relay/listener.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/relay/connection.h"
#include "pkg/relay/server.h"

namespace korvel::relay {

using boost::system::error_code;

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<std::unique_ptr<tcp::acceptor>> Listen(asio::io_context& ioc, const std::string& addr) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return Fail(fmt::format("listen tcp {}: missing port in address (use host:port, for example :4430)", addr));
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  // An empty host tries a dual-stack IPv6 socket first and falls back to IPv4 only if that socket
  // fails to open, bind or listen.
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), 0);
    candidates.emplace_back(tcp::v4(), 0);
  } else {
    tcp::resolver resolver(ioc);
    // The host is resolved with port "0" because the port text is parsed and range-checked
    // separately below, then set on each endpoint.
    auto results = resolver.resolve(host, "0", asio::ip::resolver_base::numeric_service, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  auto p = ParseInt(port);
  if (!p || *p < 0 || *p > 65535) return Fail(fmt::format("listen tcp {}: invalid port {}", addr, Quote(port)));
  // Holds the error of the latest failed candidate, which is the one reported if none succeeds.
  Error last;
  for (auto ep : candidates) {
    ep.port(static_cast<uint16_t>(*p));
    auto acc = std::make_unique<tcp::acceptor>(ioc);
    acc->open(ep.protocol(), ec);
    if (ec) {
      last = Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
      continue;
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
      continue;
    }
    return acc;
  }
  return Fail(last.ok() ? Error(fmt::format("listen tcp {}: no address to listen on", addr)) : last);
}

namespace {

bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

// Reserves a connection slot, then a pending slot by compare-and-swap; if either limit is reached,
// it gives back the connection slot. With maxConns 100 and 100 already open, the fetch_add gives
// 101, and the reservation is undone. A maxConns of 0 means no connection limit.
bool RelayServer::admit() {
  const int64_t n = conns_.fetch_add(1) + 1;
  if (opts_.maxConns > 0 && n > opts_.maxConns) {
    conns_.fetch_sub(1);
    return false;
  }
  int64_t p = pending_.load();
  do {
    if (p >= opts_.maxPending) {
      conns_.fetch_sub(1);
      return false;
    }
  } while (!pending_.compare_exchange_weak(p, p + 1));
  return true;
}

asio::awaitable<void> RelayServer::acceptLoop() {
  auto finish = [this](Error err) {
    std::lock_guard lock(serveMu_);
    acceptErr_ = std::move(err);
    acceptDone_ = true;
    serveCv_.notify_all();
  };
  for (;;) {
    // The socket is created on the chosen context, so the connection's coroutine and its timers
    // run there.
    asio::io_context& target = *iocs_[nextIoc_.fetch_add(1) % iocs_.size()];
    tcp::socket sock(target);
    error_code ec;
    co_await listener_->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A stop or a cancelled accept ends the loop without an error.
      if (stopping_.load() || ec == asio::error::operation_aborted) {
        finish(Error());
        co_return;
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // At the descriptor limit the waiting client is taken with the spare
        // descriptor and closed: refused and counted, not left hanging.
        if (spare_.RefuseOne(listener_->native_handle())) {
          metrics_->handshakeFailures.fetch_add(1);
          if (!atLimitLogged_.exchange(true))
            Logf("[relay] out of file descriptors: refusing new clients until some disconnect (raise LimitNOFILE)");
          continue;
        }
      }
      if (TemporaryAcceptError(ec)) {
        // Out of descriptors or similar: back off instead of giving up, so a
        // burst of connections cannot stop the relay for good.
        asio::steady_timer t(*iocs_[0], std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      finish(Error(fmt::format("accept tcp {}: {}", Addr(), ec.message())));
      co_return;
    }
    // Clearing the flag after a successful accept lets the next descriptor exhaustion be logged
    // again.
    if (atLimitLogged_.load(std::memory_order_relaxed)) atLimitLogged_.store(false);
    if (!admit()) {
      metrics_->handshakeFailures.fetch_add(1);
      sock.close(ec);
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // The socket is set non-blocking so that system calls made directly on its descriptor return
    // at once instead of waiting.
    sock.non_blocking(true, ignored);
    auto c = std::make_shared<Conn>(target, std::move(sock));
    auto remote = c->sock.remote_endpoint(ignored);
    if (!ignored) c->remote = EndpointText(remote);
    asio::co_spawn(target, handleConnection(std::move(c)), asio::detached);
  }
}

}  // namespace korvel::relay
