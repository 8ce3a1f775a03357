// Load tool for the control service: starts a real korvel-server and drives
// it over pinned TLS.
//
//   control_load --server=PATH [--db=DSN] [--clients=N] [--registrations=M]
//                [--streams=S] [--policy]
//
// Phase 1 (registrations/s): N client threads register M new nodes each.
// Phase 2 (fan-out): S nodes hold StreamNetmap open; one endpoint update is
// made; the tool reports how long each stream took to receive the new
// netmap (p50, p99, max), how many never did, and the server's RSS and
// thread count.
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

// One open stream: counts netmaps and stamps the first one after `mark`.
class Stream : public grpc::ClientReadReactor<v1::NetmapResponse> {
 public:
  Stream(v1::ControlService::Stub* stub, const std::string& token) {
    ctx_.AddMetadata("authorization", "Bearer " + token);
    stub->async()->StreamNetmap(&ctx_, &req_, this);
    StartRead(&resp_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    int n = ++count_;
    if (n == 1) initial_ = true;
    if (marked_.load() && !got_.load()) {
      latency_ = std::chrono::duration<double, std::milli>(Clock::now() - mark_).count();
      got_ = true;
    }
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
  std::atomic<bool> initial_{false}, got_{false}, marked_{false};
  double latency_ = 0;

 private:
  grpc::ClientContext ctx_;
  v1::StreamNetmapRequest req_;
  v1::NetmapResponse resp_;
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

  std::string dir = "/tmp/korvel-load-" + HexEncode(*RandomBytes(4));
  std::filesystem::create_directories(dir);
  if (dsn.empty()) dsn = dir + "/korvel.db";
  db::Driver driver = dsn.find("dbname=") != std::string::npos || dsn.rfind("postgres", 0) == 0 ? db::Driver::kPostgres
                                                                                                 : db::Driver::kSQLite;
  int grpcPort = e2e::FreePort(), httpPort = e2e::FreePort();
  std::string admin(48, 'k');
  e2e::Process proc({server, "--listen=127.0.0.1:" + std::to_string(grpcPort),
                     "--http-addr=127.0.0.1:" + std::to_string(httpPort), "--stun=127.0.0.1:0", "--db=" + dsn,
                     "--admin-key=" + admin, "--register-burst=1000000", "--register-rate=60000000"},
                    {{"KORVEL_RELAY_SECRET", "load"}}, dir);
  if (!proc.WaitForLog("Starting STUN server")) {
    std::fprintf(stderr, "server did not start:\n%s", proc.Stderr().c_str());
    return 1;
  }
  for (int i = 0; i < 250 && !e2e::CanConnect(grpcPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = e2e::ServedCertificate(grpcPort, "h2");
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(grpcPort), grpc::SslCredentials(o), args);
  auto stub = v1::ControlService::NewStub(channel);

  if (policy) {
    auto d = db::Db::Open(driver, dsn);
    auto st = server::SavePolicy(**d, "load", R"({"tagOwners": {"tag:web": [], "tag:db": []},
      "acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432", "tag:web:443"]}]})");
    if (!st) {
      std::fprintf(stderr, "policy: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  auto makeKey = [&](const char* tag) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + admin);
    c.AddMetadata("mesh_id", "load");
    v1::CreatePreAuthKeyRequest req;
    req.set_reusable(true);
    if (policy) req.add_auto_tags(tag);
    v1::CreatePreAuthKeyResponse r;
    auto st = stub->CreatePreAuthKey(&c, req, &r);
    if (!st.ok()) std::fprintf(stderr, "create key: %s\n", st.error_message().c_str());
    return r.key();
  };
  std::string keyWeb = makeKey("tag:web"), keyDb = makeKey("tag:db");

  // Phase 1: registrations per second.
  std::atomic<int> ok{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(grpcPort), grpc::SslCredentials(o), args);
      auto s = v1::ControlService::NewStub(ch);
      for (int i = 0; i < perClient; ++i) {
        grpc::ClientContext ctx;
        v1::RegisterNodeRequest req;
        req.set_node_key(NodeKey());
        req.set_auth_key((c + i) % 2 ? keyWeb : keyDb);
        req.set_hostname("load");
        v1::RegisterNodeResponse r;
        if (s->RegisterNode(&ctx, req, &r).ok()) ++ok;
        else ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("registrations: %d ok, %d failed, %d clients, %.0f registrations/s (%s)\n", ok.load(), failed.load(),
              clients, ok.load() / secs, driver == db::Driver::kSQLite ? "SQLite" : "PostgreSQL");

  // Phase 2: fan-out of one change to S open streams.
  std::vector<std::string> tokens;
  for (int i = 0; i < streams; ++i) {
    grpc::ClientContext ctx;
    v1::RegisterNodeRequest req;
    req.set_node_key(NodeKey());
    req.set_auth_key(i % 2 ? keyWeb : keyDb);
    req.set_hostname("stream");
    v1::RegisterNodeResponse r;
    if (stub->RegisterNode(&ctx, req, &r).ok()) tokens.push_back(r.session_token());
  }
  std::vector<std::unique_ptr<Stream>> open;
  for (auto& t : tokens) open.push_back(std::make_unique<Stream>(stub.get(), t));
  auto waitStart = Clock::now();
  while (Clock::now() - waitStart < std::chrono::seconds(120)) {
    int ready = 0;
    for (auto& s : open) ready += s->initial_.load();
    if (ready == static_cast<int>(open.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
  auto deadline = Clock::now() + std::chrono::seconds(300);
  while (Clock::now() < deadline) {
    int got = 0;
    for (auto& s : open) got += s->got_.load();
    if (got == static_cast<int>(open.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> lat;
  int lost = 0;
  for (auto& s : open) {
    if (s->got_) lat.push_back(s->latency_);
    else ++lost;
  }
  auto [rss, threadsNow] = RssAndThreads(proc.pid());
  std::printf("fan-out: %zu streams%s, one change: p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d never updated; server RSS %ld MiB, %ld threads\n",
              open.size(), policy ? " (tag policy)" : " (no policy)", Percentile(lat, 0.5), Percentile(lat, 0.99),
              Percentile(lat, 1.0), lost, std::max(rss, rssBefore) / 1024, std::max(threadsNow, threadsOpen));
  for (auto& s : open) s->Cancel();
  for (auto& s : open)
    while (!s->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  proc.Signal(SIGTERM);
  proc.Wait(std::chrono::seconds(20));
  std::filesystem::remove_all(dir);
  return 0;
}
