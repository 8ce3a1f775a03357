/*
 * Tests FlagSet parsing through a Fixture that defines one flag of each kind and captures what
 * Parse writes in memory. The cases cover the accepted syntaxes, each error message with the usage
 * listing printed after it, the help flags, and IsSet.
 */
#include "pkg/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace korvel::flags {
namespace {

struct Fixture {
  FlagSet fs{"korvel-server"};
  std::string* listen = fs.String("listen", ":50051", "gRPC listen address");
  bool* plain = fs.Bool("http-plain", false, "Serve plain HTTP");
  int64_t* burst = fs.Int("register-burst", 10, "Registration attempts");
  uint64_t* quota = fs.Uint("mesh-quota-bytes", 0, "Monthly cap");
  std::string out;

  FlagSet::Outcome Run(std::vector<std::string> args) {
    char* buf = nullptr;
    size_t len = 0;
    // buf and len are valid only after fclose, which is why out is copied after it.
    std::FILE* f = open_memstream(&buf, &len);
    auto r = fs.Parse(args, f);
    std::fclose(f);
    out.assign(buf, len);
    free(buf);
    return r;
  }
};

TEST(Flags, SyntaxForms) {
  // Each case gives arguments and the expected listen, http-plain and register-burst values plus
  // the remaining arguments; "serve" stops parsing, so the later "--listen=:9" stays unparsed.
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool plain;
    int64_t burst;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, ":50051", false, 10, {}},
      {{"-listen=:1"}, ":1", false, 10, {}},
      {{"--listen", ":2", "--http-plain"}, ":2", true, 10, {}},
      {{"--http-plain=false", "-register-burst", "0x10"}, ":50051", false, 16, {}},
      {{"--register-burst=-3", "serve", "--listen=:9"}, ":50051", false, -3, {"serve", "--listen=:9"}},
      {{"--", "--listen=:9"}, ":50051", false, 10, {"--listen=:9"}},
      {{"-", "x"}, ":50051", false, 10, {"-", "x"}},
      {{"--listen="}, "", false, 10, {}},
  };
  for (const auto& c : cases) {
    // A fresh Fixture per case, so values set by an earlier case never leak.
    Fixture fx;
    ASSERT_EQ(fx.Run(c.args), FlagSet::Outcome::kOk) << fx.out;
    EXPECT_EQ(*fx.listen, c.listen);
    EXPECT_EQ(*fx.plain, c.plain);
    EXPECT_EQ(*fx.burst, c.burst);
    EXPECT_EQ(fx.fs.Args(), c.rest);
  }
}

TEST(Flags, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--listen"}, "flag needs an argument: -listen"},
      {{"--register-burst=ten"}, "invalid value \"ten\" for flag -register-burst: not a whole number"},
      {{"--http-plain=maybe"}, "invalid boolean value \"maybe\" for -http-plain: parse error"},
      {{"--mesh-quota-bytes=-1"}, "invalid value \"-1\" for flag -mesh-quota-bytes: not a non-negative whole number"},
      {{"---listen"}, "bad flag syntax: ---listen"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    EXPECT_EQ(fx.Run(c.args), FlagSet::Outcome::kError);
    EXPECT_EQ(fx.fs.LastError(), c.msg);
    // rfind at position 0 checks that the output begins with the message followed at once by the
    // usage header.
    EXPECT_EQ(fx.out.rfind(c.msg + "\nUsage of korvel-server:\n", 0), 0u) << fx.out;
    // The printed default 10 shows the listing includes defaults even after an error.
    EXPECT_NE(fx.out.find("--register-burst int\n    \tRegistration attempts (default 10)"), std::string::npos);
  }
}

TEST(Flags, HelpAndIsSet) {
  // "-help" works because one and two dashes are treated alike.
  for (std::string h : {"-h", "--help", "-help"}) {
    Fixture fx;
    EXPECT_EQ(fx.Run({h}), FlagSet::Outcome::kHelp);
    EXPECT_NE(fx.out.find("--listen string\n    \tgRPC listen address (default \":50051\")"), std::string::npos);
  }
  Fixture fx;
  ASSERT_EQ(fx.Run({"--listen=:1"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(fx.fs.IsSet("listen"));
  // http-plain kept its default, so it is not counted as set.
  EXPECT_FALSE(fx.fs.IsSet("http-plain"));
}

}  // namespace
}  // namespace korvel::flags
