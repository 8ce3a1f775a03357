// korvel-relay: forwards frames between the nodes of a mesh that cannot
// reach each other directly, for members vouched for by the control plane.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pkg/base/fdlimit.h"
#include "pkg/base/log.h"
#include "pkg/flags/flags.h"
#include "pkg/version/version.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/relay/metrics_http.h"
#include "pkg/relay/server.h"

namespace {

using namespace korvel;

// Descriptors kept free of relay clients: the metrics endpoint, the state
// file and the process's own files still need some at full load.
constexpr int64_t kReservedDescriptors = 64;

// Loopback means: "localhost", or an IP in 127.0.0.0/8 or ::1. An address
// without a port, or with an empty host, is not loopback.
bool isLoopback(const std::string& addr) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return false;
  const std::string& host = hp->host;
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return ip.to_v6().to_v4().is_loopback();
  return ip.is_loopback();
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs("korvel-relay");
  std::string* addr = fs.String("addr", ":4430", "Address to listen on");
  std::string* metricsAddr = fs.String(
      "metrics-addr", "127.0.0.1:9101",
      "Address for /metrics and /metrics.json. Loopback by default because the per-node table is traffic metadata. "
      "Empty disables it.");
  // The default comes from the environment after parsing, so the usage
  // listing never shows the key.
  std::string* metricsKey = fs.String(
      "metrics-key", "",
      "Bearer token required to read the metrics endpoints. Required if --metrics-addr is not loopback. Prefer "
      "KORVEL_METRICS_KEY: a flag value is visible in the process list. (default $KORVEL_METRICS_KEY)");
  uint64_t* quota = fs.Uint(
      "mesh-quota-bytes", 0,
      "Monthly cap per mesh on the bytes the relay writes to that mesh's clients (its egress, the figure a provider "
      "bills for). Over the cap the mesh's frames are dropped and counted until the calendar month rolls over. 0 = "
      "unlimited.");
  std::string* statePath = fs.String(
      "metrics-state", "",
      "File that keeps this month's per-mesh and per-node usage across restarts, written atomically every minute and "
      "on shutdown. Empty keeps the tables in memory only, so a restart starts the month at zero and any quota with "
      "it.");
  bool* version = fs.Bool("version", false, "Print the version and exit");

  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.Parse(args)) {
    case flags::FlagSet::Outcome::kHelp:
      return 0;
    case flags::FlagSet::Outcome::kError:
      return 2;
    case flags::FlagSet::Outcome::kOk:
      break;
  }
  if (*version) {
    std::printf("korvel-relay %s\n", korvel::BuildVersion().c_str());
    return 0;
  }
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "korvel-relay takes no arguments, got %s; run korvel-relay --help for the flags\n",
                 fs.Args()[0].c_str());
    return 2;
  }
  if (!fs.IsSet("metrics-key")) {
    const char* env = std::getenv("KORVEL_METRICS_KEY");
    *metricsKey = env ? env : "";
  }

  // Signals are taken by sigwait below, never by the worker threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Every refusal of the configuration comes before any thread starts, and
  // leaves through main's return like any other exit.
  const char* secretEnv = std::getenv("KORVEL_RELAY_SECRET");
  std::string secret = secretEnv ? secretEnv : "";
  if (secret.empty()) {
    LogLine(
        "KORVEL_RELAY_SECRET is required: the relay cannot tell a member from a stranger without it. Use the same "
        "value as the control plane.");
    return 1;
  }
  if (!metricsAddr->empty() && metricsKey->empty() && !isLoopback(*metricsAddr)) {
    LogLine("--metrics-addr " + *metricsAddr +
            " is reachable off this host, so --metrics-key (or KORVEL_METRICS_KEY) is required");
    return 1;
  }

  relay::ServerOptions opts;
  OpenFileLimit nofile = RaiseOpenFileLimit();
  Logf("Open-file limit: {} descriptors{}", nofile.soft, nofile.raised ? " (soft limit raised to the hard limit)" : "");
  if (nofile.soft < static_cast<uint64_t>(opts.maxConns + kReservedDescriptors)) {
    int64_t fit = std::max<int64_t>(static_cast<int64_t>(nofile.soft) - kReservedDescriptors, 1);
    Logf(
        "WARNING: the open-file limit of {} descriptors allows only {} relay clients (the cap is {}); raise "
        "LimitNOFILE (or ulimit -n) to at least {}",
        nofile.soft, fit, opts.maxConns, opts.maxConns + kReservedDescriptors);
    opts.maxConns = fit;
  }

  auto server = relay::NewRelayServer(*addr, secret, opts);
  if (!server) {
    LogLine("Failed to create relay server: " + server.error().message());
    return 1;
  }
  relay::RelayServer& rs = **server;

  rs.SetMeshQuota(*quota);
  if (*quota != 0) Logf("Per-mesh monthly quota: {} bytes of egress", *quota);

  std::jthread persistence;
  if (!statePath->empty()) {
    if (auto st = rs.LoadState(*statePath); !st)
      Logf("Usage state not restored: {}", st.error().message());
    else
      Logf("Usage state: {}", *statePath);
    persistence = std::jthread([&rs, path = *statePath](std::stop_token stop) {
      rs.RunStatePersistence(stop, path, std::chrono::minutes(1));
    });
  }

  std::unique_ptr<relay::MetricsServer> metrics;
  if (!metricsAddr->empty()) {
    // Announced before the listen, as a server announces what it is about
    // to serve; a failure is logged after it and the relay goes on without.
    Logf("Relay metrics on http://{}/metrics and /metrics.json", *metricsAddr);
    auto ms = relay::MetricsServer::Listen(*metricsAddr, relay::MetricsHandler(rs, *metricsKey));
    if (!ms) {
      Logf("Relay metrics server stopped: {}", ms.error().message());
    } else {
      metrics = std::move(*ms);
      metrics->Start();
    }
  }

  std::thread relayTask([&rs, a = *addr] {
    Logf("Starting relay server on {}", a);
    if (auto st = rs.Serve(); !st) Logf("Relay server stopped: {}", st.error().message());
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  Logf("Shutting down relay server...");
  rs.Shutdown();
  relayTask.join();
  if (persistence.joinable()) {
    persistence.request_stop();
    persistence.join();  // writes the state one last time
  }
  if (metrics) {
    if (auto st = metrics->Shutdown(std::chrono::seconds(5)); !st)
      Logf("Metrics server shutdown: {}", st.error().message());
  }
  std::_Exit(0);  // open connections end with the process
}
