// korvel-server: the control plane.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvel-server/identity_cmd.h"
#include "cmd/korvel-server/operator_cmd.h"
#include "cmd/korvel-server/policy_cmd.h"
#include "cmd/korvel-server/startup.h"
#include "pkg/exec/timers.h"
#include "cmd/korvel-server/accounts_setup.h"
#include "pkg/server/api/account_api.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fdlimit.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/exec/pool.h"
#include "pkg/flags/flags.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/grpc/server.h"
#include "pkg/server/ipam/ipam.h"
#include "pkg/server/api/operators_api.h"
#include "pkg/server/api/rest.h"
#include "pkg/server/control.h"
#include "pkg/server/models.h"
#include "pkg/server/fanout/pgfanout.h"
#include "pkg/server/instances.h"
#include "pkg/server/operators.h"
#include "pkg/version/version.h"
#include "pkg/server/ratelimit.h"
#include "pkg/stun/stun.h"
#include "pkg/tlsid/tlsid.h"

using namespace korvel;

namespace {

// Used for every start-up failure. std::_Exit ends the process without running destructors or
// atexit handlers, so detached and running threads are never joined or unwound. stderr is flushed
// by hand because _Exit does not flush it.
[[noreturn]] void Fatal(const std::string& line) {
  LogLine(line);
  std::fflush(stderr);
  std::_Exit(1);
}

// Two HTTP listeners at their connection cap, node streams and the database.
constexpr uint64_t kWantedDescriptors = 16384;

// An unset variable and an empty one both read as "", so callers cannot tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Returns only for --help (0), a flag error (2) or --version (0). After that, every path ends in
// Fatal or in the std::_Exit(0) at the end of the shutdown, so no local here is ever destroyed.
// The lambdas and raw pointers below depend on that.
int RunServer(const std::vector<std::string>& args) {
  // Step 2: flags and the relay secret.
  flags::FlagSet fs("korvel-server");
  auto* listen = fs.String("listen", ":50051", "gRPC listen address");
  auto* httpAddr = fs.String("http-addr", ":8080", "HTTP dashboard and API listen address");
  auto* accountAddr = fs.String("account-http-addr", "", "Optional public HTTPS listener exposing only account routes");
  auto* dbDriver =
      fs.String("db-driver", cmd::envDefault("KORVEL_DB_DRIVER", "auto"), "Database driver: auto, sqlite, or postgres");
  // The DSN may hold a password: its environment default is applied after
  // parsing, so usage and flag errors never print it.
  auto* dsn = fs.String("db", "korvel.db", "Database DSN; $KORVEL_DB_DSN when the flag is not given");
  auto* stunAddr = fs.String("stun", ":3478", "STUN server listen address");
  auto* adminKey = fs.String("admin-key", "", "Admin API credential");
  auto* printKey = fs.Bool("print-generated-admin-key", false,
                           "Generate and print an admin API key on first start; use only on a trusted local console");
  auto* corsOrigins = fs.String("cors-origins", "", "Comma-separated origins allowed to call the API from a browser");
  auto* bootstrapKey =
      fs.String("bootstrap-key", "", "Seed this pre-auth key for the default mesh on startup (idempotent)");
  auto* meshID = fs.String("mesh-id", "default", "Mesh ID used when seeding the bootstrap key");
  auto* bootstrapUser = fs.String("bootstrap-user", cmd::kDefaultBootstrapUser,
                                  "User identity stamped on nodes registered with the bootstrap key");
  auto* bootstrapTags =
      fs.String("bootstrap-tags", "", "Comma-separated tags stamped on those nodes, for ACL policies");
  auto* registerBurst = fs.Int("register-burst", 10, "Registration attempts allowed at once from one address");
  auto* registerRate = fs.Int("register-rate", 20, "Sustained registration attempts per minute from one address");
  auto* tlsCert =
      fs.String("tls-cert", "", "Certificate chain (PEM) to serve; with --tls-key, replaces the self-managed identity");
  auto* tlsKey = fs.String("tls-key", "", "Private key for --tls-cert");
  auto* tlsDir = fs.String("tls-identity-dir", "",
                           "Where the self-managed control-tls.key lives (default: SQLite DB directory, or current "
                           "directory for network DB DSNs)");
  auto* tlsHosts =
      fs.String("tls-hosts", "", "Extra names or IPs to embed as certificate SANs, for clients verifying via a CA");
  auto* httpPlain = fs.Bool("http-plain", false,
                            "Serve the dashboard/API over plain HTTP, for TLS-terminating platforms such as Cloud Run");
  auto* grpcReflection =
      fs.Bool("grpc-reflection", false, "Expose the gRPC reflection service (hands any scanner the full API surface)");
  auto* latestClient = fs.String("latest-client-version", cmd::envDefault("KORVEL_LATEST_CLIENT_VERSION", ""),
                                 "Latest published client semver; empty disables update metadata");
  auto* downloadURL =
      fs.String("client-download-url", cmd::envDefault("KORVEL_CLIENT_DOWNLOAD_URL", cmd::kDefaultClientDownloadURL),
                "HTTPS page for client downloads");
  auto* version = fs.Bool("version", false, "Print the version and exit");
  // Parse reports kHelp after printing usage; that is treated as a successful exit, not as an
  // error.
  switch (fs.Parse(args)) {
    case flags::FlagSet::Outcome::kHelp:
      return 0;
    case flags::FlagSet::Outcome::kError:
      return 2;
    case flags::FlagSet::Outcome::kOk:
      break;
  }
  if (*version) {
    std::printf("korvel-server %s\n", korvel::BuildVersion().c_str());
    return 0;
  }
  // Secrets take their environment default only after parsing, so that the
  // usage listing never prints them.
  if (!fs.IsSet("admin-key")) *adminKey = cmd::envDefault("KORVEL_ADMIN_KEY", "");
  if (!fs.IsSet("db")) *dsn = cmd::envDefault("KORVEL_DB_DSN", "korvel.db");
  if (!fs.IsSet("bootstrap-key")) *bootstrapKey = cmd::envDefault("KORVEL_BOOTSTRAP_KEY", "");
  // Settings read by services that join the process later are taken here,
  // once, like every other setting.
  const std::string relaySecret = Env("KORVEL_RELAY_SECRET");
  const std::string metricsToken = Env("KORVEL_METRICS_TOKEN");
  const std::string accountTokenKey = TrimSpace(Env("KORVEL_ACCOUNT_TOKEN_KEY"));
  (void)accountTokenKey;

  // Signals go to one watcher thread; every other thread has them blocked.
  // Until the server is up (step 13) a signal still ends the process as it
  // would by default: start-up can wait long (for the database, or for
  // another instance's start-up lock), and must stay interruptible.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // The mask is set on the calling thread before the watcher or any later thread is created.
  // Threads inherit it, so SIGINT and SIGTERM reach the process only through the watcher's
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Static, so the detached watcher can read it without capturing a local that might not outlive
  // it.
  static std::atomic<bool> shutdownArmed{false};
  std::stop_source shutdown;
  // The watcher holds its own copy of the stop_source, which shares the stop state with shutdown.
  // While unarmed, it restores the default action, unblocks only that signal in its own thread and
  // re-raises it, so the process ends as an unhandled signal would. Once armed, only request_stop
  // runs; repeated requests change nothing, which is how later signals are swallowed.
  std::thread([shutdown, sigs]() mutable {
    while (true) {
      int sig = 0;
      // A failed sigwait is simply retried, so the watcher never exits.
      if (sigwait(&sigs, &sig) != 0) continue;
      if (!shutdownArmed.load()) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        std::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
      }
      shutdown.request_stop();
    }
  }).detach();

  Logf("Starting korvel server on {}", *listen);
  {
    // The outcome is only logged. A limit below kWantedDescriptors produces a warning, and
    // start-up continues.
    OpenFileLimit nofile = RaiseOpenFileLimit();
    Logf("Open-file limit: {} descriptors{}", nofile.soft,
         nofile.raised ? " (soft limit raised to the hard limit)" : "");
    if (nofile.soft < kWantedDescriptors)
      Logf(
          "WARNING: the open-file limit of {} descriptors is below the {} that the HTTP listeners at their "
          "connection caps and the node streams need; raise LimitNOFILE (or ulimit -n)",
          nofile.soft, kWantedDescriptors);
  }

  // Step 4: database.
  auto driver = cmd::resolveDatabaseDriver(*dbDriver, *dsn);
  // An unsupported --db-driver value fails here with the same prefix as a failed connection.
  if (!driver) Fatal("Failed to connect to database: " + driver.error().message());
  auto dbr = cmd::openDatabase(*driver, *dsn);
  if (!dbr) Fatal("Failed to connect to database: " + dbr.error().message());
  std::shared_ptr<db::Db> database = *dbr;

  // Instances sharing a PostgreSQL database start one at a time through the
  // repairs, the schema and the seeding below; a second instance then finds
  // them done instead of racing to do them too.
  const bool shared = *driver == db::Driver::kPostgres;
  // A fresh identifier for each process. It keys this instance's pin announcement and its fanout
  // messages, so a restart appears as a new instance.
  const std::string instanceID = NewUUID();
  // The lock is held from here until the reset after the pin announcement, covering the repair,
  // the migrations, the bootstrap seeding, the identity and the admin key. The callback only logs
  // while it waits.
  auto startupLock = db::StartupLock::Take(*driver, *dsn, [] {
    LogLine("Another instance is starting on this database; waiting for it to finish its start-up steps");
  });
  if (!startupLock) Fatal("Failed to connect to database: " + startupLock.error().message());

  // Step 5: duplicate addresses, before the migration creates the unique
  // index that they would violate.
  {
    // Each duplicated address is reported once with its holder count. Only a failed repair stops
    // start-up.
    auto [dups, err] = ipam::RepairDuplicateAllocations(*database);
    if (!err.ok()) Fatal("Failed to repair duplicate mesh addresses: " + err.message());
    for (const auto& d : dups)
      Logf(
          "[ipam] {} in mesh {} was held by {} nodes; kept the most recently seen, the others will be re-addressed on "
          "reconnect",
          d.IPAddress, d.MeshID, d.Nodes);
  }

  // Step 6: schema.
  if (auto st = server::MigrateAll(*database); !st) Fatal("Failed to run migrations: " + st.error().message());

  // Step 7: bootstrap pre-auth key.
  if (!bootstrapKey->empty()) {
    if (auto st = cmd::seedBootstrapKey(*database, *meshID, *bootstrapKey, *bootstrapUser, *bootstrapTags); !st)
      Fatal("Failed to seed bootstrap key: " + st.error().message());
    Logf("Bootstrap pre-auth key ready for mesh {}", Quote(*meshID));
  }

  // Step 8: TLS identity.
  auto identity = cmd::loadIdentity(*tlsCert, *tlsKey, *tlsDir, *dsn, *tlsHosts);
  if (!identity) Fatal("Failed to establish the TLS identity: " + identity.error().message());

  // Step 9: admin key.
  if (adminKey->empty() && server::AdminKeyCount(*database) == 0 && !*printKey)
    Fatal(
        "Admin API key required on first start. Set --admin-key or KORVEL_ADMIN_KEY; for local development only, add "
        "--print-generated-admin-key.");
  auto generated = server::EnsureAdminKey(*database, *adminKey, "bootstrap");
  if (!generated) Fatal("Failed to set up the admin key: " + generated.error().message());
  if (!generated->empty()) {
    LogLine("┌─ Development admin API key (shown once) ───────────────");
    Logf("│  {}", *generated);
    LogLine("└─ Use it as: Authorization: Bearer <key>");
  }

  // Step 10: join banner.
  std::string pin = (*identity)->pin().String();
  const Time startedAt = Time::Now();
  if (shared) {
    // On a shared database the other instances' pins are compared first. A mismatch only logs a
    // warning; failing to read them is fatal.
    auto others = server::OtherInstancePins(*database, instanceID, startedAt);
    if (!others) Fatal("Failed to read the other instances' TLS pins: " + others.error().message());
    if (std::string warning = server::PinMismatchWarning(pin, *others); !warning.empty()) LogLine(warning);
    // The start time is passed twice here. The hourly timer re-announces with the same start time
    // and the current time as the second value.
    if (auto st = server::AnnounceInstance(*database, instanceID, pin, startedAt, startedAt); !st)
      Fatal("Failed to announce this instance's TLS pin: " + st.error().message());
  }
  // Released only after this instance's pin is announced. The next waiting instance therefore
  // finds it when it reads the other pins.
  startupLock->reset();
  LogLine("Control-plane TLS identity (SPKI SHA-256):");
  Logf("  {}", pin);
  LogLine("Join a node with:");
  Logf("  korvel up --server=<this-host>{} --tls-pin={} --authkey=<pre-auth key>", *listen, pin);

  // Step 11: the control service.
  auto allocator = std::make_shared<ipam::Allocator>(std::make_shared<ipam::DatabaseIPStore>());
  auto meshIPAM = std::make_shared<ipam::MeshIPAM>(allocator);
  auto changes = std::make_shared<notifier::Notifier>(100);
  // With PostgreSQL, changes written through any instance reach the streams
  // of all of them.
  std::unique_ptr<fanout::PgFanout> fan;
  if (shared) {
    // Local change events are sent to the other instances through the outbox. The outbox and the
    // fanout metrics hold fan.get() raw, which stays valid because RunServer never returns.
    auto started = fanout::PgFanout::Start({.dsn = *dsn, .instanceID = instanceID}, changes);
    if (!started) Fatal("Failed to listen for other instances' changes: " + started.error().message());
    fan = std::move(*started);
    changes->SetOutbox([f = fan.get()](const notifier::Event& e) { f->Send(e); });
    Logf("Sharing changes with other instances on this database as instance {} (channel {})", instanceID,
         fan->channel());
  }
  auto control = std::make_shared<server::ControlServer>(database, meshIPAM, changes);
  // A missing secret is only logged. The empty value is still passed to SetRelaySecret.
  if (relaySecret.empty())
    LogLine(
        "KORVEL_RELAY_SECRET is not set: nodes will get no relay membership token, and the relay will refuse them. "
        "Set the same value on both.");
  control->SetRelaySecret(relaySecret);

  // Step 13: from here the first signal requests the shutdown. Later
  // signals are swallowed so they cannot cut the shutdown short.
  shutdownArmed.store(true);

  // Step 14: background tasks. Janitors share the timer thread.
  stun::STUNServer stunServer(*stunAddr);
  exec::Timers timers;
  // Both rounds capture locals by reference. They stay valid because timers.Stop runs in the
  // shutdown before the process exits. On a shared database the hourly round also refreshes this
  // instance's announcement and deletes stale ones; failures there are only logged.
  timers.Every(std::chrono::seconds(60), [&](std::stop_token) { control->EphemeralNodeJanitorRound(); });
  timers.Every(std::chrono::hours(1), [&](std::stop_token) {
    server::AccountSessionJanitorRound(*database);
    server::OperatorSessionJanitorRound(*database);
    if (shared) {
      const Time now = Time::Now();
      if (auto st = server::AnnounceInstance(*database, instanceID, pin, startedAt, now); !st)
        Logf("Failed to refresh this instance's announcement: {}", st.error().message());
      if (auto n = server::DeleteStaleInstances(*database, now); !n)
        Logf("Failed to delete stale instance announcements: {}", n.error().message());
    }
  });
  // Serve returns once the shutdown token is stopped or on a failure. The thread is joined during
  // shutdown.
  std::thread stunThread([&] {
    Logf("Starting STUN server on {}", *stunAddr);
    if (auto st = stunServer.Serve(shutdown.get_token()); !st) Logf("STUN server stopped: {}", st.error().message());
  });

  // Step 15: the HTTP API, sharing the control service's metrics.
  auto rest = std::make_shared<api::RESTServer>(database, SplitAndTrim(*corsOrigins), changes);
  rest->SetMetrics(control->metrics());
  // An unusable metrics token is fatal, just as the other start-up settings are.
  if (auto st = rest->SetMetricsToken(metricsToken); !st) Fatal("KORVEL_METRICS_TOKEN: " + st.error().message());
  // Step 16: release information for the version route.
  if (!TrimSpace(*latestClient).empty()) {
    // Release metadata is checked only when a latest client version is given. A bad download URL
    // then stops start-up.
    if (auto st = rest->SetReleaseInfo(*latestClient, *downloadURL); !st)
      Fatal("Invalid client release metadata: " + st.error().message());
  }
  // Step 17: waitlist forwarding, pinned to the target's key.
  auto accountHooks = std::make_shared<api::AccountHooks>();
  {
    // The error text is used unchanged as the fatal line.
    auto forward = cmd::WaitlistForwarderFromEnv();
    if (!forward) Fatal(forward.error().message());
    accountHooks->forwardWaitlist = *forward;
  }
  // Step 18: the identity-token verifier, when a provider is configured.
  accountHooks->verify = cmd::IdentityVerifierFromEnv();
  // Each hook here may be null when its settings are absent.
  accountHooks->sendOTP = cmd::MailFromEnv();
  std::tie(accountHooks->reviewEmail, accountHooks->reviewOTP) = api::ReviewSettingsFromEnv();

  // Database work and password hashing never run on a network thread.
  exec::BlockingPool blocking({.threads = 32, .maxQueued = 4096, .name = "blocking"});
  // Both handlers hold the shared_ptr, so the REST server lives as long as any listener holding
  // them.
  auto fullHandler = [rest](const http::Request& r) { return rest->Serve(r); };
  auto publicHandler = [rest](const http::Request& r) { return rest->ServePublic(r); };

  // Step 19: operator accounts, shared with the HTTP API.
  std::shared_ptr<server::OperatorService> operators;
  {
    // An empty key still builds the service; the consequence is logged just below.
    auto built = server::NewOperatorServiceWithKey(database, accountTokenKey);
    if (!built) Fatal("Failed to configure operator accounts: " + built.error().message());
    operators = *built;
  }
  if (accountTokenKey.empty())
    LogLine("KORVEL_ACCOUNT_TOKEN_KEY is not set: operator TOTP secrets are stored in clear in the database");
  if (std::string hint = cmd::operatorStartupHint(*database, *dsn); !hint.empty()) LogLine(hint);
  rest->SetOperators(api::MakeOperatorHooks(operators));

  // Step 20: Apple's token handling.
  {
    auto apple = cmd::AppleTokensFromEnv(database, accountTokenKey);
    if (!apple) Fatal(apple.error().message());
    accountHooks->apple = *apple;
  }
  // Called only after every account hook field, including apple, has been assigned.
  rest->SetAccounts(accountHooks);

  // Step 21: a socket handed over by systemd.
  auto activated = cmd::systemdListener();
  // The result is an error, no socket, or a descriptor.
  if (!activated) Fatal("Failed to adopt the systemd-activated socket: " + activated.error().message());

  // Step 22: the public account listener (always TLS).
  std::unique_ptr<http::Server> accountServer;
  // A systemd-activated socket takes precedence: when one was handed over, --account-http-addr is
  // not used.
  if (*activated || !TrimSpace(*accountAddr).empty()) {
    auto ctx = (*identity)->NewServerContext();
    if (!ctx) Fatal("Failed to serve public account HTTPS: " + ctx.error().message());
    accountServer = std::make_unique<http::Server>(publicHandler, *ctx);
    accountServer->SetOffload(&blocking, api::RESTServer::RunsInline);
    if (*activated) {
      // The handed-over descriptor is closed whether or not Adopt succeeded.
      auto bound = accountServer->Adopt(**activated);
      ::close(**activated);
      if (!bound) Fatal("Failed to serve public account HTTPS: " + bound.error().message());
      Logf("Starting public account HTTPS server on the systemd-activated socket {}", *bound);
    } else {
      Logf("Starting public account HTTPS server on {}", TrimSpace(*accountAddr));
      auto bound = accountServer->Listen(TrimSpace(*accountAddr));
      if (!bound) Fatal("Failed to serve public account HTTPS: " + bound.error().message());
    }
    accountServer->Start();
  }

  // Step 23: the main HTTP listener.
  std::unique_ptr<http::Server> mainServer;
  // --http-plain gives the main listener a null TLS context. Otherwise it gets its own context
  // from the same identity as the account listener.
  if (*httpPlain) {
    Logf("Starting HTTP server (Dashboard/API) on {}", *httpAddr);
    mainServer = std::make_unique<http::Server>(fullHandler, nullptr);
    if (auto bound = mainServer->Listen(*httpAddr); !bound) Fatal("Failed to serve HTTP: " + bound.error().message());
  } else {
    Logf("Starting HTTPS server (Dashboard/API) on {}", *httpAddr);
    auto ctx = (*identity)->NewServerContext();
    if (!ctx) Fatal("Failed to serve HTTPS: " + ctx.error().message());
    mainServer = std::make_unique<http::Server>(fullHandler, *ctx);
    if (auto bound = mainServer->Listen(*httpAddr); !bound) Fatal("Failed to serve HTTPS: " + bound.error().message());
  }
  // Requests go to the shared blocking pool except those that RunsInline selects.
  mainServer->SetOffload(&blocking, api::RESTServer::RunsInline);
  mainServer->Start();

  // Fanout counters are reported only on a shared database, where fan exists.
  if (fan)
    control->metrics()->SetFanout([f = fan.get()] {
      auto c = f->counters();
      return server::Metrics::Fanout{c.connected, c.reconnects, c.resyncs, c.sent, c.received, c.dropped};
    });
  // Refusals are summed over both listeners. A null account server is skipped, so with no account
  // listener only the main counts appear.
  control->metrics()->SetListenerRefusals([main = mainServer.get(), account = accountServer.get()] {
    server::Metrics::ListenerRefusals r;
    for (const http::Server* s : {main, account}) {
      if (!s) continue;
      auto c = s->counters();
      r.connections += c.connectionsRefused;
      r.requests += c.requestsRefused;
    }
    return r;
  });

  // Steps 24 and 25: gRPC, always over TLS.
  auto limiter = std::make_shared<server::RateLimiter>(static_cast<double>(*registerBurst),
                                                       static_cast<double>(*registerRate) / 60.0);
  // The limiter is given the burst and a per-second rate. The default 20 per minute gives 20 / 60
  // ≈ 0.33 per second.
  auto built = server::GrpcServer::Build({.identity = *identity,
                                          .limiter = limiter,
                                          .control = control,
                                          .reflection = *grpcReflection,
                                          .blocking = &blocking});
  if (!built) Fatal("Failed to build the gRPC server: " + built.error().message());
  auto& grpcServer = *built;
  if (*grpcReflection) LogLine("gRPC reflection enabled");
  // The gRPC listener is the last one started. A bind failure here still ends start-up with status
  // 1.
  if (auto port = grpcServer->Start(*listen); !port) Fatal("Failed to listen: " + port.error().message());

  // Step 26: serve until the first signal, then shut down in order.
  exec::WaitForStop(shutdown.get_token());
  LogLine("Shutting down gracefully...");
  // The HTTP listeners close first. gRPC then drains for up to 10 s, and the callback runs if
  // streams outlive that. STUN's Serve stops on the same token and is joined. The timers and then
  // the blocking pool stop only after every server that offloads to it.
  mainServer->Close();
  if (accountServer) accountServer->Close();
  grpcServer->Shutdown(std::chrono::seconds(10), [] { LogLine("gRPC drain timed out; closing long-lived streams"); });
  stunThread.join();
  timers.Stop();
  blocking.Shutdown();
  if (shared) {
    if (auto st = server::RetireInstance(*database, instanceID); !st)
      Logf("Failed to retire this instance's announcement: {}", st.error().message());
  }
  std::fflush(stderr);
  // Exits without destructors, like Fatal, once the instance announcement is retired.
  std::_Exit(0);
}

}  // namespace

// Only an exact first argument selects a subcommand. "korvel-server --listen=:1 identity" starts
// the server, because args[0] there is a flag.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "identity")
    return cmd::RunIdentityCommand(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr);
  if (!args.empty() && args[0] == "operator")
    return cmd::runOperatorCommand(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr);
  if (!args.empty() && args[0] == "policy")
    return cmd::runPolicyCommand(std::vector<std::string>(args.begin() + 1, args.end()), stdin, stdout, stderr);
  return RunServer(args);
}
