/*
 * Holds start-up helpers that the server and its offline subcommands share: environment defaults,
 * opening the database with per-driver pool options, choosing a TLS identity, seeding a bootstrap
 * pre-auth key and adopting a socket passed by systemd. Failures come back as Result or Status
 * values instead of ending the process.
 */
#include "cmd/korvel-server/startup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/server/models.h"
#include "pkg/tlsid/tlsid.h"

namespace korvel::cmd {

// A variable that is unset, empty or only whitespace yields fixed.
std::string envDefault(const char* name, const std::string& fixed) {
  const char* v = std::getenv(name);
  std::string t = v ? TrimSpace(v) : "";
  return t.empty() ? fixed : t;
}

// Only Postgres gets pool limits: at most 5 open and 2 idle connections, each replaced after 30
// minutes. Other drivers open with the default options.
Result<std::shared_ptr<db::Db>> openDatabase(db::Driver driver, const std::string& dsn) {
  db::Options o;
  if (driver == db::Driver::kPostgres) {
    o.maxOpen = 5;
    o.maxIdle = 2;
    // Connections beyond the two idle ones are closed after a second of
    // disuse rather than at once, so a steady load does not reconnect every
    // time it dips for a moment.
    o.idleGrace = std::chrono::seconds(1);
    o.maxLifetime = std::chrono::minutes(30);
  }
  // A database that cannot be reached is reported in the layer's own words.
  return db::Db::Open(driver, dsn, o);
}

// A certificate and key must be given as a pair and are then loaded as they are. Otherwise an
// identity is loaded or created for the hosts in hostsText, in identityDir or, when that is empty,
// in a directory derived from the DSN.
Result<std::shared_ptr<tlsid::Identity>> loadIdentity(const std::string& certFile, const std::string& keyFile,
                                                      const std::string& identityDir, const std::string& dsn,
                                                      const std::string& hostsText) {
  if (certFile.empty() != keyFile.empty()) return Fail("--tls-cert and --tls-key must be given together");
  if (!certFile.empty()) return tlsid::LoadKeyPairIdentity(certFile, keyFile);
  std::string dir = identityDir.empty() ? defaultIdentityDir(dsn) : identityDir;
  return tlsid::LoadOrCreateIdentity(dir, SplitAndTrim(hostsText));
}

// Repeat runs change nothing. The key is looked up by its SHA-256 hex digest and only the digest
// is stored, so an existing key is left untouched, tags included. A missing user is created as an
// admin in mesh. The new key's ID is the digest's first 16 hex characters.
Status seedBootstrapKey(db::Db& db, const std::string& mesh, const std::string& key, const std::string& user,
                        const std::string& tags) {
  std::string hash = Sha256Hex(key);
  auto existing = db::First<server::PreAuthKey>(db, "\"key_hash\" = ?", {hash});
  if (existing) return {};
  if (!db::IsNotFound(existing.error())) return Fail(existing.error());
  auto u = db::First<server::User>(db, "\"id\" = ?", {user});
  if (!u) {
    if (!db::IsNotFound(u.error())) return Fail(u.error());
    server::User nu{.ID = user, .MeshID = mesh, .IsAdmin = true};
    if (auto st = db::Insert(db, nu); !st) return st;
  }
  server::PreAuthKey k;
  k.ID = hash.substr(0, 16);
  k.KeyHash = hash;
  k.MeshID = mesh;
  k.Reusable = true;
  k.User = user;
  k.Tags = tags;
  return db::Insert(db, k);
}

// The LISTEN_* variables are cleared before any check, so processes started later do not inherit
// them. Variables meant for another pid, or a count of zero or less, mean no socket. More than one
// socket, or a descriptor that is not a listening stream socket, is an error. The adopted
// descriptor is marked close-on-exec.
Result<std::optional<int>> activatedListener(long pid, int fd) {
  std::string lp = std::getenv("LISTEN_PID") ? std::getenv("LISTEN_PID") : "";
  std::string lf = std::getenv("LISTEN_FDS") ? std::getenv("LISTEN_FDS") : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (lp.empty() || lf.empty()) return std::optional<int>();
  auto p = ParseInt(lp);
  auto n = ParseInt(lf);
  if (!p || *p != pid || !n || *n <= 0) return std::optional<int>();
  if (*n > 1) return Fail(fmt::format("systemd passed {} sockets; this server adopts exactly one", *n));
  if (::fcntl(fd, F_GETFD) < 0) return Fail(fmt::format("descriptor {} is not usable", fd));
  int type = 0;
  socklen_t len = sizeof type;
  int accepting = 0;
  socklen_t alen = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) != 0 || !accepting)
    return Fail(fmt::format("adopt the systemd-activated socket: descriptor {} is not a listening stream socket", fd));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::optional<int>(fd);
}

// systemd hands over its first socket as descriptor 3.
Result<std::optional<int>> systemdListener() { return activatedListener(static_cast<long>(::getpid()), 3); }

}  // namespace korvel::cmd
