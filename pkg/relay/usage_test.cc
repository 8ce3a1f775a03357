#include "pkg/relay/usage.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvel::relay {
namespace {

using namespace std::chrono_literals;

// Months are local time; pin the zone so the expectations are fixed.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static Time At(int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return Time::FromUnix(DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss);
  }
};

TEST_F(UsageTest, StartOfMonthInZones) {
  EXPECT_EQ(startOfMonth(At(2025, 3, 31, 23, 59, 59)), At(2025, 3, 1));
  EXPECT_EQ(startOfMonthAt(At(2025, 3, 31, 23, 0, 0), 2 * 3600), At(2025, 3, 31, 22, 0, 0));  // April 1st at +02:00
  EXPECT_EQ(MonthTextAt(At(2025, 3, 31, 23, 0, 0), 2 * 3600), "2025-04");
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(startOfMonth(At(2025, 4, 15)), At(2025, 4, 1, 4));  // EDT
  EXPECT_EQ(startOfMonth(At(2025, 3, 15)), At(2025, 3, 1, 5));  // EST, before the switch
}

TEST_F(UsageTest, MonthRollKeepsOnlyConnectedMeshes) {
  Time now = At(2025, 1, 31, 23, 59, 59);
  Metrics m([&] { return now; });
  auto live = m.acquireMesh("live");
  auto gone = m.acquireMesh("gone");
  live->bytesSent = 100;
  live->overQuotaLogged = true;
  gone->bytesSent = 50;
  m.releaseMesh(gone);
  m.recordNodeUsage("gone", "k1", NodeUsage{1, 2, 3, 4, 5});
  m.recordNodeUsage("gone", "k2", NodeUsage{});  // nothing moved: nothing recorded
  auto s = m.snapshot({}, 0, 0);
  EXPECT_EQ(s.NodesTracked, 1);
  EXPECT_EQ(s.MeshesTracked, 2);
  EXPECT_FALSE(m.rollPeriod());

  now = At(2025, 2, 1);
  auto other = m.acquireMesh("third");  // the first operation of the month rolls
  EXPECT_FALSE(m.rollPeriod());
  s = m.snapshot({}, 0, 0);
  EXPECT_EQ(s.PeriodStart, At(2025, 2, 1));
  EXPECT_EQ(s.NodesTracked, 0);
  ASSERT_EQ(s.Meshes.size(), 2u);
  for (const auto& r : s.Meshes) EXPECT_NE(r.MeshID, "gone");
  EXPECT_EQ(live->bytesSent.load(), 0u);  // the account the client holds was reset in place
  EXPECT_FALSE(live->overQuotaLogged.load());
  EXPECT_EQ(live->clients.load(), 1);
  EXPECT_EQ(m.acquireMesh("live"), live);
  (void)other;
}

TEST_F(UsageTest, BoundedTablesAndOverflowAccount) {
  Time now = At(2025, 5, 10);
  Metrics m([&] { return now; }, /*maxNodes=*/3, /*maxMeshes=*/2);
  auto a = m.acquireMesh("a");
  auto b = m.acquireMesh("b");
  auto c = m.acquireMesh("c");
  auto d = m.acquireMesh("d");
  auto c2 = m.acquireMesh("c");
  EXPECT_EQ(c->id, "(untracked)");
  EXPECT_EQ(c, d);
  EXPECT_EQ(c, c2);
  EXPECT_EQ(c->clients.load(), 3);
  for (int i = 0; i < 3; ++i) m.recordNodeUsage("a", "k" + std::to_string(i), NodeUsage{10, 0, 0, 0, 0});
  m.recordNodeUsage("a", "k-new", NodeUsage{10, 0, 0, 0, 0});  // table full: lost
  m.recordNodeUsage("a", "k0", NodeUsage{5, 0, 0, 0, 0});      // known: still added
  c->bytesSent = 1000;
  auto s = m.snapshot({}, 0, 1000);
  EXPECT_EQ(s.MeshesUntracked, 3u);  // once per acquisition
  EXPECT_EQ(s.MeshesTracked, 3);     // two named plus the overflow account
  EXPECT_EQ(s.NodesUntracked, 1u);
  EXPECT_EQ(s.NodesTracked, 3);
  EXPECT_EQ(s.PeriodBytesSent, 35u);
  ASSERT_EQ(s.Meshes[0].MeshID, "(untracked)");
  EXPECT_TRUE(s.Meshes[0].OverQuota);
  EXPECT_EQ(s.Nodes[0].NodeKey, "k0");
  EXPECT_EQ(s.Nodes[0].Usage.BytesSent, 15u);
}

TEST_F(UsageTest, SnapshotMergesLiveUsageAndSorts) {
  Metrics m([] { return At(2025, 6, 2); });
  m.recordNodeUsage("m2", "x", NodeUsage{5, 5, 1, 1, 0});
  m.recordNodeUsage("m1", "y", NodeUsage{5, 5, 1, 1, 0});
  m.recordNodeUsage("m1", "a", NodeUsage{1, 0, 0, 0, 0});
  LiveUsage live;
  live[{"m1", "a"}] = NodeUsage{20, 0, 2, 0, 0};
  live[{"m3", "z"}] = NodeUsage{0, 10, 0, 1, 0};
  auto s = m.snapshot(live, 2, 0);
  ASSERT_EQ(s.Nodes.size(), 4u);
  EXPECT_EQ(s.Nodes[0].NodeKey, "a");
  EXPECT_EQ(s.Nodes[0].Usage.BytesSent, 21u);
  EXPECT_TRUE(s.Nodes[0].Live);
  // Equal totals: mesh ID, then node key.
  EXPECT_EQ(s.Nodes[1].MeshID, "m1");
  EXPECT_EQ(s.Nodes[2].MeshID, "m2");
  EXPECT_FALSE(s.Nodes[1].Live);
  EXPECT_EQ(s.Nodes[3].NodeKey, "z");
  EXPECT_EQ(s.ClientsConnected, 2);
  EXPECT_EQ(s.PeriodBytesSent, 31u);
  EXPECT_EQ(s.PeriodBytesReceived, 20u);
}

TEST_F(UsageTest, StateFileRoundTripAndRestoreLimits) {
  Time now = At(2025, 7, 9, 8, 7, 6);
  Metrics m([&] { return now; }, 5, 2);
  m.recordNodeUsage("m", "k", NodeUsage{1, 2, 3, 4, 5});
  auto acct = m.acquireMesh("m");
  acct->bytesSent = 77;
  acct->framesDroppedOverQuota = 3;
  std::string text = EncodeStateFile(m.snapshot({}, 0, 0), now);
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"period_start\": \"2025-07-01T00:00:00Z\",\n  \"saved_at\": "
                       "\"2025-07-09T08:07:06Z\",\n  \"nodes\": [\n    {\n      \"mesh_id\": \"m\",",
                       0),
            0u)
      << text;
  EXPECT_NE(text.back(), '\n');
  auto f = DecodeStateFile(text);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->version, 1);
  ASSERT_EQ(f->nodes.size(), 1u);
  EXPECT_EQ(f->nodes[0].usage, (NodeUsage{1, 2, 3, 4, 5}));
  ASSERT_EQ(f->meshes.size(), 1u);
  EXPECT_EQ(f->meshes[0].bytes_sent, 77u);

  // 8 nodes into a table of 5: 3 more untracked; meshes beyond 2 named are
  // untracked too, but the overflow account is always taken.
  stateFile big = *f;
  big.nodes.clear();
  for (int i = 0; i < 8; ++i) big.nodes.push_back({"m", "n" + std::to_string(i), NodeUsage{1, 0, 0, 0, 0}});
  big.nodes.push_back({"m", "n0", NodeUsage{9, 0, 0, 0, 0}});  // repeated key replaces
  big.nodes_untracked = 2;
  big.meshes = {{"a", 1, 0, 0}, {"b", 1, 0, 0}, {"c", 1, 0, 0}, {"(untracked)", 4, 0, 0}};
  big.meshes_untracked = 1;
  Metrics r([&] { return now; }, 5, 2);
  r.restore(big);
  auto s = r.snapshot({}, 0, 0);
  EXPECT_EQ(s.NodesTracked, 5);
  EXPECT_EQ(s.NodesUntracked, 5u);
  EXPECT_EQ(s.Nodes[0].Usage.BytesSent, 9u);
  EXPECT_EQ(s.MeshesTracked, 3);
  EXPECT_EQ(s.MeshesUntracked, 2u);
  EXPECT_EQ(s.Meshes[0].MeshID, "(untracked)");

  // Another month (here: written in another zone, where it is already August).
  stateFile later = *f;
  later.period_start = At(2025, 7, 31, 22);
  later.period_offset = 2 * 3600;
  Metrics o([&] { return now; });
  o.restore(later);
  EXPECT_EQ(o.snapshot({}, 0, 0).NodesTracked, 0);
}

TEST_F(UsageTest, DecodeErrors) {
  for (const char* bad : {"", "[]", "{\"version\":\"1\"}", "{\"nodes\":{}}", "{\"period_start\":\"yesterday\"}",
                          "{\"meshes\":[{\"bytes_sent\":-1}]}"}) {
    EXPECT_FALSE(DecodeStateFile(bad)) << bad;
  }
}

TEST_F(UsageTest, WriteFileAtomically) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("korvel-usage-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "state.json").string();
  ASSERT_TRUE(writeFileAtomically(path, "first"));
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomically(path, "second"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto err = writeFileAtomically((dir / "missing" / "x").string(), "x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("relay: create temporary state file: ", 0), 0u);
  fs::remove_all(dir);
}

TEST_F(UsageTest, PromTextAndMeshListing) {
  Snapshot s;
  s.PeriodStart = At(2025, 1, 1);
  for (int i = 0; i < 250; ++i) s.Meshes.push_back({"m" + std::to_string(i), 0, 0, 0, false, 0});
  s.Meshes[0] = {"we\"ird\\\nid", 5, 6, 1, true, 7};
  std::string out;
  s.WriteProm(out);
  EXPECT_NE(out.find("korvel_relay_frames_dropped_total{reason=\"slow_client\"} 0\n"
                     "korvel_relay_frames_dropped_total{reason=\"peer_not_connected\"} 0\n"
                     "korvel_relay_frames_dropped_total{reason=\"over_quota\"} 0\n"),
            std::string::npos);
  EXPECT_NE(out.find("korvel_relay_period_start_seconds 1735689600\n"), std::string::npos);
  EXPECT_NE(out.find("korvel_relay_mesh_over_quota{mesh=\"we\\\"ird\\\\\\nid\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("korvel_relay_meshes_unlisted 50\n"), std::string::npos);
  size_t listed = 0;
  for (size_t p = out.find("korvel_relay_mesh_period_bytes_sent{"); p != std::string::npos;
       p = out.find("korvel_relay_mesh_period_bytes_sent{", p + 1))
    ++listed;
  EXPECT_EQ(listed, 200u);
  EXPECT_EQ(promLabel("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

TEST(IndentJSON, Shapes) {
  EXPECT_EQ(IndentJSON(R"({"a":[],"b":{},"c":[1,{"d":"x,y:{"}]})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,y:{\"\n    }\n  ]\n}");
  EXPECT_EQ(IndentJSON(R"({"e":"q\"}"})"), "{\n  \"e\": \"q\\\"}\"\n}");
}

}  // namespace
}  // namespace korvel::relay
