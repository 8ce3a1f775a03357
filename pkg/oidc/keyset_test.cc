// The key set cache: what is fetched when, shared fetches, the
// once-a-minute rule under a burst of made-up kids, and keeping the keys
// when a fetch goes wrong.
#include "pkg/oidc/keyset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/oidc/testkeys.h"

namespace korvel::oidc {
namespace {

using namespace std::chrono_literals;
using testing::JWKS;
using testing::MemoryFetcher;

// Only a key for the in-memory fetcher; nothing here touches the network.
const char* kURL = "https://keys.example/certs";

template <typename Pred>
bool Eventually(Pred p) {
  // Polls every 5 ms, up to 2000 times (about ten seconds), then checks once more so the result
  // reflects the final state.
  for (int i = 0; i < 2000 && !p(); ++i) std::this_thread::sleep_for(5ms);
  return p();
}

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because the worker thread reads it through Options::now while the test moves it.
  std::atomic<int64_t> sec{1700000000};
  std::function<Time()> fn() {
    return [this] { return Time::FromUnix(sec.load()); };
  }
  // Truncates to whole seconds, so advancing by 1 ms adds nothing.
  void Advance(Duration d) { sec += std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
};

const testing::TestKey& K1() {
  static testing::TestKey k = testing::NewECKey("k1");
  return k;
}
const testing::TestKey& K2() {
  static testing::TestKey k = testing::NewECKey("k2");
  return k;
}

struct Fixture {
  std::shared_ptr<MemoryFetcher> fetcher = std::make_shared<MemoryFetcher>();
  FakeClock clock;
  KeySet::Options Options() {
    KeySet::Options o;
    o.url = kURL;
    o.fetcher = fetcher;
    o.now = clock.fn();
    // Without background fetches, the only fetches are the start fetch and those triggered by
    // Find, so fetch counts are exact.
    o.refreshEvery = Duration::zero();
    o.retryAfterFailure = Duration::zero();
    return o;
  }
};

TEST(KeySet, FetchesAtStartAndFindsWithoutFetchingAgain) {
  Fixture f;
  // Served before construction, because the worker fetches at once.
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK()}));
  KeySet ks(f.Options());
  for (int i = 0; i < 5; ++i) {
    auto k = ks.Find("k1");
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ((*k)->kid(), "k1");
  }
  EXPECT_EQ(f.fetcher->gets(kURL), 1);
  EXPECT_EQ(ks.stats().fetches, 1u);
  EXPECT_EQ(ks.stats().keys, 1u);
}

TEST(KeySet, UnknownKidRefetchesAtMostOncePerMinute) {
  Fixture f;
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK()}));
  KeySet ks(f.Options());
  ASSERT_TRUE(ks.Find("k1"));
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK(), K2().JWK()}));

  // Within the minute of the start fetch: refused without asking.
  f.clock.Advance(59s);
  auto k = ks.Find("k2");
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().message().find("no key \"k2\""), std::string::npos) << k.error().message();
  EXPECT_EQ(f.fetcher->gets(kURL), 1);

  // Exactly 60 s: the rule uses >=, so this miss triggers a fetch.
  f.clock.Advance(1s);
  k = ks.Find("k2");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(f.fetcher->gets(kURL), 2);
  EXPECT_TRUE(ks.Find("k1"));
  EXPECT_TRUE(ks.Find("k2"));
  EXPECT_EQ(f.fetcher->gets(kURL), 2);
  EXPECT_EQ(ks.stats().fetches, 2u);
}

TEST(KeySet, BurstOfUnknownKidsFetchesOncePerMinute) {
  Fixture f;
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK()}));
  KeySet ks(f.Options());
  ASSERT_TRUE(ks.Find("k1"));

  auto burst = [&](int round) {
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          if (!ks.Find("made-up-" + std::to_string(round) + "-" + std::to_string(t * 10 + i))) ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    return refused.load();
  };

  // Callers either join the one fetch or arrive after it, when the start is under a minute old and
  // they are refused without fetching, so the burst costs one fetch either way.
  f.clock.Advance(61s);
  EXPECT_EQ(burst(1), 100);
  EXPECT_EQ(f.fetcher->gets(kURL), 2) << "one fetch for the whole burst";
  f.clock.Advance(30s);
  // Only 30 s since the burst's fetch started: every miss is refused at once.
  EXPECT_EQ(burst(2), 100);
  EXPECT_EQ(f.fetcher->gets(kURL), 2) << "still within the minute";
  // 61 s since the last fetch start: one more fetch is allowed.
  f.clock.Advance(31s);
  EXPECT_EQ(burst(3), 100);
  EXPECT_EQ(f.fetcher->gets(kURL), 3);
  EXPECT_EQ(ks.stats().fetches, 3u);
  EXPECT_TRUE(ks.Find("k1")) << "known keys never wait";
}

TEST(KeySet, ConcurrentRequestsForANewKidShareOneFetch) {
  Fixture f;
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK()}));
  KeySet ks(f.Options());
  ASSERT_TRUE(ks.Find("k1"));
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK(), K2().JWK()}));
  f.clock.Advance(61s);

  // While the fetcher is closed, the fetch cannot finish, so all sixteen callers must join it;
  // waiting == 16 confirms they did.
  f.fetcher->Close();  // the fetch waits until every request has started
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      if (ks.Find("k2")) ++found;
    });
  }
  bool allWaiting = Eventually([&] { return ks.stats().waiting == 16; });
  EXPECT_EQ(f.fetcher->gets(kURL), 2);
  f.fetcher->Open();
  for (auto& th : threads) th.join();
  EXPECT_TRUE(allWaiting);
  EXPECT_EQ(found.load(), 16);
  EXPECT_EQ(f.fetcher->gets(kURL), 2);
}

TEST(KeySet, RequestsDuringTheStartFetchWaitForIt) {
  Fixture f;
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK()}));
  f.fetcher->Close();
  KeySet ks(f.Options());
  // Starts as a failure, so a thread that never assigns it shows up as a failed Find.
  Result<std::shared_ptr<const PublicKey>> k = Fail("not run");
  std::thread request([&] { k = ks.Find("k1"); });
  // The start fetch is still running (or still requested), so Find waits for it instead of
  // applying minRefetch.
  bool waited = Eventually([&] { return ks.stats().waiting == 1; });
  f.fetcher->Open();
  request.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(k) << k.error().message();
  EXPECT_EQ(f.fetcher->gets(kURL), 1);
}

TEST(KeySet, AFailedOrMalformedFetchKeepsThePreviousKeys) {
  Fixture f;
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK()}));
  KeySet ks(f.Options());
  ASSERT_TRUE(ks.Find("k1"));

  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string want;
  } cases[] = {
      {"transport", [&] { f.fetcher->FailWith(kURL, "connection refused"); }, "connection refused"},
      {"HTTP 500", [&] { f.fetcher->Serve(kURL, 500, JWKS({K2().JWK()})); }, "HTTP 500"},
      {"not JSON", [&] { f.fetcher->Serve(kURL, 200, "<html>"); }, "not JSON"},
      {"bad key", [&] { f.fetcher->Serve(kURL, 200, R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k2"}]})"); },
       "32-byte"},
      {"empty", [&] { f.fetcher->Serve(kURL, 200, R"({"keys":[]})"); }, "no usable"},
  };
  uint64_t failures = 0;
  for (const auto& c : cases) {
    c.serve();
    // Each case moves past minRefetch, so every Find triggers a fresh fetch and adds exactly one
    // failure.
    f.clock.Advance(61s);
    auto k = ks.Find("k2");
    ASSERT_FALSE(k) << c.name;
    EXPECT_NE(k.error().message().find(c.want), std::string::npos) << c.name << ": " << k.error().message();
    EXPECT_EQ(ks.stats().failures, ++failures) << c.name;
    EXPECT_NE(ks.stats().lastError.find(c.want), std::string::npos) << c.name;
    EXPECT_TRUE(ks.Find("k1")) << c.name;
    EXPECT_EQ(ks.stats().keys, 1u) << c.name;
  }
  f.fetcher->Serve(kURL, 200, JWKS({K2().JWK()}));
  f.clock.Advance(61s);
  EXPECT_TRUE(ks.Find("k2"));
  EXPECT_EQ(ks.stats().lastError, "");
  // A successful fetch replaces the whole map, so k1, absent from the new set, is gone.
  EXPECT_FALSE(ks.Find("k1")) << "a key withdrawn by the provider is no longer trusted";
}

TEST(KeySet, BackgroundRefreshPicksUpRotations) {
  Fixture f;
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK()}));
  auto o = f.Options();
  o.refreshEvery = 1ms;
  KeySet ks(o);
  ASSERT_TRUE(ks.Find("k1"));
  f.fetcher->Serve(kURL, 200, JWKS({K2().JWK()}));
  int before = f.fetcher->gets(kURL);
  // Waits for two more fetches, because the first may have started before the new body was served.
  ASSERT_TRUE(Eventually([&] { return f.fetcher->gets(kURL) >= before + 2; }));
  // Found without a request-driven fetch: the clock never moved.
  EXPECT_TRUE(ks.Find("k2"));
  EXPECT_FALSE(ks.Find("k1"));
}

TEST(KeySet, BackgroundRetriesAFailedStart) {
  Fixture f;
  f.fetcher->FailWith(kURL, "network is unreachable");
  auto o = f.Options();
  // After the failed start, a retry follows 1 ms later, and retries repeat until one succeeds.
  o.retryAfterFailure = 1ms;
  KeySet ks(o);
  ASSERT_TRUE(Eventually([&] { return ks.stats().failures >= 1; }));
  f.fetcher->Serve(kURL, 200, JWKS({K1().JWK()}));
  ASSERT_TRUE(Eventually([&] { return ks.stats().keys == 1; }));
  EXPECT_TRUE(ks.Find("k1"));
}

}  // namespace
}  // namespace korvel::oidc
