/*
 * Tests the HTTPS client against loopback TLS servers started inside each test, checking what
 * reaches the server, what comes back, and how trust failures read. Most tests build a client
 * pinned to the server's own key through PinnedClient. They then read the server's side through
 * Seen or through its handshake count. Error checks compare the whole message: method and URL
 * without the query, then the trust layer's cause. A global environment removes proxy variables
 * before any test runs, so requests go straight to the loopback address.
 */
#include "pkg/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/base/scoped_env.h"
#include "pkg/clienttrust/clienttrust.h"
#include "pkg/clienttrust/testtls.h"

namespace korvel::httpclient {
namespace {

using namespace std::chrono_literals;
using clienttrust::ClientTrust;
using testtls::Cert;
using testtls::HTTPRequest;
using testtls::HTTPResponse;
using testtls::Key;
using testtls::TempFile;
using testtls::TLSServer;


// Loopback servers must be reached directly whatever the environment says.
class NoProxy : public ::testing::Environment {
 public:
  // Both spellings of each variable are removed; unsetenv on a name that is not set does nothing.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }
};
// Registering during static initialization makes SetUp run before the first test; gtest takes
// ownership of the environment object.
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxy);

// The only trust is the key's pin, so any certificate carrying that key is accepted whatever names
// or dates it holds. On a build failure the test is marked failed and nullptr is returned.
std::shared_ptr<const Client> PinnedClient(const Key& key, std::chrono::milliseconds timeout = 10s) {
  auto c = Client::Build(
      {.timeout = timeout, .trust = std::make_shared<ClientTrust>(ClientTrust{.PinText = key.Pin().String()})});
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

// Records what the server received, for the test thread to read after the
// request returned (the answer is written after the record).
struct Seen {
  // Guards requests, since the handler appends on the server's thread while the test thread reads.
  std::mutex mu;
  std::vector<HTTPRequest> requests;
  void Add(const HTTPRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  // Returns a copy, so the caller reads it after the lock is gone; gives an empty HTTPRequest when
  // nothing has arrived.
  HTTPRequest Last() {
    std::lock_guard lock(mu);
    return requests.empty() ? HTTPRequest{} : requests.back();
  }
};

TEST(Client, StatusBodyAndRequestPassThrough) {
  Key key = Key::NewEC();
  Seen seen;
  TLSServer server({Cert::Make({}, key)}, key, testtls::HTTPHandler([&](const HTTPRequest& r) {
                     seen.Add(r);
                     // /moved gets a raw 302 with a Location header, so the client's treatment of
                     // redirects can be observed.
                     if (r.target == "/moved")
                       return std::string(
                           "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n");
                     // Other targets end in the status to answer: "/status/404" has its last '/'
                     // at index 7, so substr gives "404" and the reply is 404 with body "answer
                     // 404".
                     int status = std::stoi(r.target.substr(r.target.rfind('/') + 1));
                     return HTTPResponse(status, "Whatever", "answer " + std::to_string(status));
                   }));
  auto client = PinnedClient(key);
  std::string base = "https://" + server.address();
  for (int status : {200, 201, 400, 404, 500, 503}) {
    auto r = client->Post(base + "/status/" + std::to_string(status), "application/json", R"({"a":1})", 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "answer " + std::to_string(status));
    EXPECT_FALSE(r->truncated);
    auto got = seen.Last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/status/" + std::to_string(status));
    EXPECT_EQ(got.headers["content-type"], "application/json");
    EXPECT_EQ(got.body, R"({"a":1})");
    // The client must not send an Expect header; the body goes out without waiting for a 100
    // Continue.
    EXPECT_EQ(got.headers.count("expect"), 0u);
  }

  auto r = client->Get(base + "/status/204", 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(seen.Last().method, "GET");
  EXPECT_EQ(seen.Last().body, "");

  r = client->PostForm(base + "/status/200", {{"grant_type", "authorization_code"}, {"code", "a b&c=d/é"}}, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen.Last().headers["content-type"], "application/x-www-form-urlencoded");
  // Space becomes '+', while '&', '=' and '/' are percent-encoded, and the two UTF-8 bytes of é
  // become %C3%A9.
  EXPECT_EQ(seen.Last().body, "grant_type=authorization_code&code=a+b%26c%3Dd%2F%C3%A9");

  // A redirect is an answer, not an instruction.
  r = client->Get(base + "/moved", 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  // The last target the server saw is still /moved, so Location was not followed to /elsewhere.
  EXPECT_EQ(seen.Last().target, "/moved");
}

TEST(Client, BodyIsCappedAndTheRestDiscarded) {
  Key key = Key::NewEC();
  std::string big(256 * 1024, 'x');
  // A repeating alphabet makes a body that is cut short or shifted compare unequal.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  TLSServer server({Cert::Make({}, key)}, key,
                   testtls::HTTPHandler([&](const HTTPRequest&) { return HTTPResponse(200, "OK", big); }));
  auto client = PinnedClient(key);
  struct Case {
    size_t cap;
    bool truncated;
  } cases[] = {{0, true}, {4096, true}, {big.size() - 1, true}, {big.size(), false}, {big.size() + 1, false}};
  for (const auto& c : cases) {
    auto r = client->Get("https://" + server.address() + "/big", c.cap);
    ASSERT_TRUE(r) << c.cap << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->truncated, c.truncated) << c.cap;
    // The body is the first min(cap, size) bytes; for cap 4096 that is bytes 0 through 4095.
    EXPECT_EQ(r->body, big.substr(0, std::min(c.cap, big.size()))) << c.cap;
  }
}

TEST(Client, TimeoutEndsAStalledRequest) {
  Key key = Key::NewEC();
  // Reads the request, then never answers: only the client's time-out (or
  // the server's shutdown at the end of the test) ends the exchange.
  TLSServer server({Cert::Make({}, key)}, key, [](SSL* ssl) {
    testtls::ReadHTTPRequest(ssl);
    char b;
    while (SSL_read(ssl, &b, 1) > 0) {
    }
  });
  auto client = PinnedClient(key, 300ms);
  auto r = client->Post("https://" + server.address() + "/slow?token=query-secret", "text/plain", "body-secret", 64);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("httpclient: POST https://" + server.address() + "/slow: "))
      << r.error().message();
  // Both the query and the body contain "secret", and neither may leak into the error, which shows
  // the URL only up to its path.
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
}

TEST(Client, PinsDecideWhichServersAnswer) {
  Key served = Key::NewEC(), other = Key::NewEC();
  // Expired and naming another host: a pin looks at the key only.
  TLSServer server({Cert::Make({.dnsNames = {"elsewhere.example"}, .notBefore = -48h, .notAfter = -24h}, served)},
                   served, testtls::HTTPHandler([](const HTTPRequest&) { return HTTPResponse(200, "OK", "hi"); }));
  std::string url = "https://" + server.address() + "/forward";

  auto ok = PinnedClient(served)->Post(url, "application/json", "{}", 4096);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "hi");
  // The accepted client completed exactly one handshake.
  EXPECT_EQ(server.handshakes(), 1);

  auto refused = PinnedClient(other)->Post(url, "application/json", R"({"password":"body-secret"})", 4096);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "httpclient: POST " + url +
                                           ": tlsid: server key does not match the pin: server presented " +
                                           served.Pin().Short() + ", expected " + other.Pin().Short());
  EXPECT_TRUE(refused.error().Is(clienttrust::ErrPinMismatch));
  EXPECT_EQ(server.handshakes(), 1);  // the refused client never finished its handshake

  // A pinned client never falls back to plain HTTP.
  auto plain = PinnedClient(served)->Get("http://" + server.address() + "/forward", 16);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "httpclient: GET http://" + server.address() +
                                         "/forward: scheme http refused; a trusted client only speaks https");
}

TEST(Client, DefaultTrustIsSystemRootsWithNamesChecked) {
  Key caKey = Key::NewEC(), leafKey = Key::NewEC();
  Cert ca = Cert::Make({.isCA = true}, caKey);
  TempFile caFile(ca.PEM());
  auto respond = testtls::HTTPHandler([](const HTTPRequest&) { return HTTPResponse(200, "OK", "ok"); });
  TLSServer byAddress({Cert::Make({.ipAddresses = {"127.0.0.1"}}, leafKey, &ca, &caKey)}, leafKey, respond);
  TLSServer byName({Cert::Make({.dnsNames = {"localhost"}}, leafKey, &ca, &caKey)}, leafKey, respond);
  // Empty options give the default trust, which the cases below steer only through the
  // environment.
  auto client = *Client::Build({});
  // Pointing SSL_CERT_DIR at a missing directory leaves SSL_CERT_FILE as the only source of roots.
  ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    std::string url;
    std::string cause;  // empty: 200
  } cases[] = {
      {"address in the certificate", caFile.path(), "https://" + byAddress.address() + "/", ""},
      {"name in the certificate", caFile.path(), "https://localhost:" + std::to_string(byName.port()) + "/", ""},
      {"address dialled, only a name certified", caFile.path(), "https://" + byName.address() + "/",
       "tlsid: verify server certificate: IP address mismatch"},
      {"CA not trusted without SSL_CERT_FILE", std::nullopt, "https://" + byAddress.address() + "/",
       "tlsid: verify server certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets SSL_CERT_FILE for the scope of its own iteration.
    ScopedEnv env("SSL_CERT_FILE", c.certFile);
    auto r = client->Get(c.url, 16);
    if (c.cause.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "httpclient: GET " + c.url + ": " + c.cause);
    }
  }
}

TEST(Client, CATrustTakesTheNameFromTheURLOrTheAddress) {
  Key caKey = Key::NewEC(), leafKey = Key::NewEC();
  Cert ca = Cert::Make({.isCA = true}, caKey);
  TempFile caFile(ca.PEM());
  TLSServer server({Cert::Make({.dnsNames = {"localhost"}}, leafKey, &ca, &caKey)}, leafKey,
                   testtls::HTTPHandler([](const HTTPRequest&) { return HTTPResponse(200, "OK", "ok"); }));
  auto trust = std::make_shared<ClientTrust>(ClientTrust{.CAFile = caFile.path()});
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  struct Case {
    // An empty trustAddress takes the name from the URL ("localhost"). "localhost:1" still
    // matches, because only its host is compared. "control.example:443" fails even though the URL
    // names localhost, so trustAddress overrides the URL's host.
    std::string trustAddress, cause;
  } cases[] = {
      {"", ""},
      {"localhost:1", ""},
      {"control.example:443", "tlsid: verify server certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    auto client = Client::Build({.trust = trust, .trustAddress = c.trustAddress});
    ASSERT_TRUE(client) << client.error().message();
    auto r = (*client)->Get(url, 16);
    if (c.cause.empty()) {
      EXPECT_TRUE(r) << c.trustAddress << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.trustAddress;
      EXPECT_EQ(r.error().message(), "httpclient: GET " + url + ": " + c.cause);
    }
  }
}

TEST(Client, BuildReportsTheTrustErrorUnchanged) {
  auto c = Client::Build({.trust = std::make_shared<ClientTrust>()});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(clienttrust::ErrNoTrust));
  // A trust with neither pin nor CA file is refused at Build, before any request is made.
  EXPECT_TRUE(c.error().message().starts_with("tlsid: no way to verify the server's identity: pass --tls-pin="));
  c = Client::Build({.trust = std::make_shared<ClientTrust>(ClientTrust{.PinText = "sha256:00"})});
  ASSERT_FALSE(c);
  // "sha256:00" carries 2 hex characters where 64 are required.
  EXPECT_EQ(c.error().message(), "tlsid: malformed pin: expected 64 hex characters after \"sha256:\", got 2");
}

TEST(Client, ManyThreadsShareOneClient) {
  Key key = Key::NewEC();
  TLSServer server({Cert::Make({}, key)}, key,
                   testtls::HTTPHandler([](const HTTPRequest& r) { return HTTPResponse(200, "OK", r.body); }));
  auto client = PinnedClient(key);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> failures;
  // Six threads each send five requests, 30 in all, with bodies like "t3-4" so a mixed-up reply is
  // detected.
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = client->Post("https://" + server.address() + "/echo", "text/plain", body, 64);
        // The lock is taken before the check, so only one thread at a time appends to failures.
        std::lock_guard lock(mu);
        if (!r) {
          failures.push_back(r.error().message());
        } else if (r->body != body) {
          failures.push_back("got " + r->body + " for " + body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // failures.front() is evaluated only when the expectation fails, that is, when failures is
  // non-empty.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Thirty handshakes for thirty requests: each request is served on a fresh connection.
  EXPECT_EQ(server.handshakes(), 30);
}

TEST(FormEscape, EncodesLikeAnHTMLForm) {
  // Letters, digits and "-_.~" pass through unchanged.
  EXPECT_EQ(FormEscape("AZaz09-_.~"), "AZaz09-_.~");
  // '+' is escaped as %2B so it stays distinct from an encoded space.
  EXPECT_EQ(FormEscape("a b+c&d=e/f?"), "a+b%2Bc%26d%3De%2Ff%3F");
  // Bytes are written as uppercase hex, one %XX for each byte, including the newline (%0A).
  EXPECT_EQ(FormEscape("\xc3\xa9\n"), "%C3%A9%0A");
}

}  // namespace
}  // namespace korvel::httpclient
