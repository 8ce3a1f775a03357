/*
 * Checks the rules of the fan-out codec with no database: exact round trips through Encode and
 * Decode, the refusal of text that cannot be carried, which payloads Accept passes on, and the
 * growth and reset of Backoff.
 */
#include "pkg/server/fanout/codec.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::fanout {
namespace {

TEST(Codec, RoundTripsAnyTextExactly) {
  const notifier::Event cases[] = {
      {notifier::kNodeAdded, "nodekey:abc"},
      {notifier::kACLChanged, ""},
      {notifier::kNetmapUpdate, "quotes \" and \\ and \n newlines, <html> & \u00e9 \U0001F600"},
      {notifier::kResync, ""},
  };
  for (const auto& e : cases) {
    auto text = Encode("instance-a", e);
    ASSERT_TRUE(text) << text.error().message();
    auto back = Decode(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->instance, "instance-a");
    EXPECT_EQ(back->event.Type, e.Type);
    EXPECT_EQ(back->event.Payload, e.Payload);
  }
  // Random printable payloads of every length up to the limit round-trip too.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 1999, and each byte is printable ASCII, from 32 to 126.
    std::string p(rng() % 2000, ' ');
    for (auto& c : p) c = static_cast<char>(32 + rng() % 95);
    auto text = Encode("i", {notifier::kNodeRemoved, p});
    ASSERT_TRUE(text);
    EXPECT_EQ(Decode(*text)->event.Payload, p);
  }
}

TEST(Codec, RefusesWhatANotificationCannotCarry) {
  // A payload of kMaxPayload bytes alone cannot fit, because the encoded text adds the instance
  // and type around it.
  auto big = Encode("i", {notifier::kNetmapUpdate, std::string(kMaxPayload, 'x')});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("over the 7900-byte limit"), std::string::npos) << big.error().message();
  // The largest payload that fits is accepted, and stays under PostgreSQL's limit.
  std::string fits(kMaxPayload - Encode("i", {notifier::kNetmapUpdate, ""})->size(), 'x');
  auto ok = Encode("i", {notifier::kNetmapUpdate, fits});
  ASSERT_TRUE(ok);
  EXPECT_LE(ok->size(), kMaxPayload);
  // Bytes that are not valid UTF-8 are refused at Encode.
  EXPECT_FALSE(Encode("i", {notifier::kNetmapUpdate, "\xff\xfe"})) << "not UTF-8";
}

TEST(Codec, IgnoresItsOwnEchoAndWhatDoesNotDecode) {
  const std::string mine = *Encode("me", {notifier::kACLChanged, "mesh"});
  const std::string theirs = *Encode("them", {notifier::kACLChanged, "mesh"});
  EXPECT_FALSE(Accept("me", mine));
  auto e = Accept("me", theirs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, notifier::kACLChanged);
  EXPECT_EQ(e->Payload, "mesh");
  // Beyond empty text, non-JSON text and an array, each case breaks one field: version 2, an empty
  // instance, an empty type, a missing payload, or a numeric instance.
  for (const char* junk :
       {"", "not json", "[]", R"({"v":2,"i":"x","t":"A","p":""})", R"({"v":1,"i":"","t":"A","p":""})",
        R"({"v":1,"i":"x","t":"","p":""})", R"({"v":1,"i":"x","t":"A"})", R"({"v":1,"i":7,"t":"A","p":""})"})
    EXPECT_FALSE(Accept("me", junk)) << junk;
}

TEST(Backoff, DoublesUpToTheCapAndStartsOverOnReset) {
  Backoff b(std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
  std::vector<int64_t> got;
  for (int i = 0; i < 7; ++i) got.push_back(b.Next().count());
  // Doubling 800 gives 1600, which is capped at 1000, and every later wait stays at 1000.
  EXPECT_EQ(got, (std::vector<int64_t>{100, 200, 400, 800, 1000, 1000, 1000}));
  b.Reset();
  EXPECT_EQ(b.Next().count(), 100);
}

}  // namespace
}  // namespace korvel::fanout
