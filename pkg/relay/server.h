// korvel-relay's server: admits members, forwards frames between nodes of one
// mesh, meters them, and enforces the per-mesh monthly egress quota.
//
// Threads: a small fixed pool, one io_context per thread. Every connection
// lives on one of them (its reader, writer and watchdog never run at the same
// time), so the socket needs no locking. Other threads reach a connection only
// through its lock-free send queue and write token, a wake-up post, or a
// posted close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <utility>  // before Boost 1.74 asio, whose awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/base/error.h"
#include "pkg/base/fdlimit.h"
#include "pkg/relay/handshake.h"
#include "pkg/relay/limiter.h"
#include "pkg/relay/usage.h"

namespace korvel::relay {

struct ServerOptions {
  int64_t maxConns = 10000;
  int64_t maxPending = 1024;
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds readTimeout{130000};
  std::chrono::milliseconds writeTimeout{5000};
  std::chrono::milliseconds idleTimeout{120000};
  std::chrono::milliseconds keepaliveInterval{30000};
  size_t sendQueueLen = 100;
  double limiterBurst = 30;
  double limiterPerSecond = 1;
  unsigned threads = 0;  // 0: $KORVEL_RELAY_THREADS, else one per CPU
  Metrics::Clock clock;  // empty: the system clock
  size_t maxTrackedNodes = kMaxTrackedNodes;
  size_t maxTrackedMeshes = kMaxTrackedMeshes;
};

struct Chunk;
class Conn;
class RelayClient;

class RelayServer {
 public:
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Accepts connections until Shutdown (no error) or a persistent accept
  // failure (returned; connections already open keep running).
  Status Serve();
  // Closes the listener and stops every task; open connections are dropped.
  void Shutdown();

  void SetMeshQuota(uint64_t bytes) { meshQuota_.store(bytes); }
  uint64_t MeshQuota() const { return meshQuota_.load(); }
  std::string Addr() const;
  uint16_t Port() const;
  size_t ClientCount();
  int64_t OpenConnections() const { return conns_.load(); }

  relay::Snapshot Snapshot();
  Status SaveState(const std::string& path);
  Status LoadState(const std::string& path);
  // Saves every interval until stop is requested, then once more.
  void RunStatePersistence(std::stop_token stop, const std::string& path, Duration interval);

  Metrics& metrics() { return *metrics_; }

 private:
  friend Result<std::unique_ptr<RelayServer>> NewRelayServer(const std::string&, std::string, ServerOptions);
  RelayServer(std::string secret, ServerOptions opts);

  // server.cc: the threads.
  void StartThreads();

  // listener.cc: accepting, and the caps on connections and handshakes.
  asio::awaitable<void> acceptLoop();
  bool admit();
  void handshakeDone() { pending_.fetch_sub(1); }

  // connection.cc: a connection from its handshake to its close.
  asio::awaitable<void> handleConnection(std::shared_ptr<Conn> c);
  asio::awaitable<void> watchdog(std::shared_ptr<Conn> c);

  // forward.cc: reading frames and queueing them for their receivers.
  struct ForwardCache;
  asio::awaitable<void> readLoop(std::shared_ptr<RelayClient> cl);
  void relayPacket(RelayClient& from, Chunk* chunk, uint8_t* frame, uint32_t len, ForwardCache& cache,
                   uint64_t& forwarded, uint64_t& slow, uint64_t& noPeer);

  // send.cc: writing queued frames.
  asio::awaitable<void> sendLoop(std::shared_ptr<RelayClient> cl);
  enum class WriteResult { kDrained, kBlocked, kFailed };
  // With the write token held: writes the pending bytes and then queued
  // frames until the queue is empty or the socket is full. wrote: bytes.
  WriteResult writeSome(RelayClient& cl, size_t& wrote);
  // From any thread, after queueing frames for cl: writes them at once when
  // nobody else is writing to cl and its socket has room, else leaves them
  // to whoever is (the send task when the socket is full).
  void flush(RelayClient& cl);

  // client_table.cc: the tables of connected clients.
  bool registerClient(const std::shared_ptr<RelayClient>& cl);
  void unregisterClient(const std::shared_ptr<RelayClient>& cl);
  asio::awaitable<void> keepaliveLoop();
  void dropIdleClients();
  void rollPeriodIfNeeded();
  // The calendar month whose start the connected clients' counters were last
  // zeroed for. The month may be rolled by any operation of the usage
  // tables (a new connection among them), so clients are compared with the
  // tables' current month rather than with the roll's own outcome.
  std::mutex resetMu_;
  Time clientsResetFor_;

  // io_contexts first: they must outlive every socket and timer below.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;  // guarded by threadsMu_
  std::unique_ptr<asio::ip::tcp::acceptor> listener_;
  ServerOptions opts_;
  SpareDescriptor spare_;
  std::atomic<bool> atLimitLogged_{false};
  std::string secret_;
  MembershipVerifier verifyMembership_;
  std::unique_ptr<Metrics> metrics_;
  attemptLimiter handshakes_;
  std::atomic<uint64_t> meshQuota_{0};
  std::atomic<int64_t> pending_{0};
  std::atomic<int64_t> conns_{0};
  std::atomic<size_t> nextIoc_{0};

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RelayClient>> clients_;
  std::unordered_map<uint64_t, std::shared_ptr<RelayClient>> byHash_;
  // Bumped under the write lock on every change of the tables, so readers
  // can keep a looked-up destination until the tables change.
  std::atomic<uint64_t> tableGen_{1};

  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::unique_ptr<asio::steady_timer> keepaliveTimer_;
  std::mutex serveMu_;
  std::condition_variable serveCv_;
  bool acceptDone_ = false;
  Error acceptErr_;
};

// Listens on addr at once; an empty secret fails with ErrNoSecret.
Result<std::unique_ptr<RelayServer>> NewRelayServer(const std::string& addr, std::string secret,
                                                    ServerOptions opts = {});

}  // namespace korvel::relay
