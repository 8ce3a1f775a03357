/*
 * Drives the operator endpoints end to end through RESTServer::Serve against a migrated database.
 * Each test creates operators through OperatorService, signs in over HTTP with a password and a
 * TOTP code, then checks status codes, exact JSON bodies, cookies and audit rows. The fixture
 * gives the server's limiters and the operator hooks one frozen clock, so rate limits refill only
 * when a test advances clock_, while TOTP codes still follow real time. Requests carry either a
 * cookie session or an admin key's bearer token, and mutations by cookie add the headers Console
 * returns.
 */
#include "pkg/server/api/operators_api.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/db/testing.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/api/reference_totp_test.h"
#include "pkg/server/operators.h"
#include "pkg/json/json.h"

namespace korvel::api {
namespace {

class Operators : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // When DbTest::SetUp skipped the test or failed fatally, there is no usable database to
    // migrate, so set-up stops here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server::MigrateAll(*db_));
    ops_ = std::make_shared<server::OperatorService>(db_, nullptr);
    ops_->SetPasswordCost(1, 8 * 1024, 1);
    rest_ = std::make_unique<RESTServer>(db_, std::vector<std::string>{}, nullptr);
    // The server's limiters and the operator hooks both read clock_, so the per-address and
    // per-account limits see the same frozen time.
    rest_->SetLimiterClock([this] { return clock_; });
    rest_->SetOperators(MakeOperatorHooks(ops_, [this] { return clock_; }));
    // The admin key is a way in that is not an operator session: /operator/me reports it as via
    // admin_key, and it can attempt deletions a signed-in owner cannot.
    key_ = server::CreateAdminKey(*db_, "t")->first;
  }
  http::Response Do(const std::string& method, const std::string& target, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers,
                    const std::string& remote = "192.0.2.1:1") {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.remoteAddr = remote;
    r.headers = headers;
    r.tls = true;
    return rest_->Serve(r);
  }
  // Matches the header name exactly and case-sensitively; the first match wins, and an absent
  // header gives an empty string that the tests compare against.
  static std::string Header(const http::Response& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
  // step shifts the TOTP time by 30-second windows. A code is accepted only once, so a second
  // sign-in in the same window needs step 1.
  std::string Login(const std::string& user, const std::string& pass, const std::string& secret,
                    const std::string& remote = "192.0.2.1:1", int step = 0) {
    std::string body = fmt::format(R"({{"username":"{}","password":"{}","totp":"{}"}})", user, pass,
                                   TOTP(secret, Time::Now().Add(std::chrono::seconds(30 * step))));
    auto r = Do("POST", "/api/v1/operator/login", body, {}, remote);
    // Keeps only name=value from Set-Cookie, so korvel_operator=abc; Path=/ becomes
    // korvel_operator=abc, ready to send back as a Cookie header; any non-200 answer yields an
    // empty string.
    std::string cookie = Header(r, "Set-Cookie");
    if (r.status != 200) return "";
    return cookie.substr(0, cookie.find(';'));
  }
  // These are the headers a cookie-authenticated mutation needs: the console marker plus an Origin
  // whose host matches Host.
  std::vector<std::pair<std::string, std::string>> Console(const std::string& cookie) {
    return {
        {"Cookie", cookie}, {"X-Korvel-Console", "1"}, {"Origin", "https://ctl.example"}, {"Host", "ctl.example:443"}};
  }
  std::shared_ptr<server::OperatorService> ops_;
  std::unique_ptr<RESTServer> rest_;
  Time clock_ = Time::FromUnix(1800000000);  // the limiters' time stands still unless a test moves it
  std::string key_;
};

TEST_P(Operators, SignInCookieRolesAndConsoleRule) {
  auto owner = ops_->CreateOperator("Boss", "owner");
  ASSERT_TRUE(owner) << owner.error().message();
  auto viewer = ops_->CreateOperator("watcher", "viewer");
  ASSERT_TRUE(viewer);
  // Sign-in trims and lowercases the username, so an operator created as Boss signs in as "  BOSS
  // " and is audited as operator:boss.
  std::string oc = Login("  BOSS ", owner->Password, owner->TOTPSecret);
  ASSERT_FALSE(oc.empty());
  EXPECT_EQ(oc.rfind("korvel_operator=", 0), 0u);
  auto ev = db_->QueryRow("SELECT actor FROM audit_events WHERE action = 'operator.login'");
  EXPECT_EQ(ev->Text(0), "operator:boss");
  // Reusing the code just spent, in the same 30-second window, is refused even with the right
  // password.
  auto replay = Do("POST", "/api/v1/operator/login",
                   fmt::format(R"({{"username":"boss","password":"{}","totp":"{}"}})", owner->Password,
                               TOTP(owner->TOTPSecret, Time::Now())),
                   {});
  EXPECT_EQ(replay.status, 401) << "a code is accepted once";

  auto me = Do("GET", "/api/v1/operator/me", "", {{"Cookie", oc}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(
      me.body.rfind(
          "{\"actor\":\"operator:boss\",\"username\":\"boss\",\"role\":\"owner\",\"via\":\"session\",\"expires_at\":",
          0),
      0u)
      << me.body;
  // An admin key answers /me as well, but without a username, since no operator stands behind it.
  auto meKey = Do("GET", "/api/v1/operator/me", "", {{"Authorization", "Bearer " + key_}});
  EXPECT_EQ(meKey.body.find("username"), std::string::npos);
  EXPECT_NE(meKey.body.find("\"via\":\"admin_key\""), std::string::npos);

  // Mutations by cookie need the console header from this origin.
  EXPECT_EQ(Do("PUT", "/api/v1/mesh/acl", R"({"policy":""})", {{"Cookie", oc}}).status, 403);
  auto cross = Console(oc);
  cross.push_back({"Sec-Fetch-Site", "cross-site"});
  EXPECT_EQ(Do("PUT", "/api/v1/mesh/acl", R"({"policy":""})", cross).status, 403);
  EXPECT_EQ(Do("PUT", "/api/v1/mesh/acl", R"({"policy":""})", Console(oc)).status, 200);

  std::string vc = Login("watcher", viewer->Password, viewer->TOTPSecret);
  ASSERT_FALSE(vc.empty());
  EXPECT_EQ(Do("GET", "/api/v1/nodes", "", {{"Cookie", vc}}).status, 200);
  // Viewers may read. For a change, the viewer refusal comes before the owner check: POST
  // /operators answers with the viewer message, not Owner role required.
  auto del = Do("DELETE", "/api/v1/nodes/x", "", Console(vc));
  EXPECT_EQ(del.body, "{\"error\":\"The viewer role cannot change anything\"}\n");
  EXPECT_EQ(Do("GET", "/api/v1/operators", "", {{"Cookie", vc}}).body, "{\"error\":\"Owner role required\"}\n");
  EXPECT_EQ(Do("POST", "/api/v1/operators", "{}", Console(vc)).body,
            "{\"error\":\"The viewer role cannot change anything\"}\n");
  // After logout the old cookie gets 401, plus a Set-Cookie with Max-Age=0 that clears it.
  EXPECT_EQ(Do("POST", "/api/v1/operator/logout", "", Console(vc)).body, "{\"status\":\"signed_out\"}\n");
  auto after = Do("GET", "/api/v1/nodes", "", {{"Cookie", vc}});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "{\"error\":\"Operator session required\"}\n");
  EXPECT_NE(Header(after, "Set-Cookie").find("korvel_operator=; Path=/; Max-Age=0"), std::string::npos);
  EXPECT_EQ(Do("POST", "/api/v1/operator/logout", "", {{"Authorization", "Bearer " + key_}}).body,
            "{\"error\":\"No operator session to end\"}\n");
}

TEST_P(Operators, SignInValidationAndLimiters) {
  for (std::string code : {"12345", "1234567", "12a456"}) {
    auto r = Do("POST", "/api/v1/operator/login", R"({"username":"a","password":"b","totp":")" + code + "\"}", {},
                "10.0.0.1:1");
    EXPECT_EQ(r.body, "{\"error\":\"Username, password and a six-digit code required\"}\n");
  }
  for (int i = 0; i < 9; ++i) Do("POST", "/api/v1/operator/login", "{}", {}, "10.0.0.1:1");
  auto limited = Do("POST", "/api/v1/operator/login", "{}", {}, "10.0.0.1:1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Header(limited, "Retry-After"), "60");
  // Two seconds on the frozen clock free room for one more attempt, which then fails only on its
  // empty body.
  clock_ = clock_.Add(std::chrono::seconds(2));
  EXPECT_EQ(Do("POST", "/api/v1/operator/login", "{}", {}, "10.0.0.1:1").status, 400) << "one more two seconds later";
  // Six bad attempts on account x come from six different addresses and so stay clear of the
  // per-address limit. The seventh, spelled "X ", is stopped by the per-account limit, which is
  // keyed on the normalized username.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Do("POST", "/api/v1/operator/login", R"({"username":"x","password":"p","totp":"123456"})", {},
                 "10.1.0." + std::to_string(i) + ":1")
                  .status,
              401);
  auto acct =
      Do("POST", "/api/v1/operator/login", R"({"username":"X ","password":"p","totp":"123456"})", {}, "10.2.0.1:1");
  EXPECT_EQ(acct.body, "{\"error\":\"Too many attempts for this account\"}\n");
  // Only one failed sign-in is recorded with the rate limited detail, although both limits refused
  // a request.
  EXPECT_EQ(
      db_->QueryRow(
             "SELECT COUNT(*) FROM audit_events WHERE detail = 'rate limited' AND action = 'operator.login_failed'")
          ->Int(0),
      1);
}

TEST_P(Operators, PasswordChangeAndManagement) {
  auto owner = ops_->CreateOperator("boss", "owner");
  std::string s1 = Login("boss", owner->Password, owner->TOTPSecret);
  // The second session uses the next window's code, because the first code is spent.
  std::string s2 = Login("boss", owner->Password, owner->TOTPSecret, "192.0.2.1:1", 1);
  ASSERT_FALSE(s1.empty());
  ASSERT_FALSE(s2.empty());
  auto wrong = Do("POST", "/api/v1/operator/password",
                  R"({"current_password":"nope","new_password":"long enough pass"})", Console(s1));
  EXPECT_EQ(wrong.body, "{\"error\":\"Current password does not match\"}\n");
  auto ok =
      Do("POST", "/api/v1/operator/password",
         R"({"current_password":")" + owner->Password + R"(","new_password":"a much longer secret"})", Console(s1));
  EXPECT_EQ(ok.body, "{\"status\":\"changed\"}\n");
  EXPECT_EQ(Do("GET", "/api/v1/nodes", "", {{"Cookie", s1}}).status, 200);
  // A password change keeps the session that made it and ends the operator's other sessions.
  EXPECT_EQ(Do("GET", "/api/v1/nodes", "", {{"Cookie", s2}}).status, 401) << "other sessions end";

  // Creation normalizes the name and role: Ops2 becomes ops2 and " Admin " is accepted. The
  // lowercase duplicate that follows therefore gets 409, and an unknown role gets 400.
  auto created = Do("POST", "/api/v1/operators", R"({"username":"Ops2","role":" Admin "})", Console(s1));
  ASSERT_EQ(created.status, 200) << created.body;
  auto j = json::Parse(created.body);
  EXPECT_EQ((*j)["operator"]["username"], "ops2");
  EXPECT_TRUE((*j).contains("totp_secret"));
  EXPECT_EQ(Do("POST", "/api/v1/operators", R"({"username":"ops2","role":"admin"})", Console(s1)).status, 409);
  EXPECT_EQ(Do("POST", "/api/v1/operators", R"({"username":"ops3","role":"boss"})", Console(s1)).status, 400);
  std::string id = (*j)["operator"]["id"];
  // With Transfer-Encoding chunked the empty body is read and is not valid JSON, so the reset is
  // refused; the same request without that header is accepted.
  auto chunkedHeaders = Console(s1);
  chunkedHeaders.push_back({"Transfer-Encoding", "chunked"});
  auto chunked = Do("POST", "/api/v1/operators/" + id + "/reset-password", "", chunkedHeaders);
  EXPECT_EQ(chunked.status, 400) << "a body of unannounced length is read, even an empty one";
  EXPECT_EQ(chunked.body, "{\"error\":\"Invalid request body\"}\n");
  // A reset changes only the password unless reset_totp is true; in that case the answer carries a
  // fresh otpauth_uri.
  auto reset = Do("POST", "/api/v1/operators/" + id + "/reset-password", "", Console(s1));
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body.find("totp_secret"), std::string::npos);
  auto reset2 = Do("POST", "/api/v1/operators/" + id + "/reset-password", R"({"reset_totp": true})", Console(s1));
  EXPECT_NE(reset2.body.find("otpauth_uri"), std::string::npos);
  // An owner cannot remove their own account from their own session. The admin key gets past that
  // rule and meets the last-owner guard instead.
  EXPECT_EQ(Do("DELETE", "/api/v1/operators/" + owner->Operator.id, "", Console(s1)).body,
            "{\"error\":\"Sign in as another owner to remove this account\"}\n");
  auto last = Do("DELETE", "/api/v1/operators/" + owner->Operator.id, "", {{"Authorization", "Bearer " + key_}});
  EXPECT_EQ(last.body, "{\"error\":\"operator: refusing to remove the last owner\"}\n");
  EXPECT_EQ(Do("DELETE", "/api/v1/operators/" + id, "", Console(s1)).body, "{\"status\":\"removed\"}\n");
  EXPECT_EQ(Do("DELETE", "/api/v1/operators/" + id, "", Console(s1)).status, 404);
  auto list = json::Parse(Do("GET", "/api/v1/operators", "", {{"Cookie", s1}}).body);
  EXPECT_EQ(list->size(), 1u);
}

KORVEL_DB_TEST_SUITE(Operators);

}  // namespace
}  // namespace korvel::api
