/*
 * Runs the offline operator subcommands. runOperatorCommand parses the flags, opens the database
 * named by --db or the environment, migrates the operator, session and audit tables, builds an
 * OperatorService with the optional sealing key, then dispatches to create, reset-password or
 * list. Create and reset-password record an audit event with actor "cli" before printing
 * credentials to out. Their notes for the person at the terminal go to err, so out carries only
 * the key-value credential lines. List prints an aligned table, or a hint on err when there are no
 * operators. operatorStartupHint gives the server the same first-owner advice, with the DSN's
 * password masked.
 */
#include "cmd/korvel-server/operator_cmd.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "cmd/korvel-server/startup.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/db/record.h"
#include "pkg/flags/flags.h"
#include "pkg/server/audit.h"
#include "pkg/server/models.h"
#include "pkg/server/operators.h"

namespace korvel::cmd {

namespace {

constexpr const char* kUsage =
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

constexpr const char* kFirstOwnerHint =
    "No operators. Create the first owner with: korvel-server operator create --username <name> --role owner";

// Writes s followed by a newline; both streams use it, so every message ends its own line.
void line(std::FILE* f, const std::string& s) {
  std::fputs(s.c_str(), f);
  std::fputc('\n', f);
}

// One "key value" pair per line; the two TOTP lines are left out whenever the result carries no
// TOTP secret.
void printCredentials(std::FILE* out, const server::OperatorCredentials& c) {
  line(out, "username " + c.Operator.username);
  line(out, "role " + c.Operator.role);
  line(out, "password " + c.Password);
  if (!c.TOTPSecret.empty()) {
    line(out, "totp-secret " + c.TOTPSecret);
    line(out, "otpauth " + c.OTPAuthURI);
  }
}

// Records a successful event in the "default" mesh with actor "cli" and client "local". The
// database is only borrowed: the shared_ptr is given a deleter that does nothing, so destroying
// the temporary AuditLog never frees the caller's Db.
void audit(db::Db& database, const std::string& action, const std::string& detail) {
  server::AuditEvent ev;
  ev.MeshID = "default";
  ev.Action = action;
  ev.Actor = "cli";
  ev.ClientIP = "local";
  ev.Detail = detail;
  ev.Success = true;
  server::AuditLog(std::shared_ptr<db::Db>(&database, [](db::Db*) {})).Record(server::CallContext{}, ev);
}

// Columns as wide as their widest cell and two spaces apart; the last
// column is not padded, so no line ends in spaces.
void printTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
  // width grows whenever a row reaches a new column, so rows of different lengths are accepted.
  // Each cell except the last is padded to its column width plus two. Example: "USERNAME" (8)
  // above "alice" (5) pads alice with 8 - 5 + 2 = 5 spaces.
  std::vector<size_t> width;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  for (const auto& r : rows) {
    std::string s;
    for (size_t i = 0; i < r.size(); ++i) {
      s += r[i];
      if (i + 1 < r.size()) s += std::string(width[i] - r[i].size() + 2, ' ');
    }
    line(out, s);
  }
}

int runCreate(std::FILE* out, std::FILE* err, db::Db& database, const server::OperatorService& ops,
              const std::string& username, const std::string& roleFlag) {
  // The role is trimmed and lowered before the service sees it, so " Owner " is accepted as owner.
  auto c = ops.CreateOperator(username, ToLower(TrimSpace(roleFlag)));
  if (!c) {
    line(err, "Error: " + c.error().message());
    // Exit 2 for an invalid name or role or a username already taken, which the user can correct;
    // exit 1 for any other failure.
    return Is(c.error(), server::ErrOperatorInvalid) || Is(c.error(), server::ErrOperatorUsernameTaken) ? 2 : 1;
  }
  const std::string& name = c->Operator.username;
  const std::string& role = c->Operator.role;
  // The audit event is written before the credentials are shown.
  audit(database, "operator.created", "operator " + name + " created with role " + role);
  printCredentials(out, *c);
  // Flushing out before writing to err makes the credential lines appear ahead of the notes when
  // both streams reach one terminal.
  std::fflush(out);
  line(err, fmt::format("Operator {} created with role {}.", name, role));
  line(err, "Add the secret to an authenticator app now and hand over the password; neither is shown again.");
  line(err, "The password must be changed at first sign-in.");
  if (!ops.SealsSecrets())
    line(err, "KORVEL_ACCOUNT_TOKEN_KEY is not set: the TOTP secret is stored in clear in the database.");
  return 0;
}

int runResetPassword(std::FILE* out, std::FILE* err, db::Db& database, const server::OperatorService& ops,
                     const std::string& username, bool resetTOTP) {
  // The username is resolved to an ID first, so an unknown name exits 2 like other input errors
  // rather than 1.
  auto a = ops.FindOperator(username);
  if (!a) {
    line(err, "Error: " + a.error().message());
    return Is(a.error(), server::ErrOperatorNotFound) || Is(a.error(), server::ErrOperatorInvalid) ? 2 : 1;
  }
  // A reset that fails for an operator who exists is an operational failure, exit 1.
  auto c = ops.ResetPassword(a->ID, resetTOTP);
  if (!c) {
    line(err, "Error: " + c.error().message());
    return 1;
  }
  // The audit detail always says sessions ended and mentions the authenticator only with
  // --reset-totp.
  std::string detail = "password reset for " + a->Username + "; sessions ended";
  if (resetTOTP) detail += "; authenticator replaced";
  audit(database, "operator.password_reset", detail);
  printCredentials(out, *c);
  std::fflush(out);
  line(err, fmt::format("Password reset for {}; every session of theirs is ended.", a->Username));
  if (resetTOTP) line(err, "The old authenticator no longer works; add the new secret to a phone before signing in.");
  return 0;
}

// An empty list is not an error: the first-owner hint goes to err, out stays empty and the exit
// status is 0.
int runList(std::FILE* out, std::FILE* err, const server::OperatorService& ops) {
  auto list = ops.ListOperators();
  if (!list) {
    line(err, "Error: " + list.error().message());
    return 1;
  }
  if (list->empty()) {
    line(err, kFirstOwnerHint);
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"USERNAME", "ROLE", "CREATED", "LAST SIGN-IN", "SESSIONS", "PASSWORD"}};
  // One row per operator under the six header columns; a missing last_login_at shows "never", and
  // the pending flag shows whether the one-time password is still in use.
  for (const auto& o : *list)
    rows.push_back({o.username, o.role, FormatRFC3339(o.created_at),
                    o.last_login_at ? FormatRFC3339(*o.last_login_at) : "never", std::to_string(o.sessions),
                    o.password_change_required ? "one-time, change pending" : "set"});
  printTable(out, rows);
  return 0;
}

}  // namespace

// Exit 2 for missing, malformed or unknown arguments, 1 when opening the database, migrating or
// building the service fails, otherwise the subcommand's own status. The subcommand name is
// checked only after flag parsing, so a bad flag is reported before an unknown name.
int runOperatorCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string& sub = args[0];
  flags::FlagSet fs("operator " + sub);
  auto* dbDriver = fs.String("db-driver", envDefault("KORVEL_DB_DRIVER", "auto"), "auto, sqlite or postgres");
  // Applied after parsing like the server's: the DSN may hold a password.
  auto* dsn = fs.String("db", "korvel.db", "Database DSN; $KORVEL_DB_DSN when the flag is not given");
  auto* username = fs.String("username", "", "Operator username (create, reset-password)");
  auto* role = fs.String("role", "admin", "Role for create: owner, admin or viewer");
  auto* resetTOTP = fs.Bool("reset-totp", false, "With reset-password: also replace the authenticator secret");
  // args[0], the subcommand, is not passed to the parser; any outcome other than kOk exits 2, a
  // help request included.
  if (fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()), err) != flags::FlagSet::Outcome::kOk) return 2;
  if (!fs.IsSet("db")) *dsn = envDefault("KORVEL_DB_DSN", "korvel.db");
  if (!fs.Args().empty()) {
    line(err, fmt::format("operator {} takes no positional arguments", sub));
    return 2;
  }
  if (sub != "create" && sub != "reset-password" && sub != "list") {
    line(err, fmt::format("Unknown operator subcommand {}", Quote(sub)));
    line(err, "");
    std::fputs(kUsage, err);
    return 2;
  }
  // create and reset-password need --username, and whitespace alone counts as absent; list ignores
  // it.
  if (sub != "list" && TrimSpace(*username).empty()) {
    line(err, "Error: --username is required");
    return 2;
  }

  auto driver = resolveDatabaseDriver(*dbDriver, *dsn);
  if (!driver) {
    line(err, "Error: open database: " + driver.error().message());
    return 1;
  }
  auto database = openDatabase(*driver, *dsn);
  if (!database) {
    line(err, "Error: open database: " + database.error().message());
    return 1;
  }
  // Only the three tables these subcommands touch are migrated, so the command also works on a
  // database the server has not yet set up. It stops at the first failure.
  for (const db::TableDef* t : {&server::OperatorAccount::Schema().def(), &server::OperatorSession::Schema().def(),
                                &server::AuditEvent::Schema().def()}) {
    if (auto st = db::Migrate(**database, *t); !st) {
      line(err, "Error: migrate: " + st.error().message());
      return 1;
    }
  }
  // An unset variable is passed as an empty string; a value the service rejects stops the command
  // with exit 1.
  const char* key = std::getenv("KORVEL_ACCOUNT_TOKEN_KEY");
  auto ops = server::NewOperatorServiceWithKey(*database, key ? key : "");
  if (!ops) {
    line(err, "Error: KORVEL_ACCOUNT_TOKEN_KEY: " + ops.error().message());
    return 1;
  }

  if (sub == "create") return runCreate(out, err, **database, **ops, *username, *role);
  if (sub == "reset-password") return runResetPassword(out, err, **database, **ops, *username, *resetTOTP);
  return runList(out, err, **ops);
}

// Returns empty as soon as any operator exists. Otherwise the advice ends with a quoted --db value
// whose password is masked, so it can be pasted from the log without exposing the password.
std::string operatorStartupHint(db::Querier& db, const std::string& dsn) {
  if (server::OperatorCount(db) > 0) return "";
  return "The console has no operator accounts yet; the admin key still works for the API. Create the first owner "
         "with: korvel-server operator create --username <name> --role owner --db=" +
         Quote(maskDSNPassword(dsn));
}

}  // namespace korvel::cmd
