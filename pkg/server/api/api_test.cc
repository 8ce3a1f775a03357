/*
 * Drives the REST server end to end against a migrated test database, with no network involved.
 * The fixture builds a RESTServer with one allowed CORS origin, a notifier and a limiter clock
 * that only tests move. It also creates one admin key and subscribes a watcher, so tests can pop
 * the events that mutations publish. Do builds an http::Request, adds the fixture's bearer key
 * unless auth is false, and calls Serve directly. Tests then check status, headers, JSON bodies,
 * audit rows and notifier events.
 */
#include "pkg/server/api/rest.h"

#include <gtest/gtest.h>

#include "pkg/base/crypto.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/models.h"
#include "pkg/json/json.h"

namespace korvel::api {
namespace {

// Fixture shared by every test; the suite is registered through KORVEL_DB_TEST_SUITE at the end of
// the file.
class API : public db::testing::DbTest {
 protected:
  // The base SetUp may skip or fail; returning early keeps the later steps from touching a
  // database that is not ready. The admin key is inserted only after MigrateAll has created the
  // schema.
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server::MigrateAll(*db_));
    notifier_ = std::make_shared<notifier::Notifier>();
    rest_ = std::make_unique<RESTServer>(db_, std::vector<std::string>{"https://console.example"}, notifier_);
    // The lambda reads clock_ through this on every call, so a test moves limiter time just by
    // assigning clock_.
    rest_->SetLimiterClock([this] { return clock_; });
    // first is the plaintext key sent as the bearer token; second.id is the record id that audit
    // entries name as the actor.
    auto k = server::CreateAdminKey(*db_, "test");
    key_ = k->first;
    keyID_ = k->second.id;
    // Kept for the whole test so each mutation's published event can be popped from sub_.queue in
    // order.
    sub_ = notifier_->Subscribe("watcher");
  }
  http::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}, bool auth = true,
                    const std::string& remote = "192.0.2.1:1234") {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.remoteAddr = remote;
    r.headers = headers;
    if (auth) r.headers.push_back({"Authorization", "Bearer " + key_});
    return rest_->Serve(r);
  }
  // Returns the first header with exactly this name, or an empty string. An absent header and an
  // empty one therefore look the same to the tests.
  static std::string Header(const http::Response& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
  // Inserts a node straight into the database, bypassing the API, so no notifier event is
  // published. The id serves as both ID and PubKey.
  void AddNode(const std::string& id, const std::string& mesh, const std::string& adv = "", bool approved = true) {
    server::NodeModel n;
    n.ID = n.PubKey = id;
    n.MeshID = mesh;
    n.Hostname = "h-" + id;
    n.AdvertisedRoutes = adv;
    n.Approved = approved;
    n.Tags = "tag:a,tag:b";
    ASSERT_TRUE(db::Insert(*db_, n));
  }
  std::shared_ptr<notifier::Notifier> notifier_;
  notifier::Notifier::Subscription sub_;
  std::unique_ptr<RESTServer> rest_;
  Time clock_ = Time::FromUnix(1800000000);  // the limiters' time stands still unless a test moves it
  std::string key_, keyID_;
};

// Checks the unauthenticated routes, the trailing-slash redirects, the dashboard's framing
// headers, and the 405/404/401 order inside the admin table.
TEST_P(API, PublicRoutesAndRouting) {
  auto h = Do("GET", "/healthz", "", {}, false);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Header(h, "Content-Type"), "application/json");
  // Version info answers 503 until SetReleaseInfo has accepted a release.
  EXPECT_EQ(Do("GET", "/api/v1/version", "", {}, false).status, 503);
  ASSERT_FALSE(rest_->SetReleaseInfo("1.2", "http://x"));
  EXPECT_EQ(rest_->SetReleaseInfo("01.2", "https://x").error().message(),
            "latest client version must be valid semantic versioning");
  EXPECT_EQ(rest_->SetReleaseInfo("1.2.3", "https://u@x/").error().message(),
            "client download URL must be an absolute HTTPS URL without user info");
  // The surrounding spaces are trimmed, and a leading v with a prerelease suffix is accepted, as
  // the next body shows.
  ASSERT_TRUE(rest_->SetReleaseInfo(" v1.4.0-rc.1 ", " https://dl.example/korvel "));
  EXPECT_EQ(Do("GET", "/api/v1/version", "", {}, false).body,
            "{\"download_url\":\"https://dl.example/korvel\",\"latest_version\":\"v1.4.0-rc.1\"}\n");
  EXPECT_EQ(Do("GET", "/nowhere", "", {}, false).status, 404);
  EXPECT_EQ(Do("POST", "/healthz", "", {}, false).status, 404) << "the root falls through to 404";
  // A prefix without its final slash, even one inside a shorter prefix.
  for (auto [path, location] : std::vector<std::pair<std::string, std::string>>{
           {"/dashboard", "/dashboard/"}, {"/api/v1", "/api/v1/"}, {"/api/v1/operator?x=1", "/api/v1/operator/?x=1"}}) {
    // The redirect keeps the query string and inserts the slash before it.
    auto redirect = Do("GET", path, "", {}, false);
    EXPECT_EQ(redirect.status, 301) << path;
    EXPECT_EQ(Header(redirect, "Location"), location);
  }
  // A client-side route under /dashboard/ is served as HTML, with framing denied twice: by
  // X-Frame-Options and by the CSP.
  auto dash = Do("GET", "/dashboard/settings", "", {}, false);
  EXPECT_EQ(dash.status, 200);
  EXPECT_EQ(Header(dash, "Content-Type"), "text/html");
  EXPECT_EQ(Header(dash, "X-Frame-Options"), "DENY");
  EXPECT_NE(Header(dash, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(Header(Do("GET", "/dashboard/app.js", "", {}, false), "Content-Type"), "application/javascript");
  // Inside the administration table: 405 with Allow, 404 for unknown paths.
  auto m405 = Do("PATCH", "/api/v1/nodes");
  EXPECT_EQ(m405.status, 405);
  EXPECT_EQ(Header(m405, "Allow"), "GET, HEAD");
  EXPECT_EQ(Do("GET", "/api/v1/account/me").status, 404);
  // Without a key, an unknown admin path gives 401 rather than the 404 seen just above.
  EXPECT_EQ(Do("GET", "/api/v1/account/me", "", {}, false).status, 401) << "authentication comes before matching";
}

// Each count of the mesh summary names what it failed to count.
TEST_P(API, MeshInfoFailuresNameTheirCount) {
  // Renaming pre_auth_keys makes only the mesh count fail. The next rename then fails the device
  // count, which must therefore run before the mesh count.
  ASSERT_TRUE(db_->Exec("ALTER TABLE \"pre_auth_keys\" RENAME TO \"pre_auth_keys_gone\""));
  EXPECT_EQ(Do("GET", "/api/v1/mesh").body, "{\"error\":\"Failed to count meshes\"}\n");
  ASSERT_TRUE(db_->Exec("ALTER TABLE \"node_models\" RENAME TO \"node_models_gone\""));
  EXPECT_EQ(Do("GET", "/api/v1/mesh").body, "{\"error\":\"Failed to count devices\"}\n");
}

// Covers the 401 shape and its audit row, the tolerant bearer parsing, and the per-address
// limiter.
TEST_P(API, AdminAuthenticationMatrixAndLimiter) {
  auto none = Do("GET", "/api/v1/nodes", "", {}, false);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "{\"error\":\"Valid admin key required\"}\n");
  EXPECT_EQ(Header(none, "WWW-Authenticate"), "Bearer realm=\"korvel\"");
  // The detail names the path relative to /api/v1, and the actor is the address without its port.
  auto ev = db_->QueryRow("SELECT detail, actor, action FROM audit_events");
  EXPECT_EQ(ev->Text(0), "no admin credential presented for GET /nodes");
  EXPECT_EQ(ev->Text(1), "192.0.2.1");
  // A lowercase scheme followed by several spaces still parses as a bearer token.
  EXPECT_EQ(Do("GET", "/api/v1/nodes", "", {{"Authorization", "bearer   " + key_}}, false, "192.0.2.9:1").status, 200);
  // 20 per address, then 429.
  for (int i = 0; i < 20; ++i) Do("GET", "/api/v1/nodes", "", {}, i % 2, "198.51.100.1:5");
  auto limited = Do("GET", "/api/v1/nodes", "", {}, true, "198.51.100.1:5");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Header(limited, "Retry-After"), "60");
  EXPECT_EQ(limited.body, "{\"error\":\"Too many attempts\"}\n");
  EXPECT_EQ(Do("GET", "/api/v1/nodes", "", {}, true, "198.51.100.2:5").status, 200) << "another address";
  // After one second exactly one more request is allowed, then 429 again.
  clock_ = clock_.Add(std::chrono::seconds(1));
  EXPECT_EQ(Do("GET", "/api/v1/nodes", "", {}, true, "198.51.100.1:5").status, 200) << "one more a second later";
  EXPECT_EQ(Do("GET", "/api/v1/nodes", "", {}, true, "198.51.100.1:5").status, 429);
}

// A preflight needs no key. An origin that is not configured still gets 200, but with no CORS
// headers.
TEST_P(API, CorsPreflight) {
  auto pre = Do("OPTIONS", "/api/v1/nodes", "", {{"Origin", "https://console.example"}}, false);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(Header(pre, "Access-Control-Allow-Origin"), "https://console.example");
  EXPECT_EQ(Header(pre, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(Header(pre, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
  auto other = Do("OPTIONS", "/api/v1/anything", "", {{"Origin", "https://evil.example"}}, false);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(Header(other, "Access-Control-Allow-Origin"), "");
}

// Covers the mesh list and counts, mesh settings validation, mesh-id normalisation and ACL policy
// updates.
TEST_P(API, MeshesSettingsAndPolicy) {
  // The default mesh is listed with zero counts even before any node exists.
  EXPECT_EQ(Do("GET", "/api/v1/meshes").body,
            "[{\"mesh_id\":\"default\",\"node_count\":0,\"pending_count\":0,\"key_count\":0}]\n");
  AddNode("n1", "b", "", false);
  AddNode("n2", "a");
  auto meshes = json::Parse(Do("GET", "/api/v1/meshes").body);
  // Expected order is default, a, b. The pending node n1 makes b's pending_count 1, while usage
  // counts only the two meshes that hold nodes.
  ASSERT_EQ(meshes->size(), 3u);
  EXPECT_EQ((*meshes)[1]["mesh_id"], "a");
  EXPECT_EQ((*meshes)[2]["pending_count"], 1);
  EXPECT_EQ(Do("GET", "/api/v1/mesh").body, "{\"name\":\"korvel\",\"usage\":{\"nodes\":2,\"meshes\":2}}\n");

  // Leaving out pre_auth_key_max_days makes it 0, which fails the 1 to 3650 range.
  auto bad = Do("PUT", "/api/v1/mesh/settings?mesh=a", R"({"require_approval": true})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid mesh settings: pre_auth_key_max_days must be between 1 and 3650\"}\n");
  auto good = Do("PUT", "/api/v1/mesh/settings?mesh=a", R"({"require_approval": true, "pre_auth_key_max_days": 7})");
  EXPECT_EQ(good.status, 200);
  EXPECT_NE(good.body.find("\"pre_auth_key_max_days\":7"), std::string::npos);
  // A mesh id of only spaces falls back to default. find returning 1 means the body opens with
  // that field.
  EXPECT_EQ(Do("GET", "/api/v1/mesh/settings?mesh=%20%20").body.find("\"mesh_id\":\"default\""), 1u);
  auto hidden = Do("GET", "/api/v1/mesh/settings?mesh=.hidden");
  EXPECT_EQ(hidden.status, 400);
  EXPECT_EQ(hidden.body, "{\"error\":\"mesh id \\\".hidden\\\" is not valid\"}\n");

  // Policy validation resolves users, so an unknown src user is rejected with the resolver's
  // message as a prefix.
  auto pol = Do("PUT", "/api/v1/mesh/acl?mesh=a",
                R"({"policy": "{\"acls\":[{\"action\":\"accept\",\"src\":[\"ghost@x\"],\"dst\":[\"*:*\"]}]}"})");
  EXPECT_EQ(pol.status, 400);
  EXPECT_EQ(pol.body.rfind("{\"error\":\"Invalid policy: acl: resolve src: unknown user \\\"ghost@x\\\"", 0), 0u)
      << pol.body;
  auto ok = Do("PUT", "/api/v1/mesh/acl?mesh=a", R"({"policy": "{}"})");
  EXPECT_EQ(ok.body, "{\"mesh_id\":\"a\",\"status\":\"updated\"}\n");
  EXPECT_EQ(sub_.queue->TryPop()->Type, "ACL_CHANGED");
  EXPECT_EQ(Do("GET", "/api/v1/mesh/acl?mesh=a").body, "{\"mesh_id\":\"a\",\"policy\":\"{}\"}\n");
  EXPECT_EQ(Do("PUT", "/api/v1/mesh/acl?mesh=a", "").status, 400);
  // An empty policy is stored, and its audit entry records only the policy's size ("0 bytes"), not
  // its content.
  Do("PUT", "/api/v1/mesh/acl?mesh=a", R"({"policy": ""})");
  EXPECT_EQ(
      db_->QueryRow("SELECT detail FROM audit_events WHERE action = 'policy.changed' ORDER BY created_at DESC LIMIT 1")
          ->Text(0),
      "0 bytes");
}

// Covers pre-auth key creation limits, listing, mesh-scoped revocation and zero-value requests.
TEST_P(API, PreAuthKeysLifecycle) {
  EXPECT_EQ(Do("POST", "/api/v1/auth/preauth-keys", "").body, "{\"error\":\"Invalid request body\"}\n");
  // 400 days exceeds the default mesh's limit of 90.
  auto tooLong = Do("POST", "/api/v1/auth/preauth-keys", R"({"expires_in_days": 400})");
  EXPECT_EQ(tooLong.body,
            "{\"error\":\"invalid pre-auth key request: expires_in_days 400 exceeds this mesh's maximum of 90\"}\n");
  auto created = Do("POST", "/api/v1/auth/preauth-keys", "{}");
  ASSERT_EQ(created.status, 200) << created.body;
  auto j = json::Parse(created.body);
  std::string id = (*j)["id"], key = (*j)["key"];
  // The id is the first 16 hex digits of the key's SHA-256.
  EXPECT_EQ(id, Sha256Hex(key).substr(0, 16));
  auto list = json::Parse(Do("GET", "/api/v1/auth/preauth-keys").body);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["Reusable"], false);
  // Keys are scoped by mesh, so deleting the key under another mesh finds nothing.
  EXPECT_EQ(Do("DELETE", "/api/v1/auth/preauth-keys/" + id + "?mesh=other").status, 404);
  // Revocation also accepts the full 64-digit hash, not only the 16-digit id.
  auto rev = Do("DELETE", "/api/v1/auth/preauth-keys/" + Sha256Hex(key));
  EXPECT_EQ(rev.body, "{\"status\":\"revoked\"}\n");
  list = json::Parse(Do("GET", "/api/v1/auth/preauth-keys").body);
  EXPECT_EQ((*list)[0]["Revoked"], true);
  // A revoked key's expiration is set to the Unix epoch.
  EXPECT_EQ((*list)[0]["Expiration"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(Do("DELETE", "/api/v1/auth/preauth-keys/%20").body, "{\"error\":\"Pre-auth key ID required\"}\n");
  auto fromNull = Do("POST", "/api/v1/auth/preauth-keys", "null");
  EXPECT_EQ(fromNull.status, 200) << "null is a request with every key at its zero value: " << fromNull.body;
}

TEST_P(API, AdminKeys) {
  // A body of unannounced length is read even when it is empty.
  auto chunked = Do("POST", "/api/v1/admin/keys", "", {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, "{\"error\":\"Invalid request body\"}\n");
  // Without chunked encoding, an empty body is accepted and the key gets default metadata.
  auto created = Do("POST", "/api/v1/admin/keys");
  ASSERT_EQ(created.status, 200);
  // Administrative records name the actor; the address is the audit log's
  // to fill, and an HTTP request gives it none. A failed authentication's
  // actor is the address.
  EXPECT_EQ(Do("GET", "/api/v1/nodes", "", {{"Authorization", "Bearer wrong"}}, false).status, 401);
  auto records = rest_->auditLog().Recent("default", 10);
  ASSERT_TRUE(records);
  std::map<std::string, std::pair<std::string, std::string>> seen;  // action -> actor, client address
  for (const auto& e : *records) seen.emplace(e.Action, std::make_pair(e.Actor, e.ClientIP));
  // The HTTP path leaves the client address to the audit log, which records "unknown".
  EXPECT_EQ(seen["adminkey.created"].second, "unknown");
  EXPECT_EQ(seen["adminauth.failed"], std::make_pair(std::string("192.0.2.1"), std::string("unknown")));
  auto j = json::Parse(created.body);
  EXPECT_EQ((*j)["meta"]["label"], "admin");
  // The plaintext key is the first field of the response.
  EXPECT_EQ(created.body.rfind("{\"key\":\"", 0), 0u);
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/keys/nope").body, "{\"error\":\"Admin key not found\"}\n");
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/keys/" + std::string((*j)["meta"]["id"])).status, 200);
  // Once the created key is revoked, the fixture's key is the only one left, so revoking it is
  // refused.
  auto last = Do("DELETE", "/api/v1/admin/keys/" + keyID_);
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.body, "{\"error\":\"server: refusing to revoke the last admin key\"}\n");
  auto listed = json::Parse(Do("GET", "/api/v1/admin/keys").body);
  EXPECT_EQ(listed->size(), 1u);
}

// Covers node listing, percent-encoded ids, route approval conflicts, events, audit order, online
// stats and the body size cap.
TEST_P(API, NodesRoutesAuditAndStats) {
  // The id holds /, + and =, which must be percent-encoded in paths. The node advertises two
  // routes and starts unapproved.
  AddNode("k/+=", "m", "10.0.1.0/24,10.0.2.0/24", false);
  AddNode("other", "m", "10.0.1.0/25");
  ASSERT_TRUE(db_->Exec("UPDATE node_models SET approved_routes = '10.0.1.0/25' WHERE id = 'other'"));
  auto nodes = Do("GET", "/api/v1/nodes?mesh=m");
  auto j = json::Parse(nodes.body);
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ(nodes.body.rfind("[{\"ID\":\"k/+=\",\"MeshID\":\"m\",\"PubKey\"", 0), 0u);
  // An empty route list is serialised as null, and the comma-separated advertised routes as an
  // array.
  EXPECT_TRUE((*j)[0]["ApprovedRoutes"].is_null());
  EXPECT_EQ((*j)[0]["AdvertisedRoutes"][1], "10.0.2.0/24");
  EXPECT_EQ((*j)[0]["Tags"], "tag:a,tag:b");
  EXPECT_TRUE((*j)[0]["KeyExpiry"].is_null());
  EXPECT_EQ(Do("GET", "/api/v1/nodes/k%2F%2B%3D?mesh=m").status, 200) << "a key with / and + addressed percent-encoded";
  // Without ?mesh the lookup uses the default mesh, where this node does not exist.
  EXPECT_EQ(Do("GET", "/api/v1/nodes/k%2F%2B%3D").status, 404) << "other mesh";
  auto appr = Do("POST", "/api/v1/nodes/k%2F%2B%3D/routes/approve?mesh=m", R"({"routes": ["10.0.2.0/24"]})");
  EXPECT_EQ(appr.body,
            "{\"advertised_routes\":[\"10.0.1.0/24\",\"10.0.2.0/24\"],\"approved_routes\":[\"10.0.2.0/"
            "24\"],\"status\":\"approved\"}\n");
  EXPECT_EQ(sub_.queue->TryPop()->Type, "NETMAP_UPDATE");
  auto overlap = Do("POST", "/api/v1/nodes/k%2F%2B%3D/routes/approve?mesh=m", R"({"routes": ["10.0.1.0/24"]})");
  EXPECT_EQ(overlap.status, 409);
  auto notAdv = Do("POST", "/api/v1/nodes/other/routes/approve?mesh=m", R"({"routes": ["192.168.0.0/24"]})");
  EXPECT_EQ(notAdv.body, "{\"error\":\"route is not advertised by this node: 192.168.0.0/24\"}\n");
  EXPECT_EQ(Do("POST", "/api/v1/nodes/k%2F%2B%3D/approve?mesh=m").body, "{\"status\":\"approved\"}\n");
  EXPECT_EQ(sub_.queue->TryPop()->Type, "NODE_APPROVED");
  // Audit entries come newest first: the node approval, then the route approval before it.
  auto audit = json::Parse(Do("GET", "/api/v1/audit?mesh=m&limit=2").body);
  ASSERT_EQ(audit->size(), 2u);
  EXPECT_EQ((*audit)[0]["Action"], "node.approved");
  EXPECT_EQ((*audit)[0]["Actor"], keyID_);
  EXPECT_EQ((*audit)[1]["Detail"], "approved 10.0.2.0/24 on node k/+=; now approved: 10.0.2.0/24");
  // Only other is marked as seen four minutes ago; k/+= was never seen, so one node is online.
  ASSERT_TRUE(db_->Exec("UPDATE node_models SET last_seen = ? WHERE id = 'other'",
                        {Time::Now().Add(-std::chrono::minutes(4))}));
  auto stats = json::Parse(Do("GET", "/api/v1/dashboard/stats?mesh=m").body);
  EXPECT_EQ((*stats)["online_nodes"], 1);
  EXPECT_EQ((*stats)["total_nodes"], 2);
  EXPECT_EQ((*stats)["users"], 0);
  EXPECT_EQ(Do("DELETE", "/api/v1/nodes/other").status, 404);
  EXPECT_EQ(Do("DELETE", "/api/v1/nodes/other?mesh=m").body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(sub_.queue->TryPop()->Type, "NODE_REMOVED");
  // A body larger than json::kMaxBody is rejected as an invalid body.
  std::string big = "{\"routes\": [\"" + std::string(json::kMaxBody, 'x') + "\"]}";
  EXPECT_EQ(Do("POST", "/api/v1/nodes/k%2F%2B%3D/routes/reject?mesh=m", big).body,
            "{\"error\":\"Invalid request body\"}\n");
}

// Covers metrics token validation, the token bypassing the limiter, admin-key access and the
// refusal of operator cookies.
TEST_P(API, MetricsEndpoint) {
  // The token must meet the admin key length rule of at least 32 characters.
  ASSERT_FALSE(rest_->SetMetricsToken("short"));
  EXPECT_EQ(rest_->SetMetricsToken("short").error().message(),
            "metrics token: server: admin key is too short: got 5 characters, need at least 32 — generate one with "
            "`openssl rand -hex 32`");
  std::string token(40, 't');
  ASSERT_TRUE(rest_->SetMetricsToken(" " + token + " "));
  // Thirty requests, more than the limiter's 20, all succeed.
  for (int i = 0; i < 30; ++i) {
    auto m = Do("GET", "/metrics", "", {{"Authorization", "Bearer " + token}}, false, "203.0.113.5:1");
    ASSERT_EQ(m.status, 200) << "the token spends no limiter tokens (" << i << ")";
  }
  // The fixture's admin key also reaches /metrics.
  auto m = Do("GET", "/metrics");
  EXPECT_EQ(Header(m, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body.find("# TYPE korvel_server_nodes gauge"), std::string::npos);
  EXPECT_EQ(Do("GET", "/metrics", "", {{"Cookie", "korvel_operator=x"}}, false).status, 401);
}

KORVEL_DB_TEST_SUITE(API);

}  // namespace
}  // namespace korvel::api
