#include "pkg/relay/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/base/fdlimit.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/relay/state_file.h"

namespace korvel::relay {

using boost::system::error_code;
using std::chrono::steady_clock;

// ---- chunks ---------------------------------------------------------------------

namespace {

constexpr size_t kChunkSize = 64 * 1024;  // the read buffer of a connection
constexpr size_t kPoolMax = 64;           // idle chunks kept per thread
// Reads a connection may do before other tasks of its thread get a turn.
// One keeps readers from filling queues faster than writers can drain them.
constexpr int kReadsPerTurn = 1;

struct ChunkPool {
  std::vector<Chunk*> free;
  ~ChunkPool() {
    for (Chunk* c : free) std::free(c);
  }
};
thread_local ChunkPool tlPool;

const uint8_t kPong[kFrameHeaderLen] = {FramePong, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

Chunk* ChunkNew(size_t minCap) {
  Chunk* c = nullptr;
  size_t cap = std::max(minCap, kChunkSize);
  if (cap == kChunkSize && !tlPool.free.empty()) {
    c = tlPool.free.back();
    tlPool.free.pop_back();
  } else {
    c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + cap));
    if (c == nullptr) std::abort();
    c->cap = static_cast<uint32_t>(cap);
  }
  c->refs.store(1, std::memory_order_relaxed);
  return c;
}

void ChunkRef(Chunk* c) { c->refs.fetch_add(1, std::memory_order_relaxed); }

void ChunkUnref(Chunk* c) {
  if (c == nullptr) return;
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (c->cap == kChunkSize && tlPool.free.size() < kPoolMax) {
    tlPool.free.push_back(c);
  } else {
    std::free(c);
  }
}

// ---- send queue --------------------------------------------------------------------

SendQueue::SendQueue(size_t capacity) : cap_(capacity), cells_(new Cell[capacity]) {
  for (size_t i = 0; i < cap_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

SendQueue::~SendQueue() {
  OutFrame f;
  while (TryPop(f)) ChunkUnref(f.chunk);
}

bool SendQueue::TryPush(const OutFrame& f) {
  size_t pos = enq_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos % cap_];
    size_t seq = cell.seq.load(std::memory_order_acquire);
    intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
    if (diff == 0) {
      if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.v = f;
        cell.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enq_.load(std::memory_order_relaxed);
    }
  }
}

bool SendQueue::TryPop(OutFrame& f) {
  size_t pos = deq_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos % cap_];
    size_t seq = cell.seq.load(std::memory_order_acquire);
    intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
    if (diff == 0) {
      if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        f = cell.v;
        cell.seq.store(pos + cap_, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // empty
    } else {
      pos = deq_.load(std::memory_order_relaxed);
    }
  }
}

bool SendQueue::Empty() const {
  size_t pos = deq_.load(std::memory_order_acquire);
  const Cell& cell = cells_[pos % cap_];
  return cell.seq.load(std::memory_order_acquire) != pos + 1;
}

// ---- connection ----------------------------------------------------------------------

// The socket side of one connection. Everything here runs on its io_context's
// single thread except Close() and Wake(), which post to it.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& ioc, tcp::socket sock) : ioc(ioc), sock(std::move(sock)), watchdogTimer(ioc), wake(ioc) {}

  asio::io_context& ioc;
  tcp::socket sock;
  asio::steady_timer watchdogTimer;
  asio::steady_timer wake;
  std::string remote;
  bool closed = false;
  steady_clock::time_point readDeadline = steady_clock::time_point::max();
  steady_clock::time_point writeDeadline = steady_clock::time_point::max();
  steady_clock::time_point armedAt = steady_clock::time_point::max();
  std::atomic<bool> sleeping{false};
  // The right to write to the socket. A sender's thread that queued frames
  // takes it to write them at once (saving a wake-up of this connection's
  // thread); the send task takes it otherwise. It is held only across
  // non-blocking calls, never across a wait, and CloseNow takes it for good,
  // so the descriptor is never closed (and reused) under a writer.
  std::atomic<bool> writeToken{false};
  // The socket was found full: only the send task writes, once there is room.
  std::atomic<bool> blocked{false};

  void CloseNow() {
    if (closed) return;
    closed = true;
    while (writeToken.exchange(true, std::memory_order_seq_cst)) std::this_thread::yield();
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    watchdogTimer.cancel();
    wake.cancel();
  }
  void Close() {
    asio::post(ioc, [self = shared_from_this()] { self->CloseNow(); });
  }
  // Makes the watchdog fire no later than t.
  void DeadlineBy(steady_clock::time_point t) {
    if (t < armedAt) {
      armedAt = t;
      watchdogTimer.expires_at(t);  // wakes the watchdog, which re-arms
    }
  }
  void Wake() {
    if (sleeping.load(std::memory_order_seq_cst) && sleeping.exchange(false)) {
      asio::post(ioc, [self = shared_from_this()] { self->wake.cancel(); });
    }
  }
};

RelayClient::RelayClient(std::string nodeKey, std::string meshID, std::shared_ptr<Conn> c, size_t queueLen)
    : NodeKey(std::move(nodeKey)),
      MeshID(std::move(meshID)),
      hash(KeyHash(NodeKey)),
      hashKey(HashValue(hash)),
      conn(std::move(c)),
      SendCh(queueLen) {}

NodeUsage RelayClient::usage() const {
  return NodeUsage{bytesSent.load(), bytesReceived.load(), framesSent.load(), framesReceived.load(),
                   framesDropped.load()};
}

void RelayClient::resetUsage() {
  bytesSent.store(0);
  bytesReceived.store(0);
  framesSent.store(0);
  framesReceived.store(0);
  framesDropped.store(0);
}

RelayClient::~RelayClient() {
  for (const auto& f : pending) ChunkUnref(f.chunk);
}

bool RelayClient::Enqueue(const OutFrame& f) { return SendCh.TryPush(f); }

// ---- addresses ----------------------------------------------------------------------

namespace {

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
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), 0);
    candidates.emplace_back(tcp::v4(), 0);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, "0", asio::ip::resolver_base::numeric_service, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  auto p = ParseInt(port);
  if (!p || *p < 0 || *p > 65535) return Fail(fmt::format("listen tcp {}: invalid port {}", addr, Quote(port)));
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

bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

// ---- server ------------------------------------------------------------------------

Result<std::unique_ptr<RelayServer>> NewRelayServer(const std::string& addr, std::string secret, ServerOptions opts) {
  if (secret.empty()) return Fail(ErrNoSecret);
  std::unique_ptr<RelayServer> s(new RelayServer(std::move(secret), std::move(opts)));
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
    n = want > 0 ? static_cast<unsigned>(std::min(want, 64)) : std::max(1u, std::thread::hardware_concurrency());
  }
  for (unsigned i = 0; i < n; ++i) iocs_.push_back(std::make_unique<asio::io_context>(1));
  metrics_ = std::make_unique<Metrics>(opts_.clock ? opts_.clock : Metrics::Clock([] { return Time::Now(); }),
                                       opts_.maxTrackedNodes, opts_.maxTrackedMeshes);
  clientsResetFor_ = metrics_->periodStart();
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

size_t RelayServer::ClientCount() {
  std::shared_lock lock(mu_);
  return clients_.size();
}

void RelayServer::StartThreads() {
  // Under threadsMu_: Shutdown may run on another thread at any moment, and
  // threads started after it looked would never be joined.
  std::lock_guard lock(threadsMu_);
  if (started_.load() || stopping_.load()) return;
  started_.store(true);
  for (auto& ioc : iocs_) {
    asio::io_context* p = ioc.get();
    threads_.emplace_back([p] {
      auto guard = asio::make_work_guard(*p);
      p->run();
    });
  }
}

Status RelayServer::Serve() {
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
    done.wait_for(std::chrono::seconds(5));
  } else {
    iocs_[0]->poll();
  }
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lock(serveMu_);
  acceptDone_ = true;
  serveCv_.notify_all();
}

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
    asio::io_context& target = *iocs_[nextIoc_.fetch_add(1) % iocs_.size()];
    tcp::socket sock(target);
    error_code ec;
    co_await listener_->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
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
    if (atLimitLogged_.load(std::memory_order_relaxed)) atLimitLogged_.store(false);
    if (!admit()) {
      metrics_->handshakeFailures.fetch_add(1);
      sock.close(ec);
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.non_blocking(true, ignored);
    auto c = std::make_shared<Conn>(target, std::move(sock));
    auto remote = c->sock.remote_endpoint(ignored);
    if (!ignored) c->remote = EndpointText(remote);
    asio::co_spawn(target, handleConnection(std::move(c)), asio::detached);
  }
}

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
    ~ConnCount() { n.fetch_sub(1); }
  } countGuard{conns_};

  // authenticate: one deadline for the three handshake messages.
  auto hsTimeout = opts_.handshakeTimeout.count() > 0 ? opts_.handshakeTimeout : std::chrono::milliseconds(10000);
  c->readDeadline = steady_clock::now() + hsTimeout;
  asio::co_spawn(c->ioc, watchdog(c), asio::detached);
  Result<HandshakeResult> hs = Fail("relay: too many handshake attempts");
  if (handshakes_.Allow(limiterKey(c->remote))) {
    hs = co_await ReadHandshake(c->sock, verifyMembership_);
  }
  handshakeDone();
  if (!hs || c->closed) {
    metrics_->handshakeFailures.fetch_add(1);
    c->CloseNow();
    co_return;
  }
  metrics_->connectionsAccepted.fetch_add(1);
  c->readDeadline = steady_clock::time_point::max();

  auto cl = std::make_shared<RelayClient>(std::move(hs->nodeKey), std::move(hs->meshID), c, opts_.sendQueueLen);
  cl->mesh = metrics_->acquireMesh(cl->MeshID);
  cl->lastSeen.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  if (!registerClient(cl)) {
    c->CloseNow();
    metrics_->releaseMesh(cl->mesh);
    co_return;
  }
  asio::co_spawn(c->ioc, sendLoop(cl), asio::detached);
  co_await readLoop(cl);

  unregisterClient(cl);
  rollPeriodIfNeeded();
  metrics_->recordNodeUsage(cl->MeshID, cl->NodeKey, cl->usage());
  c->CloseNow();  // also ends the send task
  metrics_->releaseMesh(cl->mesh);
}

bool RelayServer::registerClient(const std::shared_ptr<RelayClient>& cl) {
  std::unique_lock lock(mu_);
  if (auto it = clients_.find(cl->NodeKey); it != clients_.end()) {
    // The node reconnected: its old connection ends and cleans up after
    // itself without touching the entries made here.
    it->second->conn->Close();
  }
  if (auto it = byHash_.find(cl->hashKey); it != byHash_.end() && it->second->NodeKey != cl->NodeKey) {
    metrics_->hashCollisions.fetch_add(1);
    lock.unlock();
    Logf("[relay] rejecting node {}: addressing hash {} is already in use", cl->NodeKey.substr(0, 8),
         HexEncode(std::string_view(reinterpret_cast<const char*>(cl->hash.data()), cl->hash.size())));
    return false;
  }
  clients_[cl->NodeKey] = cl;
  byHash_[cl->hashKey] = cl;
  tableGen_.fetch_add(1);
  return true;
}

void RelayServer::unregisterClient(const std::shared_ptr<RelayClient>& cl) {
  std::unique_lock lock(mu_);
  if (auto it = clients_.find(cl->NodeKey); it != clients_.end() && it->second == cl) clients_.erase(it);
  if (auto it = byHash_.find(cl->hashKey); it != byHash_.end() && it->second == cl) byHash_.erase(it);
  tableGen_.fetch_add(1);
}

struct RelayServer::ForwardCache {
  uint64_t gen = 0;
  uint64_t hash = 0;
  std::shared_ptr<RelayClient> dest;
  bool sameMesh = false;
  // Clients given frames during the current read, to flush after it.
  std::vector<std::shared_ptr<RelayClient>> touched;
  void Touch(const std::shared_ptr<RelayClient>& c) {
    if (!touched.empty() && touched.back() == c) return;
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
  }
};

void RelayServer::relayPacket(RelayClient& from, Chunk* chunk, uint8_t* frame, uint32_t len, ForwardCache& cache,
                              uint64_t& forwarded, uint64_t& slow, uint64_t& noPeer) {
  // (Receivers of queued frames are flushed once per read, see readLoop.)
  const uint64_t h = HashValue(frame + 1);
  const uint64_t gen = tableGen_.load(std::memory_order_acquire);
  if (gen != cache.gen || h != cache.hash) {
    std::shared_ptr<RelayClient> dest;
    {
      std::shared_lock lock(mu_);
      if (auto it = byHash_.find(h); it != byHash_.end()) dest = it->second;
    }
    cache.gen = gen;
    cache.hash = h;
    cache.sameMesh = dest && dest->MeshID == from.MeshID;
    cache.dest = std::move(dest);
  }
  if (!cache.sameMesh) {
    ++noPeer;
    return;
  }
  if (const uint64_t quota = meshQuota_.load(std::memory_order_relaxed);
      quota != 0 && from.mesh->bytesSent.load(std::memory_order_relaxed) >= quota) {
    from.mesh->framesDroppedOverQuota.fetch_add(1, std::memory_order_relaxed);
    metrics_->droppedOverQuota.fetch_add(1, std::memory_order_relaxed);
    if (!from.mesh->overQuotaLogged.load(std::memory_order_relaxed) && !from.mesh->overQuotaLogged.exchange(true)) {
      Logf("[relay] mesh {} is over its monthly quota of {} bytes; dropping its frames until the month rolls over",
           from.MeshID, quota);
    }
    return;
  }
  std::memcpy(frame + 1, from.hash.data(), 8);
  ChunkRef(chunk);
  RelayClient& dest = *cache.dest;
  if (dest.Enqueue(OutFrame{chunk, frame, len})) {
    dest.framesSent.fetch_add(1, std::memory_order_relaxed);
    ++forwarded;
    cache.Touch(cache.dest);
  } else {
    ChunkUnref(chunk);
    dest.framesDropped.fetch_add(1, std::memory_order_relaxed);
    ++slow;
  }
}

asio::awaitable<void> RelayServer::readLoop(std::shared_ptr<RelayClient> cl) {
  Conn& c = *cl->conn;
  const int fd = c.sock.native_handle();
  Chunk* chunk = nullptr;
  size_t rpos = 0, wpos = 0;
  ForwardCache cache;
  auto lastRefresh = steady_clock::now();
  bool refreshed = false;
  int spins = 0;
  struct ChunkGuard {
    Chunk*& c;
    ~ChunkGuard() { ChunkUnref(c); }
  } guard{chunk};

  for (;;) {
    if (c.closed) break;
    const auto now = steady_clock::now();
    if (!refreshed || now - lastRefresh >= std::chrono::seconds(1)) {
      refreshed = true;
      lastRefresh = now;
      c.readDeadline = now + opts_.readTimeout;
      c.DeadlineBy(c.readDeadline);
      cl->lastSeen.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count(),
          std::memory_order_relaxed);
    }
    if (chunk == nullptr) {
      chunk = ChunkNew(kChunkSize);
      rpos = wpos = 0;
    }
    ssize_t n = ::recv(fd, chunk->data() + wpos, chunk->cap - wpos, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (rpos == wpos) {
        // Nothing half-read: hand the buffer back while the node is quiet,
        // so idle connections hold no receive memory.
        ChunkUnref(chunk);
        chunk = nullptr;
      }
      error_code ec;
      spins = 0;
      co_await c.sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (n <= 0) break;  // end of stream or error
    wpos += static_cast<size_t>(n);

    uint64_t frames = 0, bytes = 0, forwarded = 0, slow = 0, noPeer = 0;
    while (wpos - rpos >= kFrameHeaderLen) {
      uint8_t* f = chunk->data() + rpos;
      const size_t need = kFrameHeaderLen + FramePayloadLen(f);
      if (wpos - rpos < need) break;
      ++frames;
      bytes += need;
      switch (f[0]) {
        case FrameData:
          relayPacket(*cl, chunk, f, static_cast<uint32_t>(need), cache, forwarded, slow, noPeer);
          break;
        case FramePing:
          if (cl->Enqueue(OutFrame{nullptr, kPong, kFrameHeaderLen})) cache.Touch(cl);  // dropped silently when full
          break;
        default:
          break;  // unknown types are read in full and ignored
      }
      rpos += need;
    }
    if (frames != 0) {
      cl->framesReceived.fetch_add(frames, std::memory_order_relaxed);
      cl->bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
      cl->mesh->bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
      metrics_->framesReceived.fetch_add(frames, std::memory_order_relaxed);
      metrics_->bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
      if (forwarded) metrics_->framesForwarded.fetch_add(forwarded, std::memory_order_relaxed);
      if (slow) metrics_->droppedSlowClient.fetch_add(slow, std::memory_order_relaxed);
      if (noPeer) metrics_->droppedNoPeer.fetch_add(noPeer, std::memory_order_relaxed);
    }
    // Counted first, then sent: whoever sees a frame of this read sees it
    // counted too.
    for (auto& d : cache.touched) flush(*d);
    cache.touched.clear();

    // Make room for what comes next.
    if (rpos == wpos) {
      if (chunk->refs.load(std::memory_order_acquire) == 1) {
        rpos = wpos = 0;  // nobody holds a slice: reuse from the start
      } else if (chunk->cap - wpos < 2048) {
        ChunkUnref(chunk);
        chunk = nullptr;
      }
    } else {
      size_t need = kFrameHeaderLen;
      if (wpos - rpos >= kFrameHeaderLen) need += FramePayloadLen(chunk->data() + rpos);
      if (chunk->cap - rpos < need) {
        // The partial frame does not fit behind it: move it to a fresh buffer.
        Chunk* next = ChunkNew(need);
        std::memcpy(next->data(), chunk->data() + rpos, wpos - rpos);
        wpos -= rpos;
        rpos = 0;
        ChunkUnref(chunk);
        chunk = next;
      }
    }
    if (++spins >= kReadsPerTurn) {
      // Let the other connections of this thread have a turn.
      spins = 0;
      co_await asio::post(c.ioc, asio::use_awaitable);
    }
  }
}

RelayServer::WriteResult RelayServer::writeSome(RelayClient& cl, size_t& wrote) {
  constexpr size_t kBatch = 128;
  const int fd = cl.conn->sock.native_handle();
  auto& pend = cl.pending;
  iovec iov[kBatch];
  wrote = 0;
  for (;;) {
    OutFrame f;
    while (pend.size() < kBatch && cl.SendCh.TryPop(f)) pend.push_back(f);
    if (pend.empty()) return WriteResult::kDrained;
    const size_t n = pend.size();
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t skip = i == 0 ? cl.pendingOffset : 0;
      iov[i].iov_base = const_cast<uint8_t*>(pend[i].data) + skip;
      iov[i].iov_len = pend[i].len - skip;
      total += iov[i].iov_len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteResult::kBlocked;
      return WriteResult::kFailed;
    }
    const size_t done = static_cast<size_t>(w);
    wrote += done;
    cl.bytesSent.fetch_add(done, std::memory_order_relaxed);
    cl.mesh->bytesSent.fetch_add(done, std::memory_order_relaxed);
    metrics_->bytesSent.fetch_add(done, std::memory_order_relaxed);
    // Release the frames written in full; keep the position in the next.
    size_t adv = cl.pendingOffset + done, k = 0;
    while (k < n && adv >= pend[k].len) {
      adv -= pend[k].len;
      ChunkUnref(pend[k].chunk);
      ++k;
    }
    pend.erase(pend.begin(), pend.begin() + static_cast<std::ptrdiff_t>(k));
    cl.pendingOffset = adv;
    if (done < total) return WriteResult::kBlocked;  // the socket took only part
  }
}

void RelayServer::flush(RelayClient& cl) {
  Conn& c = *cl.conn;
  // Orders the caller's queue pushes before the looks below, pairing with
  // the writer's fence before it checks the queue on leaving.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (;;) {
    // A full socket is the send task's: it writes when there is room.
    if (c.blocked.load(std::memory_order_seq_cst)) return;
    // Someone else is writing; they look at the queue again before leaving.
    if (c.writeToken.exchange(true, std::memory_order_seq_cst)) return;
    size_t wrote;
    const WriteResult r = writeSome(cl, wrote);
    if (r != WriteResult::kDrained) c.blocked.store(true, std::memory_order_seq_cst);
    c.writeToken.store(false, std::memory_order_seq_cst);
    if (r != WriteResult::kDrained) {
      c.Wake();  // the send task waits for room (or finds the error and closes)
      return;
    }
    // A frame queued while the token was held may have been left to us.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (cl.SendCh.Empty()) return;
  }
}

asio::awaitable<void> RelayServer::sendLoop(std::shared_ptr<RelayClient> cl) {
  Conn& c = *cl->conn;
  bool deadlineSet = false;
  while (!c.closed) {
    if (c.writeToken.exchange(true, std::memory_order_seq_cst)) {
      // A sender's thread is writing for a moment; look again after it.
      co_await asio::post(c.ioc, asio::use_awaitable);
      continue;
    }
    size_t wrote;
    const WriteResult r = writeSome(*cl, wrote);
    if (r == WriteResult::kDrained) c.blocked.store(false, std::memory_order_seq_cst);
    if (r == WriteResult::kBlocked) c.blocked.store(true, std::memory_order_seq_cst);
    c.writeToken.store(false, std::memory_order_seq_cst);
    if (r == WriteResult::kFailed) {
      c.CloseNow();
      break;
    }
    if (wrote != 0 && deadlineSet) {
      deadlineSet = false;
      c.writeDeadline = steady_clock::time_point::max();
    }
    if (r == WriteResult::kBlocked) {
      if (!deadlineSet) {
        // The receiver is not keeping up: it has writeTimeout to take more
        // before the connection is given up.
        deadlineSet = true;
        c.writeDeadline = steady_clock::now() + opts_.writeTimeout;
        c.DeadlineBy(c.writeDeadline);
      }
      error_code ec;
      co_await c.sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        c.CloseNow();
        break;
      }
      continue;
    }
    // Drained: sleep until a flush finds the socket full or frames wait.
    c.sleeping.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!cl->SendCh.Empty() || c.blocked.load(std::memory_order_seq_cst)) {
      c.sleeping.store(false);
      continue;
    }
    c.wake.expires_at(steady_clock::time_point::max());
    error_code ec;
    co_await c.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> RelayServer::keepaliveLoop() {
  while (!stopping_.load()) {
    keepaliveTimer_->expires_after(opts_.keepaliveInterval);
    error_code ec;
    co_await keepaliveTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_.load()) break;
    dropIdleClients();
  }
}

void RelayServer::dropIdleClients() {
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
        if (auto h = byHash_.find(cl->hashKey); h != byHash_.end() && h->second == cl) byHash_.erase(h);
        it = clients_.erase(it);
        idle.push_back(std::move(cl));
      } else {
        ++it;
      }
    }
    if (!idle.empty()) tableGen_.fetch_add(1);
  }
  for (const auto& cl : idle) {
    Logf("[relay] dropping idle client {}", cl->NodeKey.substr(0, 8));
    cl->conn->Close();
  }
}

void RelayServer::rollPeriodIfNeeded() {
  metrics_->rollPeriod();
  const Time period = metrics_->periodStart();
  std::lock_guard reset(resetMu_);
  if (!(period > clientsResetFor_)) return;
  clientsResetFor_ = period;
  std::vector<std::shared_ptr<RelayClient>> all;
  {
    std::shared_lock lock(mu_);
    all.reserve(clients_.size());
    for (const auto& [k, cl] : clients_) all.push_back(cl);
  }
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
      live[usageKey{cl->MeshID, cl->NodeKey}].add(cl->usage());
      ++count;
    }
  }
  return metrics_->snapshot(live, count, meshQuota_.load());
}

Status RelayServer::SaveState(const std::string& path) {
  relay::Snapshot snap = Snapshot();
  return writeFileAtomically(path, EncodeStateFile(snap, metrics_->now()));
}

Status RelayServer::LoadState(const std::string& path) {
  // A save killed between creating its temporary file and the rename leaves
  // that file behind; the state itself is whole either way.
  if (int n = RemoveStaleTemporaries(path); n > 0)
    Logf("[relay] removed {} temporary state file(s) left by an interrupted save", n);
  auto sysErr = [&](const char* op, int err) {
    Error cause(fmt::format("{} {}: {}", op, path, std::strerror(err)));
    return Error::WithCause("relay: read state: " + cause.message(), cause);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(sysErr("open", errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(sysErr("read", e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto f = DecodeStateFile(data);
  if (!f)
    return Fail(Error::WithCause(fmt::format("relay: decode state {}: {}", path, f.error().message()), f.error()));
  if (f->version != kStateVersion)
    return Fail(
        fmt::format("relay: state {} has format version {}, this build reads {}", path, f->version, kStateVersion));
  metrics_->restore(*f);
  return {};
}

void RelayServer::RunStatePersistence(std::stop_token stop, const std::string& path, Duration interval) {
  std::mutex m;
  std::condition_variable_any cv;
  auto save = [&] {
    if (auto st = SaveState(path); !st)
      Logf("[relay] failed to save usage state to {}: {}", path, st.error().message());
  };
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    save();
    lock.lock();
  }
  lock.unlock();
  save();
}

}  // namespace korvel::relay
