/*
 * Checks the Prometheus text WriteProm builds from Metrics and per-mesh counts: the exact output
 * of an unused process, the cap on distinct RPC method names, label escaping and sample order, how
 * MeshNodeCounts splits all nodes from online ones on each database driver, and that the
 * listener-refusal callback is called again on every scrape.
 */
#include "pkg/server/metrics.h"

#include <gtest/gtest.h>

#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/server/models.h"

namespace korvel::server {
namespace {

TEST(Metrics, FreshProcessText) {
  // Start lies 0.9 s past a whole second and the scrape comes 61.5 s later; the text shows
  // 1700000000 and 61, so both values are printed as whole seconds with the fraction dropped.
  Time start = Time::FromUnix(1700000000, 900000000);
  Metrics m(start);
  std::string text = WriteProm(&m, {}, start.Add(std::chrono::milliseconds(61500)));
  // With nothing recorded, each family still gets its HELP and TYPE lines, the four known
  // registration outcomes print 0, the two RPC families have no samples, and the listener and
  // fan-out families are absent because neither callback was set.
  EXPECT_EQ(text,
            "# HELP korvel_server_nodes Nodes registered in each mesh.\n"
            "# TYPE korvel_server_nodes gauge\n"
            "# HELP korvel_server_nodes_online Nodes seen in the last five minutes, per mesh.\n"
            "# TYPE korvel_server_nodes_online gauge\n"
            "# HELP korvel_server_start_time_seconds Start of this control-plane process, in Unix seconds.\n"
            "# TYPE korvel_server_start_time_seconds gauge\n"
            "korvel_server_start_time_seconds 1700000000\n"
            "# HELP korvel_server_uptime_seconds Seconds since this control-plane process started.\n"
            "# TYPE korvel_server_uptime_seconds gauge\n"
            "korvel_server_uptime_seconds 61\n"
            "# HELP korvel_server_netmap_streams Netmap streams currently open, one per connected node.\n"
            "# TYPE korvel_server_netmap_streams gauge\n"
            "korvel_server_netmap_streams 0\n"
            "# HELP korvel_server_netmap_pushes_total Netmaps written to streaming nodes, initial and updates.\n"
            "# TYPE korvel_server_netmap_pushes_total counter\n"
            "korvel_server_netmap_pushes_total 0\n"
            "# HELP korvel_server_registrations_total RegisterNode calls by outcome.\n"
            "# TYPE korvel_server_registrations_total counter\n"
            "korvel_server_registrations_total{outcome=\"new\"} 0\n"
            "korvel_server_registrations_total{outcome=\"repeat\"} 0\n"
            "korvel_server_registrations_total{outcome=\"reattached\"} 0\n"
            "korvel_server_registrations_total{outcome=\"rejected\"} 0\n"
            "# HELP korvel_server_rpc_total gRPC calls routed to the control service, by full method name.\n"
            "# TYPE korvel_server_rpc_total counter\n"
            "# HELP korvel_server_rpc_errors_total gRPC calls that returned an error, by method and status code.\n"
            "# TYPE korvel_server_rpc_errors_total counter\n");
  // A null Metrics leaves only the two per-mesh families, with one sample per entry of the counts.
  EXPECT_EQ(WriteProm(nullptr, {{"m", 1, 0}}, start),
            "# HELP korvel_server_nodes Nodes registered in each mesh.\n"
            "# TYPE korvel_server_nodes gauge\n"
            "korvel_server_nodes{mesh=\"m\"} 1\n"
            "# HELP korvel_server_nodes_online Nodes seen in the last five minutes, per mesh.\n"
            "# TYPE korvel_server_nodes_online gauge\n"
            "korvel_server_nodes_online{mesh=\"m\"} 0\n");
}

TEST(Metrics, MethodCapOrderingErrorsAndEscaping) {
  Metrics m;
  m.RecordRPC("/z/Known", "");
  // With kMaxMethods at 32, /z/Known takes the first slot and /x/M100 to /x/M130 take the other
  // 31; /x/M131 to /x/M139 and the later quoted name fall to other, giving 10, and the NotFound
  // from /x/M135 is filed under other as well.
  for (int i = 0; i < 40; ++i) m.RecordRPC("/x/M" + std::to_string(100 + i), i == 35 ? "NotFound" : "");
  // An erroring call also counts in rpc_total, which brings /z/Known to 2 there.
  m.RecordRPC("/z/Known", "Unauthenticated");
  m.RecordRPC("/a/Quote\"d", "");
  m.RecordRegistration("new");
  m.RecordRegistration("weird");
  m.StreamOpened();
  m.NetmapPushed();
  // The mesh ID holds a quote, a backslash and a newline; each must come out backslash-escaped
  // inside the label, the newline as backslash-n.
  std::string text = WriteProm(&m, {{"we\"ird\\mesh\n", 3, 2}}, Time::Now());
  EXPECT_NE(text.find("korvel_server_nodes{mesh=\"we\\\"ird\\\\mesh\\n\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("korvel_server_rpc_total{method=\"/z/Known\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("korvel_server_rpc_total{method=\"other\"} 10\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("/a/Quote"), std::string::npos) << "the 34th name is counted as other";
  EXPECT_NE(text.find("korvel_server_rpc_errors_total{method=\"other\",code=\"NotFound\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("korvel_server_rpc_errors_total{method=\"/z/Known\",code=\"Unauthenticated\"} 1\n"),
            std::string::npos);
  // Method samples follow name order, not the order of first call: /z/Known was called first yet
  // prints after /x/M100.
  EXPECT_LT(text.find("method=\"/x/M100\""), text.find("method=\"/z/Known\""));
  EXPECT_NE(text.find("korvel_server_registrations_total{outcome=\"new\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.find("weird\"}"), std::string::npos) << "unknown outcomes are kept but not printed";
  EXPECT_NE(text.find("korvel_server_netmap_streams 1\n"), std::string::npos);
  EXPECT_NE(text.find("korvel_server_netmap_pushes_total 1\n"), std::string::npos);
}

// Database fixture; KORVEL_DB_TEST_SUITE below instantiates each TEST_P of it once per parameter
// it supplies.
class NodeCounts : public db::testing::DbTest {};

TEST_P(NodeCounts, OnlineMeansSeenWithinFiveMinutes) {
  ASSERT_TRUE(MigrateAll(*db_));
  Time now = Time::FromUnix(1800000000);
  auto add = [&](std::string id, std::string mesh, Time seen) {
    NodeModel n;
    n.ID = n.PubKey = id;
    n.MeshID = mesh;
    n.LastSeen = seen;
    ASSERT_TRUE(db::Insert(*db_, n));
  };
  // a is seen exactly five minutes before now and b one microsecond later, so the cut-off is
  // strict and only b counts as online.
  add("a", "m1", now.Add(-std::chrono::minutes(5)));
  add("b", "m1", now.Add(-std::chrono::minutes(5)).Add(std::chrono::nanoseconds(1000)));
  // A zero LastSeen, alone in its own mesh, counts as a node but never as online; m0 comes back
  // before m1.
  add("c", "m0", Time());
  auto counts = MeshNodeCounts(*db_, now);
  ASSERT_TRUE(counts) << counts.error().message();
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[0].MeshID, "m0");
  EXPECT_EQ((*counts)[0].Online, 0);
  EXPECT_EQ((*counts)[1].Nodes, 2);
  EXPECT_EQ((*counts)[1].Online, 1) << "exactly five minutes ago is not online";
}

KORVEL_DB_TEST_SUITE(NodeCounts);

TEST(Metrics, ListenerRefusalsAreReadAtEachScrape) {
  Metrics m;
  uint64_t n = 0;
  // The callback bumps n on each call, so the first scrape shows 1 refused connection and the
  // second 2, while requests stay 7.
  m.SetListenerRefusals([&n] { return Metrics::ListenerRefusals{++n, 7}; });
  std::string first = WriteProm(&m, {}, Time::Now());
  EXPECT_NE(first.find("# TYPE korvel_server_http_connections_refused_total counter\n"
                       "korvel_server_http_connections_refused_total 1\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("korvel_server_http_requests_refused_total 7\n"), std::string::npos);
  EXPECT_NE(WriteProm(&m, {}, Time::Now()).find("korvel_server_http_connections_refused_total 2\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel::server
