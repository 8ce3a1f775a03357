// The ports tests pick for the servers they start: parallel test processes
// must never pick the same one, or a server dies at start with "address
// already in use".
#include <gtest/gtest.h>

#include <set>

#include "tests/server/process.h"

namespace korvel::e2e {
namespace {

TEST(FreePort, NeverPicksOnePortTwiceInOneProcess) {
  std::set<int> seen;
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(seen.insert(FreePort(i % 2 ? SOCK_DGRAM : SOCK_STREAM)).second);
}

TEST(FreePort, APortThisProcessPickedIsNotPickedByAnotherProcess) {
  std::set<int> mine;
  for (int i = 0; i < 300; ++i) mine.insert(FreePort());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child draws far more ports than the parent holds, so without the
    // claim it would meet some of them.
    close(fds[0]);
    for (int i = 0; i < 3000; ++i) {
      int p = FreePort();
      if (write(fds[1], &p, sizeof p) != sizeof p) _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  int p, drawn = 0, clashes = 0;
  while (read(fds[0], &p, sizeof p) == sizeof p) {
    ++drawn;
    clashes += mine.count(p) ? 1 : 0;
  }
  close(fds[0]);
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(drawn, 3000);
  EXPECT_EQ(clashes, 0);
}

}  // namespace
}  // namespace korvel::e2e
