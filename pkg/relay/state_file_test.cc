/*
 * Tests the state file format: encoding a Metrics snapshot and decoding it back, how restore caps
 * tracked nodes and meshes and discards another month's data, which inputs the decoder rejects,
 * and the mode and error text of the atomic write. The fixture is based on UtcTest, so times built
 * with At are UTC.
 */
#include "pkg/relay/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "pkg/relay/usage.h"
#include "pkg/relay/utc_test_fixture.h"

namespace korvel::relay {
namespace {

class StateFileTest : public UtcTest {};

TEST_F(StateFileTest, StateFileRoundTripAndRestoreLimits) {
  Time now = At(2025, 7, 9, 8, 7, 6);
  // The two limits act as the node table size and the number of named meshes: the restore below
  // keeps 5 nodes, plus 2 named meshes and an overflow account.
  Metrics m([&] { return now; }, 5, 2);
  m.recordNodeUsage("m", "k", NodeUsage{1, 2, 3, 4, 5});
  auto acct = m.acquireMesh("m");
  acct->bytesSent = 77;
  acct->framesDroppedOverQuota = 3;
  // The period starts on the first of the clock's month, so a clock at July 9 writes
  // 2025-07-01T00:00:00Z.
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
  // Nine entries but only eight distinct keys: n0 appears twice.
  for (int i = 0; i < 8; ++i) big.nodes.push_back({"m", "n" + std::to_string(i), NodeUsage{1, 0, 0, 0, 0}});
  big.nodes.push_back({"m", "n0", NodeUsage{9, 0, 0, 0, 0}});  // repeated key replaces
  big.nodes_untracked = 2;
  big.meshes = {{"a", 1, 0, 0}, {"b", 1, 0, 0}, {"c", 1, 0, 0}, {"(untracked)", 4, 0, 0}};
  big.meshes_untracked = 1;
  Metrics r([&] { return now; }, 5, 2);
  r.restore(big);
  auto s = r.snapshot({}, 0, 0);
  // Of the 8 distinct keys, 5 are tracked; the 3 left over plus the file's 2 already untracked
  // give 5.
  EXPECT_EQ(s.NodesTracked, 5);
  EXPECT_EQ(s.NodesUntracked, 5u);
  // The first tracked node is n0 holding 9 bytes, which shows that the repeated entry replaced the
  // first one.
  EXPECT_EQ(s.Nodes[0].Usage.BytesSent, 9u);
  // Tracked meshes are a, b and the overflow account; c and the file's 1 already untracked mesh
  // make 2 untracked.
  EXPECT_EQ(s.MeshesTracked, 3);
  EXPECT_EQ(s.MeshesUntracked, 2u);
  EXPECT_EQ(s.Meshes[0].MeshID, "(untracked)");

  // Another month (here: written in another zone, where it is already August).
  stateFile later = *f;
  // July 31 22:00 UTC at +02:00 is already August 1 in the writer's zone, so restore sees a month
  // other than the clock's July and tracks nothing.
  later.period_start = At(2025, 7, 31, 22);
  later.period_offset = 2 * 3600;
  Metrics o([&] { return now; });
  o.restore(later);
  EXPECT_EQ(o.snapshot({}, 0, 0).NodesTracked, 0);
}

TEST_F(StateFileTest, DecodeErrors) {
  // In order: an empty text, a JSON array, a string version, nodes given as an object, an
  // unparsable time, and a negative mesh counter.
  for (const char* bad : {"", "[]", "{\"version\":\"1\"}", "{\"nodes\":{}}", "{\"period_start\":\"yesterday\"}",
                          "{\"meshes\":[{\"bytes_sent\":-1}]}"}) {
    EXPECT_FALSE(DecodeStateFile(bad)) << bad;
  }
}

TEST_F(StateFileTest, WriteFileAtomically) {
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
  // Exactly one entry means no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The parent directory does not exist, so the write fails while creating its temporary file.
  auto err = writeFileAtomically((dir / "missing" / "x").string(), "x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("relay: create temporary state file: ", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::relay
