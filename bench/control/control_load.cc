// Load tool for the control service: starts a real korvel-server and drives
// it over pinned TLS.
//
//   control_load --server=PATH [--db=DSN] [--clients=N] [--registrations=M]
//                [--instances=K]   (K > 1: K servers on one PostgreSQL DSN;
//                registrations and streams are spread over them and the
//                change is made through the first)
//                [--streams=S] [--policy] [--connections=C]
//                [--failover]   (with --instances=2: the S streams are held by
//                the second instance, which is then killed with SIGKILL; every
//                node registers again and reopens its stream on the first)
//
// Phase 1 (registrations/s): N client threads register M new nodes each.
// Phase 2 (fan-out): S nodes hold StreamNetmap open over C connections; one
// endpoint update is made; the tool reports how long each stream took to
// receive the new netmap (p50, p99, max), how many never did, the netmap
// bytes delivered per second, and the server's RSS and thread count.
// With --policy the nodes are spread over tags of at most 100 nodes and the
// policy lets each tag reach only itself, so every node sees at most 99
// peers.
// Phase 3 (--failover): the time from the SIGKILL until every node holds a
// current netmap from the surviving instance, and how many re-registrations
// or streams were refused on the way.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "control.grpc.pb.h"
#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/keys.h"
#include "pkg/db/db.h"
#include "pkg/server/policy.h"
#include "tests/server/process.h"
#include "tests/server/tls_probe.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--" + name) return "true";
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}

std::string NodeKey() { return Base64Encode(crypto::AsBytes(crypto::GenerateKeyPair()->PublicKey)); }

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

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One open stream, read raw (the tool only needs to see netmaps arrive, not
// to parse them): counts netmaps and stamps the first one after `mark`.
class Stream : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Stream(grpc::GenericStub* stub, const std::string& token) {
    ctx_.AddMetadata("authorization", "Bearer " + token);
    stub->PrepareBidiStreamingCall(&ctx_, "/korvel.v1.ControlService/StreamNetmap", grpc::StubOptions(), this);
    v1::StreamNetmapRequest req;
    std::string bytes = req.SerializeAsString();
    grpc::Slice slice(bytes);
    req_ = grpc::ByteBuffer(&slice, 1);
    StartWriteLast(&req_, grpc::WriteOptions());
    StartRead(&resp_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    int n = ++count_;
    if (n == 1) initial_ = true;
    if (marked_.load() && !got_.load()) {
      latency_ = std::chrono::duration<double, std::milli>(Clock::now() - mark_).count();
      bytes_ = resp_.Length();
      got_ = true;
    }
    resp_.Clear();
    StartRead(&resp_);
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard<std::mutex> l(mu_);
    status_ = s;
    done_ = true;
  }
  void Mark(Clock::time_point t) {
    mark_ = t;
    marked_ = true;
  }
  void Cancel() { ctx_.TryCancel(); }
  bool Done() {
    std::lock_guard<std::mutex> l(mu_);
    return done_;
  }
  std::string Failure() {
    std::lock_guard<std::mutex> l(mu_);
    return done_ && !status_.ok() ? status_.error_message() : "";
  }
  std::atomic<bool> initial_{false}, got_{false}, marked_{false};
  double latency_ = 0;
  size_t bytes_ = 0;

 private:
  grpc::ClientContext ctx_;
  grpc::ByteBuffer req_, resp_;
  std::atomic<int> count_{0};
  Clock::time_point mark_;
  std::mutex mu_;
  bool done_ = false;
  grpc::Status status_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as each phase ends
  std::string server = Flag(argc, argv, "server", e2e::BuildDir() + "/cmd/korvel-server/korvel-server");
  std::string dsn = Flag(argc, argv, "db", "");
  int clients = std::stoi(Flag(argc, argv, "clients", "8"));
  int perClient = std::stoi(Flag(argc, argv, "registrations", "50"));
  int streams = std::stoi(Flag(argc, argv, "streams", "200"));
  bool policy = Flag(argc, argv, "policy", "") == "true";
  int connections = std::max(1, std::stoi(Flag(argc, argv, "connections", "8")));
  int instances = std::max(1, std::stoi(Flag(argc, argv, "instances", "1")));
  const bool failover = Flag(argc, argv, "failover", "") == "true";

  std::string dir = "/tmp/korvel-load-" + HexEncode(*RandomBytes(4));
  std::filesystem::create_directories(dir);
  if (dsn.empty()) dsn = dir + "/korvel.db";
  db::Driver driver = dsn.find("dbname=") != std::string::npos || dsn.rfind("postgres", 0) == 0 ? db::Driver::kPostgres
                                                                                                : db::Driver::kSQLite;
  if (instances > 1 && driver != db::Driver::kPostgres) {
    std::fprintf(stderr, "--instances needs a PostgreSQL --db: SQLite serves one instance\n");
    return 2;
  }
  if (failover && instances != 2) {
    std::fprintf(stderr, "--failover needs --instances=2: one to kill, one to take over\n");
    return 2;
  }
  std::string admin(48, 'k');
  // All instances run in one folder and so share its control-tls.key.
  std::vector<int> grpcPorts;
  std::vector<std::unique_ptr<e2e::Process>> procs;
  for (int k = 0; k < instances; ++k) {
    int grpcPort = e2e::FreePort(), httpPort = e2e::FreePort();
    grpcPorts.push_back(grpcPort);
    procs.push_back(std::make_unique<e2e::Process>(
        std::vector<std::string>{server, "--listen=127.0.0.1:" + std::to_string(grpcPort),
                                 "--http-addr=127.0.0.1:" + std::to_string(httpPort), "--stun=127.0.0.1:0",
                                 "--db=" + dsn, "--admin-key=" + admin, "--register-burst=1000000",
                                 "--register-rate=60000000"},
        std::map<std::string, std::string>{{"KORVEL_RELAY_SECRET", "load"}}, dir));
  }
  for (int k = 0; k < instances; ++k) {
    if (!procs[k]->WaitForLog("Starting STUN server")) {
      std::fprintf(stderr, "server %d did not start:\n%s", k, procs[k]->Stderr().c_str());
      return 1;
    }
    for (int i = 0; i < 250 && !e2e::CanConnect(grpcPorts[k]); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  e2e::Process& proc = *procs[0];
  const int grpcPort = grpcPorts[0];
  auto target = [&](size_t i) { return "127.0.0.1:" + std::to_string(grpcPorts[i % grpcPorts.size()]); };
  // Instances share the key, not the certificate (each makes its own around
  // the key), so each is trusted by the certificate it serves.
  std::vector<grpc::SslCredentialsOptions> creds(instances);
  for (int k = 0; k < instances; ++k) creds[k].pem_root_certs = e2e::ServedCertificate(grpcPorts[k], "h2");
  auto credsFor = [&](size_t i) { return grpc::SslCredentials(creds[i % creds.size()]); };
  grpc::SslCredentialsOptions o = creds[0];
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(grpcPort), grpc::SslCredentials(o), args);
  auto stub = v1::ControlService::NewStub(channel);

  // With a policy, tag t holds the nodes i with i % tags == t.
  const int tags = policy ? std::max(1, (streams + 99) / 100) : 1;
  if (policy) {
    std::string owners, acls;
    for (int t = 0; t < tags; ++t) {
      owners += fmt::format("{}\"tag:g{}\": []", t ? ", " : "", t);
      acls += fmt::format("{}{{\"action\": \"accept\", \"src\": [\"tag:g{}\"], \"dst\": [\"tag:g{}:*\"]}}",
                          t ? ", " : "", t, t);
    }
    auto d = db::Db::Open(driver, dsn);
    auto st = server::SavePolicy(**d, "load", "{\"tagOwners\": {" + owners + "}, \"acls\": [" + acls + "]}");
    if (!st) {
      std::fprintf(stderr, "policy: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  auto makeKey = [&](int t) {  // t < 0: untagged
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + admin);
    c.AddMetadata("mesh_id", "load");
    v1::CreatePreAuthKeyRequest req;
    req.set_reusable(true);
    if (t >= 0) req.add_auto_tags(fmt::format("tag:g{}", t));
    v1::CreatePreAuthKeyResponse r;
    auto st = stub->CreatePreAuthKey(&c, req, &r);
    if (!st.ok()) std::fprintf(stderr, "create key: %s\n", st.error_message().c_str());
    return r.key();
  };
  std::vector<std::string> tagKeys;
  for (int t = 0; t < tags; ++t) tagKeys.push_back(makeKey(policy ? t : -1));

  // Registers count nodes over `clients` threads; node i uses
  // keys[i % keys.size()]. Returns the session tokens in node order (""
  // where registration failed).
  std::vector<double> regLatency;  // ms, of the last registerNodes call
  double regSeconds = 0;           // its duration, connections made
  std::mutex regMu;
  // With nodeKeys, those nodes register again (repeat path) instead of new
  // ones, through `only` when it is not negative.
  auto registerNodes = [&](int count, const char* hostname, const std::vector<std::string>& keys,
                           std::vector<std::string>* nodeKeys = nullptr, bool again = false, int only = -1) {
    std::vector<std::string> tokens(count);
    if (nodeKeys && !again) nodeKeys->assign(count, "");
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    regLatency.clear();
    // Every client connected (TCP, TLS, HTTP/2) before the clock starts: the
    // figures are the registrations', not the handshakes'.
    std::vector<std::unique_ptr<v1::ControlService::Stub>> stubs;
    for (int c = 0; c < clients; ++c) {
      grpc::ChannelArguments a = args;
      a.SetInt("korvel.load.client", c);  // a connection of its own
      // Client c registers through instance c % instances.
      const size_t via = only >= 0 ? static_cast<size_t>(only) : static_cast<size_t>(c);
      auto channel = grpc::CreateCustomChannel(target(via), credsFor(via), a);
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
      stubs.push_back(v1::ControlService::NewStub(channel));
    }
    // New nodes' keys too: generating them is the devices' work, not the
    // server's, and would take CPU from it on a small machine.
    std::vector<std::string> fresh;
    if (!(nodeKeys && again)) {
      fresh.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) fresh.push_back(NodeKey());
    }
    const auto began = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& s = stubs[static_cast<size_t>(c)];
        std::vector<double> mine;
        for (int i; (i = next++) < count;) {
          grpc::ClientContext ctx;
          v1::RegisterNodeRequest req;
          if (nodeKeys && again) {
            req.set_node_key((*nodeKeys)[i]);
          } else {
            req.set_node_key(fresh[static_cast<size_t>(i)]);
            if (nodeKeys) (*nodeKeys)[i] = req.node_key();
          }
          req.set_auth_key(keys[i % keys.size()]);
          req.set_hostname(fmt::format("{}-{}", hostname, i));
          v1::RegisterNodeResponse r;
          auto started = Clock::now();
          auto st = s->RegisterNode(&ctx, req, &r);
          if (st.ok()) {
            tokens[i] = r.session_token();
          } else {
            static std::atomic<int> shown{0};
            if (shown++ < 5)
              std::fprintf(stderr, "registration failed: %d %s\n", static_cast<int>(st.error_code()),
                           st.error_message().c_str());
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        }
        std::lock_guard lock(regMu);
        regLatency.insert(regLatency.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    regSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    return tokens;
  };

  // Phase 1: registrations per second.
  // Untagged, these nodes are visible to no tagged node under the policy.
  auto registered = registerNodes(clients * perClient, "load", {policy ? makeKey(-1) : tagKeys[0]});
  double secs = regSeconds;
  int ok = static_cast<int>(std::count_if(registered.begin(), registered.end(), [](auto& t) { return !t.empty(); }));
  std::printf(
      "registrations: %d ok, %d failed, %d clients, %.0f registrations/s, latency p50 %.1f ms, p99 %.1f ms, max %.1f "
      "ms (%s%s)\n",
      ok, static_cast<int>(registered.size()) - ok, clients, ok / secs, Percentile(regLatency, 0.5),
      Percentile(regLatency, 0.99), Percentile(regLatency, 1.0),
      driver == db::Driver::kSQLite ? "SQLite" : "PostgreSQL",
      instances > 1 ? fmt::format(", {} instances", instances).c_str() : "");
  if (streams == 0) return 0;

  // Phase 2: fan-out of one change to S open streams. Phase 1's nodes stay
  // in the mesh as peers without streams.
  auto t0 = Clock::now();
  std::vector<std::string> tokens, streamKeys;
  {
    std::vector<std::string> all;
    auto got = registerNodes(streams, "stream", tagKeys, &all);
    for (size_t i = 0; i < got.size(); ++i)
      if (!got[i].empty()) {
        tokens.push_back(std::move(got[i]));
        streamKeys.push_back(all[i]);
      }
  }
  std::printf("stream nodes: %zu registered in %.1f s\n", tokens.size(),
              std::chrono::duration<double>(Clock::now() - t0).count());
  // How many of the streams hold their first netmap, polled every `poll`
  // until all do or 600 s after `since`.
  auto holdingANetmap = [](const std::vector<std::unique_ptr<Stream>>& streams, Clock::time_point since,
                           std::chrono::milliseconds poll) {
    int holding = 0;
    while (Clock::now() - since < std::chrono::seconds(600)) {
      holding = 0;
      for (const auto& s : streams) holding += s->initial_.load();
      if (holding == static_cast<int>(streams.size())) break;
      std::this_thread::sleep_for(poll);
    }
    return holding;
  };
  std::vector<std::unique_ptr<grpc::GenericStub>> generic;
  for (int c = 0; c < connections; ++c) {
    grpc::ChannelArguments a = args;
    a.SetInt("korvel.load.streams", c);
    a.SetMaxReceiveMessageSize(-1);
    // Connection c goes to instance c % instances, so streams spread evenly;
    // for a failover all go to the instance that will be killed.
    const size_t via = failover ? 1 : static_cast<size_t>(c);
    generic.push_back(std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(target(via), credsFor(via), a)));
  }
  t0 = Clock::now();
  std::vector<std::unique_ptr<Stream>> open;
  for (size_t i = 0; i < tokens.size(); ++i)
    open.push_back(std::make_unique<Stream>(generic[i % generic.size()].get(), tokens[i]));
  const int ready = holdingANetmap(open, Clock::now(), std::chrono::milliseconds(50));
  std::printf("streams: %d of %zu open with their first netmap in %.1f s\n", ready, open.size(),
              std::chrono::duration<double>(Clock::now() - t0).count());
  for (auto& s : open)
    if (auto f = s->Failure(); !f.empty()) {
      std::fprintf(stderr, "a stream ended: %s\n", f.c_str());
      break;
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (failover) {
    // Phase 3: B dies; each node notices its stream ended, registers again
    // on A and reopens its stream there.
    auto killed = Clock::now();
    procs[1]->Signal(SIGKILL);
    procs[1]->Wait(std::chrono::seconds(20));
    for (auto& s : open)
      while (!s->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double noticed = std::chrono::duration<double>(Clock::now() - killed).count();
    auto again = registerNodes(static_cast<int>(streamKeys.size()), "stream", tagKeys, &streamKeys, true, 0);
    const int refused = static_cast<int>(std::count_if(again.begin(), again.end(), [](auto& t) { return t.empty(); }));
    const double registeredAt = std::chrono::duration<double>(Clock::now() - killed).count();
    std::vector<std::unique_ptr<grpc::GenericStub>> onA;
    for (int c = 0; c < connections; ++c) {
      grpc::ChannelArguments a = args;
      a.SetInt("korvel.load.failover", c);
      a.SetMaxReceiveMessageSize(-1);
      onA.push_back(std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(target(0), credsFor(0), a)));
    }
    std::vector<std::unique_ptr<Stream>> reopened;
    for (size_t i = 0; i < again.size(); ++i)
      if (!again[i].empty()) reopened.push_back(std::make_unique<Stream>(onA[i % onA.size()].get(), again[i]));
    const int current = holdingANetmap(reopened, killed, std::chrono::milliseconds(20));
    int failed = 0;
    for (auto& s : reopened) failed += !s->Failure().empty();
    std::printf(
        "failover: %zu nodes streaming from the killed instance; all streams ended %.1f s after SIGKILL; %zu "
        "registered again on the survivor by %.1f s (%d refused, %s); %d of %zu hold a current netmap %.1f s after "
        "SIGKILL (%d streams refused); latency of the re-registrations p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        streamKeys.size(), noticed, again.size() - static_cast<size_t>(refused), registeredAt, refused,
        driver == db::Driver::kSQLite ? "SQLite" : "PostgreSQL", current, reopened.size(),
        std::chrono::duration<double>(Clock::now() - killed).count(), failed, Percentile(regLatency, 0.5),
        Percentile(regLatency, 0.99), Percentile(regLatency, 1.0));
    for (auto& s : reopened) s->Cancel();
    for (auto& s : reopened)
      while (!s->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    procs[0]->Signal(SIGTERM);
    procs[0]->Wait(std::chrono::seconds(20));
    std::filesystem::remove_all(dir);
    return 0;
  }
  auto [rssBefore, threadsOpen] = RssAndThreads(proc.pid());
  auto mark = Clock::now();
  for (auto& s : open) s->Mark(mark);
  {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + tokens[0]);
    v1::UpdateEndpointsRequest req;
    req.add_endpoints("203.0.113.1:41641");
    v1::UpdateEndpointsResponse r;
    auto st = stub->UpdateEndpoints(&c, req, &r);
    if (!st.ok()) std::fprintf(stderr, "update: %s\n", st.error_message().c_str());
  }
  long peakRss = rssBefore, peakThreads = threadsOpen;
  auto deadline = Clock::now() + std::chrono::seconds(600);
  while (Clock::now() < deadline) {
    int got = 0;
    for (auto& s : open) got += s->got_.load();
    auto [r, t] = RssAndThreads(proc.pid());
    peakRss = std::max(peakRss, r);
    peakThreads = std::max(peakThreads, t);
    if (got == static_cast<int>(open.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> lat;
  int lost = 0;
  double bytes = 0;
  for (auto& s : open) {
    if (s->got_) {
      lat.push_back(s->latency_);
      bytes += static_cast<double>(s->bytes_);
    } else {
      ++lost;
    }
  }
  const double maxMs = Percentile(lat, 1.0);
  std::printf(
      "fan-out: %zu streams%s%s, one change: p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d never updated; "
      "%.1f MB of netmaps, %.1f MB/s; server RSS %ld MiB (peak), %ld threads\n",
      open.size(), policy ? " (tag policy, at most 99 peers each)" : " (no policy)",
      instances > 1 ? fmt::format(" over {} instances, change made on the first", instances).c_str() : "",
      Percentile(lat, 0.5), Percentile(lat, 0.99), maxMs, lost, bytes / 1e6,
      maxMs > 0 ? bytes / 1e6 / (maxMs / 1000) : 0.0, peakRss / 1024, peakThreads);
  for (auto& s : open) s->Cancel();
  for (auto& s : open)
    while (!s->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& p : procs) p->Signal(SIGTERM);
  for (auto& p : procs) p->Wait(std::chrono::seconds(20));
  std::filesystem::remove_all(dir);
  return 0;
}
