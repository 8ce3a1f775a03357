// What one netmap costs on the policy side: parsing and compiling a
// realistic policy (groups, tags, hosts, 50 rules) over the whole mesh, and
// applying the rules to one node (visible peers, inbound rules).
//
//   acl_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/server/acl/acl.h"

using namespace korvel;
using namespace korvel::acl;

namespace {

// Ten tags; every index into this table is taken mod 10.
const char* const kTags[] = {"tag:web",     "tag:db",    "tag:ci",   "tag:cache", "tag:queue",
                             "tag:monitor", "tag:build", "tag:edge", "tag:vpn",   "tag:k8s"};

std::string IP(int i) { return "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
// Only 200 users, so nodes i and i+200 share an owner.
std::string UserOf(int i) { return "user" + std::to_string(i % 200) + "@example.com"; }

// As Mesh fills them, Tags is a comma-separated pair or empty, and ApprovedRoutes is one /16 or
// empty.
struct Record {
  std::string PubKey, IPAddress, User, Tags, ApprovedRoutes;
};

// Every tenth node is a tagged server; one in fifty routes a LAN.
std::vector<Record> Mesh(int n) {
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) {
    Record r;
    r.PubKey = "key" + std::to_string(i);
    r.IPAddress = IP(i);
    r.User = UserOf(i);
    // Node 0 gets "tag:web,tag:cache"; node 10 gets "tag:db,tag:queue".
    if (i % 10 == 0) r.Tags = std::string(kTags[(i / 10) % 10]) + "," + kTags[(i / 10 + 3) % 10];
    if (i % 50 == 0) r.ApprovedRoutes = "10." + std::to_string(i / 50 % 250) + ".0.0/16";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<NodeInfo> Infos(const std::vector<Record>& mesh) {
  std::vector<NodeInfo> out;
  out.reserve(mesh.size());
  // Only key, address, user and tags go into NodeInfo; the routes are not passed.
  for (const auto& r : mesh) out.push_back(MakeNodeInfo(r.PubKey, r.IPAddress, r.User, r.Tags));
  return out;
}

std::string PolicyText() {
  std::string groups;
  // Ten groups of eight users: team g holds users g*20 to g*20+7.
  for (int g = 0; g < 10; ++g) {
    groups += "\"group:team" + std::to_string(g) + "\": [";
    for (int u = 0; u < 8; ++u) groups += (u ? ", \"" : "\"") + UserOf(g * 20 + u) + "\"";
    groups += "],\n";
  }
  // group:eng holds only other groups, and group:ops mixes groups with a tag, so the policy nests
  // groups inside groups.
  groups += "\"group:eng\": [\"group:team0\", \"group:team1\", \"group:team2\", \"group:team3\"],\n";
  groups += "\"group:ops\": [\"group:team4\", \"group:team5\", \"tag:monitor\"]";
  std::string hosts;
  for (int h = 0; h < 10; ++h) {
    hosts +=
        (h ? ",\n" : "") + std::string("\"lan") + std::to_string(h) + "\": \"10." + std::to_string(h) + ".0.0/16\"";
  }
  std::string tagOwners;
  for (int t = 0; t < 10; ++t) tagOwners += (t ? ", \"" : "\"") + std::string(kTags[t]) + "\": [\"group:ops\"]";
  std::string acls;
  // The sources cycle by r % 5: one team group, group:eng plus a tag, a tag alone, group:ops, and
  // a user plus a 192.168.r.0/24 range.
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
    // Each rule reaches a tag on port 8000+r and a lan host on port 443. The 8 rules with r % 7 ==
    // 0 also reach every port of a second tag.
    dst = "\"" + std::string(kTags[r % 10]) + ":" + std::to_string(8000 + r) + "\", \"lan" + std::to_string(r % 10) +
          ":443\"";
    if (r % 7 == 0) dst += ", \"" + std::string(kTags[(r + 2) % 10]) + ":*\"";
    // Each rule is preceded by a // comment line in the policy text.
    acls += std::string(r ? ",\n" : "") + "  // rule " + std::to_string(r) + "\n  {\"action\": \"accept\", \"src\": [" +
            src + "], \"dst\": [" + dst + "]}";
  }
  return "{\n\"groups\": {\n" + groups + "},\n\"hosts\": {\n" + hosts + "},\n\"tagOwners\": {" + tagOwners +
         "},\n\"acls\": [\n" + acls + "\n]}\n";
}

void BM_ParsePolicy(benchmark::State& state) {
  // The label reports the policy text's size in bytes.
  const std::string text = PolicyText();
  for (auto _ : state) benchmark::DoNotOptimize(ParsePolicy(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ParsePolicy)->Unit(benchmark::kMicrosecond);

// What a netmap pays: parse the stored text and compile over every node.
void BM_ParseAndCompile(benchmark::State& state) {
  // Infos are built once outside the timed loop; parsing and compiling are both timed in every
  // iteration.
  const std::string text = PolicyText();
  const auto mesh = Mesh(static_cast<int>(state.range(0)));
  const auto infos = Infos(mesh);
  size_t rules = 0, prefixes = 0;
  for (auto _ : state) {
    auto p = ParsePolicy(text);
    auto r = CompilePolicy(*p, infos);
    rules = (*r)->size();
    benchmark::DoNotOptimize(r);
  }
  // Prefixes are counted once after the loop, so the counting is not timed.
  auto r = CompilePolicy(*ParsePolicy(text), infos);
  for (const auto& f : **r) prefixes += f.SrcCIDRs.size() + f.DstCIDRs.size();
  state.SetLabel(std::to_string(rules) + " rules, " + std::to_string(prefixes) + " prefixes");
}
BENCHMARK(BM_ParseAndCompile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ValidatePolicy(benchmark::State& state) {
  // Parsed once before the loop; only validation is timed.
  const auto p = *ParsePolicy(PolicyText());
  const auto infos = Infos(Mesh(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(ValidatePolicy(p, infos));
}
BENCHMARK(BM_ValidatePolicy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One node (a tagged server with a route) against all other nodes.
void BM_VisiblePeers(benchmark::State& state) {
  const auto mesh = Mesh(static_cast<int>(state.range(0)));
  const auto rules = **CompilePolicy(*ParsePolicy(PolicyText()), Infos(mesh));
  const std::vector<Record> others(mesh.begin() + 1, mesh.end());
  size_t seen = 0;
  for (auto _ : state) {
    auto v = visiblePeers(rules, mesh[0], others);
    seen = v.size();
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(std::to_string(seen) + " visible");
}
BENCHMARK(BM_VisiblePeers)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_InboundRules(benchmark::State& state) {
  const auto mesh = Mesh(static_cast<int>(state.range(0)));
  const auto rules = **CompilePolicy(*ParsePolicy(PolicyText()), Infos(mesh));
  size_t kept = 0;
  for (auto _ : state) {
    // Rules are compiled once outside the loop, so only the filtering for node 0 is timed.
    auto in = inboundRules(rules, PeerView(mesh[0]));
    kept = in.size();
    benchmark::DoNotOptimize(in);
  }
  state.SetLabel(std::to_string(kept) + " rules kept");
}
BENCHMARK(BM_InboundRules)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The whole policy side of one netmap: parse, compile, visible peers,
// inbound rules.
void BM_NetmapPolicySide(benchmark::State& state) {
  // Unlike BM_ParseAndCompile, Infos(mesh) is rebuilt inside the loop, so its cost is part of each
  // iteration.
  const std::string text = PolicyText();
  const auto mesh = Mesh(static_cast<int>(state.range(0)));
  const std::vector<Record> others(mesh.begin() + 1, mesh.end());
  for (auto _ : state) {
    auto p = ParsePolicy(text);
    auto r = CompilePolicy(*p, Infos(mesh));
    auto v = visiblePeers(**r, mesh[0], others);
    auto in = inboundRules(**r, PeerView(mesh[0]));
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_NetmapPolicySide)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which reads flags such as --benchmark_filter.
BENCHMARK_MAIN();
