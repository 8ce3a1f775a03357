// Per-call cost of the control-service frame: authorization (with the
// session-token lookup on SQLite), the metrics record and the rate limiter;
// and RateLimiter::Allow under contention.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/server/control.h"
#include "pkg/server/ratelimit.h"

using namespace korvel;
using namespace korvel::server;

namespace {

struct World {
  // A fresh directory per process, with a random hex suffix, so parallel runs get separate
  // databases.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korvel-bench-" + HexEncode(*RandomBytes(4)));
  std::shared_ptr<db::Db> db;
  std::unique_ptr<ControlServer> cs;
  RateLimiter limiter{10, 20.0 / 60.0};
  World() {
    std::filesystem::create_directories(dir);
    db = *db::Db::Open(db::Driver::kSQLite, (dir / "bench.db").string());
    (void)MigrateAll(*db);
    (void)db->Tx([&](db::Querier& q) -> korvel::Status {
      for (int i = 0; i < 1000; ++i) {
        NodeModel n;
        n.ID = n.PubKey = "node-" + std::to_string(i);
        n.MeshID = "m";
        n.Approved = true;
        n.SessionTokenHash = HashSessionToken("token-" + std::to_string(i));
        if (auto st = db::Insert(q, n); !st) return st;
      }
      return {};
    });
    cs = std::make_unique<ControlServer>(db);
  }
  ~World() { std::filesystem::remove_all(dir); }
};

World& TheWorld() {
  // Built once on first use and shared by every benchmark; its destructor at exit removes the
  // directory.
  static World w;
  return w;
}

void BM_FrameNodeCall(benchmark::State& state) {
  World& w = TheWorld();
  int i = 0;
  const std::string method = std::string(kServicePrefix) + "Heartbeat";
  for (auto _ : state) {
    CallContext ctx;
    ctx.peer = "192.0.2.1:4000";
    // Cycling i % 1000 spreads token lookups over all seeded rows instead of one.
    ctx.authorization = {"Bearer token-" + std::to_string(i++ % 1000)};
    auto st = w.cs->authorize(ctx, method);
    if (!st) state.SkipWithError("authorization failed");
    w.cs->metrics()->RecordRPC(method, "");
    // The peer is the same each iteration, so the limiter sees one client.
    benchmark::DoNotOptimize(w.limiter.Allow(ClientAddr(ctx)));
  }
}
BENCHMARK(BM_FrameNodeCall)->Unit(benchmark::kMicrosecond);

void BM_FrameUnknownMethod(benchmark::State& state) {
  World& w = TheWorld();
  const std::string method = "/x.Y/Z";
  for (auto _ : state) {
    CallContext ctx;
    auto st = w.cs->authorize(ctx, method);
    // Recorded with the Unauthenticated label whatever authorize returned; the status is kept live
    // only so the call is not optimized away.
    w.cs->metrics()->RecordRPC(method, "Unauthenticated");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_FrameUnknownMethod)->Unit(benchmark::kMicrosecond);

RateLimiter g_shared(1e9, 1e9);

void BM_RateLimiterAllowContended(benchmark::State& state) {
  // All threads share g_shared; keys repeat every fourth thread index, so at 4 threads each has
  // its own key and at 2 both differ.
  std::string key = "10.0.0." + std::to_string(state.thread_index() % 4);
  for (auto _ : state) benchmark::DoNotOptimize(g_shared.Allow(key));
}
// Real time gives wall-clock throughput across threads, not per-thread CPU time.
BENCHMARK(BM_RateLimiterAllowContended)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
