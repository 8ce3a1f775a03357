// What policy explanations cost, end to end from a SQLite database as the
// HTTP route and the command line pay it: reading the mesh, compiling the
// policy as the netmap engine does, preparing the explainer, then the
// questions.
//
//   policy_explain_bench [--nodes=10000] [--pairs=1] [--tests-nodes=1000] [--tests=1000]
//
// Prints one line per figure; the times are wall-clock on this machine.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/flags/flags.h"
#include "pkg/server/api/policy_explain.h"
#include "pkg/server/models.h"
#include "pkg/server/policy.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kTags[] = {"tag:web",     "tag:db",    "tag:ci",   "tag:cache", "tag:queue",
                             "tag:monitor", "tag:build", "tag:edge", "tag:vpn",   "tag:k8s"};

std::string IP(int i) { return "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
std::string UserOf(int i) { return "user" + std::to_string(i % 200) + "@example.com"; }

// Every tenth node is a tagged server; one in fifty routes a LAN.
server::NodeModel Node(int i) {
  server::NodeModel n;
  n.ID = n.PubKey = "key" + std::to_string(i);
  n.MeshID = "default";
  n.Hostname = "node" + std::to_string(i);
  n.IPAddress = IP(i);
  n.User = UserOf(i);
  n.Approved = true;
  if (i % 10 == 0) n.Tags = std::string(kTags[(i / 10) % 10]) + "," + kTags[(i / 10 + 3) % 10];
  if (i % 50 == 0) n.ApprovedRoutes = n.AdvertisedRoutes = "10." + std::to_string(i / 50 % 250) + ".0.0/16";
  return n;
}

// 50 accept entries of one destination each over groups, tags, owners,
// hosts and blocks: 50 compiled rules.
std::string PolicyText() {
  std::string groups;
  for (int g = 0; g < 10; ++g) {
    groups += "\"group:team" + std::to_string(g) + "\": [";
    for (int u = 0; u < 8; ++u) groups += (u ? ", \"" : "\"") + UserOf(g * 20 + u) + "\"";
    groups += "],\n";
  }
  groups += "\"group:eng\": [\"group:team0\", \"group:team1\", \"group:team2\", \"group:team3\"],\n";
  groups += "\"group:ops\": [\"group:team4\", \"group:team5\", \"tag:monitor\"]";
  std::string hosts;
  for (int h = 0; h < 10; ++h) hosts += (h ? ",\n" : "") + fmt::format("\"lan{}\": \"10.{}.0.0/16\"", h, h);
  std::string acls;
  for (int r = 0; r < 50; ++r) {
    std::string src, dst;
    switch (r % 5) {
      case 0:
        src = "\"group:team" + std::to_string(r % 10) + "\"";
        break;
      case 1:
        src = "\"group:eng\", \"" + std::string(kTags[r % 10]) + "\"";
        break;
      case 2:
        src = "\"" + std::string(kTags[(r + 1) % 10]) + "\"";
        break;
      case 3:
        src = "\"group:ops\"";
        break;
      default:
        src = "\"" + UserOf(r) + "\", \"192.168." + std::to_string(r) + ".0/24\"";
    }
    if (r % 3 == 2)
      dst = fmt::format("\"lan{}:443\"", r % 10);
    else
      dst = fmt::format("\"{}:{}-{}\"", kTags[r % 10], 8000 + r, 8000 + r + r % 4);
    acls += fmt::format("{}  {{\"action\": \"accept\", \"src\": [{}], \"dst\": [{}]}}", r ? ",\n" : "", src, dst);
  }
  return "{\n\"groups\": {\n" + groups + "},\n\"hosts\": {\n" + hosts + "},\n\"acls\": [\n" + acls + "\n]}\n";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Mesh {
  std::filesystem::path dir;
  std::shared_ptr<db::Db> db;
  ~Mesh() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<Mesh> MakeMesh(int nodes) {
  auto m = std::make_unique<Mesh>();
  m->dir = std::filesystem::temp_directory_path() / ("korvel-policy-bench-" + HexEncode(*RandomBytes(6)));
  std::filesystem::create_directories(m->dir);
  auto d = db::Db::Open(db::Driver::kSQLite, (m->dir / "korvel.db").string());
  if (!d || !server::MigrateAll(**d)) return nullptr;
  m->db = *d;
  auto st = m->db->Tx([&](db::Querier& q) -> Status {
    for (int i = 0; i < nodes; ++i) {
      server::NodeModel n = Node(i);
      if (auto r = db::Insert(q, n); !r) return r;
    }
    return {};
  });
  if (!st || !server::SavePolicy(*m->db, "default", PolicyText())) return nullptr;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs("policy_explain_bench");
  auto* nodes = fs.Int("nodes", 10000, "nodes of the mesh for the single question");
  auto* pairs = fs.Int("pairs", 1, "questions asked of the large mesh after one load");
  auto* testNodes = fs.Int("tests-nodes", 1000, "nodes of the mesh for the tests file");
  auto* tests = fs.Int("tests", 1000, "expectations in the tests file");
  if (fs.Parse(std::vector<std::string>(argv + 1, argv + argc)) != flags::FlagSet::Outcome::kOk) return 2;

  // One pair in a large mesh: what POST /mesh/acl/explain and `policy
  // explain` pay per request.
  {
    auto mesh = MakeMesh(static_cast<int>(*nodes));
    if (!mesh) {
      std::fputs("could not build the mesh\n", stderr);
      return 1;
    }
    auto t0 = Clock::now();
    auto mp = api::MeshPolicy::Load(*mesh->db, "default", std::nullopt, Time::Now());
    auto t1 = Clock::now();
    if (!mp) {
      std::fprintf(stderr, "load: %s\n", mp.error().message().c_str());
      return 1;
    }
    int allowed = 0;
    for (int i = 0; i < *pairs; ++i) {
      // A team member's laptop to a tagged server on a port of its rule.
      auto e = mp->Explain(fmt::format("node{}", 1 + 2 * i), "node0:8000");
      if (!e) return 1;
      allowed += e->allowed;
    }
    auto t2 = Clock::now();
    std::printf(
        "explain, %lld nodes, 50 rules: load+compile+prepare %.1f ms, %lld question(s) %.3f ms (%d allowed), "
        "total %.1f ms\n",
        static_cast<long long>(*nodes), Ms(t1 - t0), static_cast<long long>(*pairs), Ms(t2 - t1), allowed, Ms(t2 - t0));
  }

  // A tests file against a smaller mesh: what `policy test` pays.
  {
    auto mesh = MakeMesh(static_cast<int>(*testNodes));
    if (!mesh) return 1;
    std::mt19937 rng(7);
    const int ports[] = {22, 443, 8000, 8001, 8012, 8025, 8049};
    std::vector<std::pair<std::string, std::string>> qs;
    for (int i = 0; i < *tests; ++i)
      // Half the destinations are tagged servers, which the rules name.
      qs.emplace_back(fmt::format("node{}", rng() % *testNodes),
                      fmt::format("node{}:{}", i % 2 ? rng() % *testNodes : rng() % (*testNodes / 10) * 10,
                                  ports[rng() % std::size(ports)]));
    auto t0 = Clock::now();
    auto mp = api::MeshPolicy::Load(*mesh->db, "default", PolicyText(), Time::Now());
    auto t1 = Clock::now();
    if (!mp) {
      std::fprintf(stderr, "load: %s\n", mp.error().message().c_str());
      return 1;
    }
    int allowed = 0;
    for (const auto& [from, to] : qs) {
      auto e = mp->Explain(from, to);
      if (!e) return 1;
      allowed += e->allowed;
    }
    auto t2 = Clock::now();
    std::printf(
        "policy test, %lld expectations, %lld nodes, candidate of 50 rules: load+validate+compile %.1f ms, "
        "expectations %.1f ms (%d allowed), total %.1f ms\n",
        static_cast<long long>(*tests), static_cast<long long>(*testNodes), Ms(t1 - t0), Ms(t2 - t1), allowed,
        Ms(t2 - t0));
  }
  return 0;
}
