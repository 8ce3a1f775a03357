// Load tool for end-user account sign-in: starts a real korvel-server, the
// identity-provider stand-ins (one as Google, one as Apple) and the SMTP
// relay stand-in of tests/accounts, and drives the server's HTTPS account
// listener with many concurrent clients. See README.md beside this file.
//
// Every request is a fresh TLS connection (as a phone's sign-in is) from a
// loopback source address of its own: the open account routes are limited
// per client address (12 at once, one every two seconds), and the tool
// measures the routes, not that limiter. The per-address limiter on code
// requests is met the same way, with an address per code.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/db.h"
#include "pkg/server/accounts.h"
#include "tests/accounts/standins.h"
#include "tests/server/process.h"

using namespace korvel;
using namespace korvel::accounts_e2e;
using Clock = std::chrono::steady_clock;

namespace {

// korvel::json is the server's own JSON layer; the stand-ins speak nlohmann.
using json = nlohmann::json;

const char* kUsage = R"(accounts_load: sign-in figures of a real korvel-server's account listener.

Starts korvel-server (with --account-http-addr), the identity-provider
stand-in twice (as Google and as Apple) and the SMTP relay stand-in, then
runs these phases and prints one line of figures each:
  baseline  a malformed sign-in (answered 400): TLS connection + routing cost
  google    Google sign-ins signed RS256, then ES256, with a warm key cache;
            the first half of each creates accounts, the second half signs
            the same subjects in again
  apple     Apple sign-ins (ES256), each with the authorization-code
            exchange at the Apple stand-in the server makes
  email     e-mail codes requested through the relay (or seeded with
            --seed-codes), then verified
  burst     ID tokens naming unknown key ids, half Google and half Apple,
            paced over a few seconds, while valid sign-ins go on at a fixed
            rate; reports the key-set fetches each stand-in saw and the
            latency of the valid sign-ins against a quiet window. Runs
            --burst-rounds bursts back to back: the first starts when the
            start-up fetch is over a minute old, so it may cause one fetch;
            the later ones fall within that minute and should cause none.

Flags:
  --server=PATH        korvel-server binary (default
                       $KORVEL_BUILD_DIR/cmd/korvel-server/korvel-server,
                       KORVEL_BUILD_DIR defaulting to "build")
  --db=DSN             database: a PostgreSQL DSN ("host=... dbname=...")
                       or a SQLite file; default a new SQLite file in a
                       temporary folder
  --clients=N          concurrent clients (default 32)
  --signins=N          sign-ins per Google phase (default 2000)
  --apple=N            Apple sign-ins (default 500)
  --codes=N            e-mail codes requested and verified (default 1000)
  --seed-codes         write the codes into the database instead of asking
                       the server to mail them (the request phase is skipped)
  --burst=N            unknown-kid sign-in attempts per burst (default 1000)
  --burst-seconds=S    length of a burst and of the quiet window (default 5)
  --burst-rounds=R     bursts back to back (default 2)
  --valid-rate=R       valid sign-ins per second beside a burst (default 40)
  --phases=LIST        comma-separated subset of baseline,google,apple,
                       email,burst (default all)
  --help               this text
)";

// Returns the value of the first argument matching --name=VALUE, "true" for a bare --name, or def
// otherwise. For name "clients", "--clients=8" gives substr(10), which is "8". A bare --clients
// also yields "true". std::stoi rejects that by throwing, and main then ends the run with the
// message.
std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--" + name) return "true";
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}

// Encodes n random bytes as hex, giving 2n characters, so Hex(4) is 8 characters long.
std::string Hex(size_t n) { return HexEncode(*RandomBytes(n)); }
int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Takes the vector by value, so sorting leaves the caller's latencies in request order, which
// Batch::Of relies on.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds p*(n-1) to the nearest index. With 100 values, p 0.5 gives 49.5+0.5, so index 50. p
  // 0.99 gives 98.51, so index 98. p 1.0 gives the maximum.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Every phase line uses this summary. When no request got the expected status, the list is empty
// and it prints "no answers" instead of percentiles.
std::string Latency(const std::vector<double>& ms) {
  if (ms.empty()) return "no answers";
  return fmt::format("p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms", Percentile(ms, 0.5), Percentile(ms, 0.99),
                     Percentile(ms, 1.0));
}

// The outcome of a batch of requests.
struct Batch {
  // Index i belongs to the call fn(i), so a range of indices picks out one part of a phase, such
  // as its first half.
  std::vector<double> ms;    // per request, in request order
  // Outcomes compares these against expected to decide what counts as other.
  std::vector<int> status;   // 0: no HTTP answer
  // Throughput figures divide the count of expected answers by this.
  double seconds = 0;        // first start to last answer
  // Only the first such request is kept, cut to 300 characters, under RunBatch's mutex.
  std::string firstFailure;  // of a request whose status was not the expected one
  int expected = 200;

  int Count(int s) const { return static_cast<int>(std::count(status.begin(), status.end(), s)); }
  // Latencies of requests with status s among indices [from, to), clipped to the batch size.
  // Of(200, 0, half) and Of(200, half) split first sign-ins from returning ones.
  std::vector<double> Of(int s, size_t from = 0, size_t to = SIZE_MAX) const {
    std::vector<double> out;
    for (size_t i = from; i < std::min(to, ms.size()); ++i)
      if (status[i] == s) out.push_back(ms[i]);
    return out;
  }
  // "1998 ok; 2 failed (500: 2)" with the statuses that were not expected.
  std::string Outcomes() const {
    // Counts each unexpected status. std::map keeps them in ascending order, so status 0 ("no
    // answer") comes first.
    std::map<int, int> other;
    for (int s : status)
      if (s != expected) ++other[s];
    // Example: expected 200, with 1998 answers of 200 and two of 500, gives "1998 answered 200; 2
    // other (500: 2), first: " followed by firstFailure.
    std::string out = fmt::format("{} answered {}", Count(expected), expected);
    if (other.empty()) return out;
    int n = 0;
    std::string parts;
    for (auto [s, c] : other) {
      n += c;
      parts +=
          fmt::format("{}{}: {}", parts.empty() ? "" : ", ", s == 0 ? std::string("no answer") : std::to_string(s), c);
    }
    return out + fmt::format("; {} other ({}), first: {}", n, parts, firstFailure);
  }
};

// Runs fn(0..n-1) over `clients` threads. With perSecond > 0, request i does
// not start before i / perSecond seconds from the start (an offered load
// that does not depend on how fast the server answers).
Batch RunBatch(int n, int clients, int expected, const std::function<Reply(int)>& fn, double perSecond = 0) {
  Batch b;
  b.expected = expected;
  // Slots are sized up front, so each thread writes only its own ms[i] and status[i] without
  // locking. Only firstFailure is shared, so only it needs the mutex.
  b.ms.assign(n, 0);
  b.status.assign(n, 0);
  std::atomic<int> next{0};
  std::mutex mu;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  // Starts one thread per client but never more than n threads. With n 0, min(clients, 1) still
  // starts one thread, which finds no work.
  for (int c = 0; c < std::min(clients, std::max(n, 1)); ++c) {
    threads.emplace_back([&] {
      // The atomic counter hands each index to exactly one thread. A thread stops once the counter
      // passes n.
      for (int i; (i = next++) < n;) {
        // Pacing is measured from t0. At perSecond 40, request 80 waits until 2 s after the start.
        // A request that is already late starts at once, so a slow server does not lower the
        // offered rate.
        if (perSecond > 0)
          std::this_thread::sleep_until(
              t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / perSecond)));
        // Latency covers only fn(i), not the pacing sleep before it.
        auto start = Clock::now();
        Reply r = fn(i);
        b.ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        b.status[i] = r.status;
        if (r.status != expected) {
          std::lock_guard l(mu);
          if (b.firstFailure.empty()) b.firstFailure = r.Describe().substr(0, 300);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Includes time threads spent waiting on pacing, so a paced batch lasts at least (n-1)/perSecond
  // seconds.
  b.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return b;
}

// Makes n items over a few threads (the stand-in signs in Python, one
// request each; done before a phase so its cost is not measured).
std::vector<std::string> Prepare(int n, const std::function<std::string(int)>& make) {
  // Unlike RunBatch, this uses a fixed six threads. Each index is written by one thread, so out
  // needs no lock. Callers that fill their own vector return empty strings and ignore this result.
  std::vector<std::string> out(n);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next++) < n;) out[i] = make(i);
    });
  for (auto& t : threads) t.join();
  return out;
}

const std::string kGoogleClient = "google-client-bench.apps.korvel.test";
const std::string kAppleClient = "bench.korvel.client";
const std::string kAppleTeam = "TEAMBENCH01";
const std::string kAppleKeyID = "KEYBENCH001";
const std::string kSMTPUser = "mailer@korvel.test";

struct JWKSFetches {
  int count = 0;
  std::vector<double> times;  // Unix seconds
};

JWKSFetches Fetches(const Provider& p) {
  Reply r = HTTPS(p.port(), {.path = "/test/jwks-fetches", .source = "127.0.0.1"});
  JWKSFetches out;
  auto j = r.Json();
  if (r.status != 200 || !j.is_object()) {
    std::fprintf(stderr, "the identity-provider stand-in did not count its key-set fetches: %s\n",
                 r.Describe().c_str());
    return out;
  }
  out.count = j.value("count", 0);
  // nlohmann's get<double>() throws on a non-numeric entry, and main then ends the run with that
  // message.
  for (auto& t : j["times"]) out.times.push_back(t.get<double>());
  return out;
}

// Reads the Linux /proc status file of the process. VmRSS is in kB; std::stol skips the leading
// blanks and stops at " kB". A missing file or field leaves 0.
std::pair<long, long> RssAndThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, threads = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
  }
  return {rss, threads};
}

// A token whose header names a key id nobody published; the rest is a real
// token's, so the server gets as far as the key lookup.
std::string WithUnknownKid(const std::string& token, const std::string& alg) {
  // Expects a three-part compact token. The header is rebuilt with the given alg and a fresh
  // random kid on each call, so no two attempts name the same key id. Payload and signature are
  // kept as they were.
  auto parts = Split(token, ".");
  json head = {{"alg", alg}, {"kid", "made-up-" + Hex(8)}, {"typ", "JWT"}};
  return Base64URLEncodeRaw(head.dump()) + "." + parts[1] + "." + parts[2];
}

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as each phase ends
  // Help is checked before the flags are validated, so --help prints the usage even next to
  // unknown arguments.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  // Flag names without their dashes. Any argument that is not --name or --name=value with a name
  // in this set stops the run with status 2.
  static const std::set<std::string> kFlags = {"server",        "db",           "clients",    "signins",
                                               "apple",         "codes",        "seed-codes", "burst",
                                               "burst-seconds", "burst-rounds", "valid-rate", "phases"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // For "--clients=8", find('=') is 9, so substr(2, 7) gives "clients". "--seed-codes" has no
    // '=' and keeps the rest of the argument. An argument without "--" becomes "" and is rejected.
    std::string name = a.rfind("--", 0) == 0
                           ? a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2)
                           : "";
    if (!kFlags.contains(name)) {
      std::fprintf(stderr, "accounts_load: unknown argument %s; see accounts_load --help for the flags\n", a.c_str());
      return 2;
    }
  }
  // Absolute: the server runs in a folder of its own.
  const std::string server =
      std::filesystem::absolute(Flag(argc, argv, "server", e2e::BuildDir() + "/cmd/korvel-server/korvel-server"));
  std::string dsn = Flag(argc, argv, "db", "");
  // Counts are clamped rather than rejected: --clients=0 runs one client. The sign-in counts take
  // at least 2, so both the new half and the returning half hold a request.
  const int clients = std::max(1, std::stoi(Flag(argc, argv, "clients", "32")));
  const int signins = std::max(2, std::stoi(Flag(argc, argv, "signins", "2000")));
  const int appleN = std::max(2, std::stoi(Flag(argc, argv, "apple", "500")));
  const int codes = std::max(1, std::stoi(Flag(argc, argv, "codes", "1000")));
  // Only a bare --seed-codes, or --seed-codes=true, turns seeding on.
  const bool seedCodes = Flag(argc, argv, "seed-codes", "") == "true";
  const int burst = std::max(2, std::stoi(Flag(argc, argv, "burst", "1000")));
  // Both values are at least 1, so burst / burstSeconds and validRate * burstSeconds stay finite
  // and positive.
  const double burstSeconds = std::max(1.0, std::stod(Flag(argc, argv, "burst-seconds", "5")));
  const int burstRounds = std::max(1, std::stoi(Flag(argc, argv, "burst-rounds", "2")));
  const double validRate = std::max(1.0, std::stod(Flag(argc, argv, "valid-rate", "40")));
  std::set<std::string> phases;
  // Names outside the five phases stop the run with status 2. Duplicates collapse in the set, and
  // phases run in their fixed order whatever order the list gives.
  for (auto& p : Split(Flag(argc, argv, "phases", "baseline,google,apple,email,burst"), ",")) {
    if (p != "baseline" && p != "google" && p != "apple" && p != "email" && p != "burst") {
      std::fprintf(stderr, "accounts_load: unknown phase %s; --phases takes baseline,google,apple,email,burst\n",
                   p.c_str());
      return 2;
    }
    phases.insert(p);
  }
  if (!std::filesystem::exists(server)) {
    std::fprintf(stderr, "accounts_load: no korvel-server at %s; build it or pass --server=PATH\n", server.c_str());
    return 2;
  }

  // A random suffix keeps concurrent runs apart. The folder is the server's working folder and
  // holds the default SQLite file.
  const std::string dir = "/tmp/korvel-accounts-load-" + Hex(4);
  std::filesystem::create_directories(dir);
  struct RemoveAtExit {  // however the run ends
    std::string path;
    ~RemoveAtExit() { std::filesystem::remove_all(path); }
  } removeDir{dir};
  // Without --db, each run starts on an empty SQLite file that is deleted with the folder.
  if (dsn.empty()) dsn = dir + "/korvel.db";
  // A DSN containing "dbname=" or starting with "postgres" selects PostgreSQL. Anything else, such
  // as "/data/k.db", is a SQLite path. The same driver opens the database for --seed-codes.
  const db::Driver driver = dsn.find("dbname=") != std::string::npos || dsn.rfind("postgres", 0) == 0
                                ? db::Driver::kPostgres
                                : db::Driver::kSQLite;
  const char* dbName = driver == db::Driver::kSQLite ? "SQLite" : "PostgreSQL";
  const std::string run = Hex(4);  // keeps subjects and addresses apart between runs on one database

  Pki pki;
  testtls::TempFile appleKey(testtls::Key::NewEC().PEM());
  Provider google(pki);
  Provider apple(pki, AppleRole{appleKey.path(), kAppleTeam, kAppleKeyID, kAppleClient});
  // A per-run password that the relay is built with and the server receives as
  // KORVEL_SMTP_PASSWORD.
  const std::string smtpPassword = "smtp-" + Hex(8);
  MailRelay relay(pki, kSMTPUser, smtpPassword);

  // Chosen before the server starts so the tool knows where to connect. The server's other
  // listeners get free ports that the tool never dials.
  const int account = e2e::FreePort();
  std::map<std::string, std::string> env = {
      {"SSL_CERT_FILE", pki.caFile.path()},
      {"KORVEL_GOOGLE_CLIENT_ID", kGoogleClient},
      {"KORVEL_GOOGLE_ISSUER", google.issuer()},
      {"KORVEL_GOOGLE_JWKS_URL", google.base() + "/oauth2/v3/certs"},
      {"KORVEL_APPLE_CLIENT_ID", kAppleClient},
      {"KORVEL_APPLE_ISSUER", apple.issuer()},
      {"KORVEL_APPLE_JWKS_URL", apple.base() + "/auth/keys"},
      {"KORVEL_APPLE_TOKEN_URL", apple.base() + "/auth/token"},
      {"KORVEL_APPLE_REVOKE_URL", apple.base() + "/auth/revoke"},
      {"KORVEL_APPLE_TEAM_ID", kAppleTeam},
      {"KORVEL_APPLE_KEY_ID", kAppleKeyID},
      {"KORVEL_APPLE_PRIVATE_KEY_FILE", appleKey.path()},
      {"KORVEL_ACCOUNT_TOKEN_KEY", Base64URLEncodeRaw(*RandomBytes(32))},
      {"KORVEL_SMTP_HOST", "127.0.0.1"},
      {"KORVEL_SMTP_PORT", std::to_string(relay.port())},
      {"KORVEL_SMTP_USER", kSMTPUser},
      {"KORVEL_SMTP_PASSWORD", smtpPassword},
      {"KORVEL_SMTP_FROM", "Korvel <noreply@korvel.test>"},
  };
  // Settings of the caller's shell never reach the server.
  for (const char* v :
       {"KORVEL_WAITLIST_FORWARD_URL", "KORVEL_WAITLIST_TLS_PIN", "KORVEL_REVIEW_EMAIL", "KORVEL_REVIEW_OTP",
        "KORVEL_METRICS_TOKEN", "KORVEL_RELAY_SECRET", "KORVEL_ADMIN_KEY", "KORVEL_DB_DSN", "LISTEN_PID", "LISTEN_FDS"})
    env.emplace(v, "\x01unset");
  // The admin key is random per run. The server's stdout and stderr are read later for the pin,
  // the slow statements and the summary.
  e2e::Process proc({server, "--listen=127.0.0.1:" + std::to_string(e2e::FreePort()),
                     "--http-addr=127.0.0.1:" + std::to_string(e2e::FreePort()), "--stun=127.0.0.1:0", "--db=" + dsn,
                     "--admin-key=" + Hex(24), "--account-http-addr=127.0.0.1:" + std::to_string(account)},
                    env, dir);
  // Start-up is judged by this log line. If it never shows, the run stops with status 1 and prints
  // what the server logged.
  if (!proc.WaitForLog("Starting STUN server")) {
    std::fprintf(stderr, "accounts_load: korvel-server did not start; its log:\n%s", proc.Stderr().c_str());
    return 1;
  }
  // Polls the account port for up to 250 × 20 ms = 5 s and goes on even if it never opens.
  // Requests then appear as "no answer" in the phase lines.
  for (int i = 0; i < 250 && !e2e::CanConnect(account); ++i) std::this_thread::sleep_for(20ms);
  std::smatch m;
  const std::string log = proc.Stderr();
  // Takes the first stderr match of two spaces, "sha256:" and 64 lowercase hex digits. Without a
  // match the run stops before any account request.
  static const std::regex kPin("  (sha256:[0-9a-f]{64})\n");
  if (!std::regex_search(log, m, kPin)) {
    std::fprintf(stderr, "accounts_load: korvel-server printed no pin; its log:\n%s", log.c_str());
    return 1;
  }
  const std::string pin = m[1].str();
  // Both key sets hold their keys once the start-up fetches are in.
  for (int i = 0; i < 500 && (Fetches(google).count < 1 || Fetches(apple).count < 1); ++i)
    std::this_thread::sleep_for(20ms);

  auto post = [&](const std::string& path, const std::string& body) {
    return HTTPS(account, {.method = "POST", .path = path, .body = body}, pin);
  };
  // The body carries provider, id_token and nonce. authorization_code is added only when a code is
  // given, as in the Apple phase and the Apple burst attempts.
  auto signIn = [&](const std::string& provider, const std::string& token, const std::string& nonce,
                    const std::string& code = "") {
    json body = {{"provider", provider}, {"id_token", token}, {"nonce", nonce}};
    if (!code.empty()) body["authorization_code"] = code;
    return post("/api/v1/account/session", body.dump());
  };
  // Tokens stay valid for 30 minutes from minting. The email is derived from sub, so each subject
  // keeps one address.
  auto googleClaims = [&](const std::string& sub, const std::string& email, const std::string& nonce) {
    return json{{"iss", google.issuer()},  {"aud", kGoogleClient}, {"sub", sub},     {"iat", UnixNow()},
                {"exp", UnixNow() + 1800}, {"nonce", nonce},       {"email", email}, {"email_verified", true}};
  };
  struct Minted {
    std::string token, nonce, code;
  };
  // Google tokens for n sign-ins: subject i % (n / 2), so the second half
  // signs in the accounts the first half created.
  auto mintGoogle = [&](int n, const std::string& kid, const std::string& alg, const std::string& tag) {
    std::vector<Minted> out(n);
    Prepare(n, [&](int i) {
      // With n 2000, index 1000 repeats subject 0. With n 1, max(1, 0) gives subject 0. The tag
      // keeps phases and cases on separate subjects.
      std::string nonce = Hex(12), sub = fmt::format("g-{}-{}-{}", run, tag, i % std::max(1, n / 2));
      out[i] = {google.Mint(kid, alg, googleClaims(sub, sub + "@example.test", nonce)), nonce, ""};
      return std::string();
    });
    return out;
  };
  // Expects 200 from each sign-in. perSecond passes through to RunBatch for the paced burst
  // windows.
  auto googleBatch = [&](const std::vector<Minted>& t, int threads, double perSecond = 0) {
    return RunBatch(
        static_cast<int>(t.size()), threads, 200, [&](int i) { return signIn("google", t[i].token, t[i].nonce); },
        perSecond);
  };

  // The server logs every statement slower than 200 ms; a phase that made
  // some says so, since they explain long tails.
  size_t slowSeen = 0;
  // Counts every "SLOW SQL" in the server's whole stdout so far, then reports only the growth
  // since the last call. print false just moves the mark, as after warm-up.
  auto slowSQL = [&](bool print = true) {
    const std::string out = proc.Stdout();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("SLOW SQL", at)) != std::string::npos; ++at) ++n;
    if (print && n > slowSeen)
      std::printf("  korvel-server logged %zu statements slower than 200 ms meanwhile\n", n - slowSeen);
    slowSeen = n;
  };

  std::printf("accounts_load: %s, korvel-server pid %d, %d clients, a fresh TLS connection per request\n", dbName,
              proc.pid(), clients);

  {  // Warm-up: both verifiers, the pools and the database's first pages.
    // Twenty tokens over ten subjects, so warm-up both creates accounts and signs them in again.
    // Its results are discarded.
    auto w = mintGoogle(20, "rsa-1", "RS256", "warm");
    googleBatch(w, 4);
    slowSQL(false);
  }

  if (phases.contains("baseline")) {
    // The body "{" is cut-off JSON, so each request pays TLS and routing but no token work. This
    // phase always sends 1000 requests, whatever --signins says.
    auto b = RunBatch(1000, clients, 400, [&](int) { return post("/api/v1/account/session", "{"); });
    std::printf("baseline (malformed sign-in, 400) %s: %s; %.0f requests/s; %s\n", dbName, b.Outcomes().c_str(),
                b.Count(400) / b.seconds, Latency(b.Of(400)).c_str());
    slowSQL();
  }

  if (phases.contains("google")) {
    struct Case {
      const char *kid, *alg;
    } cases[] = {{"rsa-1", "RS256"}, {"ec-1", "ES256"}};
    for (const auto& c : cases) {
      // The tag is the algorithm, so RS256 and ES256 get separate subjects and the ES256 case
      // creates accounts of its own.
      auto t = mintGoogle(signins, c.kid, c.alg, c.alg);
      auto b = googleBatch(t, clients);
      // With 2000 sign-ins, indices 0-999 create accounts and 1000-1999 return. With 2001, index
      // 2000 repeats subject 0 a third time and falls in the returning half.
      const size_t half = static_cast<size_t>(std::max(1, signins / 2));
      std::printf("google %s sign-ins %s: %s; %.0f sign-ins/s; all %s; new accounts %s; returning %s\n", c.alg, dbName,
                  b.Outcomes().c_str(), b.Count(200) / b.seconds, Latency(b.Of(200)).c_str(),
                  Latency(b.Of(200, 0, half)).c_str(), Latency(b.Of(200, half)).c_str());
      slowSQL();
    }
  }

  if (phases.contains("apple")) {
    std::vector<Minted> t(appleN);
    Prepare(appleN, [&](int i) {
      // Subjects of the second half repeat the first half's.
      std::string nonce = Hex(12), sub = fmt::format("001{}.apple.{:06d}", run, i % std::max(1, appleN / 2));
      std::string code = "c" + Hex(10);
      apple.AddCode(code, sub, "r" + Hex(16));
      json claims = {{"iss", apple.issuer()}, {"aud", kAppleClient},     {"sub", sub},
                     {"iat", UnixNow()},      {"exp", UnixNow() + 1800}, {"nonce", nonce}};
      t[i] = {apple.Mint("ec-1", "ES256", claims), nonce, code};
      return std::string();
    });
    // Minting and code registration happened in Prepare, so this batch times only the sign-ins and
    // the exchange the server makes.
    auto b = RunBatch(appleN, clients, 200, [&](int i) { return signIn("apple", t[i].token, t[i].nonce, t[i].code); });
    const size_t half = static_cast<size_t>(std::max(1, appleN / 2));
    std::printf(
        "apple ES256 sign-ins (with the code exchange at the stand-in) %s: %s; %.0f sign-ins/s; all %s; new "
        "accounts %s; returning %s\n",
        dbName, b.Outcomes().c_str(), b.Count(200) / b.seconds, Latency(b.Of(200)).c_str(),
        Latency(b.Of(200, 0, half)).c_str(), Latency(b.Of(200, half)).c_str());
    slowSQL();
  }

  if (phases.contains("email")) {
    std::vector<std::string> emails(codes), code(codes);
    // Every address is distinct, so each verification signs in a new account.
    for (int i = 0; i < codes; ++i) emails[i] = fmt::format("bench-{}-{}@mail.korvel.test", run, i);
    if (seedCodes) {
      // Opens the server's database from this process with the same driver and DSN. For SQLite,
      // that is the file the running server uses.
      auto d = db::Db::Open(driver, dsn);
      if (!d) {
        std::fprintf(stderr, "accounts_load: open %s to seed codes: %s\n", dsn.c_str(), d.error().message().c_str());
        return 1;
      }
      for (int i = 0; i < codes; ++i) {
        // Gives deterministic six-digit codes. Index 0 gives "000013". Index 1 gives 7932, so
        // "007932". Index 200 gives 1583813 % 1000000, so "583813".
        code[i] = fmt::format("{:06d}", (i * 7919 + 13) % 1000000);
        // Any failure stops the run with status 1 before verification.
        if (auto st = server::CreateOTPWithCode(**d, emails[i], code[i]); !st) {
          std::fprintf(stderr, "accounts_load: seed a code: %s\n", st.error().message().c_str());
          return 1;
        }
      }
      std::printf("email codes %s: %d seeded in the database\n", dbName, codes);
    } else {
      // Messages already at the relay are skipped, so only this phase's mails are searched.
      const size_t mailsBefore = relay.Messages().size();
      auto b = RunBatch(codes, clients, 200, [&](int i) {
        return post("/api/v1/account/otp/request", json{{"email", emails[i]}}.dump());
      });
      std::printf("email code requests (mailed through the relay stand-in) %s: %s; %.0f requests/s; %s\n", dbName,
                  b.Outcomes().c_str(), b.Count(200) / b.seconds, Latency(b.Of(200)).c_str());
      slowSQL();
      std::map<std::string, std::string> byRecipient;
      // Takes the six digits followed by CRLF from each message's data. If one recipient got two
      // mails, the later one in relay order wins.
      static const std::regex kCode("uso es: ([0-9]{6})\r\n");
      auto mails = relay.Messages();
      for (size_t i = mailsBefore; i < mails.size(); ++i) {
        std::smatch c;
        if (std::regex_search(mails[i].data, c, kCode)) byRecipient[mails[i].to] = c[1].str();
      }
      for (int i = 0; i < codes; ++i) {
        auto it = byRecipient.find(emails[i]);
        // A code that never came is verified with a wrong one: it shows as a 401.
        code[i] = it != byRecipient.end() ? it->second : "000000";
      }
      // Printed only on a shortfall. The missing codes then show among the verify line's other
      // statuses.
      if (byRecipient.size() != static_cast<size_t>(codes))
        std::printf("  %zu of %d codes reached the relay\n", byRecipient.size(), codes);
    }
    // Runs for both seeded and mailed codes, and expects 200 for each.
    auto v = RunBatch(codes, clients, 200, [&](int i) {
      return post("/api/v1/account/otp/verify", json{{"email", emails[i]}, {"code", code[i]}}.dump());
    });
    std::printf("email code verifications (each signs in a new account) %s: %s; %.0f verifications/s; %s\n", dbName,
                v.Outcomes().c_str(), v.Count(200) / v.seconds, Latency(v.Of(200)).c_str());
    slowSQL();
  }

  if (phases.contains("burst")) {
    // At the defaults, 40/s × 5 s = 200 valid sign-ins per window, spread over max(2, 40/10) = 4
    // clients.
    const int validN = static_cast<int>(validRate * burstSeconds);
    const int validClients = std::max(2, static_cast<int>(validRate / 10));
    auto lastFetch = [&] {
      double t = 0;
      for (const Provider* p : {&google, &apple})
        if (auto f = Fetches(*p); !f.times.empty()) t = std::max(t, f.times.back());
      return t;
    };
    // A fetch 20 s ago gives a 41 s wait. One 90 s ago gives a negative wait, so no sleep, as does
    // a lastFetch of 0.
    const double wait = 61 - (static_cast<double>(UnixNow()) - lastFetch());
    if (wait > 0) {
      std::printf("burst: waiting %.0f s so the last key-set fetch is over a minute old\n", wait);
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    // Every window's tokens are minted before any window runs, so minting never overlaps a
    // measurement. The tags quiet, busy0 and busy1 keep their subjects apart.
    auto quietTokens = mintGoogle(validN, "rsa-1", "RS256", "quiet");
    std::vector<std::vector<Minted>> busyTokens;
    for (int r = 0; r < burstRounds; ++r)
      busyTokens.push_back(mintGoogle(validN, "rsa-1", "RS256", fmt::format("busy{}", r)));
    // One valid Google token serves as the template for all Google attempts. Its nonce is reused
    // in the Apple token and sent with every attempt.
    Minted g = mintGoogle(1, "rsa-1", "RS256", "template")[0];
    std::string a = apple.Mint("ec-1", "ES256",
                               {{"iss", apple.issuer()},
                                {"aud", kAppleClient},
                                {"sub", "x"},
                                {"iat", UnixNow()},
                                {"exp", UnixNow() + 1800},
                                {"nonce", g.nonce}});
    // Runs the same valid load alone, for burstSeconds at validRate. Each burst line compares its
    // latency with this one.
    auto quiet = googleBatch(quietTokens, validClients, validRate);
    std::printf("burst: valid Google sign-ins at %.0f/s, quiet window %s: %s; %s\n", validRate, dbName,
                quiet.Outcomes().c_str(), Latency(quiet.Of(200)).c_str());
    slowSQL();
    for (int r = 0; r < burstRounds; ++r) {
      // Read before the round starts. The first round follows the wait above; later rounds follow
      // within seconds.
      const double sinceFetch = static_cast<double>(UnixNow()) - lastFetch();
      // The counts before and after the round give the number of fetches made during it.
      auto g0 = Fetches(google), a0 = Fetches(apple);
      Batch attempts, valid;
      // The valid load runs on its own thread at the same time as the attempts. valid is read only
      // after the join.
      std::thread valids([&] { valid = googleBatch(busyTokens[r], validClients, validRate); });
      // Attempts are paced at burst / burstSeconds per second, 200/s at the defaults, and each is
      // expected to get 401. Even indices are Google RS256; odd ones are Apple ES256 with a random
      // code.
      attempts = RunBatch(
          burst, clients, 401,
          [&](int i) {
            if (i % 2 == 0) return signIn("google", WithUnknownKid(g.token, "RS256"), g.nonce);
            return signIn("apple", WithUnknownKid(a, "ES256"), g.nonce, "code-" + Hex(4));
          },
          burst / burstSeconds);
      valids.join();
      std::this_thread::sleep_for(1s);  // a fetch the burst caused has landed at the stand-in
      auto g1 = Fetches(google), a1 = Fetches(apple);
      std::printf(
          "burst %d (%.0f s after the last key-set fetch) %s: %d unknown-kid sign-ins over %.1f s: %s; %s; key-set "
          "fetches during the burst: Google %d, Apple %d (totals since start %d and %d)\n",
          r + 1, sinceFetch, dbName, burst, attempts.seconds, attempts.Outcomes().c_str(),
          Latency(attempts.Of(401)).c_str(), g1.count - g0.count, a1.count - a0.count, g1.count, a1.count);
      std::printf("burst %d: valid Google sign-ins at %.0f/s beside it %s: %s; %s (quiet: %s)\n", r + 1, validRate,
                  dbName, valid.Outcomes().c_str(), Latency(valid.Of(200)).c_str(), Latency(quiet.Of(200)).c_str());
      slowSQL();
    }
  }

  {  // Which statements were slow, most frequent first (the SQL text is logged without its values).
    // Keyed by the first 110 characters of the statement text. Each entry holds how often it was
    // slow and its longest time in ms.
    std::map<std::string, std::pair<int, double>> bySQL;  // count, longest in ms
    // Groups: the time, its unit, and the statement text. "[1.2s]" counts as 1200 ms and
    // "[12.3ms]" as 12.3.
    static const std::regex kSlow(R"(SLOW SQL >= \S+ \[([0-9.]+)(ms|s)\] \[rows:-?[0-9]+\] (.*))");
    for (const auto& line : Split(proc.Stdout(), "\n")) {
      std::smatch s;
      if (!std::regex_search(line, s, kSlow)) continue;
      double ms = std::stod(s[1].str()) * (s[2].str() == "s" ? 1000 : 1);
      auto& e = bySQL[s[3].str().substr(0, 110)];
      ++e.first;
      e.second = std::max(e.second, ms);
    }
    std::vector<std::pair<int, std::string>> order;
    for (const auto& [sql, e] : bySQL) order.push_back({e.first, sql});
    // Sorting the (count, text) pairs in reverse puts the highest count first. Ties fall into
    // reverse text order.
    std::sort(order.rbegin(), order.rend());
    // Prints at most eight statements.
    for (size_t i = 0; i < std::min<size_t>(order.size(), 8); ++i)
      std::printf("slow SQL: %d times, longest %.0f ms: %s\n", order[i].first, bySQL[order[i].second].second,
                  order[i].second.c_str());
  }
  // Read while the server is still running, before SIGTERM.
  auto [rss, threads] = RssAndThreads(proc.pid());
  std::printf("server: RSS %ld MiB, %ld threads at the end\n", rss / 1024, threads);
  proc.Signal(SIGTERM);
  // A server that outlasts 20 s is only reported; the run still returns 0.
  if (!proc.Wait(std::chrono::seconds(20))) std::fprintf(stderr, "accounts_load: korvel-server did not stop in 20 s\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The stand-in helpers report failures by throwing (they are test code);
  // here they end the run with their message.
  try {
    // Run's return value becomes the exit status: 0 after the phases, 1 on a failed start or
    // seeding, 2 on bad arguments.
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "accounts_load: %s\n", e.what());
    return 1;
  }
}
