/*
 * Creates the relay server, sizes its pool of single-threaded io_contexts, runs one thread per
 * context, and stops them. NewRelayServer constructs the server, then listens on the first
 * context. Serve spawns the keepalive and accept tasks there, starts the threads and blocks until
 * acceptDone_ is set. Shutdown closes the listener and timer on context 0, stops every context,
 * joins the threads and releases Serve. The destructor runs Shutdown, then clears the client
 * tables before releasing the sockets and contexts.
 */
#include "pkg/relay/server.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "pkg/relay/connection.h"
#include "pkg/relay/listener.h"
#include "pkg/relay/relay_client.h"

namespace korvel::relay {

using boost::system::error_code;

Result<std::unique_ptr<RelayServer>> NewRelayServer(const std::string& addr, std::string secret, ServerOptions opts) {
  // An empty secret is refused before any socket is opened.
  if (secret.empty()) return Fail(ErrNoSecret);
  std::unique_ptr<RelayServer> s(new RelayServer(std::move(secret), std::move(opts)));
  // The listener belongs to the first context, where acceptLoop is later spawned.
  auto acc = Listen(*s->iocs_[0], addr);
  if (!acc) return Fail(acc.error());
  s->listener_ = std::move(*acc);
  return s;
}

RelayServer::RelayServer(std::string secret, ServerOptions opts)
    : opts_(std::move(opts)),
      secret_(std::move(secret)),
      handshakes_(opts_.limiterBurst, opts_.limiterPerSecond,
                  opts_.clock ? opts_.clock : Metrics::Clock([] { return Time::Now(); })) {
  unsigned n = opts_.threads;
  if (n == 0) {
    // KORVEL_RELAY_THREADS overrides the pool size (one per CPU by default),
    // for hosts where the relay shares its CPUs with other busy programs.
    const char* env = std::getenv("KORVEL_RELAY_THREADS");
    const int want = env ? std::atoi(env) : 0;
    // If the variable is "8", the pool has 8 threads; "200" is capped at 64. If it is "0" or does
    // not parse, the pool gets one thread per CPU, with at least 1 because hardware_concurrency
    // may return 0.
    n = want > 0 ? static_cast<unsigned>(std::min(want, 64)) : std::max(1u, std::thread::hardware_concurrency());
  }
  // The concurrency hint is 1 because each context is run by exactly one thread.
  for (unsigned i = 0; i < n; ++i) iocs_.push_back(std::make_unique<asio::io_context>(1));
  metrics_ = std::make_unique<Metrics>(opts_.clock ? opts_.clock : Metrics::Clock([] { return Time::Now(); }),
                                       opts_.maxTrackedNodes, opts_.maxTrackedMeshes);
  clientsResetFor_ = metrics_->periodStart();
  // Token expiry is judged by metrics_->now(), so an injected clock governs it too.
  verifyMembership_ = [this](std::string_view nodeKey, std::string_view token) {
    return VerifyMembershipToken(secret_, token, nodeKey, metrics_->now());
  };
  keepaliveTimer_ = std::make_unique<asio::steady_timer>(*iocs_[0]);
}

RelayServer::~RelayServer() {
  Shutdown();
  {
    std::unique_lock lock(mu_);
    clients_.clear();
    byHash_.clear();
  }
  // Suspended tasks are destroyed with their io_context; their sockets first.
  keepaliveTimer_.reset();
  listener_.reset();
  for (auto& ioc : iocs_) ioc.reset();
}

std::string RelayServer::Addr() const {
  error_code ec;
  auto ep = listener_->local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

uint16_t RelayServer::Port() const {
  error_code ec;
  auto ep = listener_->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void RelayServer::StartThreads() {
  // Under threadsMu_: Shutdown may run on another thread at any moment, and
  // threads started after it looked would never be joined.
  std::lock_guard lock(threadsMu_);
  // A second call, or a call after Shutdown began, starts nothing.
  if (started_.load() || stopping_.load()) return;
  started_.store(true);
  for (auto& ioc : iocs_) {
    asio::io_context* p = ioc.get();
    threads_.emplace_back([p] {
      // The work guard keeps run from returning while the context is idle; only stop ends it.
      auto guard = asio::make_work_guard(*p);
      p->run();
    });
  }
}

Status RelayServer::Serve() {
  // Once shutdown has begun, Serve returns success at once without spawning tasks.
  if (stopping_.load()) return {};
  asio::co_spawn(*iocs_[0], keepaliveLoop(), asio::detached);
  asio::co_spawn(*iocs_[0], acceptLoop(), asio::detached);
  StartThreads();
  std::unique_lock lock(serveMu_);
  serveCv_.wait(lock, [&] { return acceptDone_; });
  if (acceptErr_) return Fail(acceptErr_);
  return {};
}

void RelayServer::Shutdown() {
  // Only the first call proceeds; later ones, including the destructor's, return immediately.
  if (stopping_.exchange(true)) return;
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(*iocs_[0], [this, &closed] {
    error_code ec;
    if (listener_) listener_->close(ec);
    if (keepaliveTimer_) keepaliveTimer_->cancel();
    closed.set_value();
  });
  std::vector<std::thread> threads;
  {
    // After stopping_ is set no thread starts; take those that did.
    std::lock_guard lock(threadsMu_);
    threads = std::move(threads_);
    threads_.clear();
  }
  if (!threads.empty()) {
    // With threads running, it waits up to 5 seconds for the posted close to run on context 0.
    done.wait_for(std::chrono::seconds(5));
  } else {
    // With no threads, poll runs the posted close on the calling thread.
    iocs_[0]->poll();
  }
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lock(serveMu_);
  // This is set only after the threads are joined, so Serve returns once they have all exited.
  acceptDone_ = true;
  serveCv_.notify_all();
}

}  // namespace korvel::relay
