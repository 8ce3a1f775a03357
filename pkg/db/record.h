// Records as plain structs described once: their fields (by name, in order),
// column options and indexes. From that one description come the table and
// column names (the naming rule), the migration, and the generic reads and
// writes below.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/db/db.h"

namespace korvel::db {

// "NodeModel" -> "node_model", "IPAddress" -> "ip_address", "TOTPSecret" -> "totp_secret".
std::string SnakeCase(std::string_view name);
// "node_model" -> "node_models", "waitlist_entry" -> "waitlist_entries";
// "settings"/"preferences" already plural stay as they are.
std::string Plural(std::string_view snake);
inline std::string TableName(std::string_view record) { return Plural(SnakeCase(record)); }

struct ColumnOpts {
  bool primary = false;
  bool notNull = false;
  bool index = false;      // idx_<table>_<column>
  bool unique = false;     // unique idx_<table>_<column>
  int size = 0;            // text(n)
  std::string defaultSQL;  // e.g. "false", "0"
  bool counter = false;    // database-assigned increasing integer key
};

enum class ColType { kText, kBool, kInt, kTime, kNullTime };

struct ColumnDef {
  std::string field;   // "MeshID"
  std::string column;  // "mesh_id"
  ColType type;
  ColumnOpts opts;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string where;  // partial index condition, in SQL
};

struct TableDef {
  std::string record;
  std::string table;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;  // including the per-column ones
  const ColumnDef& Primary() const;
  std::string ColumnList() const;  // "\"id\", \"mesh_id\", ..."
};

// SQL type of a column in a driver's dialect.
std::string SqlType(Driver d, const ColumnDef& c);

// Creates the table when missing, adds missing columns and missing indexes.
// Never drops anything and never touches rows.
Status Migrate(Querier& q, const TableDef& t);

template <class R>
struct Field {
  using Member = std::variant<std::string R::*, bool R::*, int64_t R::*, Time R::*, std::optional<Time> R::*>;
  const char* name;
  Member member;
  ColumnOpts opts;
};

template <class R>
class Schema {
 public:
  Schema(const char* record, std::vector<Field<R>> fields, std::vector<IndexDef> extra = {})
      : fields_(std::move(fields)) {
    def_.record = record;
    def_.table = TableName(record);
    for (const auto& f : fields_) {
      ColumnDef c{f.name, SnakeCase(f.name), TypeOf(f.member), f.opts};
      if (c.opts.index || c.opts.unique)
        def_.indexes.push_back({"idx_" + def_.table + "_" + c.column, {c.column}, c.opts.unique, ""});
      def_.columns.push_back(std::move(c));
    }
    for (auto& i : extra) def_.indexes.push_back(std::move(i));
  }

  const TableDef& def() const { return def_; }
  const std::vector<Field<R>>& fields() const { return fields_; }

  Params ToParams(const R& r) const {
    Params p;
    p.reserve(fields_.size());
    for (const auto& f : fields_) {
      std::visit(
          [&](auto m) {
            using T = std::decay_t<decltype(r.*m)>;
            if constexpr (std::is_same_v<T, std::optional<Time>>)
              p.push_back(NullableTime(r.*m));
            else
              p.push_back(Value(r.*m));
          },
          f.member);
    }
    return p;
  }

  R FromRow(const Row& row) const {
    R r{};
    for (size_t i = 0; i < fields_.size(); ++i) {
      std::visit(
          [&](auto m) {
            using T = std::decay_t<decltype(r.*m)>;
            if constexpr (std::is_same_v<T, std::string>)
              r.*m = row.Text(i);
            else if constexpr (std::is_same_v<T, bool>)
              r.*m = row.Bool(i);
            else if constexpr (std::is_same_v<T, int64_t>)
              r.*m = row.Int(i);
            else if constexpr (std::is_same_v<T, Time>)
              r.*m = row.TimeAt(i);
            else
              r.*m = row.NullTime(i);
          },
          fields_[i].member);
    }
    return r;
  }

  // Sets CreatedAt/UpdatedAt still holding the zero time (insert) or
  // UpdatedAt (save).
  void Stamp(R& r, bool inserting, Time now) const {
    for (const auto& f : fields_) {
      auto* tm = std::get_if<Time R::*>(&f.member);
      if (!tm) continue;
      std::string_view n = f.name;
      if (n == "UpdatedAt" && (!inserting || (r.**tm).IsZero())) r.** tm = now;
      if (n == "CreatedAt" && inserting && (r.**tm).IsZero()) r.** tm = now;
    }
  }

 private:
  static ColType TypeOf(const typename Field<R>::Member& m) {
    switch (m.index()) {
      case 0:
        return ColType::kText;
      case 1:
        return ColType::kBool;
      case 2:
        return ColType::kInt;
      case 3:
        return ColType::kTime;
      default:
        return ColType::kNullTime;
    }
  }
  std::vector<Field<R>> fields_;
  TableDef def_;
};

// Each record type provides: static const Schema<R>& Schema();

namespace detail {

// The INSERT of a record, stamped, with its parameters.
template <class R>
std::pair<std::string, Params> InsertStatement(R& r) {
  const auto& s = R::Schema();
  s.Stamp(r, true, Time::Now());
  Params all = s.ToParams(r);
  std::string cols, marks;
  Params p;
  const auto& defs = s.def().columns;
  for (size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].opts.counter && std::holds_alternative<int64_t>(all[i]) && std::get<int64_t>(all[i]) == 0) continue;
    if (!cols.empty()) cols += ", ", marks += ", ";
    cols += "\"" + defs[i].column + "\"";
    marks += "?";
    p.push_back(std::move(all[i]));
  }
  return {"INSERT INTO \"" + s.def().table + "\" (" + cols + ") VALUES (" + marks + ")", std::move(p)};
}

}  // namespace detail

// Inserts the record (stamping CreatedAt/UpdatedAt). A counter primary key
// holding 0 is left to the database.
template <class R>
Status Insert(Querier& q, R& r) {
  auto [sql, p] = detail::InsertStatement(r);
  auto res = q.Exec(sql, p);
  if (!res) return Fail(res.error());
  return {};
}

// Inserts the record with the transaction's next statement (Querier::ExecLater);
// a failure fails the transaction with onFailure.
template <class R>
Status InsertLater(Querier& q, R& r, const Error& onFailure) {
  auto [sql, p] = detail::InsertStatement(r);
  return q.ExecLater(sql, p, onFailure);
}

// Inserts the record unless its row would take a value of the unique index
// named `index` that another row holds: false then, and nothing written.
// Never an error for that conflict, not even inside a transaction, and a
// row still being written by another transaction is waited for (its value
// counts as taken once that transaction commits). Conflicts on other unique
// indexes are errors as with Insert.
template <class R>
Result<bool> InsertUnlessTaken(Querier& q, R& r, std::string_view index) {
  const IndexDef* idx = nullptr;
  for (const auto& i : R::Schema().def().indexes)
    if (i.unique && i.name == index) idx = &i;
  if (idx == nullptr) return Fail(fmt::format("no unique index {} on {}", index, R::Schema().def().table));
  auto [sql, p] = detail::InsertStatement(r);
  std::string target;
  for (const auto& c : idx->columns) target += (target.empty() ? "\"" : ", \"") + c + "\"";
  sql += " ON CONFLICT (" + target + ")";
  if (!idx->where.empty()) sql += " WHERE " + idx->where;
  sql += " DO NOTHING";
  auto res = q.Exec(sql, p);
  if (!res) return Fail(res.error());
  return *res == 1;
}

// Stores the whole record: updates every column of the row with its primary
// key, inserting it when there is none.
template <class R>
Status Save(Querier& q, R& r) {
  const auto& s = R::Schema();
  s.Stamp(r, false, Time::Now());
  const auto& defs = s.def().columns;
  std::string cols, marks, sets;
  for (const auto& c : defs) {
    if (!cols.empty()) cols += ", ", marks += ", ";
    cols += "\"" + c.column + "\"";
    marks += "?";
    if (c.opts.primary) continue;
    if (!sets.empty()) sets += ", ";
    sets += "\"" + c.column + "\" = excluded.\"" + c.column + "\"";
  }
  std::string sql = "INSERT INTO \"" + s.def().table + "\" (" + cols + ") VALUES (" + marks + ") ON CONFLICT (\"" +
                    s.def().Primary().column + "\") DO UPDATE SET " + sets;
  auto res = q.Exec(sql, s.ToParams(r));
  if (!res) return Fail(res.error());
  return {};
}

// Rows matching `where` (SQL after WHERE; empty for all) in `order` (SQL
// after ORDER BY; empty for the database's own order).
template <class R>
Result<std::vector<R>> Find(Querier& q, std::string_view where = "", const Params& p = {}, std::string_view order = "",
                            int limit = 0) {
  const auto& s = R::Schema();
  std::string sql = "SELECT " + s.def().ColumnList() + " FROM \"" + s.def().table + "\"";
  if (!where.empty()) sql += " WHERE " + std::string(where);
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  auto rows = q.Query(sql, p);
  if (!rows) return Fail(rows.error());
  std::vector<R> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(s.FromRow(row));
  return out;
}

namespace detail {
template <class R>
std::string FirstStatement(std::string_view where) {
  const auto& s = R::Schema();
  std::string sql = "SELECT " + s.def().ColumnList() + " FROM \"" + s.def().table + "\"";
  if (!where.empty()) sql += " WHERE " + std::string(where);
  sql += " ORDER BY \"" + s.def().table + "\".\"" + s.def().Primary().column + "\" LIMIT 1";
  return sql;
}
}  // namespace detail

// The first matching record in primary-key order, or ErrNotFound.
template <class R>
Result<R> First(Querier& q, std::string_view where = "", const Params& p = {}) {
  auto row = q.QueryRow(detail::FirstStatement<R>(where), p);
  if (!row) return Fail(row.error());
  return R::Schema().FromRow(*row);
}

// Announces a First with the same arguments later in the transaction
// (Querier::Prefetch).
template <class R>
void PrefetchFirst(Querier& q, std::string_view where, const Params& p) {
  q.Prefetch(detail::FirstStatement<R>(where), p);
}

template <class R>
Result<int64_t> Count(Querier& q, std::string_view where = "", const Params& p = {}) {
  std::string sql = "SELECT COUNT(*) FROM \"" + R::Schema().def().table + "\"";
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return q.QueryInt(sql, p);
}

}  // namespace korvel::db
