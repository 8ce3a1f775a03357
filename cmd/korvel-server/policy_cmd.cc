/*
 * Answers questions about a mesh's access policy without writing anything. runPolicyCommand checks
 * the subcommand and flags, then reads any candidate policy (from a file or from stdin) and, for
 * test, parses the expectations file, all before the database is opened. It loads the policy
 * through api::MeshPolicy::Load, using the candidate in place of the stored policy when one is
 * given. It then explains one from/to pair, or passes each expectation through the same Explain
 * call. Usage and input problems exit 2; otherwise the exit status carries the answer.
 */
#include "cmd/korvel-server/policy_cmd.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cmd/korvel-server/startup.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/flags/flags.h"
#include "pkg/json/json.h"
#include "pkg/server/acl/acl.h"
#include "pkg/server/api/policy_explain.h"
#include "pkg/server/authkeys.h"

namespace korvel::cmd {

namespace {

constexpr const char* kUsage =
    "Usage: korvel-server policy <explain|test> [flags]\n"
    "\n"
    "Answer questions about a mesh's access policy from the server's database.\n"
    "Nothing is written, so it is safe beside a running server. The answers come\n"
    "from the same compilation the server sends nodes: only approved nodes whose\n"
    "key has not expired take part.\n"
    "\n"
    "  explain  --from NODE --to NODE[:PORT] [--policy-file FILE] [--json]\n"
    "           Whether NODE may open a connection to the other (on PORT, or on\n"
    "           some port), which entry of the policy allows it with its\n"
    "           identities expanded to nodes, or else the entries closest to\n"
    "           allowing it and what each lacks. NODE is a hostname, a node id or\n"
    "           an address; write an IPv6 address with a port as [fd00::1]:22.\n"
    "           Exit status: 0 allowed, 1 refused, 2 usage or input error.\n"
    "  test     --tests-file FILE [--policy-file FILE]\n"
    "           Check every expectation of FILE, a JSON array of\n"
    "           {\"from\": NODE, \"to\": NODE[:PORT], \"allow\": true|false} with an\n"
    "           optional \"name\", against the policy and the mesh's current nodes,\n"
    "           and print each failure with its explanation.\n"
    "           Exit status: 0 every expectation holds, 1 one fails, 2 usage or\n"
    "           input error.\n"
    "\n"
    "Flags:\n"
    "  --db DSN             Database DSN (default KORVEL_DB_DSN or korvel.db)\n"
    "  --db-driver NAME     auto, sqlite or postgres (default KORVEL_DB_DRIVER or auto)\n"
    "  --mesh ID            The mesh (default \"default\")\n"
    "  --policy-file FILE   A candidate policy document to use instead of the stored\n"
    "                       one (\"-\" reads standard input); it must pass the checks\n"
    "                       a save makes. Without it, the stored policy.\n"
    "  --from, --to         explain: the two sides\n"
    "  --tests-file FILE    test: the expectations (// comments allowed)\n"
    "  --json               explain: print the answer as the HTTP API's JSON object\n"
    "\n"
    "The guide is docs/policy.md.\n";

// Tests files may be far larger than an HTTP body.
constexpr size_t kMaxTestsFile = size_t{64} << 20;

void line(std::FILE* f, const std::string& s) {
  std::fputs(s.c_str(), f);
  std::fputc('\n', f);
}

// Prints the message and a pointer to --help, then returns 2 so callers can return its result
// directly.
int usageError(std::FILE* err, const std::string& message) {
  line(err, "Error: " + message);
  line(err, "Run korvel-server policy --help for the flags.");
  return 2;
}

// Reads until fread returns 0, then uses ferror to tell a read error from the end of input. It
// serves --policy-file -, and has no size limit of its own.
Result<std::string> readAll(std::FILE* in) {
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.append(buf, n);
  if (std::ferror(in)) return Fail("read standard input: " + ErrnoText(errno));
  return out;
}

// One expectation from the tests file; name is optional and only labels the output.
struct Expectation {
  std::string name, from, to;
  bool allow = false;
};

Result<std::vector<Expectation>> parseTests(const std::string& path, const std::string& text) {
  // Comments are stripped before parsing, and the parse is capped at kMaxTestsFile (64 MiB).
  auto doc = json::Parse(acl::StripComments(text), kMaxTestsFile);
  if (!doc) return Fail(fmt::format("tests file {}: {}", path, doc.error().message()));
  if (!doc->is_array())
    return Fail(fmt::format("tests file {}: must be a JSON array of {{\"from\", \"to\", \"allow\"}} objects", path));
  std::vector<Expectation> out;
  // Each element must be an object whose keys are from, to, allow and optionally name; any other
  // key is rejected, so a misspelt key fails rather than being ignored. Expectations are numbered
  // from 1 in errors.
  for (size_t i = 0; i < doc->size(); ++i) {
    const json::Map& v = (*doc)[i];
    auto bad = [&](const std::string& what) {
      return Fail(fmt::format("tests file {}: expectation {}: {}", path, i + 1, what));
    };
    if (!v.is_object()) return bad("must be an object with \"from\", \"to\" and \"allow\"");
    Expectation e;
    bool hasFrom = false, hasTo = false, hasAllow = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "from" || k == "to" || k == "name") {
        if (!it->is_string()) return bad(fmt::format("{} must be a string", Quote(k)));
        (k == "from" ? e.from : k == "to" ? e.to : e.name) = it->get<std::string>();
        hasFrom = hasFrom || k == "from";
        hasTo = hasTo || k == "to";
      } else if (k == "allow") {
        if (!it->is_boolean()) return bad("\"allow\" must be true or false");
        e.allow = it->get<bool>();
        hasAllow = true;
      } else {
        return bad(fmt::format("unknown key {} (the keys are from, to, allow and name)", Quote(k)));
      }
    }
    // Presence is checked after the loop because the keys may come in any order.
    if (!hasFrom || !hasTo || !hasAllow) return bad("\"from\", \"to\" and \"allow\" are all required");
    out.push_back(std::move(e));
  }
  return out;
}

// Prefixes every line with four spaces and ends each with a newline. Example: "a\nb" and "a\nb\n"
// both give "    a\n    b\n"; an empty text gives an empty string, and an empty middle line
// becomes four spaces.
std::string indent(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out += "    " + text.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  return out;
}

// Only failures are printed, each followed by its indented explanation. An Explain error stops the
// run with exit 2, even after failures have been printed. An empty array reports "all 0
// expectations hold" and exits 0.
int runTests(std::FILE* out, std::FILE* err, const api::MeshPolicy& mesh, const std::string& path,
             const std::vector<Expectation>& tests) {
  size_t held = 0;
  for (size_t i = 0; i < tests.size(); ++i) {
    const Expectation& t = tests[i];
    const std::string label =
        fmt::format("expectation {}{}: {} -> {}", i + 1, t.name.empty() ? "" : " (" + t.name + ")", t.from, t.to);
    auto e = mesh.Explain(t.from, t.to);
    if (!e) {
      line(err, fmt::format("Error: tests file {}, {}: {}", path, label, e.error().message()));
      return 2;
    }
    if (e->allowed == t.allow) {
      ++held;
      continue;
    }
    line(out, fmt::format("FAIL {} should be {}", label, t.allow ? "allowed" : "refused"));
    std::fputs(indent(acl::ExplanationText(*e)).c_str(), out);
  }
  if (held == tests.size()) {
    line(out, fmt::format("policy test: all {} expectations hold", tests.size()));
    return 0;
  }
  line(out, fmt::format("policy test: {} of {} expectations hold", held, tests.size()));
  return 1;
}

}  // namespace

// Help words are recognised only in place of the subcommand, and they print usage to out; a help
// request among the flags prints usage to err. Both exit 0.
int runPolicyCommand(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "--help" || sub == "-help" || sub == "help") {
    std::fputs(kUsage, out);
    return 0;
  }
  if (sub != "explain" && sub != "test") {
    line(err, fmt::format("Unknown policy subcommand {}", Quote(sub)));
    line(err, "");
    std::fputs(kUsage, err);
    return 2;
  }
  flags::FlagSet fs("policy " + sub);
  auto* dbDriver = fs.String("db-driver", envDefault("KORVEL_DB_DRIVER", "auto"), "auto, sqlite or postgres");
  // Applied after parsing like the server's: the DSN may hold a password.
  auto* dsn = fs.String("db", "korvel.db", "Database DSN; $KORVEL_DB_DSN when the flag is not given");
  auto* meshFlag = fs.String("mesh", "default", "The mesh");
  auto* from = fs.String("from", "", "explain: the node (hostname, node id or address) that opens the connection");
  auto* to = fs.String("to", "", "explain: the node or address it connects to, optionally :port");
  auto* policyFile =
      fs.String("policy-file", "", "A candidate policy document instead of the stored one (- for stdin)");
  auto* testsFile = fs.String("tests-file", "", "test: a JSON array of {\"from\", \"to\", \"allow\"} expectations");
  auto* asJSON = fs.Bool("json", false, "explain: print the answer as JSON (the HTTP API's object)");
  switch (fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()), err)) {
    case flags::FlagSet::Outcome::kOk:
      break;
    case flags::FlagSet::Outcome::kHelp:
      std::fputs(kUsage, err);
      return 0;
    default:
      return 2;
  }
  if (!fs.IsSet("db")) *dsn = envDefault("KORVEL_DB_DSN", "korvel.db");
  if (!fs.Args().empty()) return usageError(err, fmt::format("policy {} takes no positional arguments", sub));
  // The mesh id is trimmed before it is validated; its default is "default".
  const std::string mesh = TrimSpace(*meshFlag);
  if (!server::ValidMeshID(mesh)) return usageError(err, fmt::format("--mesh {} is not a valid mesh id", Quote(mesh)));
  // Each subcommand rejects the other's flags instead of ignoring them; --policy-file, --mesh and
  // the database flags apply to both.
  if (sub == "explain") {
    if (TrimSpace(*from).empty() || TrimSpace(*to).empty())
      return usageError(err, "policy explain needs --from and --to (a hostname, a node id or an address)");
    if (fs.IsSet("tests-file")) return usageError(err, "--tests-file belongs to policy test");
  } else {
    if (TrimSpace(*testsFile).empty()) return usageError(err, "policy test needs --tests-file");
    if (fs.IsSet("from") || fs.IsSet("to") || fs.IsSet("json"))
      return usageError(err, "--from, --to and --json belong to policy explain; put pairs in the tests file");
  }

  // candidate stays empty unless --policy-file was given. A flag set to an empty name still goes
  // to ReadFile, and a failure there exits 2.
  std::optional<std::string> candidate;
  if (fs.IsSet("policy-file")) {
    auto text = *policyFile == "-" ? readAll(in) : ReadFile(*policyFile);
    if (!text) {
      line(err, "Error: policy file: " + text.error().message());
      return 2;
    }
    candidate = std::move(*text);
  }
  // The tests file is read and parsed before the database is opened, so a malformed file exits 2
  // without touching any database.
  std::vector<Expectation> tests;
  if (sub == "test") {
    auto text = ReadFile(*testsFile);
    if (!text) {
      line(err, "Error: tests file: " + text.error().message());
      return 2;
    }
    auto parsed = parseTests(*testsFile, *text);
    if (!parsed) {
      line(err, "Error: " + parsed.error().message());
      return 2;
    }
    tests = std::move(*parsed);
  }

  // Database failures exit 2 here, keeping 1 for a refused connection or a failing expectation.
  // The existence check below is skipped for "file:" URIs and ":memory:".
  auto driver = resolveDatabaseDriver(*dbDriver, *dsn);
  if (!driver) {
    line(err, "Error: open database: " + driver.error().message());
    return 2;
  }
  // SQLite would create a missing file and then find no tables in it.
  if (*driver == db::Driver::kSQLite && !HasPrefix(*dsn, "file:") && *dsn != ":memory:" &&
      !std::filesystem::exists(*dsn)) {
    line(err, fmt::format("Error: database file {} does not exist: give --db the server's database (or set "
                          "KORVEL_DB_DSN as the service does)",
                          Quote(*dsn)));
    return 2;
  }
  auto database = openDatabase(*driver, *dsn);
  if (!database) {
    line(err, "Error: open database: " + database.error().message());
    return 2;
  }
  // The current time is passed so that nodes whose keys have expired by now are left out. A
  // failure tagged ErrExplainInput comes from the input. Any other failure also gets a hint that
  // --db may name the wrong database.
  auto loaded = api::MeshPolicy::Load(**database, mesh, candidate, Time::Now());
  if (!loaded) {
    if (loaded.error().Is(api::ErrExplainInput)) {
      line(err, "Error: " + loaded.error().message());
    } else {
      line(err, "Error: " + loaded.error().message());
      line(err, "Is --db the server's database, and has the server started on it once?");
    }
    return 2;
  }
  if (sub == "test") return runTests(out, err, *loaded, *testsFile, tests);

  // Only explain reaches this point; --from and --to are passed untrimmed, exactly as given.
  auto e = loaded->Explain(*from, *to);
  if (!e) {
    line(err, "Error: " + e.error().message());
    return 2;
  }
  // --json writes the encoded API object followed by a newline; the text explanation is written as
  // it is.
  if (*asJSON)
    line(out, json::Encode(acl::ExplanationJSON(*e)));
  else
    std::fputs(acl::ExplanationText(*e).c_str(), out);
  // The answer is the exit status, so a script can test it without parsing the output.
  return e->allowed ? 0 : 1;
}

}  // namespace korvel::cmd
