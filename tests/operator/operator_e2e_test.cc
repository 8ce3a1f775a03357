// Drives the real `korvel-server operator ...` command against real SQLite
// and PostgreSQL databases, and checks what it prints and leaves behind.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/korvel-server/operator_cmd.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/server/models.h"
#include "pkg/server/operators.h"
#include "tests/server/process.h"

namespace korvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Binary() { return BuildDir() + "/cmd/korvel-server/korvel-server"; }

const std::string kUsage =
    "Usage: korvel-server operator <create|reset-password|list> [flags]\n"
    "\n"
    "Manage console operators against the server's database. Run on the server\n"
    "host (or with the same --db); the running server sees the change at once.\n"
    "\n"
    "  create          --username NAME [--role owner|admin|viewer]\n"
    "                  Print a one-time password, the TOTP secret and its\n"
    "                  otpauth:// URI, exactly once. The first operator should be\n"
    "                  an owner: only owners manage other operators from the console.\n"
    "  reset-password  --username NAME [--reset-totp]\n"
    "                  Print a new one-time password and end every session of that\n"
    "                  operator. --reset-totp also replaces the authenticator secret,\n"
    "                  for a lost phone.\n"
    "  list            One line per operator: username, role, created, last sign-in,\n"
    "                  live sessions.\n"
    "\n"
    "Flags:\n"
    "  --db DSN            Database DSN (default KORVEL_DB_DSN or korvel.db)\n"
    "  --db-driver NAME    auto, sqlite or postgres (default KORVEL_DB_DRIVER or auto)\n"
    "\n"
    "KORVEL_ACCOUNT_TOKEN_KEY, when set, seals the TOTP secret at rest exactly as\n"
    "the server does; give the command the same environment as the service.\n";

const std::string kFirstOwnerHint =
    "No operators. Create the first owner with: korvel-server operator create --username <name> --role owner\n";
const std::string kBadKey =
    "Error: KORVEL_ACCOUNT_TOKEN_KEY: account token key must be 32 bytes encoded as unpadded base64url\n";

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("korvel-op-e2e-" + HexEncode(*RandomBytes(6)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

// One run of `korvel-server operator <args>` in `dir`, with none of the
// server's variables inherited unless given.
Outcome Operator(const fs::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {Binary(), "operator"};
  for (auto& a : args) argv.push_back(a);
  for (const char* v : {"KORVEL_DB_DSN", "KORVEL_DB_DRIVER", "KORVEL_ACCOUNT_TOKEN_KEY"}) env.emplace(v, "\x01unset");
  Process p(argv, env, dir.string());
  Outcome r;
  auto st = p.Wait(60s);
  r.status = st ? *st : -1;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

std::map<std::string, std::string> ParseCredentials(const std::string& out, std::vector<std::string>* keys) {
  std::map<std::string, std::string> m;
  for (const auto& line : Split(out, "\n")) {
    if (line.empty()) continue;
    auto sp = line.find(' ');
    keys->push_back(line.substr(0, sp));
    m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return m;
}

// An authenticator written from RFC 4648 and RFC 6238 alone.
std::string Code(const std::string& base32, int64_t unixSeconds) {
  std::string key;
  uint32_t buf = 0;
  int n = 0;
  for (char c : base32) {
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    buf = (buf << 5) | static_cast<uint32_t>(std::strchr(alpha, c) - alpha);
    if ((n += 5) >= 8) key.push_back(static_cast<char>((buf >> (n -= 8)) & 0xFF));
  }
  uint64_t counter = static_cast<uint64_t>(unixSeconds / 30);
  unsigned char msg[8];
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
  unsigned char mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, 8, mac, &len);
  int off = mac[19] & 0xf;
  uint32_t bin = ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  return fmt::format("{:06d}", bin % 1000000);
}

// ---------------------------------------------------------------------------

TEST(OperatorCommand, UsageErrorsNeverTouchTheDatabase) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;    // whole standard error, or
    std::string start;  // its beginning
  } cases[] = {
      {{}, kUsage, ""},
      {{"create"}, "Error: --username is required\n", ""},
      {{"create", "--role", "owner"}, "Error: --username is required\n", ""},
      {{"reset-password", "--username", "   "}, "Error: --username is required\n", ""},
      {{"reset-password", "--reset-totp"}, "Error: --username is required\n", ""},
      {{"list", "extra"}, "operator list takes no positional arguments\n", ""},
      {{"create", "--username=a", "b"}, "operator create takes no positional arguments\n", ""},
      {{"frob"}, "Unknown operator subcommand \"frob\"\n\n" + kUsage, ""},
      {{"fr\"ob\t"}, "Unknown operator subcommand \"fr\\\"ob\\t\"\n\n" + kUsage, ""},
      {{"create", "--nope"}, "", "flag provided but not defined: -nope\nUsage of operator create:\n"},
      {{"create", "--username"}, "", "flag needs an argument: -username\nUsage of operator create:\n"},
      {{"reset-password", "--reset-totp=maybe", "--username=x"}, "", "invalid boolean value"},
      {{"list", "-h"}, "", "Usage of operator list:\n"},
      {{"list", "--help"}, "", "Usage of operator list:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    Outcome r = Operator(dir.path, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    if (!c.start.empty()) {
      EXPECT_NE(r.err.find(c.start), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("  --reset-totp"), std::string::npos) << "the flag list follows";
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path)) << "a usage error created a database file";
}

TEST(OperatorCommand, DatabaseAndKeyFailuresExitOne) {
  TempDir dir;
  fs::path viewDB = dir.path / "view.db";
  {
    // A view where the operator table belongs: the migration cannot extend it.
    auto d = db::Db::Open(db::Driver::kSQLite, viewDB.string());
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Exec("CREATE VIEW \"operator_accounts\" AS SELECT 1 AS \"x\""));
  }
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"list", "--db-driver=mysql"},
       {},
       "Error: open database: unsupported database driver \"mysql\" (want auto, sqlite, or postgres)\n"},
      {{"list"},
       {{"KORVEL_DB_DRIVER", "oracle"}},
       "Error: open database: unsupported database driver \"oracle\" (want auto, sqlite, or postgres)\n"},
      {{"list", "--db", (dir.path / "missing" / "x.db").string()}, {}, "Error: open database: "},
      {{"list", "--db", viewDB.string()}, {}, "Error: migrate: "},
      {{"list"}, {{"KORVEL_ACCOUNT_TOKEN_KEY", "short"}}, kBadKey},
      {{"create", "--username=x"}, {{"KORVEL_ACCOUNT_TOKEN_KEY", Base64Encode(std::string(32, 'k'))}}, kBadKey},
      {{"reset-password", "--username=x"}, {{"KORVEL_ACCOUNT_TOKEN_KEY", HexEncode(std::string(32, 'k'))}}, kBadKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    Outcome r = Operator(dir.path, c.args, c.env);
    EXPECT_EQ(r.status, 1);
    // (The database layer writes the failing statement itself to standard
    // output.)
    if (c.err != "Error: migrate: ") {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
}

class OperatorCommandDb : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = {{"KORVEL_DB_DSN", tdb_->dsn()}};
  }

  Outcome Op(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    return Operator(dir_.path, args, env);
  }

  Result<server::OperatorAccount> SignIn(const std::string& user, const std::string& password, const std::string& code,
                                         const std::string& key = "") {
    auto ops = server::NewOperatorServiceWithKey(db_, key);
    if (!ops) return Fail(ops.error());
    return (*ops)->Authenticate(user, password, code);
  }

  std::vector<server::AuditEvent> Audit(const std::string& action) {
    return *db::Find<server::AuditEvent>(*db_, "\"action\" = ?", {action}, "\"created_at\"");
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_P(OperatorCommandDb, CreateResetAndList) {
  // An empty database: the hint, nothing on standard output.
  Outcome empty = Op({"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, kFirstOwnerHint);

  // create: name and role are normalised; five lines, one each.
  Outcome created = Op({"create", "--username", " Alice", "--role=Owner "});
  ASSERT_EQ(created.status, 0) << created.err;
  std::vector<std::string> keys;
  auto alice = ParseCredentials(created.out, &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "role", "password", "totp-secret", "otpauth"}));
  EXPECT_EQ(alice["username"], "alice");
  EXPECT_EQ(alice["role"], "owner");
  EXPECT_TRUE(std::regex_match(alice["password"], std::regex("[A-Za-z0-9_-]{24}")));
  EXPECT_TRUE(std::regex_match(alice["totp-secret"], std::regex("[A-Z2-7]{32}")));
  EXPECT_EQ(alice["otpauth"], "otpauth://totp/Korvel:alice?algorithm=SHA1&digits=6&issuer=Korvel&period=30&secret=" +
                                  alice["totp-secret"]);
  EXPECT_EQ(created.err,
            "Operator alice created with role owner.\n"
            "Add the secret to an authenticator app now and hand over the password; neither is shown again.\n"
            "The password must be changed at first sign-in.\n"
            "KORVEL_ACCOUNT_TOKEN_KEY is not set: the TOTP secret is stored in clear in the database.\n");

  // The printed credentials sign in, with a code computed from the secret.
  const int64_t now = Time::Now().Unix();
  auto signedIn = SignIn("alice", alice["password"], Code(alice["totp-secret"], now));
  ASSERT_TRUE(signedIn) << signedIn.error().message();
  EXPECT_EQ(signedIn->Role, "owner");
  EXPECT_TRUE(signedIn->PasswordChangeRequired);

  // The default role, single dashes and a value in the next argument.
  Outcome bobRun = Op({"create", "-username", "bob"});
  ASSERT_EQ(bobRun.status, 0) << bobRun.err;
  keys.clear();
  auto bob = ParseCredentials(bobRun.out, &keys);
  EXPECT_EQ(bob["role"], "admin");

  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refusals[] = {
      {{"create", "--username=ALICE"}, 2, "Error: operator: username already exists\n"},
      {{"create", "--username=carol", "--role=root"},
       2,
       "Error: operator: invalid: role must be owner, admin or viewer\n"},
      {{"create", "--username=-carol"},
       2,
       "Error: operator: invalid: username must be 1-64 characters of a-z, 0-9, . _ @ + -\n"},
      {{"reset-password", "--username=nobody"}, 2, "Error: operator: not found\n"},
      {{"reset-password", "--username=no body"},
       2,
       "Error: operator: invalid: username must be 1-64 characters of a-z, 0-9, . _ @ + -\n"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(Join(r.args, " "));
    Outcome got = Op(r.args);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.out, "");
  }

  // Audit trail of the two creations.
  auto createdEvents = Audit("operator.created");
  ASSERT_EQ(createdEvents.size(), 2u);
  for (const auto& [ev, detail] : std::vector<std::pair<server::AuditEvent, std::string>>{
           {createdEvents[0], "operator alice created with role owner"},
           {createdEvents[1], "operator bob created with role admin"}}) {
    EXPECT_EQ(ev.MeshID, "default");
    EXPECT_EQ(ev.Actor, "cli");
    EXPECT_EQ(ev.ClientIP, "local");
    EXPECT_EQ(ev.Detail, detail);
    EXPECT_TRUE(ev.Success);
  }

  // bob signs in and opens a session; a reset without --reset-totp ends the
  // session and prints three lines; the old authenticator keeps working.
  ASSERT_TRUE(SignIn("bob", bob["password"], Code(bob["totp-secret"], now)));
  auto ops = *server::NewOperatorServiceWithKey(db_, "");
  auto bobID = ops->FindOperator("bob")->ID;
  auto session = ops->CreateSession(bobID);
  ASSERT_TRUE(session);
  Outcome reset = Op({"reset-password", "--username", "BOB"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  keys.clear();
  auto bobReset = ParseCredentials(reset.out, &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "role", "password"}));
  EXPECT_EQ(bobReset["username"], "bob");
  EXPECT_NE(bobReset["password"], bob["password"]);
  EXPECT_EQ(reset.err, "Password reset for bob; every session of theirs is ended.\n");
  EXPECT_FALSE(ops->SessionOperator(session->first));
  EXPECT_FALSE(SignIn("bob", bob["password"], Code(bob["totp-secret"], now + 30)));
  EXPECT_TRUE(SignIn("bob", bobReset["password"], Code(bob["totp-secret"], now + 30)));

  // A reset with --reset-totp replaces the authenticator.
  Outcome resetTOTP = Op({"reset-password", "--username=alice", "--reset-totp"});
  ASSERT_EQ(resetTOTP.status, 0) << resetTOTP.err;
  keys.clear();
  auto aliceReset = ParseCredentials(resetTOTP.out, &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "role", "password", "totp-secret", "otpauth"}));
  EXPECT_NE(aliceReset["totp-secret"], alice["totp-secret"]);
  EXPECT_EQ(aliceReset["otpauth"],
            "otpauth://totp/Korvel:alice?algorithm=SHA1&digits=6&issuer=Korvel&period=30&secret=" +
                aliceReset["totp-secret"]);
  EXPECT_EQ(resetTOTP.err,
            "Password reset for alice; every session of theirs is ended.\n"
            "The old authenticator no longer works; add the new secret to a phone before signing in.\n");
  EXPECT_FALSE(SignIn("alice", aliceReset["password"], Code(alice["totp-secret"], now + 30)));
  EXPECT_TRUE(SignIn("alice", aliceReset["password"], Code(aliceReset["totp-secret"], now + 30)));

  auto resets = Audit("operator.password_reset");
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].Detail, "password reset for bob; sessions ended");
  EXPECT_EQ(resets[1].Detail, "password reset for alice; sessions ended; authenticator replaced");
  for (const auto& ev : resets) {
    EXPECT_EQ(ev.Actor, "cli");
    EXPECT_EQ(ev.ClientIP, "local");
    EXPECT_EQ(ev.MeshID, "default");
    EXPECT_TRUE(ev.Success);
  }

  // A third operator who never signs in, with a changed password, and one
  // live session for bob.
  ASSERT_EQ(Op({"create", "--username=carol.x", "--role", "viewer"}).status, 0);
  auto carol = *ops->FindOperator("carol.x");
  ASSERT_TRUE(db_->Exec("UPDATE \"operator_accounts\" SET \"password_change_required\" = ? WHERE \"id\" = ?",
                        {false, carol.ID}));
  ASSERT_TRUE(ops->CreateSession(bobID));
  ASSERT_TRUE(ops->CreateSession(bobID));

  Outcome list = Op({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  auto rows = Split(list.out, "\n");
  ASSERT_EQ(rows.size(), 5u) << list.out;  // header, three rows, final empty piece
  EXPECT_EQ(rows.back(), "");
  auto fmtTime = [](const Time& t) { return FormatRFC3339(t); };
  auto a = *ops->FindOperator("alice");
  auto b = *ops->FindOperator("bob");
  std::vector<std::vector<std::string>> want = {
      {"USERNAME", "ROLE", "CREATED", "LAST SIGN-IN", "SESSIONS", "PASSWORD"},
      {"alice", "owner", fmtTime(a.CreatedAt), fmtTime(*a.LastLoginAt), "0", "one-time, change pending"},
      {"bob", "admin", fmtTime(b.CreatedAt), fmtTime(*b.LastLoginAt), "2", "one-time, change pending"},
      {"carol.x", "viewer", fmtTime(carol.CreatedAt), "never", "0", "set"},
  };
  // Each column as wide as its widest cell plus two spaces; the last one
  // unpadded.
  std::vector<size_t> width(6, 0);
  for (const auto& r : want)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  for (size_t i = 0; i < want.size(); ++i) {
    std::string line;
    for (size_t c = 0; c < 6; ++c) {
      line += want[i][c];
      if (c < 5) line += std::string(width[c] + 2 - want[i][c].size(), ' ');
    }
    EXPECT_EQ(rows[i], line);
  }
  EXPECT_TRUE(std::regex_search(rows[1], std::regex(" \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ")));
}

TEST_P(OperatorCommandDb, SealingKeyFromTheEnvironment) {
  std::string key = Base64URLEncodeRaw(*RandomBytes(32));
  Outcome r = Op({"create", "--username=sealed", "--role=admin"}, {{"KORVEL_ACCOUNT_TOKEN_KEY", " " + key + " "}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("KORVEL_ACCOUNT_TOKEN_KEY is not set"), std::string::npos);
  std::vector<std::string> keys;
  auto creds = ParseCredentials(r.out, &keys);
  auto stored = db::First<server::OperatorAccount>(*db_, "\"username\" = ?", {std::string("sealed")});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(HasPrefix(stored->TOTPSecret, "enc:"));
  EXPECT_EQ(stored->TOTPSecret.find(creds["totp-secret"]), std::string::npos);

  const int64_t now = Time::Now().Unix();
  // Without the key, or with another, the server cannot use the secret.
  auto noKey = SignIn("sealed", creds["password"], Code(creds["totp-secret"], now));
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(Is(noKey.error(), server::ErrOperatorForeignSeal));
  EXPECT_TRUE(SignIn("sealed", creds["password"], Code(creds["totp-secret"], now), key));

  // A reset that replaces the authenticator seals the new secret too.
  Outcome reset = Op({"reset-password", "--username=sealed", "--reset-totp"}, {{"KORVEL_ACCOUNT_TOKEN_KEY", key}});
  ASSERT_EQ(reset.status, 0) << reset.err;
  keys.clear();
  auto again = ParseCredentials(reset.out, &keys);
  stored = db::First<server::OperatorAccount>(*db_, "\"username\" = ?", {std::string("sealed")});
  EXPECT_TRUE(HasPrefix(stored->TOTPSecret, "enc:"));
  EXPECT_TRUE(SignIn("sealed", again["password"], Code(again["totp-secret"], now), key));

  // A wrong key fails every subcommand before it changes anything.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"list"}, {"create", "--username=x"}, {"reset-password", "--username=sealed"}}) {
    Outcome bad = Op(args, {{"KORVEL_ACCOUNT_TOKEN_KEY", key + "A"}});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, kBadKey);
    EXPECT_EQ(bad.out, "");
  }
  EXPECT_EQ(server::OperatorCount(*db_), 1);
}

TEST_P(OperatorCommandDb, DbFlagOverridesTheEnvironment) {
  // KORVEL_DB_DSN names a database that cannot be opened; --db wins.
  Outcome r = Operator(dir_.path, {"create", "--username=dana", "--db", tdb_->dsn()},
                       {{"KORVEL_DB_DSN", (dir_.path / "no" / "such.db").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server::OperatorCount(*db_), 1);
}

// The server logs the first-owner hint while no operator exists, with the
// database it uses and the password of that DSN masked.
TEST_P(OperatorCommandDb, ServerStartupHint) {
  std::string dsn = tdb_->dsn();
  if (GetParam() == db::Driver::kPostgres) dsn += " password=hunter2";  // the test cluster trusts local users
  auto start = [&](std::map<std::string, std::string> env) {
    int grpc = FreePort(), http = FreePort(), stun = FreePort(SOCK_DGRAM);
    env.emplace("KORVEL_DB_DSN", dsn);
    env.emplace("KORVEL_ADMIN_KEY", "\x01unset");
    env.emplace("KORVEL_DB_DRIVER", "\x01unset");
    env.emplace("KORVEL_ACCOUNT_TOKEN_KEY", "\x01unset");
    return std::make_unique<Process>(std::vector<std::string>{Binary(), "--print-generated-admin-key", "--http-plain",
                                                              "--listen=127.0.0.1:" + std::to_string(grpc),
                                                              "--http-addr=127.0.0.1:" + std::to_string(http),
                                                              "--stun=127.0.0.1:" + std::to_string(stun),
                                                              "--tls-identity-dir=" + dir_.path.string()},
                                     env, dir_.path.string());
  };
  const std::string hint =
      "The console has no operator accounts yet; the admin key still works for the API. Create the first owner with: "
      "korvel-server operator create --username <name> --role owner --db=" +
      Quote(cmd::maskDSNPassword(dsn)) + "\n";
  const std::string clear =
      "KORVEL_ACCOUNT_TOKEN_KEY is not set: operator TOTP secrets are stored in clear in the database\n";

  {
    auto p = start({});
    ASSERT_TRUE(p->WaitForLog("Starting HTTP server")) << p->Stderr();
    std::string log = p->Stderr();
    EXPECT_NE(log.find(hint), std::string::npos) << log;
    EXPECT_NE(log.find(clear), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
  ASSERT_EQ(Op({"create", "--username=first", "--role=owner"}).status, 0);
  {
    auto p = start({{"KORVEL_ACCOUNT_TOKEN_KEY", Base64URLEncodeRaw(*RandomBytes(32))}});
    ASSERT_TRUE(p->WaitForLog("Starting HTTP server")) << p->Stderr();
    std::string log = p->Stderr();
    EXPECT_EQ(log.find("The console has no operator accounts yet"), std::string::npos) << log;
    EXPECT_EQ(log.find("KORVEL_ACCOUNT_TOKEN_KEY is not set"), std::string::npos) << log;
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
  {
    auto p = start({{"KORVEL_ACCOUNT_TOKEN_KEY", "not a key"}});
    ASSERT_EQ(p->Wait(), 1);
    EXPECT_NE(p->Stderr().find("Failed to configure operator accounts: account token key must be 32 bytes encoded as "
                               "unpadded base64url\n"),
              std::string::npos)
        << p->Stderr();
  }
}

KORVEL_DB_TEST_SUITE(OperatorCommandDb);

TEST(OperatorStartupHint, MasksDSNPasswords) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"korvel.db", "korvel.db"},
      {"/var/lib/korvel/korvel.db", "/var/lib/korvel/korvel.db"},
      {"file:korvel.db?_busy_timeout=5000", "file:korvel.db?_busy_timeout=5000"},
      {"postgres://korvel:s3cr3t@db.internal:5432/korvel?sslmode=require",
       "postgres://korvel:xxxxx@db.internal:5432/korvel?sslmode=require"},
      {"postgresql://korvel:p@ss:w@rd@db/korvel", "postgresql://korvel:xxxxx@db/korvel"},
      {"postgres://korvel:pa?ss#wo@rd@db/korvel", "postgres://korvel:xxxxx@db/korvel"},
      {"postgres://korvel:pa?ss#word@db:5432", "postgres://korvel:xxxxx@db:5432"},
      {"postgres://korvel@db/korvel", "postgres://korvel@db/korvel"},
      {"postgres://db/korvel?user=k&password=s3cr3t&sslmode=disable",
       "postgres://db/korvel?user=k&password=xxxxx&sslmode=disable"},
      {"postgres://:s3cr3t@db/korvel", "postgres://:xxxxx@db/korvel"},
      {"host=db user=korvel password=s3cr3t dbname=korvel", "host=db user=korvel password=xxxxx dbname=korvel"},
      {"host=db password = 's3 cr\\'3t' dbname=korvel", "host=db password = xxxxx dbname=korvel"},
      {"password=s3cr3t host=db", "password=xxxxx host=db"},
      {"host=db PASSWORD=s3cr3t", "host=db PASSWORD=xxxxx"},
      {"host=db passwordfile=x dbname=k", "host=db passwordfile=x dbname=k"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::maskDSNPassword(c.dsn), c.want) << c.dsn;
}

TEST(OperatorStartupHint, OnlyWithoutOperators) {
  TempDir dir;
  auto d = db::Db::Open(db::Driver::kSQLite, (dir.path / "k.db").string());
  ASSERT_TRUE(d);
  ASSERT_TRUE(server::MigrateAll(**d));
  std::string dsn = "host=db password=top\"secret dbname=k";
  EXPECT_EQ(cmd::operatorStartupHint(**d, dsn),
            "The console has no operator accounts yet; the admin key still works for the API. Create the first "
            "owner with: korvel-server operator create --username <name> --role owner --db=\"host=db "
            "password=xxxxx dbname=k\"");
  EXPECT_EQ(cmd::operatorStartupHint(**d, "a\"b.db"),
            "The console has no operator accounts yet; the admin key still works for the API. Create the first "
            "owner with: korvel-server operator create --username <name> --role owner --db=\"a\\\"b.db\"");
  auto ops = server::NewOperatorServiceWithKey(*d, "");
  (*ops)->SetPasswordCost(1, 64, 1);
  ASSERT_TRUE((*ops)->CreateOperator("someone", "viewer"));
  EXPECT_EQ(cmd::operatorStartupHint(**d, dsn), "");
}

}  // namespace
}  // namespace korvel::e2e
