/*
 * Builds a snapshot with 250 meshes and checks the labelled drop family, the period start, label
 * escaping and that per-mesh listing stops at 200.
 */
#include "pkg/relay/prometheus.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/relay/utc_test_fixture.h"

namespace korvel::relay {
namespace {

class PromTest : public UtcTest {};

TEST_F(PromTest, PromTextAndMeshListing) {
  Snapshot s;
  s.PeriodStart = At(2025, 1, 1);
  for (int i = 0; i < 250; ++i) s.Meshes.push_back({"m" + std::to_string(i), 0, 0, 0, false, 0});
  // The first mesh's id holds a quote, a backslash and a newline, each of which must come out
  // escaped in the label.
  s.Meshes[0] = {"we\"ird\\\nid", 5, 6, 1, true, 7};
  std::string out;
  s.WriteProm(out);
  EXPECT_NE(out.find("korvel_relay_frames_dropped_total{reason=\"slow_client\"} 0\n"
                     "korvel_relay_frames_dropped_total{reason=\"peer_not_connected\"} 0\n"
                     "korvel_relay_frames_dropped_total{reason=\"over_quota\"} 0\n"),
            std::string::npos);
  // 2025-01-01 00:00 UTC is 1735689600 seconds.
  EXPECT_NE(out.find("korvel_relay_period_start_seconds 1735689600\n"), std::string::npos);
  EXPECT_NE(out.find("korvel_relay_mesh_over_quota{mesh=\"we\\\"ird\\\\\\nid\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("korvel_relay_meshes_unlisted 50\n"), std::string::npos);
  size_t listed = 0;
  // The search string includes the opening brace, so it matches only sample lines and never the
  // family's HELP or TYPE lines.
  for (size_t p = out.find("korvel_relay_mesh_period_bytes_sent{"); p != std::string::npos;
       p = out.find("korvel_relay_mesh_period_bytes_sent{", p + 1))
    ++listed;
  EXPECT_EQ(listed, 200u);
  EXPECT_EQ(promLabel("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

}  // namespace
}  // namespace korvel::relay
