// The account API and the waitlist through the public handler, on both
// databases. Identity providers and the mail relay are reached through the
// hooks start-up fills; here they are small in-test stand-ins that record
// what they were asked (the real clients are tested in their own folders and
// end to end).
#include "pkg/server/api/account_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/json/json.h"
#include "pkg/server/api/rest.h"
#include "pkg/server/notifier/notifier.h"

namespace korvel::api {
namespace {

// Builds a RESTServer over the migrated database, a notifier with an "observer" subscription that
// Events drains, and hooks that answer from the fixture's maps. The limiter clock reads clock_, so
// limiters see time only as the test sets it.
class AccountAPI : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server::MigrateAll(*db_));
    notifier_ = std::make_shared<notifier::Notifier>(1000);
    events_ = notifier_->Subscribe("observer");
    rest_ = std::make_unique<RESTServer>(db_, std::vector<std::string>{}, notifier_);
    rest_->SetLimiterClock([this] { return clock_; });
    auto hooks = std::make_shared<AccountHooks>();
    // An ID token is accepted only when identities_ holds it under the same provider; the nonce is
    // not checked.
    hooks->verify = [this](const std::string& provider, const std::string& token,
                           const std::string&) -> Result<server::ExternalIdentity> {
      auto it = identities_.find(token);
      if (it == identities_.end() || it->second.Provider != provider) return Fail(korvel::Error("unknown test token"));
      return it->second;
    };
    // Keeps the latest code per recipient under mu_, so a new request overwrites the code an
    // earlier one recorded.
    hooks->sendOTP = [this](const std::string& to, const std::string& code) -> Status {
      std::lock_guard<std::mutex> l(mu_);
      mail_[to] = code;
      return {};
    };
    // An address plus a six-digit code makes review mode effective in RequestOTP.
    hooks->reviewEmail = "review@example.com";
    hooks->reviewOTP = "123456";
    hooks_ = hooks;
    rest_->SetAccounts(hooks);
  }

  // Every request is marked TLS and served by the public listener, where the account routes are
  // mounted. The remote address defaults to one client, so tests that must avoid the per-address
  // limiter pass others.
  http::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& token = "", const std::string& remote = "198.51.100.1:4000") {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.remoteAddr = remote;
    r.tls = true;
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    return rest_->ServePublic(r);
  }
  static json::Map Body(const http::Response& r) { return json::Map::parse(r.body); }
  // ErrorOf is empty when the answer has no "error" field, as with successes.
  static std::string ErrorOf(const http::Response& r) { return Body(r).value("error", ""); }

  // Signs in with an e-mail code and returns the session token.
  std::string EmailSignIn(const std::string& email, const std::string& remote = "198.51.100.1:4000") {
    // The code is read back from mail_ under the normalised address, the key the handler delivered
    // to.
    auto req = Do("POST", "/api/v1/account/otp/request", fmt::format(R"({{"email":"{}"}})", email), "", remote);
    EXPECT_EQ(req.status, 200) << req.body;
    std::string code;
    {
      std::lock_guard<std::mutex> l(mu_);
      code = mail_[email];
    }
    auto v = Do("POST", "/api/v1/account/otp/verify", fmt::format(R"({{"email":"{}","code":"{}"}})", email, code), "",
                remote);
    EXPECT_EQ(v.status, 200) << v.body;
    return Body(v).value("token", "");
  }
  std::string GoogleSignIn(const std::string& token, const std::string& remote = "198.51.100.1:4000") {
    auto r = Do("POST", "/api/v1/account/session",
                fmt::format(R"({{"provider":"google","id_token":"{}","nonce":"n"}})", token), "", remote);
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r).value("token", "");
  }
  // The account ID from /me; the tests also use it as the mesh ID that ListNodes and the node
  // routes act on.
  std::string AccountOf(const std::string& token) { return Body(Do("GET", "/api/v1/account/me", "", token))["id"]; }
  void AddNode(const std::string& id, const std::string& mesh, const std::string& hostname) {
    server::NodeModel n;
    n.ID = n.PubKey = id;
    n.MeshID = mesh;
    n.Hostname = hostname;
    ASSERT_TRUE(db::Insert(*db_, n));
  }
  // Drains the subscription, so calling it before an action discards earlier events and later
  // checks see only new ones.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto e = events_.queue->TryPop()) out.push_back(e->Type + " " + e->Payload);
    return out;
  }

  Time clock_ = Time::Now();
  std::shared_ptr<notifier::Notifier> notifier_;
  notifier::Notifier::Subscription events_;
  std::unique_ptr<RESTServer> rest_;
  std::shared_ptr<AccountHooks> hooks_;
  std::map<std::string, server::ExternalIdentity> identities_;
  std::mutex mu_;
  std::map<std::string, std::string> mail_;
};

TEST_P(AccountAPI, EmailCodesSurviveFourWrongGuessesNotFive) {
  // Each wrong guess comes from its own address, so no refusal is the open limiter's. With 4 wrong
  // guesses the right code still signs in (200); with 5 it has been removed (401). In both cases a
  // second use of the code is refused.
  for (int wrong : {4, 5}) {
    SCOPED_TRACE(wrong);
    const std::string email = fmt::format("user{}@example.com", wrong);
    // The upper-cased, space-padded address must be normalised to the lowercase key that mail_ is
    // read with below.
    ASSERT_EQ(Do("POST", "/api/v1/account/otp/request",
                 fmt::format(R"({{"email":" {} "}})",
                             [&] {
                               std::string u = email;
                               for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                               return u;
                             }()))
                  .status,
              200);
    std::string code = mail_[email];
    ASSERT_EQ(code.size(), 6u);
    // Picks a six-digit guess that differs from the delivered code.
    std::string bad = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < wrong; ++i) {
      auto r = Do("POST", "/api/v1/account/otp/verify", fmt::format(R"({{"email":"{}","code":"{}"}})", email, bad), "",
                  fmt::format("203.0.113.{}:1", i));
      ASSERT_EQ(r.status, 401);
      EXPECT_EQ(ErrorOf(r), "Invalid or expired OTP");
    }
    auto right = Do("POST", "/api/v1/account/otp/verify", fmt::format(R"({{"email":"{}","code":"{}"}})", email, code),
                    "", "203.0.113.99:1");
    EXPECT_EQ(right.status, wrong == 4 ? 200 : 401) << right.body;
    // A code signs in once.
    auto again = Do("POST", "/api/v1/account/otp/verify", fmt::format(R"({{"email":"{}","code":"{}"}})", email, code),
                    "", "203.0.113.98:1");
    EXPECT_EQ(again.status, 401);
  }
}

// Wrong guesses racing each other are counted by the database, one each.
TEST_P(AccountAPI, ConcurrentWrongGuessesNeverExceedTheLimit) {
  // With 4, 5 and 12 threads each guessing wrong at once, no guess is accepted, and the right code
  // afterwards works only when fewer than five guesses were made: true for 4, false for 5 and 12.
  for (int wrong : {4, 5, 12}) {
    SCOPED_TRACE(wrong);
    const std::string email = fmt::format("race{}@example.com", wrong);
    ASSERT_TRUE(server::CreateOTPWithCode(*db_, email, "424242"));
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int i = 0; i < wrong; ++i)
      threads.emplace_back([&] {
        // A wrong guess must yield Ok(false); an error here would mean the concurrent updates
        // failed.
        auto ok = server::VerifyOTP(*db_, email, "000001");
        EXPECT_TRUE(ok) << ok.error().message();
        if (ok && *ok) ++accepted;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 0);
    auto right = server::VerifyOTP(*db_, email, "424242");
    ASSERT_TRUE(right);
    EXPECT_EQ(*right, wrong < 5) << "four wrong guesses keep the code, five remove it";
  }
}

TEST_P(AccountAPI, ARightCodeSignsInOnceHoweverManyPresentItAtOnce) {
  // Eight threads present the right code at once, and exactly one is accepted. This repeats for
  // three fresh addresses.
  for (int round = 0; round < 3; ++round) {
    const std::string email = fmt::format("once{}@example.com", round);
    ASSERT_TRUE(server::CreateOTPWithCode(*db_, email, "424242"));
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        auto ok = server::VerifyOTP(*db_, email, "424242");
        EXPECT_TRUE(ok) << ok.error().message();
        if (ok && *ok) ++accepted;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
  }
  // The message states the rule: an address that is not valid UTF-8 is refused before it reaches
  // the database.
  EXPECT_FALSE(server::NormalizeEmail("caf\xC3@example.com"))
      << "an address that is not UTF-8 is refused before it reaches the database";
}

TEST_P(AccountAPI, AnswersKeepRecordFieldsInOrderAndNodesInTheirStoredForm) {
  auto req = Do("POST", "/api/v1/account/otp/request", R"({"email":"order@example.com"})");
  ASSERT_EQ(req.status, 200);
  std::string code;
  {
    std::lock_guard<std::mutex> l(mu_);
    code = mail_["order@example.com"];
  }
  auto v = Do("POST", "/api/v1/account/otp/verify", R"({"email":"order@example.com","code":")" + code + R"("})");
  ASSERT_EQ(v.status, 200) << v.body;
  // The account object opens with id, and account comes before expires_at, matching the order in
  // which SignedIn inserted the keys.
  EXPECT_NE(v.body.find(R"("account":{"id":")"), std::string::npos) << v.body;
  EXPECT_LT(v.body.find(R"("account":)"), v.body.find(R"("expires_at":)")) << v.body;
  const std::string token = Body(v).value("token", "");
  const std::string mesh = AccountOf(token);

  server::NodeModel n;
  n.ID = n.PubKey = "routed";
  n.MeshID = mesh;
  n.Hostname = "router";
  n.AdvertisedRoutes = "10.1.0.0/16,10.2.0.0/16";
  ASSERT_TRUE(db::Insert(*db_, n));
  auto list = Do("GET", "/api/v1/account/nodes", "", token);
  ASSERT_EQ(list.status, 200);
  // Nodes keep their stored field names (ID, MeshID, …), and AdvertisedRoutes is returned verbatim
  // as one comma-joined string.
  EXPECT_NE(list.body.find(R"({"data":[{"ID":"routed","MeshID":)"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("AdvertisedRoutes":"10.1.0.0/16,10.2.0.0/16","ApprovedRoutes":""})"), std::string::npos)
      << list.body;
}

// Each path exists but not for the method used, so the answer is 405 with an Allow header. GET on
// the account root is allowed only DELETE, and DELETE on /me is allowed GET and HEAD.
TEST_P(AccountAPI, KnownPathsWithAnotherMethodAnswer405WithAllow) {
  const std::string token = EmailSignIn("methods@example.com");
  struct Case {
    const char *name, *method, *path;
    bool signedIn;
    std::string allow;
  } cases[] = {
      {"health", "POST", "/healthz", false, "GET, HEAD"},
      {"version", "PUT", "/api/v1/version", false, "GET, HEAD"},
      {"waitlist", "GET", "/api/v1/waitlist", false, "POST"},
      {"account root", "GET", "/api/v1/account/", true, "DELETE"},
      {"account sub-route", "DELETE", "/api/v1/account/me", true, "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, c.path, "", c.signedIn ? token : "");
    EXPECT_EQ(r.status, 405) << r.body;
    std::string allow;
    for (const auto& [k, val] : r.headers)
      if (k == "Allow") allow = val;
    EXPECT_EQ(allow, c.allow);
  }
  // The final lookup proves that the refused GET of the account root deleted nothing.
  EXPECT_EQ(AccountOf(token).empty(), false) << "a GET of the account root deletes nothing";
}

TEST_P(AccountAPI, ANewCodeReplacesTheOldAndTheReviewAddressGetsNoMail) {
  ASSERT_EQ(Do("POST", "/api/v1/account/otp/request", R"({"email":"a@example.com"})").status, 200);
  std::string first = mail_["a@example.com"];
  ASSERT_EQ(Do("POST", "/api/v1/account/otp/request", R"({"email":"a@example.com"})").status, 200);
  std::string second = mail_["a@example.com"];
  // Two random codes can coincide; only when they differ can the first be shown to be invalid.
  if (first != second) {
    EXPECT_EQ(Do("POST", "/api/v1/account/otp/verify", fmt::format(R"({{"email":"a@example.com","code":"{}"}})", first))
                  .status,
              401);
  }
  // Mixed case normalises to the review address. It gets no mail, and the fixed code signs in.
  ASSERT_EQ(Do("POST", "/api/v1/account/otp/request", R"({"email":"Review@Example.com"})").status, 200);
  EXPECT_EQ(mail_.count("review@example.com"), 0u);
  EXPECT_EQ(Do("POST", "/api/v1/account/otp/verify", R"({"email":"review@example.com","code":"123456"})").status, 200);
  // The display-name form of an address is refused by NormalizeEmail.
  EXPECT_EQ(ErrorOf(Do("POST", "/api/v1/account/otp/request", R"({"email":"Name <a@example.com>"})")),
            "Valid email required");
}

// An account made from an unverified e-mail never receives the owner's
// later sign-ins, whichever signs in first.
TEST_P(AccountAPI, AnUnverifiedEmailNeverTakesOverItsOwnersSignIns) {
  // The fields are, in order: provider, subject, e-mail, whether the e-mail is verified, and
  // display name. Only the second identity has its address verified.
  identities_["attacker"] = {"google", "sub-attacker", "victim@example.com", false, "Mallory"};
  identities_["victim-google"] = {"google", "sub-victim", "victim@example.com", true, "Victim"};

  // The attacker first: the owner's e-mail code and Google sign-ins make an
  // account of their own and share it.
  const std::string attacker = AccountOf(GoogleSignIn("attacker"));
  // The unverified Google identity got its own account, and the e-mail code sign-in makes a
  // separate one for the address's owner.
  const std::string owner = AccountOf(EmailSignIn("victim@example.com"));
  EXPECT_NE(owner, attacker);
  EXPECT_EQ(AccountOf(GoogleSignIn("victim-google")), owner);

  // The owner first: the attacker's unverified sign-in cannot join it.
  identities_["attacker2"] = {"google", "sub-attacker2", "second@example.com", false, ""};
  const std::string owner2 = AccountOf(EmailSignIn("second@example.com"));
  // Signed in first, the owner's account still does not absorb a later unverified identity with
  // the same address.
  EXPECT_NE(AccountOf(GoogleSignIn("attacker2")), owner2);
  // A verified Google identity with the address joins the owner's account.
  identities_["owner2-google"] = {"google", "sub-owner2", "second@example.com", true, ""};
  EXPECT_EQ(AccountOf(GoogleSignIn("owner2-google")), owner2);
}

// Each refusal in the order CreateSession checks it, all from one address and well under its limit
// of 12. The last token is not in identities_, so verify fails with 401. No case creates an
// account.
TEST_P(AccountAPI, SignInRefusals) {
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"{not json", 400, "Invalid request body"},
      {R"({"provider":"github","id_token":"x","nonce":"n"})", 400, "Apple or Google provider required"},
      {R"({"provider":"google","id_token":"x","nonce":"  "})", 400, "Sign-in nonce required"},
      {R"({"provider":"apple","id_token":"x","nonce":"n"})", 400, "Apple authorization code required"},
      {R"({"provider":"apple","id_token":"x","nonce":"n","authorization_code":"c"})", 503,
       "Apple sign-in is not fully configured"},
      {R"({"provider":"google","id_token":"forged","nonce":"n"})", 401, "Valid Apple or Google identity required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("POST", "/api/v1/account/session", c.body, "", "192.0.2.77:1");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(db::Count<server::Account>(*db_).value_or(-1), 0);
}

// Twelve requests spread over the three open routes from one address all get past the limiter,
// whatever their status; the thirteenth is refused. Code requests for one e-mail address from
// three different addresses then pass, and the fourth is refused by the per-e-mail limiter.
TEST_P(AccountAPI, OpenRoutesShareOneLimiterPerAddressAndCodesOnePerEmail) {
  const char* paths[] = {"/api/v1/account/session", "/api/v1/account/otp/request", "/api/v1/account/otp/verify"};
  for (int i = 0; i < 12; ++i) EXPECT_NE(Do("POST", paths[i % 3], "{}", "", "192.0.2.50:1").status, 429);
  auto r = Do("POST", paths[0], "{}", "", "192.0.2.50:1");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ErrorOf(r), "Too many attempts");
  EXPECT_EQ(r.headers.end() !=
                std::find(r.headers.begin(), r.headers.end(), std::pair<std::string, std::string>{"Retry-After", "60"}),
            true);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Do("POST", paths[1], R"({"email":"lim@example.com"})", "", fmt::format("192.0.2.{}:1", 100 + i)).status,
              200);
  auto fourth = Do("POST", paths[1], R"({"email":"lim@example.com"})", "", "192.0.2.120:1");
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(ErrorOf(fourth), "Too many codes requested for this address");
}

// Five pending keys are allowed and the sixth is refused. After every expiry is moved a minute
// into the past, the next request clears the expired keys and stores one new key. The newest audit
// entry records the expiry that key was stored with.
TEST_P(AccountAPI, EnrollmentKeysArePendingAtMostFive) {
  const std::string token = EmailSignIn("keys@example.com");
  for (int i = 0; i < 5; ++i) {
    auto r = Do("POST", "/api/v1/account/enrollment-key", "", token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(Body(r).value("key", "").empty());
  }
  auto sixth = Do("POST", "/api/v1/account/enrollment-key", "", token);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(ErrorOf(sixth), "Too many pending device enrollments");
  // Once they expire, the next request clears them and succeeds.
  ASSERT_TRUE(
      db_->Exec("UPDATE \"pre_auth_keys\" SET \"expiration\" = ?", {Time::Now().Add(-std::chrono::minutes(1))}));
  EXPECT_EQ(Do("POST", "/api/v1/account/enrollment-key", "", token).status, 200);
  EXPECT_EQ(db::Count<server::PreAuthKey>(*db_).value_or(-1), 1);
  auto audit = rest_->auditLog().Recent("", 10);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->front().Action, "preauthkey.created");
  auto stored = db_->QueryRow("SELECT \"expiration\" FROM \"pre_auth_keys\"");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(audit->front().Detail, "account enrollment; expires=" + FormatRFC3339(stored->TimeAt(0)))
      << "the expiry the key was stored with";
}

// Nodes of another mesh are invisible to the account: renaming or deleting them answers 404.
// Refused requests emit no events and leave all three rows.
TEST_P(AccountAPI, DevicesOfTheAccountsMeshOnly) {
  const std::string token = EmailSignIn("dev@example.com");
  const std::string mesh = AccountOf(token);
  AddNode("n1", mesh, "laptop");
  AddNode("n2", mesh, "phone");
  AddNode("other", "someone-else", "laptop");
  Events();

  auto list = Body(Do("GET", "/api/v1/account/nodes", "", token));
  EXPECT_EQ(list["data"].size(), 2u);

  struct Case {
    const char* name;
    const char* method;
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"other mesh rename", "PATCH", "/api/v1/account/nodes/other", R"({"hostname":"x"})", 404, "Device not found"},
      {"other mesh delete", "DELETE", "/api/v1/account/nodes/other", "", 404, "Device not found"},
      {"empty name", "PATCH", "/api/v1/account/nodes/n1", R"({"hostname":"  "})", 400, "A name is required"},
      {"underscore", "PATCH", "/api/v1/account/nodes/n1", R"({"hostname":"a_b"})", 400,
       "Use up to 63 letters, digits or hyphens"},
      {"leading hyphen", "PATCH", "/api/v1/account/nodes/n1", R"({"hostname":"-ab"})", 400,
       "Use up to 63 letters, digits or hyphens"},
      {"64 characters", "PATCH", "/api/v1/account/nodes/n1",
       fmt::format(R"({{"hostname":"{}"}})", std::string(64, 'a')), 400, "Use up to 63 letters, digits or hyphens"},
      {"no device id", "DELETE", "/api/v1/account/nodes/", "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, c.path, c.body, token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error);
    }
  }
  // Every case above was refused, so no event may have been published.
  EXPECT_EQ(Events(), std::vector<std::string>{});
  EXPECT_EQ(db::Count<server::NodeModel>(*db_).value_or(-1), 3);
  EXPECT_EQ(AccountOf(token), mesh) << "the account survives a DELETE of an unmatched path";

  // n1 already holds "laptop" in this mesh, so n2 becomes laptop-2, while the other mesh's laptop
  // keeps its name.
  auto renamed = Do("PATCH", "/api/v1/account/nodes/n2", R"({"hostname":"laptop"})", token);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Body(renamed)["hostname"], "laptop-2");
  EXPECT_EQ(db::First<server::NodeModel>(*db_, "\"id\" = ?", {std::string("other")})->Hostname, "laptop");
  ASSERT_EQ(Do("DELETE", "/api/v1/account/nodes/n1", "", token).status, 200);
  // Deleting n1 first publishes a netmap update for the remaining n2, then the removal of n1.
  EXPECT_EQ(Events(), (std::vector<std::string>{"NETMAP_UPDATE n2", "NODE_REMOVED n1"}));

  // A device whose row cannot be read at all is a server fault, not an
  // absent device.
  ASSERT_TRUE(db_->Exec("ALTER TABLE \"node_models\" RENAME TO \"node_models_gone\""));
  auto unreadable = Do("PATCH", "/api/v1/account/nodes/n2", R"({"hostname":"desk"})", token);
  EXPECT_EQ(unreadable.status, 500) << unreadable.body;
  EXPECT_EQ(ErrorOf(unreadable), "Failed to rename device");
}

// Deleting the account removes its mesh's node, its pending key, the account and its identities,
// and keeps the node of another mesh. The session goes with the account, so a repeated DELETE gets
// 401.
TEST_P(AccountAPI, DeletingTheAccountTakesItsMeshAlong) {
  const std::string token = EmailSignIn("gone@example.com");
  const std::string mesh = AccountOf(token);
  AddNode("n1", mesh, "laptop");
  AddNode("kept", "another-mesh", "laptop");
  ASSERT_EQ(Do("POST", "/api/v1/account/enrollment-key", "", token).status, 200);
  ASSERT_EQ(Do("DELETE", "/api/v1/account/", "", token).status, 200);
  EXPECT_EQ(db::Count<server::NodeModel>(*db_).value_or(-1), 1);
  EXPECT_EQ(db::Count<server::PreAuthKey>(*db_).value_or(-1), 0);
  EXPECT_EQ(db::Count<server::Account>(*db_).value_or(-1), 0);
  EXPECT_EQ(db::Count<server::AccountIdentity>(*db_).value_or(-1), 0);
  auto again = Do("DELETE", "/api/v1/account/", "", token);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(ErrorOf(again), "Account session required");
}

// Values are trimmed and the locale lowercased before saving. Refused PUTs change nothing, so the
// stored device name survives them.
TEST_P(AccountAPI, Preferences) {
  const std::string token = EmailSignIn("prefs@example.com");
  auto ok = Do("PUT", "/api/v1/account/preferences",
               R"({"locale":" CA ","device_name":"  my laptop ","default_ssh_user":"me","auto_connect":true})", token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["locale"], "ca");
  EXPECT_EQ(Body(ok)["device_name"], "my laptop");
  EXPECT_EQ(Body(ok)["auto_connect"], true);
  EXPECT_EQ(ErrorOf(Do("PUT", "/api/v1/account/preferences", R"({"locale":"fr"})", token)), "Unsupported locale");
  EXPECT_EQ(ErrorOf(Do("PUT", "/api/v1/account/preferences",
                       fmt::format(R"({{"device_name":"{}"}})", std::string(81, 'x')), token)),
            "Preference value too long");
  EXPECT_EQ(Body(Do("GET", "/api/v1/account/preferences", "", token))["device_name"], "my laptop");
}

// All five come from one address, within its limit of 8. The honeypot case is accepted but stores
// nothing. The two valid entries for one address leave a single row holding the later locale, es.
TEST_P(AccountAPI, Waitlist) {
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"email":"x@example.com","website":"spam"})", 200, "accepted"},
      {R"({"email":"x@example.com","locale":"en"})", 400, "Consent is required"},
      {R"({"email":"x@example.com","locale":"fr","consent":true})", 400, "Valid email and language are required"},
      {R"({"email":"W@Example.com","locale":"EN","consent":true})", 200, "accepted"},
      {R"({"email":"w@example.com","locale":"es","consent":true})", 200, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("POST", "/api/v1/waitlist", c.body, "", "192.0.2.60:1");
    EXPECT_EQ(r.status, c.status);
    auto b = Body(r);
    EXPECT_EQ(c.status == 200 ? b.value("status", "") : b.value("error", ""), c.answer);
  }
  auto entries = db::Find<server::WaitlistEntry>(*db_);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Email, "w@example.com");
  EXPECT_EQ((*entries)[0].Locale, "es");
  // The same address a third and fourth time within seconds, from anywhere.
  EXPECT_EQ(
      Do("POST", "/api/v1/waitlist", R"({"email":"w@example.com","locale":"es","consent":true})", "", "192.0.2.61:1")
          .status,
      200);
  EXPECT_EQ(
      Do("POST", "/api/v1/waitlist", R"({"email":"w@example.com","locale":"es","consent":true})", "", "192.0.2.62:1")
          .status,
      429);
}

TEST_P(AccountAPI, WaitlistForwardingFailureStoresNothing) {
  // Copies the fixture's hooks and adds a forwarding hook that always fails, on a fresh server, so
  // the waitlist takes the forwarding branch.
  auto hooks = std::make_shared<AccountHooks>(*hooks_);
  hooks->forwardWaitlist = [](const std::string&, const std::string&) -> Status {
    return Fail(korvel::Error("Internal Server Error"));
  };
  rest_ = std::make_unique<RESTServer>(db_, std::vector<std::string>{}, notifier_);
  rest_->SetAccounts(hooks);
  auto r = Do("POST", "/api/v1/waitlist", R"({"email":"f@example.com","locale":"ca","consent":true})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(ErrorOf(r), "Could not save the request");
  // Forwarding replaces local storage, so its failure leaves the table empty.
  EXPECT_EQ(db::Count<server::WaitlistEntry>(*db_).value_or(-1), 0);
}

// Registers the AccountAPI TEST_P cases with their parameters; uninstantiated TEST_P cases are not
// run.
KORVEL_DB_TEST_SUITE(AccountAPI);

}  // namespace
}  // namespace korvel::api
