// Change events shared by every control-plane instance on one PostgreSQL
// database. Each instance keeps one connection of its own, outside the pool,
// that both LISTENs on the channel and sends the instance's own events with
// pg_notify; what arrives from other instances is republished into the local
// notifier, so their streams rebuild exactly as for a local change.
//
// Events are sent after the change committed (the publishers already publish
// after commit), not with NOTIFY inside the writer's transaction: the writers
// stay driver-neutral and hold no transaction open for the fan-out, and an
// event is never seen before the change it announces is visible.
//
// Notifications sent while a connection is down are lost, in both
// directions. So after every reconnect the instance (1) republishes a
// resynchronisation event locally, once LISTEN is in place, so each of its
// streams rebuilds from the database, and (2) sends one to the others, which
// may have missed what it published meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/server/notifier/notifier.h"

namespace korvel::fanout {

// The channel of a deployment in the schema "public". PostgreSQL scopes
// notifications to a database, not to a schema, so deployments that share a
// database through different schemas (search_path in the DSN) each get a
// channel of their own, named after their schema; see ChannelFor.
inline constexpr const char* kChannel = "korvel_events";

// "korvel_events" for the schema "public" (or none); otherwise
// "korvel_events_" and the first 16 hex digits of the schema name's SHA-256,
// which keeps any schema name a valid, short, lower-case channel name.
std::string ChannelFor(const std::string& schema);

class PgFanout {
 public:
  struct Options {
    std::string dsn;
    std::string instanceID;
    std::chrono::milliseconds minBackoff{100};
    std::chrono::milliseconds maxBackoff{10000};
    // A statement every so often on an idle connection, so a connection cut
    // without a FIN is noticed.
    std::chrono::milliseconds keepalive{15000};
    size_t maxQueued = 10000;
  };
  struct Counters {
    bool connected = false;
    uint64_t reconnects = 0;  // connections re-established after a loss
    uint64_t resyncs = 0;     // resynchronisations republished locally
    uint64_t sent = 0, received = 0;
    uint64_t dropped = 0;  // events that could not be sent (queue full, too large)
  };

  // Starts the connection thread; the first connection is made before this
  // returns, so a wrong DSN or an unreachable database is reported at once.
  static Result<std::unique_ptr<PgFanout>> Start(Options opts, std::shared_ptr<notifier::Notifier> local);
  ~PgFanout();

  // Queues an event published here for the other instances; never blocks.
  void Send(const notifier::Event& e);
  Counters counters() const;
  const std::string& instanceID() const { return opts_.instanceID; }
  const std::string& channel() const { return channel_; }

 private:
  PgFanout(Options opts, std::shared_ptr<notifier::Notifier> local);
  void Run(std::stop_token stop, void* first);
  // Serves one connection until it fails or stop is requested.
  void Serve(std::stop_token stop, void* conn);
  bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

  Options opts_;
  std::string channel_;  // fixed at start: the DSN names the schema
  std::shared_ptr<notifier::Notifier> local_;
  int wake_ = -1;  // eventfd: the queue has work, or stop
  mutable std::mutex mu_;
  std::deque<notifier::Event> queue_;
  bool resyncOthers_ = false;  // events were lost on the way out
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> reconnects_{0}, resyncs_{0}, sent_{0}, received_{0}, dropped_{0};
  std::jthread worker_;
};

}  // namespace korvel::fanout
