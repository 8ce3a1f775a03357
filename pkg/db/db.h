// The SQL layer shared by every server subsystem: one dialect in the code
// ("?" placeholders, double-quoted identifiers), two drivers underneath.
//
// SQLite: a small pool of connections opened with the DSN unchanged, each
// with a busy timeout so that concurrent writers wait instead of failing;
// explicit transactions take the write lock up front (BEGIN IMMEDIATE) so two
// readers can never deadlock upgrading. PostgreSQL: libpq connections in a
// pool (limits set by the caller).
//
// Every statement that fails, or takes 200 ms or more, is written to standard
// output with its SQL text (never its parameter values).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace korvel::db {

enum class Driver { kSQLite, kPostgres };

extern const Sentinel ErrNotFound;         // "record not found"
extern const Sentinel ErrUniqueViolation;  // a unique index or primary key refused a row

inline bool IsNotFound(const Error& e) { return e.Is(ErrNotFound); }
inline bool IsUniqueViolation(const Error& e) { return e.Is(ErrUniqueViolation); }

struct Null {};
using Value = std::variant<Null, int64_t, double, bool, std::string, Time>;
using Params = std::vector<Value>;

inline Value NullableTime(const std::optional<Time>& t) { return t ? Value(*t) : Value(Null{}); }

// One result row; cells in text form as the driver returned them.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}
  size_t size() const { return cells_.size(); }
  bool IsNull(size_t i) const { return !cells_.at(i).has_value(); }
  std::string Text(size_t i) const { return cells_.at(i).value_or(""); }
  int64_t Int(size_t i) const;
  bool Bool(size_t i) const;
  Time TimeAt(size_t i) const;  // NULL or unreadable: the zero time
  std::optional<Time> NullTime(size_t i) const;

 private:
  std::vector<std::optional<std::string>> cells_;
};

// Anything that runs statements: the database handle or a transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Driver driver() const = 0;
  // Rows affected.
  virtual Result<int64_t> Exec(std::string_view sql, const Params& params = {}) = 0;
  virtual Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {}) = 0;
  // A write whose outcome the caller does not need before its transaction
  // ends. Inside a PostgreSQL transaction it is held back and sent with the
  // transaction's next statement or its COMMIT, in the same round trip;
  // statements still run in the order they were given. Elsewhere it runs at
  // once. Its failure fails the transaction (or this call) with onFailure
  // (a bare sentinel gets the database's error as its cause); the
  // database's own message goes to the statement log.
  virtual Status ExecLater(std::string_view sql, const Params& params, const Error& onFailure);
  // A read the caller will make later in this transaction. Inside a
  // PostgreSQL transaction it is sent with the next statement, and the same
  // read (same SQL, same parameters) is then answered from what came back,
  // without a round trip, unless a write was sent in between (the read is
  // then made again). Elsewhere it does nothing.
  virtual void Prefetch(std::string_view, const Params&) {}
  // True inside Db::Tx: a statement that fails there may end the whole
  // transaction (PostgreSQL), so code that expects a refusal guards the
  // statement with a savepoint.
  virtual bool InTransaction() const { return false; }
  // First row, or ErrNotFound.
  Result<Row> QueryRow(std::string_view sql, const Params& params = {});
  // Single integer (COUNT(*) and friends).
  Result<int64_t> QueryInt(std::string_view sql, const Params& params = {});
};

struct Options {
  int maxOpen = 0;  // 0: driver default (SQLite 4, or 1 for in-memory databases)
  int maxIdle = 2;
  // How long an idle connection beyond maxIdle is kept before it is closed;
  // 0 closes it as soon as it is released.
  std::chrono::milliseconds idleGrace{0};
  std::chrono::seconds maxLifetime{0};  // 0: forever
  std::chrono::milliseconds busyTimeout{10000};
  std::chrono::milliseconds slowThreshold{200};
};

class Conn;
class Pool;

class Db : public Querier {
 public:
  static Result<std::shared_ptr<Db>> Open(Driver driver, const std::string& dsn, Options opts = {});
  ~Db() override;

  Driver driver() const override { return driver_; }
  Result<int64_t> Exec(std::string_view sql, const Params& params = {}) override;
  Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {}) override;

  // Runs fn inside one transaction: committed when fn succeeds, rolled back
  // when it fails (its error is returned). fn must use only the Querier it
  // is given (never this Db), and may run on another thread of the process.
  //
  // SQLite commits cost a few disk syncs each, and writers take turns, so
  // transactions of concurrent callers are committed in groups: a thread of
  // the handle runs every transaction queued meanwhile, each inside a
  // savepoint of one SQLite transaction (a failing fn rolls back only its
  // own work), and commits them with one COMMIT. Each caller returns after
  // that commit; if the COMMIT itself fails, every transaction of the group
  // fails with it.
  Status Tx(const std::function<Status(Querier&)>& fn);

  Status Ping();

 private:
  Db(Driver d, std::unique_ptr<Pool> pool);
  struct Pending;
  Status oneTx(const std::function<Status(Querier&)>& fn);
  Status groupTx(const std::function<Status(Querier&)>& fn);
  void runGroup(const std::vector<Pending*>& group);
  void commitLoop();
  Driver driver_;
  std::unique_ptr<Pool> pool_;
  // SQLite takes one writer at a time and makes the others sleep in its
  // busy handler (1 ms, then 2, 5, 10 ... 100 ms), so concurrent writers
  // spend most of their time asleep after the lock is free. Writers of this
  // process queue here instead and wake the moment it is released.
  std::mutex sqliteWriters_;
  // SQLite group commit: transactions waiting for their group, and the
  // thread that runs and commits the groups (started by the first).
  std::mutex groupMu_;
  std::condition_variable groupCv_;  // work queued, or stopping
  std::condition_variable doneCv_;   // a group ended
  std::deque<Pending*> groupQueue_;
  bool stopping_ = false;
  std::thread committer_;
};

// Serialises the start-up of control-plane instances sharing one PostgreSQL
// database: schema changes, repairs and seeding run by one instance at a
// time. Held on a connection of its own, outside the pool, for as long as the
// object lives; on SQLite (one instance per file) it holds nothing.
class StartupLock {
 public:
  // Logs through `waiting` when another instance holds the lock, before
  // waiting for it.
  static Result<std::unique_ptr<StartupLock>> Take(Driver driver, const std::string& dsn,
                                                   const std::function<void()>& waiting);
  ~StartupLock();
  StartupLock(const StartupLock&) = delete;
  StartupLock& operator=(const StartupLock&) = delete;

 private:
  explicit StartupLock(void* conn) : conn_(conn) {}
  void* conn_;  // PGconn*, or null
};

// "?" placeholders to "$1", "$2", ... outside quoted text.
std::string ToDollarPlaceholders(std::string_view sql);

}  // namespace korvel::db
