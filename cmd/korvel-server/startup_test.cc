/*
 * Tests the server's startup helpers: picking the database driver from the flag and the DSN,
 * deriving the default identity folder from the DSN, trimmed environment defaults, TLS flag
 * pairing, adopting a socket passed by systemd, and seeding a bootstrap pre-auth key. The first
 * tests run the same expectations over small case tables. The socket test drives activatedListener
 * through the LISTEN_* variables and checks that they are cleared after each call. The Bootstrap
 * fixture migrates the schema before each parameterized test, and KORVEL_DB_TEST_SUITE
 * instantiates it.
 */
#include "cmd/korvel-server/startup.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/server/models.h"

namespace korvel::cmd {
namespace {

TEST(Startup, DatabaseDriverResolution) {
  struct Case {
    const char* driver;
    const char* dsn;
    db::Driver want;
  } ok[] = {
      {"auto", "postgresql://u@h/db", db::Driver::kPostgres},
      {"", " Postgres://h/db", db::Driver::kPostgres},
      {"auto", "host=db dbname=korvel user=k", db::Driver::kPostgres},
      {"auto", "host=db", db::Driver::kSQLite},
      {"auto", "korvel.db", db::Driver::kSQLite},
      {" SQLite ", "postgres://h/db", db::Driver::kSQLite},
      {"postgres", "korvel.db", db::Driver::kPostgres},
  };
  // In these cases driver and DSN text is trimmed and case-insensitive, and "" acts like "auto". A
  // postgres URL or a key=value DSN naming dbname gives Postgres, while "host=db" alone or a plain
  // file name gives SQLite. An explicit driver overrides whatever the DSN suggests.
  for (const auto& c : ok) {
    auto r = resolveDatabaseDriver(c.driver, c.dsn);
    ASSERT_TRUE(r) << c.driver << " " << c.dsn;
    EXPECT_EQ(*r, c.want) << c.driver << " " << c.dsn;
  }
  auto bad = resolveDatabaseDriver("MySQL", "x");
  ASSERT_FALSE(bad);
  // The message shows the driver lowercased: "MySQL" is reported as "mysql".
  EXPECT_EQ(bad.error().message(), "unsupported database driver \"mysql\" (want auto, sqlite, or postgres)");
}

TEST(Startup, IdentityDirectoryFromDSN) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"korvel.db", "."},
      {"/var/lib/mesh/state.db", "/var/lib/mesh"},
      {"file:/data/k.db?cache=shared", "/data"},
      {"file:///data/k.db", "/data"},
      {"file:///srv/my%20data/k.db", "/srv/my data"},
      {"file:/srv/a%2Fb/k.db?mode=rwc", "/srv/a/b"},
      {"file::memory:?cache=shared", "."},
      {"postgres://db/x", "."},
      {"", "."},
      {"data/sub/../k.db#frag", "data"},
      {"/k.db", "/"},
      {"host=/run/postgresql dbname=korvel user=k", "."},
  };
  // file: URIs are percent-decoded, their query and fragment are dropped, and the path is cleaned.
  // For example, "data/sub/../k.db#frag" gives "data". Postgres, in-memory, key=value and empty
  // DSNs all fall back to ".".
  for (const auto& c : cases) EXPECT_EQ(defaultIdentityDir(c.dsn), c.want) << c.dsn;
}

TEST(Startup, EnvDefaultTrims) {
  setenv("KORVEL_TEST_SETTING", "  value \n", 1);
  EXPECT_EQ(envDefault("KORVEL_TEST_SETTING", "fixed"), "value");
  // Whitespace alone counts as unset, so the default is returned.
  setenv("KORVEL_TEST_SETTING", "   ", 1);
  EXPECT_EQ(envDefault("KORVEL_TEST_SETTING", "fixed"), "fixed");
  unsetenv("KORVEL_TEST_SETTING");
  EXPECT_EQ(envDefault("KORVEL_TEST_SETTING", "fixed"), "fixed");
}

TEST(Startup, TLSFlagsGoTogether) {
  // A certificate path with no key is refused with the pairing message.
  auto r = loadIdentity("cert.pem", "", "", "korvel.db", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "--tls-cert and --tls-key must be given together");
}

TEST(Startup, SocketActivation) {
  auto set = [](const char* pid, const char* fds) {
    setenv("LISTEN_PID", pid, 1);
    setenv("LISTEN_FDS", fds, 1);
    setenv("LISTEN_FDNAMES", "x", 1);
  };
  auto cleared = [] { return !getenv("LISTEN_PID") && !getenv("LISTEN_FDS") && !getenv("LISTEN_FDNAMES"); };
  std::string me = std::to_string(getpid());
  set("1", "1");
  auto other = activatedListener(getpid(), 3);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other) << "another process's sockets are not ours";
  EXPECT_TRUE(cleared());
  set(me.c_str(), "2");
  auto two = activatedListener(getpid(), 3);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "systemd passed 2 sockets; this server adopts exactly one");
  EXPECT_TRUE(cleared());
  set(me.c_str(), "0");
  // Zero descriptors yields an empty result rather than an error.
  EXPECT_FALSE(*activatedListener(getpid(), 3));

  // A real listening socket on loopback with a kernel-chosen port, passed in as the first
  // descriptor so that the adoption succeeds.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  set(me.c_str(), "1");
  auto got = activatedListener(getpid(), fd);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, fd);
  close(fd);
  set(me.c_str(), "1");
  // Descriptor 987 is not open, so adoption fails and names it.
  auto bad = activatedListener(getpid(), 987);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "descriptor 987 is not usable");
}

class Bootstrap : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Returning early when the base fixture skipped or failed keeps MigrateAll from running
    // without a usable db_.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server::MigrateAll(*db_));
  }
};

TEST_P(Bootstrap, SeedingIsIdempotentAndNeverExpires) {
  ASSERT_TRUE(seedBootstrapKey(*db_, "default", "k-123", "admin@korvel.local", "tag:a, tag:b"));
  // Reseeding the same key with other tags keeps the first row: the tags checked below are still
  // "tag:a, tag:b".
  ASSERT_TRUE(seedBootstrapKey(*db_, "default", "k-123", "admin@korvel.local", "other"));
  auto keys = db::Find<server::PreAuthKey>(*db_);
  ASSERT_EQ(keys->size(), 1u);
  const auto& k = (*keys)[0];
  // The key's ID is the first 16 characters of its hash.
  EXPECT_EQ(k.ID, k.KeyHash.substr(0, 16));
  EXPECT_TRUE(k.Reusable);
  EXPECT_FALSE(k.Used || k.Ephemeral || k.Revoked);
  EXPECT_TRUE(k.Expiration.IsZero());
  EXPECT_EQ(k.Tags, "tag:a, tag:b") << "stored as configured";
  auto users = db::Find<server::User>(*db_);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_TRUE((*users)[0].IsAdmin);
  EXPECT_EQ((*users)[0].MeshID, "default");
  // A second key for an existing user leaves the user alone.
  ASSERT_TRUE(seedBootstrapKey(*db_, "other", "k-456", "admin@korvel.local", ""));
  EXPECT_EQ(db::Find<server::User>(*db_)->at(0).MeshID, "default");
}

KORVEL_DB_TEST_SUITE(Bootstrap);

}  // namespace
}  // namespace korvel::cmd
