// Cost of allocating the next address in a mesh that already holds N nodes
// (SQLite file): the held addresses are read on every call.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/server/ipam/ipam.h"
#include "pkg/server/models.h"

using namespace korvel;

namespace {

// Times one AllocateIPv4 call against a SQLite mesh "m" that already holds state.range(0)
// addressed nodes; each new node's row is inserted outside the timed part, so only the allocation
// is measured.
void BM_AllocateNext(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  auto dir = std::filesystem::temp_directory_path() / ("korvel-ipam-" + HexEncode(*RandomBytes(4)));
  std::filesystem::create_directories(dir);
  auto db = *db::Db::Open(db::Driver::kSQLite, (dir / "b.db").string());
  (void)server::MigrateAll(*db);
  (void)db->Tx([&](db::Querier& q) -> Status {
    for (int i = 0; i < held; ++i) {
      server::NodeModel n;
      n.ID = n.PubKey = "held-" + std::to_string(i);
      n.MeshID = "m";
      // Held addresses are packed from kPoolStart+1 upward: held=1000 fills kPoolStart+1 through
      // kPoolStart+1000.
      n.IPAddress = ipam::FormatIPv4(ipam::kPoolStart + 1 + static_cast<uint32_t>(i));
      if (auto st = db::Insert(q, n); !st) return st;
    }
    return {};
  });
  ipam::Allocator alloc(std::make_shared<ipam::DatabaseIPStore>());
  int i = 0;
  for (auto _ : state) {
    // A fresh node is inserted before every call, so the mesh grows by at most one node per
    // iteration beyond the seeded count.
    state.PauseTiming();
    server::NodeModel n;
    n.ID = n.PubKey = "new-" + std::to_string(i++);
    n.MeshID = "m";
    (void)db::Insert(*db, n);
    state.ResumeTiming();
    auto r = alloc.AllocateIPv4(*db, "m", n.PubKey, "");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
}
// A fixed 50 iterations give each held count the same number of allocations.
BENCHMARK(BM_AllocateNext)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
