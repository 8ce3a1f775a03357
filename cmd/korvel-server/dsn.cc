// The readings of a database DSN that start-up and the operator command make,
// apart from the code that opens the database, so that they build (and can
// be fuzzed) without the rest of the server.
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "cmd/korvel-server/operator_cmd.h"
#include "cmd/korvel-server/startup.h"
#include "pkg/base/strings.h"

namespace korvel::cmd {

Result<db::Driver> resolveDatabaseDriver(const std::string& driver, const std::string& dsn) {
  std::string d = ToLower(TrimSpace(driver));
  if (d == "sqlite") return db::Driver::kSQLite;
  if (d == "postgres") return db::Driver::kPostgres;
  if (d.empty() || d == "auto") {
    std::string l = ToLower(TrimSpace(dsn));
    if (HasPrefix(l, "postgres://") || HasPrefix(l, "postgresql://") ||
        (l.find("host=") != std::string::npos && l.find("dbname=") != std::string::npos))
      return db::Driver::kPostgres;
    return db::Driver::kSQLite;
  }
  return Fail(fmt::format("unsupported database driver {} (want auto, sqlite, or postgres)", Quote(d)));
}

std::string defaultIdentityDir(const std::string& dsnIn) {
  std::string dsn = TrimSpace(dsnIn);
  if (dsn.empty()) return ".";
  std::string path;
  if (HasPrefix(dsn, "file:")) {
    std::string rest = dsn.substr(5);
    if (HasPrefix(rest, "//")) {
      // URL form: file://host/path?query -> /path
      std::string u = rest.substr(2);
      auto slash = u.find('/');
      path = slash == std::string::npos ? "" : u.substr(slash);
      auto cut = path.find_first_of("?#");
      if (cut != std::string::npos) path = path.substr(0, cut);
    } else {
      auto cut = rest.find_first_of("?#");
      path = cut == std::string::npos ? rest : rest.substr(0, cut);
    }
    if (path.empty() || HasPrefix(path, ":memory:")) return ".";
    // SQLite decodes %HH escapes in a file: URI's path; the key goes beside
    // the database file SQLite actually opens.
    path = PercentDecode(path, false, false).value_or(path);
  } else if (dsn.find("://") != std::string::npos) {
    return ".";
  } else if (std::string l = ToLower(dsn);
             l.find("host=") != std::string::npos && l.find("dbname=") != std::string::npos) {
    // A key-value PostgreSQL DSN is a network DSN too; its "host=/run/..."
    // socket path is not a directory for our key.
    return ".";
  } else {
    auto cut = dsn.find_first_of("?#");
    path = cut == std::string::npos ? dsn : dsn.substr(0, cut);
  }
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  dir = std::filesystem::path(dir).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir == ".") return ".";
  return dir;
}

std::string maskDSNPassword(const std::string& dsn) {
  constexpr const char* kMask = "xxxxx";
  if (auto scheme = dsn.find("://"); scheme != std::string::npos) {
    std::string out = dsn;
    size_t start = scheme + 3;
    // libpq takes everything up to the first '/' as user information and
    // host, so a password may hold '?' or '#'; the last @ before that '/'
    // ends the user information (masking too much rather than too little).
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end - 1);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, kMask);
      }
    }
    // A password given as a query parameter.
    size_t q = out.find('?', start);
    if (q != std::string::npos) {
      static const std::regex param("([?&]password=)[^&#]*", std::regex::icase);
      out = out.substr(0, q) + std::regex_replace(out.substr(q), param, std::string("$1") + kMask);
    }
    return out;
  }
  // Key-value form: password=value, the value bare or single-quoted with
  // backslash escapes.
  static const std::regex kv(R"((^|\s)(password\s*=\s*)('(?:[^'\\]|\\.)*'|[^\s']\S*))", std::regex::icase);
  return std::regex_replace(dsn, kv, std::string("$1$2") + kMask);
}

}  // namespace korvel::cmd
