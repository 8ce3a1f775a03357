// POST /api/v1/mesh/acl/explain on both databases: answers over stored and
// candidate policies, input errors, who may ask, and agreement with the
// netmaps the nodes are sent.
#include "pkg/server/api/policy_explain.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>

#include <fmt/format.h>

#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/json/json.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/api/operators_api.h"
#include "pkg/server/api/reference_totp_test.h"
#include "pkg/server/api/rest.h"
#include "pkg/server/models.h"
#include "pkg/server/netmap/snapshot.h"
#include "pkg/server/netmap/view.h"
#include "pkg/server/operators.h"
#include "pkg/server/policy.h"

namespace korvel::api {
namespace {

using namespace std::chrono_literals;

const char* kPolicy = R"({
  // Web servers reach the database; the router's LAN takes HTTP from them.
  "groups": {"group:eng": ["alice@example.com"]},
  "hosts": {"lan": "192.168.1.0/24"},
  "acls": [
    {"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432", "lan:80"]},
    {"action": "accept", "src": ["group:eng"], "dst": ["*:22"]}
  ]
})";

// Each test starts from a migrated schema, a REST server with operator hooks, one admin key, and
// nine nodes over two meshes. Only "default" gets a policy; "open" has none.
class PolicyExplain : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Stops early when the base fixture skipped or failed, so no migration runs without a
    // database.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server::MigrateAll(*db_));
    ops_ = std::make_shared<server::OperatorService>(db_, nullptr);
    ops_->SetPasswordCost(1, 8 * 1024, 1);
    rest_ = std::make_unique<RESTServer>(db_, std::vector<std::string>{}, nullptr);
    // The limiters and the operator hooks both read clock_, which Do moves forward before each
    // request.
    rest_->SetLimiterClock([this] { return clock_; });
    rest_->SetOperators(MakeOperatorHooks(ops_, [this] { return clock_; }));
    // The key's secret text, sent as a Bearer token by Ask.
    key_ = server::CreateAdminKey(*db_, "t")->first;
    // A key expiry a day before now, given to "expired" below so it counts as an expired node.
    Time past = Time::Now().Add(-24h);
    AddNode("default", "nweb1", "web1", "100.64.0.1", "bob@example.com", "tag:web");
    AddNode("default", "nweb2", "web2", "100.64.0.2", "bob@example.com", "tag:web");
    AddNode("default", "ndb1", "db1", "100.64.0.3", "carol@example.com", "tag:db");
    AddNode("default", "nlaptop", "laptop", "100.64.0.4", "alice@example.com", "");
    AddNode("default", "nrouter", "router", "100.64.0.5", "ops@example.com", "tag:router", "192.168.1.0/24");
    // Not approved: explain refuses it as pending before any entry is tried.
    AddNode("default", "npending", "pending", "100.64.0.6", "bob@example.com", "tag:web", "", false);
    AddNode("default", "nexpired", "expired", "100.64.0.7", "bob@example.com", "tag:web", "", true, past);
    // Nodes of the "open" mesh, which has no stored policy.
    AddNode("open", "nopen1", "open1", "100.64.1.1", "bob@example.com", "");
    AddNode("open", "nopen2", "open2", "100.64.1.2", "bob@example.com", "");
    ASSERT_TRUE(server::SavePolicy(*db_, "default", kPolicy));
  }
  // ID and PubKey get the same text, and advertised and approved routes match, so every route
  // given is already approved. Nodes default to approved with no key expiry.
  void AddNode(const std::string& mesh, const std::string& id, const std::string& host, const std::string& ip,
               const std::string& user, const std::string& tags, const std::string& routes = "", bool approved = true,
               std::optional<Time> expiry = std::nullopt) {
    server::NodeModel n;
    n.ID = n.PubKey = id;
    n.MeshID = mesh;
    n.Hostname = host;
    n.IPAddress = ip;
    n.User = user;
    n.Tags = tags;
    n.AdvertisedRoutes = n.ApprovedRoutes = routes;
    n.Approved = approved;
    n.KeyExpiry = expiry;
    ASSERT_TRUE(db::Insert(*db_, n));
  }
  // Sends the headers exactly as given, adding no authentication, from a fixed remote address over
  // TLS; method defaults to POST.
  http::Response Do(const std::string& target, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers, const std::string& method = "POST") {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.remoteAddr = "192.0.2.1:1";
    r.headers = headers;
    r.tls = true;
    clock_ = clock_.Add(1min);  // the request limiters refill between asks
    return rest_->Serve(r);
  }
  http::Response Ask(const std::string& body, const std::string& mesh = "") {
    // The mesh is appended as raw query text, so callers pass it already percent-encoded
    // ("bad%20mesh"); an empty mesh omits the query, and the server then uses "default".
    return Do("/api/v1/mesh/acl/explain" + (mesh.empty() ? "" : "?mesh=" + mesh), body,
              {{"Authorization", "Bearer " + key_}});
  }
  // A non-200 status or a body that is not JSON is recorded as a failure, and an empty map is
  // returned so the caller's checks fail instead of the test stopping.
  json::Map AskJSON(const std::string& body, const std::string& mesh = "") {
    auto r = Ask(body, mesh);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    auto m = json::Parse(r.body);
    EXPECT_TRUE(m);
    return m ? *m : json::Map();
  }
  std::string Login(const std::string& user, const std::string& pass, const std::string& secret) {
    // The one-time code comes from the reference TOTP at the real time, not clock_, because the
    // operator service checks codes itself.
    std::string body =
        fmt::format(R"({{"username":"{}","password":"{}","totp":"{}"}})", user, pass, TOTP(secret, Time::Now()));
    auto r = Do("/api/v1/operator/login", body, {});
    if (r.status != 200) return "";
    // Returns just "name=value" of the session cookie; the attributes after the first ';' are
    // dropped so it can be sent back as a Cookie header.
    for (auto& [k, v] : r.headers)
      if (k == "Set-Cookie") return v.substr(0, v.find(';'));
    return "";
  }
  static std::vector<std::pair<std::string, std::string>> Console(const std::string& cookie) {
    // The cookie plus the console marker header, with an Origin and a Host that name the same
    // host.
    return {
        {"Cookie", cookie}, {"X-Korvel-Console", "1"}, {"Origin", "https://ctl.example"}, {"Host", "ctl.example:443"}};
  }

  std::shared_ptr<server::OperatorService> ops_;
  std::unique_ptr<RESTServer> rest_;
  // A fixed starting Unix second; only the limiters and the operator hooks read it.
  Time clock_ = Time::FromUnix(1800000000);
  std::string key_;
};

TEST_P(PolicyExplain, AnswersOverTheStoredPolicy) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool allowed;
    // Index of the entry that allows the pair.
    int entry;  // -1: none
    const char* reason;
  };
  const Case cases[] = {
      {"tag to tag", "web1", "db1:5432", true, 0,
       "acls[0] allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 5432"},
      {"by node id", "nweb2", "ndb1:5432", true, 0,
       "acls[0] allows web2 (100.64.0.2) to reach db1 (100.64.0.3) on port 5432"},
      {"by address", "100.64.0.1", "100.64.0.3:5432", true, 0,
       "acls[0] allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 5432"},
      {"hostname in other case", "WEB1", "DB1", true, 0, "acls[0] allows web1 (100.64.0.1) to reach db1 (100.64.0.3)"},
      {"group of an owner", "laptop", "router:22", true, 1,
       "acls[1] allows laptop (100.64.0.4) to reach router (100.64.0.5) on port 22"},
      {"through a route", "web2", "192.168.1.20:80", true, 0,
       "acls[0] allows web2 (100.64.0.2) to reach 192.168.1.20 on port 80"},
      {"ipv6 with brackets, refused", "web1", "[fd00::1]:22", false, -1,
       "no entry allows web1 (100.64.0.1) to reach fd00::1 on port 22"},
      {"wrong port", "web1", "db1:22", false, -1,
       "no entry allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 22"},
      {"pending source", "pending", "db1:5432", false, -1,
       "pending is pending approval, so it gets no netmap and no node sees it"},
      {"expired destination", "web1", "expired:22", false, -1,
       "expired has an expired node key, so it gets no netmap and no node sees it"},
  };
  for (const auto& c : cases) {
    auto m = AskJSON(fmt::format(R"({{"from":"{}","to":"{}"}})", c.from, c.to));
    EXPECT_EQ(m["allowed"], c.allowed) << c.name;
    EXPECT_EQ(m["reason"], c.reason) << c.name;
    EXPECT_EQ(m["policy"], "stored") << c.name;
    if (c.entry >= 0)
      EXPECT_EQ(m["entry"]["index"], c.entry) << c.name;
    else
      EXPECT_TRUE(m["entry"].is_null()) << c.name;
  }
  auto routed = AskJSON(R"({"from":"web2","to":"192.168.1.20:80"})");
  EXPECT_EQ(routed["via"], json::Map::array({"router"}));
  EXPECT_EQ(routed["entry"]["dst"], "lan:80");
  auto refused = AskJSON(R"({"from":"web1","to":"db1:22"})");
  // acls[0] lacks only the port; acls[1] (any destination on 22) lacks the
  // source.
  ASSERT_EQ(refused["closest"].size(), 2u);
  EXPECT_EQ(refused["closest"][0]["index"], 0);
  EXPECT_EQ(refused["closest"][1]["index"], 1);
  EXPECT_EQ(refused["closest"][1]["mismatches"][0]["what"], "source");
  // The message quotes the dst text whose port range missed.
  EXPECT_EQ(refused["closest"][0]["mismatches"][0]["message"], "port 22 is outside 5432 of its dst \"tag:db:5432\"");
  // "to" echoes the parsed port and the resolved node id.
  EXPECT_EQ(refused["to"]["port"], 22);
  EXPECT_EQ(refused["to"]["node_id"], "ndb1");

  // With no stored policy every pair is allowed, and "policy" reports "none".
  auto open = AskJSON(R"({"from":"open1","to":"open2:443"})", "open");
  EXPECT_EQ(open["allowed"], true);
  EXPECT_EQ(open["reason"], "no policy means every node reaches every node");
  EXPECT_EQ(open["policy"], "none");
}

TEST_P(PolicyExplain, CandidatePolicies) {
  // The candidate stands in for the stored policy, which stays as it was.
  auto m = AskJSON(
      R"({"from":"web1","to":"db1:22","policy":"{\"acls\":[{\"action\":\"accept\",\"src\":[\"tag:web\"],\"dst\":[\"tag:db:*\"]}]}"})");
  EXPECT_EQ(m["allowed"], true);
  EXPECT_EQ(m["policy"], "candidate");
  // "entry.text" is the matching entry as compact JSON.
  EXPECT_EQ(m["entry"]["text"], R"({"action":"accept","src":["tag:web"],"dst":["tag:db:*"]})");
  EXPECT_EQ(server::RawPolicy(*db_, "default"), kPolicy);
  // A candidate for the open mesh.
  auto closed = AskJSON(R"({"from":"open1","to":"open2","policy":"{}"})", "open");
  EXPECT_EQ(closed["allowed"], false);
  EXPECT_EQ(closed["policy"], "candidate");
  // A blank candidate is the policy removed.
  auto removed = AskJSON(R"({"from":"web1","to":"db1:22","policy":"  "})");
  EXPECT_EQ(removed["allowed"], true);
  EXPECT_EQ(removed["policy"], "none");
}

TEST_P(PolicyExplain, InputErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string mesh;
    std::string error;
  };
  const Case cases[] = {
      {"unknown source", R"({"from":"web9","to":"db1"})", "",
       R"(unknown node \"web9\" in mesh \"default\": give a hostname, a node id or an address)"},
      {"unknown destination", R"({"from":"web1","to":"db9:22"})", "",
       R"(unknown node \"db9\" in mesh \"default\": give a hostname, a node id or an address)"},
      {"port too large", R"({"from":"web1","to":"db1:65536"})", "",
       R"(port 65536 of \"db1:65536\" is outside 0 to 65535)"},
      {"port not a number", R"({"from":"web1","to":"db1:ssh"})", "",
       R"(port \"ssh\" of \"db1:ssh\" is not a number from 0 to 65535)"},
      {"empty port", R"({"from":"web1","to":"db1:"})", "",
       R"(\"db1:\" ends in a colon without a port: write host:port or just host)"},
      {"missing from", R"({"to":"db1"})", "",
       "from and to are both required: a hostname, a node id or an address (to may end in :port)"},
      {"unparsable candidate", R"({"from":"web1","to":"db1","policy":"{\"acls\": ["})", "",
       "Invalid policy: acl: parse policy: json: malformed body: "},
      {"candidate a save would refuse",
       R"({"from":"web1","to":"db1","policy":"{\"acls\":[{\"action\":\"accept\",\"src\":[\"dave@example.com\"],\"dst\":[\"*:*\"]}]}"})",
       "", R"(Invalid policy: acl: resolve src: unknown user \"dave@example.com\": no node belongs to it)"},
      {"not JSON", "{", "", "Invalid request body"},
      {"wrong type", R"({"from":1,"to":"db1"})", "", "Invalid request body"},
      {"bad mesh", R"({"from":"web1","to":"db1"})", "bad%20mesh", R"(mesh id \"bad mesh\" is not valid)"},
  };
  for (const auto& c : cases) {
    auto r = Ask(c.body, c.mesh);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    // rfind at position 0 is a prefix check, so a message such as the parser's may continue past
    // the expected text.
    EXPECT_EQ(r.body.rfind("{\"error\":\"" + c.error, 0), 0u) << c.name << ": " << r.body;
  }
}

TEST_P(PolicyExplain, WhoMayAsk) {
  const std::string body = R"({"from":"web1","to":"db1:5432"})";
  auto none = Do("/api/v1/mesh/acl/explain", body, {});
  EXPECT_EQ(none.status, 401);
  // The exact body, including the trailing newline that respondJSON adds.
  EXPECT_EQ(none.body, "{\"error\":\"Valid admin key required\"}\n");
  // A token of plausible length that matches no stored key.
  auto wrongKey = Do("/api/v1/mesh/acl/explain", body, {{"Authorization", "Bearer " + std::string(64, 'a')}});
  EXPECT_EQ(wrongKey.status, 401);

  // A viewer may ask, since explaining changes nothing, even though the request is a POST.
  auto viewer = ops_->CreateOperator("watcher", "viewer");
  ASSERT_TRUE(viewer);
  std::string vc = Login("watcher", viewer->Password, viewer->TOTPSecret);
  ASSERT_FALSE(vc.empty());
  auto asked = Do("/api/v1/mesh/acl/explain", body, Console(vc));
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_NE(asked.body.find("\"allowed\":true"), std::string::npos);
  // Viewers still change nothing, and a session's POST still needs the
  // console's header.
  EXPECT_EQ(Do("/api/v1/mesh/acl", R"({"policy":""})", Console(vc), "PUT").status, 403);
  EXPECT_EQ(Do("/api/v1/mesh/acl/explain", body, {{"Cookie", vc}}).status, 403);
  auto admin = ops_->CreateOperator("helper", "admin");
  ASSERT_TRUE(admin);
  std::string ac = Login("helper", admin->Password, admin->TOTPSecret);
  EXPECT_EQ(Do("/api/v1/mesh/acl/explain", body, Console(ac)).status, 200);
  // Only POST asks.
  EXPECT_EQ(Do("/api/v1/mesh/acl/explain", "", {{"Authorization", "Bearer " + key_}}, "GET").status, 404);
}

// Whatever explain says for a pair, the destination's netmap (built by the
// netmap engine from the same database) lets through, and nothing else.
TEST_P(PolicyExplain, AgreesWithTheNetmaps) {
  Time now = Time::Now();
  // The snapshot holds the default mesh's nodes and stored policy, the inputs netmap::Build reads.
  auto snap = std::make_shared<server::netmap::Snapshot>();
  snap->nodes = db::Find<server::NodeModel>(*db_, "\"mesh_id\" = ?", {std::string("default")});
  snap->policy = server::LoadPolicy(*db_, "default");
  ASSERT_TRUE(snap->nodes && snap->policy);
  // No candidate, so Explain answers over the stored policy, the same one the netmaps are built
  // from.
  auto mesh = MeshPolicy::Load(*db_, "default", std::nullopt, now);
  ASSERT_TRUE(mesh) << mesh.error().message();
  int allowed = 0;
  // Every ordered pair of the seven default nodes over three ports: 7 × 6 × 3 = 126 questions.
  for (const auto& dst : *snap->nodes) {
    // Built once per destination; when Build returns nothing (for instance for a node that gets no
    // netmap), filterAccepts stays false.
    auto nm = server::netmap::Build(snap, dst.ID, now);
    for (const auto& src : *snap->nodes) {
      if (src.ID == dst.ID) continue;
      for (int port : {22, 80, 5432}) {
        auto e = mesh->Explain(src.Hostname, fmt::format("{}:{}", dst.Hostname, port));
        ASSERT_TRUE(e) << e.error().message();
        bool filterAccepts = false;
        auto a = netaddr::Addr::Parse(src.IPAddress), b = netaddr::Addr::Parse(dst.IPAddress);
        bool srcSeesDst = false;
        if (auto snm = server::netmap::Build(snap, src.ID, now))
          for (const auto* p : snm->peers) srcSeesDst = srcSeesDst || p->ID == dst.ID;
        // A rule accepts when one of its source prefixes holds the source address, one of its
        // destination prefixes holds the destination address, and the port lies within its first
        // port range.
        if (nm && nm->rules) {
          for (const auto& r : *nm->rules) {
            bool s = false, d = false;
            for (const auto& p : r.SrcCIDRs) s = s || p.Contains(*a);
            for (const auto& p : r.DstCIDRs) d = d || p.Contains(*b);
            filterAccepts = filterAccepts || (s && d && r.DstPorts[0].First <= port && port <= r.DstPorts[0].Last);
          }
        }
        // Allowed: the destination's filter accepts and the source has it
        // as a peer. Refused: one of the two fails.
        EXPECT_EQ(e->allowed, filterAccepts && srcSeesDst) << src.Hostname << " -> " << dst.Hostname << ":" << port;
        // The bool counts as 0 or 1.
        allowed += e->allowed;
      }
    }
  }
  // Counted by hand from kPolicy: web1 and web2 to db1 on 5432, and laptop to web1, web2, db1 and
  // router on 22, give six. This keeps the comparison from passing when both sides refuse
  // everything.
  EXPECT_GT(allowed, 5);
}

KORVEL_DB_TEST_SUITE(PolicyExplain);

}  // namespace
}  // namespace korvel::api
