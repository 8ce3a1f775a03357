// The netmap stream's states: what the transport is told to do for each
// thing that happens, in the orders that happen on a real stream.
#include "pkg/server/netmap/stream.h"

#include <gtest/gtest.h>

#include "pkg/server/status.h"

namespace korvel::server::netmap {
namespace {

using Next = StreamState::Next;
using Phase = StreamState::Phase;
using Queue = StreamState::Queue;

const Queue kEmpty{0, false};
const Queue kOne{1, false};
const Queue kClosed{0, true};

Error Status(rpc::Code c, const char* m) { return rpc::Status(c, m); }

// A stream that has written its first netmap and waits for changes.
StreamState Idle() {
  StreamState s;
  EXPECT_EQ(s.Admitted(), Next::kBuild);
  EXPECT_EQ(s.Built(), Next::kWrite);
  EXPECT_EQ(s.Written(true, kEmpty), Next::kNothing);
  EXPECT_EQ(s.phase(), Phase::kIdle);
  return s;
}

TEST(StreamState, FirstNetmapThenOneBuildPerChange) {
  StreamState s;
  EXPECT_EQ(s.phase(), Phase::kAdmitting);
  EXPECT_TRUE(s.first());
  // A change before admission ends is covered by the first build.
  EXPECT_EQ(s.Changed(kOne), Next::kNothing);
  EXPECT_EQ(s.Admitted(), Next::kBuild);
  // Changes during the build or the write are picked up when they end.
  EXPECT_EQ(s.Changed(kOne), Next::kNothing);
  EXPECT_EQ(s.Built(), Next::kWrite);
  EXPECT_EQ(s.Changed(kOne), Next::kNothing);
  EXPECT_EQ(s.Written(true, kOne), Next::kBuild);
  EXPECT_FALSE(s.first());
  EXPECT_EQ(s.Built(), Next::kWrite);
  EXPECT_EQ(s.Written(true, kEmpty), Next::kNothing);
  EXPECT_EQ(s.Changed(kOne), Next::kBuild);
  // The change was taken by an earlier build: back to waiting.
  EXPECT_EQ(s.NothingToBuild(kEmpty), Next::kNothing);
  EXPECT_EQ(s.phase(), Phase::kIdle);
}

TEST(StreamState, WhichBuildFailuresEndTheStream) {
  struct Case {
    const char* name;
    bool first;
    Error err;
    Next want;
  } cases[] = {
      {"first build, any failure", true, Status(rpc::Code::kInternal, "failed to load node"), Next::kFinish},
      {"later, key expired", false, Status(rpc::Code::kUnauthenticated, "node key expired"), Next::kFinish},
      {"later, approval withdrawn", false, Status(rpc::Code::kPermissionDenied, "pending approval"), Next::kFinish},
      {"later, database fault", false, Status(rpc::Code::kInternal, "failed to load node"), Next::kNothing},
      {"later, policy unusable", false, Status(rpc::Code::kFailedPrecondition, "ACL policy is not usable: x"),
       Next::kNothing},
      {"later, node gone", false, Status(rpc::Code::kNotFound, "node not found"), Next::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState s;
    ASSERT_EQ(s.Admitted(), Next::kBuild);
    if (!c.first) {
      s = Idle();
      ASSERT_EQ(s.Changed(kOne), Next::kBuild);
    }
    EXPECT_EQ(s.BuildFailed(c.err, kEmpty), c.want);
    EXPECT_EQ(s.finished(), c.want == Next::kFinish);
  }
  // A failure that keeps the stream goes straight on to a change queued meanwhile.
  StreamState s = Idle();
  ASSERT_EQ(s.Changed(kOne), Next::kBuild);
  EXPECT_EQ(s.BuildFailed(Status(rpc::Code::kInternal, "x"), kOne), Next::kBuild);
}

TEST(StreamState, EndsExactlyOnce) {
  struct Case {
    const char* name;
    std::function<Next(StreamState&)> end;
  } cases[] = {
      {"refused at admission", [](StreamState& s) { return s.Refused(); }},
      {"cancelled while admitting", [](StreamState& s) { return s.Cancelled(); }},
      {"cancelled while idle",
       [](StreamState& s) {
         s = Idle();
         return s.Cancelled();
       }},
      {"write failed",
       [](StreamState& s) {
         (void)s.Admitted();
         (void)s.Built();
         return s.Written(false, kOne);
       }},
      {"queue closed while idle",
       [](StreamState& s) {
         s = Idle();
         return s.Changed(kClosed);
       }},
      {"queue closed during a write",
       [](StreamState& s) {
         (void)s.Admitted();
         (void)s.Built();
         return s.Written(true, kClosed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState s;
    EXPECT_EQ(c.end(s), Next::kFinish);
    EXPECT_TRUE(s.finished());
    // Whatever arrives afterwards (a build or write that was under way, a
    // late change, the cancel that follows a finish) does nothing.
    EXPECT_EQ(s.Cancelled(), Next::kNothing);
    EXPECT_EQ(s.Admitted(), Next::kNothing);
    EXPECT_EQ(s.Changed(kOne), Next::kNothing);
    EXPECT_EQ(s.Built(), Next::kNothing);
    EXPECT_EQ(s.BuildFailed(Status(rpc::Code::kUnauthenticated, "node key expired"), kOne), Next::kNothing);
    EXPECT_EQ(s.Written(true, kOne), Next::kNothing);
    EXPECT_EQ(s.NothingToBuild(kOne), Next::kNothing);
  }
}

TEST(StreamState, CancelledDuringABuildNeverWrites) {
  StreamState s;
  ASSERT_EQ(s.Admitted(), Next::kBuild);
  EXPECT_EQ(s.Cancelled(), Next::kFinish);
  EXPECT_EQ(s.Built(), Next::kNothing) << "the netmap built meanwhile must not be written";
}

}  // namespace
}  // namespace korvel::server::netmap
