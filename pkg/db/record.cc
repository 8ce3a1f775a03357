/*
 * Derives table and column names from record field names, maps column types to SQLite or
 * PostgreSQL SQL, and brings a database's schema up to a TableDef. Migrate first asks the driver's
 * catalogue whether the table exists. If it does not, Migrate creates it with every column.
 * Otherwise it lists the existing columns and adds each missing one with ALTER TABLE. It then
 * issues every index with IF NOT EXISTS. The first failing statement stops the run, wrapped with
 * the table name, and statements already run stay applied.
 */
#include "pkg/db/record.h"

#include <cctype>

#include "pkg/base/strings.h"

namespace korvel::db {

// Worked trace for "TOTPSecret": O, T and P follow a capital and precede a capital, so they get no
// underscore; S follows P and precedes lower-case e, so it does, giving "totp_secret". A digit
// also ends a word: "Node2Model" gives "node2_model".
std::string SnakeCase(std::string_view name) {
  // A capital starts a word when it follows a lower-case letter or digit, or
  // when it is the last capital of a run followed by a lower-case letter
  // ("IPAddress" -> "ip" + "address").
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = std::isupper(static_cast<unsigned char>(c));
    if (upper && i > 0) {
      char prev = name[i - 1];
      bool prevLowerOrDigit =
          std::islower(static_cast<unsigned char>(prev)) || std::isdigit(static_cast<unsigned char>(prev));
      bool prevUpper = std::isupper(static_cast<unsigned char>(prev));
      bool nextLower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      if (prevLowerOrDigit || (prevUpper && nextLower)) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A y after a consonant becomes "ies" ("entry" gives "entries"), but "key" gives "keys". Only
// suffixes are checked, so "user_settings" stays as it is, "box" gives "boxes", and an empty name
// gives "s".
std::string Plural(std::string_view s) {
  std::string w(s);
  if (HasSuffix(w, "settings") || HasSuffix(w, "preferences")) return w;
  auto vowel = [](char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; };
  if (w.size() >= 2 && w.back() == 'y' && !vowel(w[w.size() - 2])) return w.substr(0, w.size() - 1) + "ies";
  if (HasSuffix(w, "s") || HasSuffix(w, "x") || HasSuffix(w, "z") || HasSuffix(w, "ch") || HasSuffix(w, "sh"))
    return w + "es";
  return w + "s";
}

// The first column flagged primary wins; with none flagged, the first column is used. columns must
// not be empty, because front() is taken unchecked.
const ColumnDef& TableDef::Primary() const {
  for (const auto& c : columns)
    if (c.opts.primary) return c;
  return columns.front();
}

// Every column is qualified by the table, e.g. "nodes"."id", "nodes"."mesh_id". This keeps the
// list usable in joins; no columns yields an empty string.
std::string TableDef::ColumnList() const {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += "\"" + table + "\".\"" + c.column + "\"";
  }
  return out;
}

// SQLite ignores opts.size and stores booleans as numeric. A counter is bigserial on PostgreSQL
// and a plain integer on SQLite, where ColumnSQL adds AUTOINCREMENT. The final return is reached
// only for a value outside the enum.
std::string SqlType(Driver d, const ColumnDef& c) {
  bool pg = d == Driver::kPostgres;
  switch (c.type) {
    case ColType::kText:
      if (pg && c.opts.size > 0) return "varchar(" + std::to_string(c.opts.size) + ")";
      return "text";
    case ColType::kBool:
      return pg ? "boolean" : "numeric";
    case ColType::kInt:
      if (c.opts.counter) return pg ? "bigserial" : "integer";
      return pg ? "bigint" : "integer";
    case ColType::kTime:
    case ColType::kNullTime:
      return pg ? "timestamptz" : "datetime";
  }
  return "text";
}

namespace {

std::string ColumnSQL(Driver d, const ColumnDef& c, bool adding) {
  std::string s = "\"" + c.column + "\" " + SqlType(d, c);
  // A primary key returns here, so it never gets NOT NULL or DEFAULT.
  if (c.opts.primary) {
    s += " PRIMARY KEY";
    if (c.opts.counter && d == Driver::kSQLite) s += " AUTOINCREMENT";
    return s;
  }
  std::string def = c.opts.defaultSQL;
  // A NOT NULL column added to a table with rows needs a value for them.
  if (adding && c.opts.notNull && def.empty()) {
    switch (c.type) {
      case ColType::kText:
        def = "''";
        break;
      case ColType::kBool:
        def = "false";
        break;
      case ColType::kInt:
        def = "0";
        break;
      default:
        // Both time types fall here and get the zero timestamp.
        def = "'0001-01-01 00:00:00+00:00'";
        break;
    }
  }
  if (c.opts.notNull) s += " NOT NULL";
  if (!def.empty()) s += " DEFAULT " + def;
  return s;
}

// On PostgreSQL only the current schema is searched, so a same-named table in another schema
// counts as missing.
Result<bool> TableExists(Querier& q, const std::string& table) {
  auto n = q.driver() == Driver::kSQLite
               ? q.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table})
               : q.QueryInt(
                     "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
                     "table_name = ?",
                     {table});
  if (!n) return Fail(n.error());
  return *n > 0;
}

// Column names come back as the catalogue lists them; Migrate only tests membership, so their
// order does not matter.
Result<std::vector<std::string>> Columns(Querier& q, const std::string& table) {
  auto rows = q.driver() == Driver::kSQLite
                  ? q.Query("SELECT name FROM pragma_table_info(?)", {table})
                  : q.Query(
                        "SELECT column_name FROM information_schema.columns WHERE table_schema = CURRENT_SCHEMA() AND "
                        "table_name = ?",
                        {table});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.Text(0));
  return out;
}

}  // namespace

Status Migrate(Querier& q, const TableDef& t) {
  auto wrap = [&](const Error& e) { return Fail(Error::Wrap("migrate " + t.table, e)); };
  auto exists = TableExists(q, t.table);
  if (!exists) return wrap(exists.error());
  if (!*exists) {
    std::string cols;
    for (const auto& c : t.columns) {
      if (!cols.empty()) cols += ", ";
      cols += ColumnSQL(q.driver(), c, false);
    }
    if (auto r = q.Exec("CREATE TABLE \"" + t.table + "\" (" + cols + ")"); !r) return wrap(r.error());
  } else {
    auto have = Columns(q, t.table);
    if (!have) return wrap(have.error());
    for (const auto& c : t.columns) {
      bool found = false;
      // The comparison is exact and case-sensitive, so a column present under different spelling
      // or case is added again.
      for (const auto& h : *have) found = found || h == c.column;
      if (found) continue;
      // adding=true makes a NOT NULL column without a default get a filler default, since existing
      // rows need a value.
      if (auto r = q.Exec("ALTER TABLE \"" + t.table + "\" ADD COLUMN " + ColumnSQL(q.driver(), c, true)); !r)
        return wrap(r.error());
    }
  }
  for (const auto& i : t.indexes) {
    std::string cols;
    for (const auto& c : i.columns) {
      if (!cols.empty()) cols += ", ";
      cols += "\"" + c + "\"";
    }
    // IF NOT EXISTS matches by name only, so changing an index's columns, uniqueness or condition
    // under the same name leaves an existing index unchanged.
    std::string sql = std::string("CREATE ") + (i.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS \"" + i.name +
                      "\" ON \"" + t.table + "\" (" + cols + ")";
    // The condition is appended as raw SQL, exactly as given in IndexDef::where.
    if (!i.where.empty()) sql += " WHERE " + i.where;
    if (auto r = q.Exec(sql); !r) return wrap(r.error());
  }
  return {};
}

}  // namespace korvel::db
