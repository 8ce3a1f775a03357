#include "pkg/server/fanout/pgfanout.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/server/fanout/codec.h"

namespace korvel::fanout {

namespace {

// One statement carries at most this many events: one round trip for a
// burst, and a statement of bounded size.
constexpr size_t kBatch = 64;

// libpq's messages span lines; a log line must not.
std::string ConnError(PGconn* c) {
  std::string out;
  for (char ch : TrimSpace(PQerrorMessage(c))) {
    const bool space = ch == '\n' || ch == '\t' || ch == ' ';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : ch;
  }
  return out;
}

// Named in pg_stat_activity so an administrator can tell the listening
// connection of each instance from the pool's.
std::string ApplicationName(const std::string& instance) { return "korvel-fanout " + instance; }

// Connects and LISTENs. The channel is the one of the schema this connection
// lands in; on the first connection `channel` is empty and is set here.
Result<PGconn*> Connect(const std::string& dsn, const std::string& instance, std::string& channel) {
  const std::string app = ApplicationName(instance);
  const char* keys[] = {"dbname", "application_name", nullptr};
  const char* values[] = {dsn.c_str(), app.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (c == nullptr) return Fail(Error("postgres: out of memory"));
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = ConnError(c);
    PQfinish(c);
    return Fail(Error("postgres: connect: " + msg));
  }
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  if (channel.empty()) {
    PGresult* q = PQexec(c, "SELECT current_schema()");
    const bool ok = PQresultStatus(q) == PGRES_TUPLES_OK && PQntuples(q) == 1;
    std::string schema = ok && !PQgetisnull(q, 0, 0) ? PQgetvalue(q, 0, 0) : "";
    PQclear(q);
    if (!ok) {
      std::string msg = ConnError(c);
      PQfinish(c);
      return Fail(Error("postgres: read the current schema: " + msg));
    }
    channel = ChannelFor(schema);
  }
  // The channel is built from hex digits and underscores only.
  PGresult* r = PQexec(c, fmt::format("LISTEN {}", channel).c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) {
    std::string msg = ConnError(c);
    PQfinish(c);
    return Fail(Error("postgres: listen: " + msg));
  }
  return c;
}

}  // namespace

std::string ChannelFor(const std::string& schema) {
  if (schema.empty() || schema == "public") return kChannel;
  return std::string(kChannel) + "_" + Sha256Hex(schema).substr(0, 16);
}

PgFanout::PgFanout(Options opts, std::shared_ptr<notifier::Notifier> local)
    : opts_(std::move(opts)), local_(std::move(local)) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Result<std::unique_ptr<PgFanout>> PgFanout::Start(Options opts, std::shared_ptr<notifier::Notifier> local) {
  if (opts.instanceID.empty()) return Fail(Error("fanout: an instance id is required"));
  std::unique_ptr<PgFanout> f(new PgFanout(std::move(opts), std::move(local)));
  if (f->wake_ < 0) return Fail(Error("fanout: eventfd: " + ErrnoText(errno)));
  auto first = Connect(f->opts_.dsn, f->opts_.instanceID, f->channel_);
  if (!first) return Fail(first.error());
  PGconn* conn = *first;
  f->worker_ = std::jthread([self = f.get(), conn](std::stop_token stop) { self->Run(std::move(stop), conn); });
  return f;
}

PgFanout::~PgFanout() {
  worker_.request_stop();
  uint64_t one = 1;
  if (wake_ >= 0) {
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (worker_.joinable()) worker_.join();
  if (wake_ >= 0) ::close(wake_);
}

void PgFanout::Send(const notifier::Event& e) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= opts_.maxQueued) {
      // The others will have missed it: tell them to read everything again
      // once the queue drains.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      resyncOthers_ = true;
      return;
    }
    queue_.push_back(notifier::Event{e.Type, e.Payload});
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

PgFanout::Counters PgFanout::counters() const {
  return {connected_.load(), reconnects_.load(), resyncs_.load(), sent_.load(), received_.load(), dropped_.load()};
}

bool PgFanout::SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  pollfd p{wake_, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop.stop_requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    ::poll(&p, 1, static_cast<int>(left.count()));
    uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);  // queued events wait for the connection
  }
  return false;
}

void PgFanout::Run(std::stop_token stop, void* first) {
  PGconn* conn = static_cast<PGconn*>(first);
  Backoff backoff(opts_.minBackoff, opts_.maxBackoff);
  uint64_t failedAttempts = 0;
  while (!stop.stop_requested()) {
    if (conn == nullptr) {
      auto c = Connect(opts_.dsn, opts_.instanceID, channel_);
      if (!c) {
        // The first failure of an outage and then about every few minutes:
        // enough to see it lasting without a line per attempt.
        if (failedAttempts++ % 30 == 0)
          Logf("Change fan-out: cannot reconnect to PostgreSQL ({} attempts so far): {}", failedAttempts,
               c.error().message());
        if (!SleepFor(stop, backoff.Next())) break;
        continue;
      }
      conn = *c;
      failedAttempts = 0;
      backoff.Reset();
      reconnects_.fetch_add(1);
      Logf("Change fan-out: reconnected to PostgreSQL; every netmap stream of this instance rebuilds once");
      // LISTEN is in place, so anything committed from here on is either
      // notified or visible to the reads this event starts.
      resyncs_.fetch_add(1);
      local_->NotifyAll(notifier::Event{notifier::kResync, ""});
      std::lock_guard lock(mu_);
      resyncOthers_ = true;
    }
    connected_.store(true);
    Serve(stop, conn);
    connected_.store(false);
    std::string why = ConnError(conn);
    PQfinish(conn);
    conn = nullptr;
    if (stop.stop_requested()) break;
    Logf("Change fan-out: lost the PostgreSQL connection{}; reconnecting", why.empty() ? "" : ": " + why);
  }
  if (conn) PQfinish(conn);
}

void PgFanout::Serve(std::stop_token stop, void* raw) {
  PGconn* c = static_cast<PGconn*>(raw);
  const int sock = PQsocket(c);
  auto drainNotifies = [&] {
    while (PGnotify* n = PQnotifies(c)) {
      if (auto e = Accept(opts_.instanceID, n->extra ? n->extra : "")) {
        received_.fetch_add(1, std::memory_order_relaxed);
        local_->NotifyAll(*e);
      }
      PQfreemem(n);
    }
  };
  // Sends what is queued; false when the connection failed (what was taken
  // off the queue is then lost, and the others are told to resynchronise).
  auto flush = [&]() -> bool {
    while (true) {
      std::vector<std::string> payloads;
      {
        std::lock_guard lock(mu_);
        if (resyncOthers_) {
          resyncOthers_ = false;
          queue_.push_front(notifier::Event{notifier::kResync, ""});
        }
        while (!queue_.empty() && payloads.size() < kBatch) {
          auto text = Encode(opts_.instanceID, queue_.front());
          queue_.pop_front();
          if (!text) {
            Logf("Change fan-out: {}; other instances resynchronise instead", text.error().message());
            dropped_.fetch_add(1);
            resyncOthers_ = true;
            continue;
          }
          payloads.push_back(std::move(*text));
        }
      }
      if (payloads.empty()) return true;
      std::string sql = "SELECT ";
      std::vector<const char*> values;
      values.push_back(channel_.c_str());
      for (size_t i = 0; i < payloads.size(); ++i) {
        sql += fmt::format("{}pg_notify($1, ${})", i ? ", " : "", i + 2);
        values.push_back(payloads[i].c_str());
      }
      PGresult* r =
          PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
      const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
      if (!ok) {
        std::lock_guard lock(mu_);
        resyncOthers_ = true;
        return false;
      }
      sent_.fetch_add(payloads.size(), std::memory_order_relaxed);
      drainNotifies();
    }
  };

  auto lastTraffic = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    if (!flush()) return;
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(opts_.keepalive.count()));
    if (rc < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (!PQconsumeInput(c)) return;
      drainNotifies();
      if (PQstatus(c) != CONNECTION_OK) return;
      lastTraffic = std::chrono::steady_clock::now();
    }
    if (rc == 0 || std::chrono::steady_clock::now() - lastTraffic >= opts_.keepalive) {
      PGresult* r = PQexec(c, "SELECT 1");
      const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
      if (!ok) return;
      drainNotifies();
      lastTraffic = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace korvel::fanout
