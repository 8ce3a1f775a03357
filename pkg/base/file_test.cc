/*
 * Tests WriteFileAtomic and RemoveStaleTemporaries in a fresh folder for each test: whole
 * replacement with the exact mode and no leftover temporary, failures that leave the folder as it
 * was, and a cleanup limited to the writer's own temporaries.
 */
#include "pkg/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvel {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-file-XXXXXX";
    // mkdtemp creates a uniquely named folder and fills in the template in place; TearDown removes
    // the folder with everything inside it.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, ReplacesWholeFileWithExactModeAndLeavesNoTemporary) {
  std::string p = dir_ + "/state.json";
  ::umask(077 & ~077);  // a permissive umask must not widen the mode
  ASSERT_TRUE(WriteFileAtomic(p, "first"));
  ASSERT_TRUE(WriteFileAtomic(p, "second, longer"));
  // Switching between random and fixed temporaries checks that both schemes replace the file and
  // leave nothing behind.
  ASSERT_TRUE(WriteFileAtomic(p, "third", {.fixedTemporary = true}));
  EXPECT_EQ(Read(p), "third");
  ASSERT_TRUE(WriteFileAtomic(p, "second, longer"));
  EXPECT_EQ(Read(p), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, FailureLeavesTargetUntouched) {
  // A folder in the way of the rename makes the last step fail.
  std::string p = dir_ + "/taken";
  // A file cannot be renamed over a non-empty folder, so both temporary schemes fail at the rename
  // and must leave only "taken".
  fs::create_directory(p);
  fs::create_directory(p + "/inside");
  for (bool fixed : {false, true}) {
    auto st = WriteFileAtomic(p, "data", {.fixedTemporary = fixed});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().stage, AtomicWriteError::Stage::kRename);
    EXPECT_EQ(Names(), std::vector<std::string>{"taken"});
  }
  // A missing folder fails at the first step, with strerror's text as the cause.
  auto missing = WriteFileAtomic(dir_ + "/no/such/folder/f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, AtomicWriteError::Stage::kCreate);
  EXPECT_EQ(missing.error().cause.message(), "No such file or directory");
}

TEST_F(AtomicFileTest, StaleTemporariesOfThisFileOnlyAreRemoved) {
  std::string p = dir_ + "/state.json";
  for (const char* n : {"state.json.123.tmp", "state.json.99.tmp", "state.json.x1.tmp", "other.json.5.tmp",
                        "state.json.tmp", "state.json"})
    std::ofstream(dir_ + "/" + n) << "x";
  // Only "123" and "99" are digits-only middles; "x1", the other base and the fixed
  // "state.json.tmp" all stay.
  EXPECT_EQ(RemoveStaleTemporaries(p), 2);
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"other.json.5.tmp", "state.json", "state.json.tmp", "state.json.x1.tmp"}));
}

}  // namespace
}  // namespace korvel
