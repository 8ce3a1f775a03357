#include "pkg/db/db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace korvel::db {

const Sentinel ErrNotFound("record not found");
const Sentinel ErrUniqueViolation("unique constraint violated");

int64_t Row::Int(size_t i) const {
  auto v = ParseInt(Text(i));
  if (v) return *v;
  // SQLite may hand back a real for an integer column written as one.
  try {
    return static_cast<int64_t>(std::stod(Text(i)));
  } catch (...) {
    return 0;
  }
}

bool Row::Bool(size_t i) const {
  std::string t = Text(i);
  return t == "1" || t == "t" || t == "true" || t == "TRUE";
}

Time Row::TimeAt(size_t i) const { return NullTime(i).value_or(Time()); }

std::optional<Time> Row::NullTime(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return ParseTimestamp(Text(i));
}

std::string ToDollarPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
      continue;
    }
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Connections

struct ExecResult {
  std::vector<Row> rows;
  int64_t affected = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> Run(std::string_view sql, const Params& params) = 0;
  virtual bool Healthy() const = 0;
  // Holds a statement back to travel with the next one Run sends, in the
  // same round trip; false where the driver runs every statement at once.
  // A held statement that fails fails the statement it travelled with, with
  // `onFailure`.
  virtual bool Hold(std::string_view, const Params&, const Error&) { return false; }
  // Holds a read the same way; its rows answer the same read later (see
  // Querier::Prefetch).
  virtual void Prefetch(std::string_view, const Params&) {}
  // Forgets the held statements; true when nothing of the transaction has
  // reached the server yet (its BEGIN was held too), so there is nothing to
  // roll back.
  virtual bool DropHeld() { return false; }
  // True when the connection is known to be outside any transaction and
  // ready for the next caller (after a failed COMMIT and its ROLLBACK).
  virtual bool Idle() const { return false; }
  std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
};

namespace {

// A held write's failure as its caller chose to report it; a bare sentinel
// gets the database's error as its cause (matched by Is, not shown). An
// error that has a chain of its own keeps it whole.
Error Because(const Error& onFailure, const Error& cause) {
  const Sentinel* s = onFailure.sentinel();
  if (s == nullptr || onFailure.cause() != nullptr) return onFailure;
  return Error::Tagged(*s, onFailure.message(), cause);
}

// SQLite's own busy handler sleeps on a fixed schedule (1, 2, 5, 10 ... 100
// ms) whenever another connection holds a lock it needs, so under load a
// statement sleeps long after the lock is free; reads were seen waiting
// seconds behind a stream of short writes. Connections of this process wait
// here instead, woken the moment a statement of this process ends; a lock
// held by another process is polled every few milliseconds. The total wait
// is bounded like SQLite's busy timeout.
struct WriteGate {
  std::chrono::milliseconds timeout;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t ended = 0;  // statements ended so far

  void StatementEnded() {
    {
      std::lock_guard lock(mu);
      ++ended;
    }
    cv.notify_all();
  }

  static int Busy(void* self, int attempts) {
    auto* g = static_cast<WriteGate*>(self);
    // SQLite counts the attempts of one wait from 0; the wait's start is
    // kept per thread, as a connection is used by one thread at a time.
    thread_local std::chrono::steady_clock::time_point started;
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) started = now;
    if (now - started >= g->timeout) return 0;
    std::unique_lock lock(g->mu);
    const uint64_t seen = g->ended;
    g->cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return g->ended != seen; });
    return 1;
  }
};

class SQLiteConn : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  static Result<std::unique_ptr<Conn>> Open(const std::string& dsn, WriteGate* gate) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(dsn.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      if (db) sqlite3_close_v2(db);
      return Fail("sqlite: open " + Quote(dsn) + ": " + msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, &WriteGate::Busy, gate);
    return std::unique_ptr<Conn>(new SQLiteConn(db));
  }

  bool Healthy() const override { return true; }

  Result<ExecResult> Run(std::string_view sql, const Params& params) override {
    auto prepared = Prepare(sql);
    if (!prepared) return Fail(prepared.error());
    sqlite3_stmt* st = *prepared;
    // Back to the cache unbound and reset (which also ends a read it left
    // open), whatever happens below.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } fin{st};
    int rc = SQLITE_OK;
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>)
              sqlite3_bind_null(st, idx);
            else if constexpr (std::is_same_v<T, int64_t>)
              sqlite3_bind_int64(st, idx, v);
            else if constexpr (std::is_same_v<T, double>)
              sqlite3_bind_double(st, idx, v);
            else if constexpr (std::is_same_v<T, bool>)
              sqlite3_bind_int(st, idx, v ? 1 : 0);
            else if constexpr (std::is_same_v<T, std::string>)
              sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            else if constexpr (std::is_same_v<T, Time>) {
              std::string s = FormatSortable(v);
              sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            }
          },
          params[i]);
    }
    ExecResult out;
    int cols = sqlite3_column_count(st);
    while (true) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        std::vector<std::optional<std::string>> cells(static_cast<size_t>(cols));
        for (int c = 0; c < cols; ++c) {
          if (sqlite3_column_type(st, c) == SQLITE_NULL) continue;
          const unsigned char* t = sqlite3_column_text(st, c);
          int n = sqlite3_column_bytes(st, c);
          cells[static_cast<size_t>(c)] = std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
        }
        out.rows.emplace_back(std::move(cells));
        continue;
      }
      if (rc == SQLITE_DONE) break;
      return Fail(ErrorFor(rc));
    }
    out.affected = sqlite3_changes64(db_);
    return out;
  }

 private:
  // The server runs the same few dozen statements over and over; parsing
  // and planning each time cost about a third of a short statement.
  // Statements are kept per connection, keyed by their text; SQLite
  // prepares one again by itself after a schema change.
  Result<sqlite3_stmt*> Prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    if (cache_.size() >= kCachedStatements) {
      for (auto& [text, st] : cache_) sqlite3_finalize(st);
      cache_.clear();
    }
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return Fail(ErrorFor(rc));
    }
    if (st == nullptr) return Fail(Error("sqlite: empty statement"));
    cache_.emplace(std::string(sql), st);
    return st;
  }

  Error ErrorFor(int rc) const {
    std::string msg = std::string("sqlite: ") + sqlite3_errmsg(db_);
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
      return Error::Tagged(ErrUniqueViolation, msg);
    return Error(msg);
  }
  static constexpr size_t kCachedStatements = 256;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// The statements the pool's connections have prepared, so that a new
// connection can prepare them all before its first use.
class PreparedSet {
 public:
  void Add(std::string_view sql) {
    std::lock_guard lock(mu_);
    if (list_.size() < kMax && seen_.emplace(sql).second) list_.emplace_back(sql);
  }
  std::vector<std::string> Snapshot() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  static constexpr size_t kMax = 256;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> list_;
};

class PgConn : public Conn {
 public:
  explicit PgConn(PGconn* c, PreparedSet* shared = nullptr) : c_(c), shared_(shared) {}
  ~PgConn() override { PQfinish(c_); }

  // A new backend's first statements are slow: each loads the catalog
  // entries of its tables, and each is parsed and analysed for the first
  // time. So a connection opened for the pool prepares, in one round trip,
  // every statement its siblings have prepared, before anyone uses it.
  // Statements that fail to prepare are simply prepared again on first use.
  void Warm(const std::vector<std::string>& statements) {
    std::vector<std::string_view> sent;
    if (!PQenterPipelineMode(c_)) return;
    for (const auto& sql : statements) {
      if (!Unprepared(sql)) continue;
      std::string name = "korvel_" + std::to_string(++named_);
      if (!PQsendPrepare(c_, name.c_str(), ToDollarPlaceholders(sql).c_str(), 0, nullptr)) {
        broken_ = true;
        return;
      }
      sent.push_back(prepared_.emplace(sql, std::move(name)).first->first);
    }
    if (!PQpipelineSync(c_)) {
      broken_ = true;
      return;
    }
    for (auto sql : sent) {
      PGresult* r = PQgetResult(c_);
      if (r == nullptr) {
        broken_ = true;
        return;
      }
      if (PQresultStatus(r) != PGRES_COMMAND_OK) prepared_.erase(prepared_.find(sql));
      PQclear(r);
      while (PGresult* extra = PQgetResult(c_)) PQclear(extra);
    }
    PGresult* sync = PQgetResult(c_);
    const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced || !PQexitPipelineMode(c_)) broken_ = true;
  }

  static Result<std::unique_ptr<PgConn>> Open(const std::string& dsn, PreparedSet* shared = nullptr) {
    PGconn* c = PQconnectdb(dsn.c_str());
    if (c == nullptr) return Fail("postgres: out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = TrimSpace(PQerrorMessage(c));
      PQfinish(c);
      return Fail("postgres: connect: " + msg);
    }
    // Notices (e.g. "relation already exists, skipping") are not errors.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    // Times are read in ISO form. A server, database or role set to another
    // DateStyle would make every time unreadable; the server reports the
    // setting at connect, so the common case costs nothing.
    if (const char* style = PQparameterStatus(c, "DateStyle"); style == nullptr || !HasPrefix(style, "ISO")) {
      PGresult* r = PQexec(c, "SET DateStyle = 'ISO'");
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) {
        std::string msg = TrimSpace(PQerrorMessage(c));
        PQfinish(c);
        return Fail("postgres: set DateStyle: " + msg);
      }
    }
    return std::unique_ptr<PgConn>(new PgConn(c, shared));
  }

  bool Healthy() const override { return !broken_ && PQstatus(c_) == CONNECTION_OK; }

  Result<ExecResult> Run(std::string_view sql, const Params& params) override {
    // After a held write failed, the server ignores everything up to the
    // rollback (and would answer a COMMIT with ROLLBACK): every statement
    // of the transaction fails as that write did, the COMMIT included.
    if (heldFailed_) return Fail(*heldFailed_);
    if (!fetched_.empty()) {
      if (!IsRead(sql)) {
        fetched_.clear();
      } else if (auto it = fetched_.find(Key(sql, params)); it != fetched_.end()) {
        ExecResult r = std::move(it->second);
        fetched_.erase(it);
        return r;
      }
    }
    // A statement new to this connection is prepared in the same round trip
    // as it runs: a fresh connection's first transaction would otherwise
    // cost a round trip more for each of its statements.
    if (!held_.empty() || Unprepared(sql)) return RunWithHeld(sql, params);
    Values v(params);
    PGresult* r = Execute(sql, v.values);
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{r};
    return Converted(sql, r);
  }

  bool Hold(std::string_view sql, const Params& params, const Error& onFailure) override {
    // What was read ahead no longer answers a read that comes after this.
    if (sql != "BEGIN") fetched_.clear();
    held_.push_back(Held{std::string(sql), params, onFailure, false});
    return true;
  }

  void Prefetch(std::string_view sql, const Params& params) override {
    held_.push_back(Held{std::string(sql), params, Error(), true});
  }

  bool Idle() const override {
    return Healthy() && held_.empty() && !heldFailed_ && PQtransactionStatus(c_) == PQTRANS_IDLE;
  }

  bool DropHeld() override {
    const bool unsent = !held_.empty() && held_.front().sql == "BEGIN";
    held_.clear();
    heldFailed_.reset();
    fetched_.clear();
    return unsent;
  }

 private:
  struct Held {
    std::string sql;
    Params params;
    Error onFailure;
    bool read;  // a read ahead: its rows are kept, its failure is the database's
  };
  static bool IsRead(std::string_view sql) { return sql.substr(0, 7) == "SELECT "; }
  // A read's identity: its SQL and its parameters' text.
  static std::string Key(std::string_view sql, const Params& params) {
    Values v(params);
    std::string k(sql);
    for (size_t i = 0; i < params.size(); ++i) {
      if (!v.values[i]) {
        k += "\x1fN";
        continue;
      }
      k += fmt::format("\x1f{}:", v.store[i].size());
      k += v.store[i];
    }
    return k;
  }
  // Parameters in libpq's text form.
  struct Values {
    explicit Values(const Params& params) : store(params.size()), values(params.size(), nullptr) {
      for (size_t i = 0; i < params.size(); ++i) {
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, Null>)
                return;
              else {
                if constexpr (std::is_same_v<T, int64_t>)
                  store[i] = std::to_string(v);
                else if constexpr (std::is_same_v<T, double>)
                  store[i] = fmt::format("{}", v);
                else if constexpr (std::is_same_v<T, bool>)
                  store[i] = v ? "true" : "false";
                else if constexpr (std::is_same_v<T, std::string>)
                  store[i] = v;
                else if constexpr (std::is_same_v<T, Time>)
                  store[i] = FormatSortable(v);
                values[i] = store[i].c_str();
              }
            },
            params[i]);
      }
    }
    std::vector<std::string> store;
    std::vector<const char*> values;
  };

  Error ResultError(PGresult* r) const {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    std::string msg;
    if (primary)
      msg = fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", primary, state ? state : "");
    else
      msg = TrimSpace(PQerrorMessage(c_));
    msg = "postgres: " + msg;
    if (state && std::string_view(state) == "23505") return Error::Tagged(ErrUniqueViolation, msg);
    return Error(msg);
  }

  Result<ExecResult> Converted(std::string_view sql, PGresult* r) const {
    auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Fail(ResultError(r));
    // A COMMIT of a transaction the server had already given up (one of
    // its statements failed and the caller went on) is answered with
    // ROLLBACK, not with an error.
    if (sql == "COMMIT" && std::string_view(PQcmdStatus(r)) == "ROLLBACK")
      return Fail("postgres: the transaction was rolled back, not committed: one of its statements had failed");
    ExecResult out;
    int nrows = PQntuples(r), ncols = PQnfields(r);
    out.rows.reserve(static_cast<size_t>(nrows));
    for (int i = 0; i < nrows; ++i) {
      std::vector<std::optional<std::string>> cells(static_cast<size_t>(ncols));
      for (int c = 0; c < ncols; ++c) {
        if (!PQgetisnull(r, i, c))
          cells[static_cast<size_t>(c)] = std::string(PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c)));
      }
      out.rows.emplace_back(std::move(cells));
    }
    const char* tuples = PQcmdTuples(r);
    out.affected = (tuples && *tuples) ? ParseInt(tuples).value_or(0) : 0;
    return out;
  }

  // Every round trip waits twice for the scheduler (this thread and the
  // server's backend); on a busy machine those waits, not the statements,
  // are what a transaction costs. So the held statements and this one go
  // out together in libpq's pipeline mode and are answered together.
  Result<ExecResult> RunWithHeld(std::string_view sql, const Params& params) {
    std::vector<Held> held = std::exchange(held_, {});
    struct Sent {
      std::string_view sql;
      const Held* held;  // null for the statement Run was called with
      bool prepare;      // the result of preparing it, before its own
    };
    std::vector<Sent> sent;
    std::vector<Values> values;
    values.reserve(held.size() + 1);
    auto fail = [&](const std::string& what) -> Result<ExecResult> {
      broken_ = true;
      return Fail("postgres: " + what + ": " + TrimSpace(PQerrorMessage(c_)));
    };
    if (!PQenterPipelineMode(c_)) return fail("pipeline mode");
    auto send = [&](std::string_view text, const Params& p, const Held* h) {
      values.emplace_back(p);
      const auto& v = values.back().values;
      const int n = static_cast<int>(v.size());
      if (Preparable(text)) {
        auto it = prepared_.find(text);
        if (it == prepared_.end() && prepared_.size() < kPreparedStatements) {
          std::string name = "korvel_" + std::to_string(++named_);
          if (!PQsendPrepare(c_, name.c_str(), ToDollarPlaceholders(text).c_str(), n, nullptr)) return false;
          sent.push_back({text, h, true});
          it = prepared_.emplace(std::string(text), std::move(name)).first;
        }
        if (it != prepared_.end()) {
          sent.push_back({text, h, false});
          return PQsendQueryPrepared(c_, it->second.c_str(), n, v.data(), nullptr, nullptr, 0) == 1;
        }
      }
      sent.push_back({text, h, false});
      return PQsendQueryParams(c_, ToDollarPlaceholders(text).c_str(), n, nullptr, v.data(), nullptr, nullptr, 0) == 1;
    };
    for (const auto& h : held)
      if (!send(h.sql, h.params, &h)) return fail("send");
    if (!send(sql, params, nullptr)) return fail("send");
    if (!PQpipelineSync(c_)) return fail("pipeline sync");

    std::optional<Error> heldFailed;
    std::optional<Error> notPrepared;  // why this call's own statement could not be prepared
    std::optional<Result<ExecResult>> mine;
    for (const auto& s : sent) {
      PGresult* r = PQgetResult(c_);
      if (r == nullptr) return fail("pipeline result");
      const auto status = PQresultStatus(r);
      auto forget = [&] {
        if (auto it = prepared_.find(s.sql); it != prepared_.end()) prepared_.erase(it);
      };
      // A statement whose preparation failed, or was skipped because an
      // earlier statement of the pipeline failed, is prepared afresh next
      // time; so is one whose table changed since (0A000) or that the
      // server does not know (26000).
      if (s.prepare && status != PGRES_COMMAND_OK) {
        forget();
      } else if (s.prepare && shared_) {
        shared_->Add(s.sql);
      }
      if (status == PGRES_FATAL_ERROR) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (state && (std::string_view(state) == "0A000" || std::string_view(state) == "26000")) forget();
        if (s.held && !heldFailed) {
          StdoutLine(fmt::format("[sql] {} {}", ResultError(r).message(), s.sql));
          heldFailed = s.held->read ? ResultError(r) : Because(s.held->onFailure, ResultError(r));
        }
        if (s.prepare && !s.held) notPrepared = ResultError(r);
      }
      if (!s.prepare && s.held) {
        // A read ahead is kept until a write follows it; BEGIN is no write.
        if (s.held->read && status == PGRES_TUPLES_OK) {
          if (auto rows = Converted(s.sql, r)) fetched_[Key(s.sql, s.held->params)] = std::move(*rows);
        } else if (!s.held->read && s.held->sql != "BEGIN") {
          fetched_.clear();
        }
      }
      if (!s.prepare && !s.held) {
        if (heldFailed)
          mine = Fail(*heldFailed);
        else if (notPrepared)
          mine = Fail(*notPrepared);
        else if (status == PGRES_PIPELINE_ABORTED)
          mine = Fail("postgres: statement not run: an earlier one of its pipeline failed");
        else
          mine = Converted(sql, r);
      }
      PQclear(r);
      while (PGresult* extra = PQgetResult(c_)) PQclear(extra);  // ends each statement's results
    }
    PGresult* sync = PQgetResult(c_);
    const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced || !PQexitPipelineMode(c_)) return fail("pipeline end");
    heldFailed_ = std::move(heldFailed);
    if (!IsRead(sql)) fetched_.clear();
    return std::move(*mine);
  }

  // The server runs the same few dozen statements over and over. Each is
  // prepared once per connection and then only executed, which spares
  // PostgreSQL parsing and planning it every time (statements other than
  // SELECT, INSERT, UPDATE and DELETE run unprepared). A pooler in
  // transaction mode would break this, as it breaks LISTEN: instances talk
  // to PostgreSQL directly or through a pooler in session mode.
  PGresult* Execute(std::string_view sql, const std::vector<const char*>& values) {
    const int n = static_cast<int>(values.size());
    auto unprepared = [&] {
      return PQexecParams(c_, ToDollarPlaceholders(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
    };
    // A new statement was prepared on its way in (RunWithHeld); one not
    // prepared by now is not to be (or the cache is full).
    auto it = Preparable(sql) ? prepared_.find(sql) : prepared_.end();
    if (it == prepared_.end()) return unprepared();
    PGresult* r = PQexecPrepared(c_, it->second.c_str(), n, values.data(), nullptr, nullptr, 0);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (state && (std::string_view(state) == "0A000" || std::string_view(state) == "26000")) {
      // "cached plan must not change result type": a table changed since
      // the statement was prepared; or the server does not know it. Forget
      // it; outside a transaction it can be run again at once.
      prepared_.erase(it);
      if (PQtransactionStatus(c_) == PQTRANS_IDLE) {
        PQclear(r);
        return unprepared();
      }
    }
    return r;
  }
  bool Unprepared(std::string_view sql) const {
    return prepared_.size() < kPreparedStatements && Preparable(sql) && !prepared_.contains(sql);
  }
  static bool Preparable(std::string_view sql) {
    size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t')) ++i;
    auto starts = [&](std::string_view word) {
      if (sql.size() - i < word.size()) return false;
      for (size_t k = 0; k < word.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
      return true;
    };
    return starts("SELECT") || starts("INSERT") || starts("UPDATE") || starts("DELETE");
  }
  static constexpr size_t kPreparedStatements = 256;
  PGconn* c_;
  std::map<std::string, std::string, std::less<>> prepared_;  // SQL text -> statement name
  PreparedSet* shared_;
  uint64_t named_ = 0;
  std::vector<Held> held_;
  std::optional<Error> heldFailed_;            // a held write failed: the transaction is lost
  std::map<std::string, ExecResult> fetched_;  // reads ahead, by Key, until a write
  bool broken_ = false;                        // a pipeline ended half-way: the connection's state is unknown
};

bool IsMemoryDSN(const std::string& dsn) {
  return dsn == ":memory:" || dsn.empty() || HasPrefix(dsn, "file::memory:") ||
         dsn.find("mode=memory") != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pool

class Pool {
 public:
  Pool(Driver d, std::string dsn, Options o) : driver_(d), dsn_(std::move(dsn)), opts_(o) {
    gate_.timeout = o.busyTimeout;
    if (opts_.idleGrace.count() > 0 && opts_.maxIdle < opts_.maxOpen)
      reaper_ = std::jthread([this](std::stop_token stop) { Reap(stop); });
  }
  ~Pool() {
    for (auto& o : openers_) o.thread.join();
    if (reaper_.joinable()) {
      reaper_.request_stop();
      {
        std::lock_guard lock(mu_);  // the reaper is waiting or sees the request
      }
      reapCv_.notify_all();
      reaper_.join();
    }
  }

  Result<std::unique_ptr<Conn>> Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t failuresSeen = failures_;
    while (true) {
      while (!idle_.empty()) {
        // The most recently used first: under a steady load the others
        // age, and the surplus among them is closed.
        auto c = std::move(idle_.back().conn);
        idle_.pop_back();
        if (Expired(*c) || !c->Healthy()) {
          --open_;
          lock.unlock();
          c.reset();
          lock.lock();
          continue;
        }
        return c;
      }
      if (driver_ == Driver::kSQLite && open_ < opts_.maxOpen) {
        ++open_;
        lock.unlock();
        auto c = SQLiteConn::Open(dsn_, &gate_);
        if (!c) {
          lock.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      if (driver_ == Driver::kPostgres) {
        // A PostgreSQL connection takes tens of milliseconds to open on a
        // busy machine (a new backend), and longer before its first
        // statements are quick. So it opens in the background, and this
        // caller takes whichever connection is free first: under a burst,
        // one that another caller hands back a few milliseconds later.
        if (failures_ != failuresSeen) {
          // An open failed meanwhile: wait on only for connections that
          // will come back, or report why none could be opened.
          if (open_ == opening_) return Fail(*lastOpenError_);
          failuresSeen = failures_;
        } else if (open_ < opts_.maxOpen && opening_ <= waiting_) {
          OpenInBackground();
        }
      }
      ++waiting_;
      cv_.wait(lock);
      --waiting_;
    }
  }

  void Release(std::unique_ptr<Conn> c, bool broken) {
    std::unique_lock<std::mutex> lock(mu_);
    // A connection someone is waiting for is handed on even past the idle
    // limit: closing it would make the waiter open a new one at once (a new
    // PostgreSQL backend per statement under load).
    const bool wanted = waiting_ > static_cast<int>(idle_.size());
    const bool surplus = !wanted && static_cast<int>(idle_.size()) >= opts_.maxIdle;
    if (broken || !c->Healthy() || Expired(*c) || (surplus && !reaper_.joinable())) {
      --open_;
      lock.unlock();
      c.reset();
      cv_.notify_one();
      return;
    }
    idle_.push_back({std::move(c), std::chrono::steady_clock::now()});
    cv_.notify_one();
    if (surplus) reapCv_.notify_one();
  }

  Driver driver() const { return driver_; }
  const Options& opts() const { return opts_; }
  // Wakes this process's connections waiting for a SQLite lock.
  void StatementEnded() {
    if (driver_ == Driver::kSQLite) gate_.StatementEnded();
  }

 private:
  bool Expired(const Conn& c) const {
    return opts_.maxLifetime.count() > 0 && std::chrono::steady_clock::now() - c.born > opts_.maxLifetime;
  }
  // Closes idle connections beyond the idle limit once they have been idle
  // for opts_.idleGrace. Closing them the moment they come back costs a new
  // connection (a new PostgreSQL backend, every statement prepared again,
  // its caches cold) a few milliseconds later, whenever a steady load dips
  // for an instant: tens of them a second, each making the statements that
  // meet it tens of times slower.
  void Reap(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (static_cast<int>(idle_.size()) <= opts_.maxIdle) {
        reapCv_.wait(lock);
        continue;
      }
      const auto due = idle_.front().since + opts_.idleGrace;
      if (std::chrono::steady_clock::now() < due) {
        reapCv_.wait_until(lock, due);
        continue;
      }
      auto c = std::move(idle_.front().conn);
      idle_.pop_front();
      --open_;
      lock.unlock();
      c.reset();
      cv_.notify_one();
      lock.lock();
    }
  }
  // Opens one more connection on a thread of its own; the connection joins
  // the idle ones (and so goes to a waiting caller). Called with mu_ held.
  void OpenInBackground() {
    ++open_;
    ++opening_;
    // Threads of earlier opens that are done are joined here, not left to
    // pile up.
    for (auto it = openers_.begin(); it != openers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = openers_.erase(it);
    }
    auto& o = openers_.emplace_back();
    o.thread = std::thread([this, &o] {
      auto c = PgConn::Open(dsn_, &prepared_);
      if (c) (*c)->Warm(prepared_.Snapshot());
      std::unique_ptr<Conn> unwanted;
      std::lock_guard lock(mu_);
      --opening_;
      if (!c) {
        --open_;
        ++failures_;
        lastOpenError_ = c.error();
      } else if (waiting_ == 0 && static_cast<int>(idle_.size()) >= opts_.maxIdle && !reaper_.joinable()) {
        // Nobody needs it any more, and nothing would close it later.
        --open_;
        unwanted = std::move(*c);
      } else {
        idle_.push_back({std::move(*c), std::chrono::steady_clock::now()});
        if (static_cast<int>(idle_.size()) > opts_.maxIdle) reapCv_.notify_one();
      }
      o.done = true;
      cv_.notify_all();
    });
  }
  struct Opener {
    std::thread thread;
    bool done = false;
  };
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  Driver driver_;
  std::string dsn_;
  Options opts_;
  WriteGate gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable reapCv_;  // idle connections beyond the limit, or stopping
  std::deque<Idle> idle_;           // oldest first
  int open_ = 0;
  int waiting_ = 0;        // Acquire calls waiting for a connection
  int opening_ = 0;        // connections being opened in the background (counted in open_)
  uint64_t failures_ = 0;  // background opens that failed
  std::optional<Error> lastOpenError_;
  std::list<Opener> openers_;
  PreparedSet prepared_;  // by any of the pool's PostgreSQL connections
  std::jthread reaper_;
};

namespace {

// Runs one statement on a connection, with the statement log.
Result<ExecResult> Logged(Conn& c, const Options& o, std::string_view sql, const Params& params) {
  auto start = std::chrono::steady_clock::now();
  auto r = c.Run(sql, params);
  auto took = std::chrono::steady_clock::now() - start;
  if (!r) {
    StdoutLine(fmt::format("[sql] {} [{}] {}", r.error().message(), FormatDuration(took), sql));
  } else if (took >= o.slowThreshold) {
    StdoutLine(fmt::format("[sql] SLOW SQL >= {} [{}] [rows:{}] {}", FormatDuration(o.slowThreshold),
                           FormatDuration(took), r->rows.empty() ? r->affected : static_cast<int64_t>(r->rows.size()),
                           sql));
  }
  return r;
}

class TxQuerier : public Querier {
 public:
  TxQuerier(Driver d, Conn& c, const Options& o) : d_(d), c_(c), o_(o) {}
  Driver driver() const override { return d_; }
  Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    auto r = Logged(c_, o_, sql, params);
    if (!r) return Fail(r.error());
    return r->affected;
  }
  Result<std::vector<Row>> Query(std::string_view sql, const Params& params) override {
    auto r = Logged(c_, o_, sql, params);
    if (!r) return Fail(r.error());
    return std::move(r->rows);
  }
  Status ExecLater(std::string_view sql, const Params& params, const Error& onFailure) override {
    if (c_.Hold(sql, params, onFailure)) return {};
    return Querier::ExecLater(sql, params, onFailure);
  }
  void Prefetch(std::string_view sql, const Params& params) override { c_.Prefetch(sql, params); }
  bool InTransaction() const override { return true; }

 private:
  Driver d_;
  Conn& c_;
  const Options& o_;
};

}  // namespace

Status Querier::ExecLater(std::string_view sql, const Params& params, const Error& onFailure) {
  if (auto r = Exec(sql, params); !r) return Fail(Because(onFailure, r.error()));
  return {};
}

Result<Row> Querier::QueryRow(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    StdoutLine(fmt::format("[sql] {} {}", ErrNotFound.text, sql));
    return Fail(ErrNotFound);
  }
  return std::move(rows->front());
}

Result<int64_t> Querier::QueryInt(std::string_view sql, const Params& params) {
  auto row = QueryRow(sql, params);
  if (!row) return Fail(row.error());
  return row->Int(0);
}

Db::Db(Driver d, std::unique_ptr<Pool> pool) : driver_(d), pool_(std::move(pool)) {}
Db::~Db() {
  {
    std::lock_guard lock(groupMu_);
    stopping_ = true;
  }
  groupCv_.notify_all();
  if (committer_.joinable()) committer_.join();
}

Result<std::shared_ptr<Db>> Db::Open(Driver driver, const std::string& dsn, Options opts) {
  if (opts.maxOpen <= 0) {
    if (driver == Driver::kSQLite)
      opts.maxOpen = IsMemoryDSN(dsn) ? 1 : 4;
    else
      opts.maxOpen = 10;
  }
  if (driver == Driver::kSQLite && IsMemoryDSN(dsn)) {
    // Every connection to an in-memory database is a database of its own:
    // keep exactly one, forever.
    opts.maxOpen = 1;
    opts.maxIdle = 1;
    opts.maxLifetime = std::chrono::seconds(0);
  }
  if (driver == Driver::kSQLite && opts.maxIdle < opts.maxOpen) opts.maxIdle = opts.maxOpen;
  std::shared_ptr<Db> db(new Db(driver, std::make_unique<Pool>(driver, dsn, opts)));
  if (auto st = db->Ping(); !st) return Fail(st.error());
  return db;
}

namespace {
// Any fixed number: every instance must take the same one.
constexpr const char* kStartupLockKey = "7741946224412720642";
}  // namespace

Result<std::unique_ptr<StartupLock>> StartupLock::Take(Driver driver, const std::string& dsn,
                                                       const std::function<void()>& waiting) {
  if (driver != Driver::kPostgres) return std::unique_ptr<StartupLock>(new StartupLock(nullptr));
  PGconn* c = PQconnectdb(dsn.c_str());
  if (c == nullptr) return Fail("postgres: out of memory");
  std::unique_ptr<StartupLock> lock(new StartupLock(c));  // closes c on every return below
  if (PQstatus(c) != CONNECTION_OK) return Fail("postgres: connect: " + TrimSpace(PQerrorMessage(c)));
  auto run = [&](const char* sql) -> Result<bool> {
    const char* values[] = {kStartupLockKey};
    PGresult* r = PQexecParams(c, sql, 1, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    const bool got = ok && PQntuples(r) == 1 && std::string_view(PQgetvalue(r, 0, 0)) != "f";
    PQclear(r);
    if (!ok) return Fail("postgres: advisory lock: " + TrimSpace(PQerrorMessage(c)));
    return got;
  };
  auto got = run("SELECT pg_try_advisory_lock($1::bigint)");
  if (!got) return Fail(got.error());
  if (*got) return lock;
  if (waiting) waiting();
  if (auto st = run("SELECT pg_advisory_lock($1::bigint)"); !st) return Fail(st.error());
  return lock;
}

StartupLock::~StartupLock() {
  // Closing the session releases the lock.
  if (conn_) PQfinish(static_cast<PGconn*>(conn_));
}

Status Db::Ping() {
  auto c = pool_->Acquire();
  if (!c) return Fail(c.error());
  auto r = (*c)->Run("SELECT 1", {});
  bool ok = static_cast<bool>(r);
  pool_->Release(std::move(*c), !ok);
  if (!ok) return Fail(r.error());
  return {};
}

Result<int64_t> Db::Exec(std::string_view sql, const Params& params) {
  std::unique_lock<std::mutex> writer(sqliteWriters_, std::defer_lock);
  if (driver_ == Driver::kSQLite) writer.lock();
  auto c = pool_->Acquire();
  if (!c) return Fail(c.error());
  auto r = Logged(**c, pool_->opts(), sql, params);
  pool_->Release(std::move(*c), false);
  pool_->StatementEnded();
  if (!r) return Fail(r.error());
  return r->affected;
}

Result<std::vector<Row>> Db::Query(std::string_view sql, const Params& params) {
  auto c = pool_->Acquire();
  if (!c) return Fail(c.error());
  auto r = Logged(**c, pool_->opts(), sql, params);
  pool_->Release(std::move(*c), false);
  pool_->StatementEnded();
  if (!r) return Fail(r.error());
  return std::move(r->rows);
}

struct Db::Pending {
  const std::function<Status(Querier&)>* fn;
  Status result;
  bool done = false;
};

Status Db::Tx(const std::function<Status(Querier&)>& fn) {
  if (driver_ == Driver::kSQLite) return groupTx(fn);
  return oneTx(fn);
}

namespace {
// A transaction's function must not take the process down with the others
// of its group.
Status RunGuarded(const std::function<Status(Querier&)>& fn, Querier& q) {
  try {
    return fn(q);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("transaction failed: ") + e.what()));
  }
}
}  // namespace

Status Db::oneTx(const std::function<Status(Querier&)>& fn) {
  // Transactions begin IMMEDIATE on SQLite: they are writers from the start.
  std::unique_lock<std::mutex> writer(sqliteWriters_, std::defer_lock);
  if (driver_ == Driver::kSQLite) writer.lock();
  auto c = pool_->Acquire();
  if (!c) return Fail(c.error());
  Conn& conn = **c;
  // PostgreSQL's BEGIN travels with the transaction's first statement.
  if (driver_ == Driver::kSQLite || !conn.Hold("BEGIN", {}, Error("could not begin the transaction"))) {
    const char* begin = driver_ == Driver::kSQLite ? "BEGIN IMMEDIATE" : "BEGIN";
    if (auto r = Logged(conn, pool_->opts(), begin, {}); !r) {
      pool_->Release(std::move(*c), true);
      return Fail(r.error());
    }
  }
  TxQuerier q(driver_, conn, pool_->opts());
  Status st = RunGuarded(fn, q);
  if (!st) {
    // Held writes are dropped, not sent only to be undone.
    const bool begun = !conn.DropHeld();
    auto rb = begun ? Logged(conn, pool_->opts(), "ROLLBACK", {}) : Result<ExecResult>(ExecResult{});
    pool_->Release(std::move(*c), !rb);
    pool_->StatementEnded();
    return st;
  }
  auto cm = Logged(conn, pool_->opts(), "COMMIT", {});
  if (!cm) {
    // Kept only when PostgreSQL says the connection is back outside any
    // transaction: a held write that failed (a row another instance wrote
    // first) is an expected outcome, and closing the connection for it
    // would cost a new backend.
    conn.DropHeld();
    auto rb = Logged(conn, pool_->opts(), "ROLLBACK", {});
    pool_->Release(std::move(*c), !(rb && conn.Idle()));
    pool_->StatementEnded();
    return Fail(cm.error());
  }
  pool_->Release(std::move(*c), false);
  pool_->StatementEnded();
  return {};
}

Status Db::groupTx(const std::function<Status(Querier&)>& fn) {
  Pending me{&fn, {}, false};
  std::unique_lock lock(groupMu_);
  if (!committer_.joinable()) committer_ = std::thread([this] { commitLoop(); });
  groupQueue_.push_back(&me);
  groupCv_.notify_all();
  doneCv_.wait(lock, [&] { return me.done; });
  return std::move(me.result);
}

// One thread runs the groups back to back for as long as transactions are
// queued: handing the turn from one caller to the next cost a thread wake-up
// between groups, during which the database sat idle.
void Db::commitLoop() {
  std::unique_lock lock(groupMu_);
  while (true) {
    groupCv_.wait(lock, [&] { return !groupQueue_.empty() || stopping_; });
    if (groupQueue_.empty()) return;  // stopping, and nothing left
    // Bounded, so one group's commit does not wait on an endless queue.
    constexpr size_t kMaxGroup = 128;
    std::vector<Pending*> group;
    while (!groupQueue_.empty() && group.size() < kMaxGroup) {
      group.push_back(groupQueue_.front());
      groupQueue_.pop_front();
    }
    lock.unlock();
    runGroup(group);
    lock.lock();
    for (Pending* p : group) p->done = true;
    doneCv_.notify_all();
  }
}

void Db::runGroup(const std::vector<Pending*>& group) {
  if (group.size() == 1) {
    group[0]->result = oneTx(*group[0]->fn);
    return;
  }
  auto failAll = [&](const Error& e) {
    for (Pending* p : group) p->result = Fail(e);
  };
  std::unique_lock<std::mutex> writer(sqliteWriters_);
  auto c = pool_->Acquire();
  if (!c) return failAll(c.error());
  Conn& conn = **c;
  const Options& o = pool_->opts();
  if (auto r = Logged(conn, o, "BEGIN IMMEDIATE", {}); !r) {
    pool_->Release(std::move(*c), true);
    return failAll(r.error());
  }
  TxQuerier q(driver_, conn, o);
  bool broken = false;
  for (Pending* p : group) {
    if (broken) {
      p->result = Fail(Error("transaction not run: an earlier transaction of its commit group broke the connection"));
      continue;
    }
    if (auto r = Logged(conn, o, "SAVEPOINT korvel_tx", {}); !r) {
      broken = true;
      p->result = Fail(r.error());
      continue;
    }
    p->result = RunGuarded(*p->fn, q);
    if (p->result) {
      if (!Logged(conn, o, "RELEASE korvel_tx", {})) {
        broken = true;
        p->result = Fail(Error("sqlite: could not release the savepoint of a transaction"));
      }
      continue;
    }
    if (!Logged(conn, o, "ROLLBACK TO korvel_tx", {}) || !Logged(conn, o, "RELEASE korvel_tx", {})) broken = true;
  }
  if (broken) {
    // What the others wrote cannot be told apart from the broken one's.
    (void)Logged(conn, o, "ROLLBACK", {});
    pool_->Release(std::move(*c), true);
    pool_->StatementEnded();
    for (Pending* p : group)
      if (p->result) p->result = Fail(Error("transaction rolled back: another transaction of its commit group failed"));
    return;
  }
  auto cm = Logged(conn, o, "COMMIT", {});
  if (!cm) {
    (void)Logged(conn, o, "ROLLBACK", {});
    pool_->Release(std::move(*c), true);
    pool_->StatementEnded();
    for (Pending* p : group)
      if (p->result) p->result = Fail(cm.error());
    return;
  }
  pool_->Release(std::move(*c), false);
  pool_->StatementEnded();
}

}  // namespace korvel::db
