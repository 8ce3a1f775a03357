// Drives the real `korvel-server policy ...` command against real SQLite
// and PostgreSQL databases: exit statuses, what it prints, and that --json
// prints the HTTP API's object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/json/json.h"
#include "pkg/server/api/policy_explain.h"
#include "pkg/server/models.h"
#include "pkg/server/policy.h"
#include "tests/server/process.h"

namespace korvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the server binary under the build tree; every run below execs this file directly.
std::string Binary() { return BuildDir() + "/cmd/korvel-server/korvel-server"; }

// Each instance gets its own directory, named with six random bytes hex-encoded, and deletes it
// with all its contents on destruction, so files written by one fixture never leak into another.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("korvel-policy-e2e-" + HexEncode(*RandomBytes(6)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  // Creates or overwrites the file and returns its full path, ready to paste into a flag such as
  // --policy-file=.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// status keeps -1 when the process gives no exit status within the wait.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the binary as `policy <args>` with the given directory as its working directory, so a
// relative --db path resolves inside the temporary directory.
Outcome Policy(const fs::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env) {
  std::vector<std::string> argv = {Binary(), "policy"};
  for (auto& a : args) argv.push_back(a);
  // emplace leaves a caller's entry alone, so only the database variables the caller did not set
  // get this marker value.
  for (const char* v : {"KORVEL_DB_DSN", "KORVEL_DB_DRIVER"}) env.emplace(v, "\x01unset");
  Process p(argv, env, dir.string());
  Outcome r;
  // A run that gives no status within 60 seconds is reported as status -1 rather than hanging the
  // suite.
  auto st = p.Wait(60s);
  r.status = st ? *st : -1;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Saved as mesh "default": acls[0] lets tag:web reach tag:db only on 5432, and acls[1] lets
// group:eng, whose only user is alice, reach any host on 22. The expected texts below cite these
// two entries by index.
const char* kStored = R"({
  "groups": {"group:eng": ["alice@example.com"]},
  "acls": [
    {"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432"]},
    {"action": "accept", "src": ["group:eng"], "dst": ["*:22"]}
  ]
})";

// A candidate with a comment line inside the JSON; the tests expect it to load. It widens the
// web-to-database entry to every port and has no ssh entry.
const char* kCandidate = R"({
  // The web servers reach the database on every port.
  "acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:*"]}]
})";

// TEST_P and KORVEL_DB_TEST_SUITE at the end run each test once per database backend, all against
// the same seeded nodes and stored policy.
class PolicyCommand : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Stops before db_ is touched when the backend is skipped or its setup already failed.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server::MigrateAll(*db_));
    // Mesh "default" gets web1 (tag:web), db1 (tag:db) and laptop, which is untagged but owned by
    // alice and so in group:eng; mesh "open" gets two nodes and no saved policy.
    AddNode("default", "nweb1", "web1", "100.64.0.1", "bob@example.com", "tag:web");
    AddNode("default", "ndb1", "db1", "100.64.0.3", "carol@example.com", "tag:db");
    AddNode("default", "nlaptop", "laptop", "100.64.0.4", "alice@example.com", "");
    AddNode("open", "nopen1", "open1", "100.64.1.1", "bob@example.com", "");
    AddNode("open", "nopen2", "open2", "100.64.1.2", "bob@example.com", "");
    ASSERT_TRUE(server::SavePolicy(*db_, "default", kStored));
    // The child reaches the same database as the fixture through the DSN variable.
    env_ = {{"KORVEL_DB_DSN", tdb_->dsn()}};
    candidate_ = dir_.Write("candidate.json", kCandidate);
  }
  // ID and PubKey are both set to id, which is why "ndb1" works as a node id in the cases; an
  // empty tags string leaves the node untagged.
  void AddNode(const std::string& mesh, const std::string& id, const std::string& host, const std::string& ip,
               const std::string& user, const std::string& tags) {
    server::NodeModel n;
    n.ID = n.PubKey = id;
    n.MeshID = mesh;
    n.Hostname = host;
    n.IPAddress = ip;
    n.User = user;
    n.Tags = tags;
    n.Approved = true;
    ASSERT_TRUE(db::Insert(*db_, n));
  }
  // Every fixture run shares the fixture's directory and database environment.
  Outcome Run(std::vector<std::string> args) { return Policy(dir_.path, args, env_); }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string candidate_;
};

TEST_P(PolicyCommand, ExplainExitStatusesAndOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // beginning of standard output
    std::string err;  // beginning of standard error
  };
  // Never written, so opening it fails.
  const std::string missing = (dir_.path / "missing.json").string();
  // Truncated JSON, so parsing fails.
  const std::string broken = dir_.Write("broken.json", R"({"acls": [)");
  // Parses, but names a user that owns no node, so resolving src fails.
  const std::string refusedBySave = dir_.Write(
      "unknown-user.json", R"({"acls": [{"action": "accept", "src": ["dave@example.com"], "dst": ["*:*"]}]})");
  // Exit status 0 means allowed, 1 refused, 2 an input error. "candidate allows" asks the same
  // question as "refused" but with --policy-file, showing the candidate replaces the stored
  // policy: db1:22 goes from refused to allowed.
  const Case cases[] = {
      {"allowed",
       {"explain", "--from=web1", "--to=db1:5432"},
       0,
       "allowed: acls[0] allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 5432\n"
       "  acls[0] {\"action\":\"accept\",\"src\":[\"tag:web\"],\"dst\":[\"tag:db:5432\"]}\n"
       "    src tag:web -> web1  (matches)\n",
       ""},
      {"allowed, any port",
       {"explain", "--from", "laptop", "--to", "ndb1"},
       0,
       "allowed: acls[1] allows laptop (100.64.0.4) to reach db1 (100.64.0.3)\n  ports allowed: 22\n",
       ""},
      {"refused",
       {"explain", "--from=web1", "--to=db1:22"},
       1,
       "refused: no entry allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 22\n"
       "closest entries:\n"
       "  acls[0] {\"action\":\"accept\",\"src\":[\"tag:web\"],\"dst\":[\"tag:db:5432\"]}\n"
       "    no: port 22 is outside 5432 of its dst \"tag:db:5432\"\n",
       ""},
      {"candidate allows",
       {"explain", "--from=web1", "--to=db1:22", "--policy-file=" + candidate_},
       0,
       "allowed: acls[0] allows web1",
       ""},
      {"no policy",
       {"explain", "--mesh=open", "--from=open1", "--to=open2:1"},
       0,
       "allowed: no policy means every node reaches every node\n",
       ""},
      {"unknown node",
       {"explain", "--from=web1", "--to=db9:22"},
       2,
       "",
       "Error: unknown node \"db9\" in mesh \"default\": give a hostname, a node id or an address\n"},
      {"port outside",
       {"explain", "--from=web1", "--to=db1:65536"},
       2,
       "",
       "Error: port 65536 of \"db1:65536\" is outside 0 to 65535\n"},
      {"missing --to",
       {"explain", "--from=web1"},
       2,
       "",
       "Error: policy explain needs --from and --to (a hostname, a node id or an address)\n"},
      {"unreadable policy file",
       {"explain", "--from=web1", "--to=db1", "--policy-file=" + missing},
       2,
       "",
       "Error: policy file: open " + missing},
      {"unparsable policy file",
       {"explain", "--from=web1", "--to=db1", "--policy-file=" + broken},
       2,
       "",
       "Error: Invalid policy: acl: parse policy: "},
      {"policy a save would refuse",
       {"explain", "--from=web1", "--to=db1", "--policy-file=" + refusedBySave},
       2,
       "",
       "Error: Invalid policy: acl: resolve src: unknown user \"dave@example.com\": no node belongs to it\n"},
      {"bad mesh",
       {"explain", "--mesh=-x", "--from=web1", "--to=db1"},
       2,
       "",
       "Error: --mesh \"-x\" is not a valid mesh id\n"},
      {"positional argument", {"explain", "web1"}, 2, "", "Error: policy explain takes no positional arguments\n"},
      {"unknown flag", {"explain", "--frm=web1"}, 2, "", "flag provided but not defined: -frm\n"},
      {"unknown subcommand", {"check"}, 2, "", "Unknown policy subcommand \"check\"\n"},
      {"help", {"--help"}, 0, "Usage: korvel-server policy <explain|test> [flags]\n", ""},
      {"no subcommand", {}, 2, "", "Usage: korvel-server policy <explain|test> [flags]\n"},
  };
  // rfind(x, 0) == 0 is a prefix check, so an empty expected text matches anything. Status 2 must
  // leave stdout empty; statuses 0 and 1 must leave stderr empty.
  for (const auto& c : cases) {
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.name << ": " << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    if (c.status != 2) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

// --json prints exactly the object the HTTP route answers for the same
// question.
TEST_P(PolicyCommand, JSONIsTheHTTPObject) {
  // Loads the stored policy in-process to compute the reference explanation the command's output
  // must match byte for byte.
  auto mesh = api::MeshPolicy::Load(*db_, "default", std::nullopt, Time::Now());
  ASSERT_TRUE(mesh);
  // One allowed question (status 0) and one refused question (status 1), so both JSON shapes are
  // compared.
  for (const auto& [to, status] : std::vector<std::pair<std::string, int>>{{"db1:5432", 0}, {"db1:22", 1}}) {
    Outcome r = Run({"explain", "--from=web1", "--to=" + to, "--json"});
    EXPECT_EQ(r.status, status) << r.err;
    auto e = mesh->Explain("web1", to);
    ASSERT_TRUE(e);
    EXPECT_EQ(r.out, json::Encode(acl::ExplanationJSON(*e)) + "\n");
  }
  // The --db flag wins over the environment.
  Outcome flagged = Policy(dir_.path, {"explain", "--db=" + tdb_->dsn(), "--from=web1", "--to=db1:5432"},
                           {{"KORVEL_DB_DSN", (dir_.path / "elsewhere.db").string()}});
  // The environment names a file that does not exist, which on its own gives status 2 (see the
  // no-database test below), so status 0 proves the --db DSN was used.
  EXPECT_EQ(flagged.status, 0) << flagged.err;
}

// Expectations are judged against the stored policy, or against the candidate when --policy-file
// is given; a failed expectation prints its full explanation indented.
TEST_P(PolicyCommand, TestsFiles) {
  // Three expectations that hold under the stored policy: laptop reaches web1 on 22 through
  // acls[1] but not db1 on 5432.
  const std::string holds = dir_.Write("holds.json", R"([
    // The database is reachable from the web tier only.
    {"name": "web to db", "from": "web1", "to": "db1:5432", "allow": true},
    {"from": "laptop", "to": "db1:5432", "allow": false},
    {"from": "laptop", "to": "web1:22", "allow": true}
  ])");
  // Under the stored policy only expectation 2 fails (port 22 is not 5432); under the candidate
  // only expectation 3 fails (every port is open), so both runs report 2 of 3.
  const std::string fails = dir_.Write("fails.json", R"([
    {"from": "web1", "to": "db1:5432", "allow": true},
    {"name": "ssh to db", "from": "web1", "to": "db1:22", "allow": true},
    {"from": "web1", "to": "db1:9999", "allow": false}
  ])");
  // Each of these four files breaks one rule of the tests-file format: an unknown node, a misspelt
  // key, an object instead of an array, and a string where a boolean belongs.
  const std::string unknownNode = dir_.Write("unknown-node.json", R"([{"from": "web9", "to": "db1", "allow": true}])");
  const std::string typo = dir_.Write("typo.json", R"([{"from": "web1", "to": "db1", "allowed": true}])");
  const std::string notArray = dir_.Write("object.json", R"({"from": "web1", "to": "db1", "allow": true})");
  const std::string notBool = dir_.Write("string.json", R"([{"from": "web1", "to": "db1", "allow": "yes"}])");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // whole standard output
    std::string err;  // beginning of standard error
  };
  // Unlike explain, stdout is compared whole here, so the indentation and line order of a FAIL
  // report are part of what is tested.
  const Case cases[] = {
      {"all hold", {"test", "--tests-file=" + holds}, 0, "policy test: all 3 expectations hold\n", ""},
      {"one fails",
       {"test", "--tests-file=" + fails},
       1,
       "FAIL expectation 2 (ssh to db): web1 -> db1:22 should be allowed\n"
       "    refused: no entry allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 22\n"
       "    closest entries:\n"
       "      acls[0] {\"action\":\"accept\",\"src\":[\"tag:web\"],\"dst\":[\"tag:db:5432\"]}\n"
       "        no: port 22 is outside 5432 of its dst \"tag:db:5432\"\n"
       "        src tag:web -> web1  (matches)\n"
       "        dst tag:db:5432 (ports 5432)\n"
       "            tag:db -> db1  (matches)\n"
       "      acls[1] {\"action\":\"accept\",\"src\":[\"group:eng\"],\"dst\":[\"*:22\"]}\n"
       "        no: web1 (100.64.0.1) is not in its src\n"
       "        src group:eng -> laptop\n"
       "        dst *:22 (ports 22)\n"
       "            * -> 0.0.0.0/0, ::/0  (matches)\n"
       "policy test: 2 of 3 expectations hold\n",
       ""},
      {"candidate makes them hold",
       {"test", "--tests-file=" + fails, "--policy-file=" + candidate_},
       1,
       "FAIL expectation 3: web1 -> db1:9999 should be refused\n"
       "    allowed: acls[0] allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 9999\n"
       "      acls[0] {\"action\":\"accept\",\"src\":[\"tag:web\"],\"dst\":[\"tag:db:*\"]}\n"
       "        src tag:web -> web1  (matches)\n"
       "        dst tag:db:* (ports *)\n"
       "            tag:db -> db1  (matches)\n"
       "policy test: 2 of 3 expectations hold\n",
       ""},
      {"unknown node",
       {"test", "--tests-file=" + unknownNode},
       2,
       "",
       "Error: tests file " + unknownNode +
           ", expectation 1: web9 -> db1: unknown node \"web9\" in mesh \"default\": give a hostname, a node id or "
           "an address\n"},
      {"misspelt key",
       {"test", "--tests-file=" + typo},
       2,
       "",
       "Error: tests file " + typo +
           ": expectation 1: unknown key \"allowed\" (the keys are from, to, allow and name)\n"},
      {"not an array",
       {"test", "--tests-file=" + notArray},
       2,
       "",
       "Error: tests file " + notArray + ": must be a JSON array"},
      {"allow not a boolean",
       {"test", "--tests-file=" + notBool},
       2,
       "",
       "Error: tests file " + notBool + ": expectation 1: \"allow\" must be true or false\n"},
      {"missing tests file flag",
       {"test", "--policy-file=" + candidate_},
       2,
       "",
       "Error: policy test needs --tests-file\n"},
      {"unreadable tests file",
       {"test", "--tests-file=" + (dir_.path / "none.json").string()},
       2,
       "",
       "Error: tests file: open "},
      {"explain's flags",
       {"test", "--tests-file=" + holds, "--from=web1"},
       2,
       "",
       "Error: --from, --to and --json belong to policy explain"},
  };
  // Stdout must match exactly; stderr only needs to start with the expected text.
  for (const auto& c : cases) {
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
  }
}

// Instantiates the parameterized fixture's tests for the database backends.
KORVEL_DB_TEST_SUITE(PolicyCommand);

// Runs without the database fixture: the environment is empty, so both database variables get the
// marker, and the relative --db resolves inside the temporary directory.
TEST(PolicyCommandNoDb, MissingSQLiteFileIsAnInputError) {
  TempDir dir;
  Outcome r = Policy(dir.path, {"explain", "--db=absent.db", "--from=a", "--to=b"}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Error: database file \"absent.db\" does not exist: give --db the server's database (or set KORVEL_DB_DSN "
            "as the service does)\n");
  // A missing SQLite file must be reported as an error, not created as an empty database.
  EXPECT_FALSE(fs::exists(dir.path / "absent.db")) << "nothing is created";
}

}  // namespace
}  // namespace korvel::e2e
