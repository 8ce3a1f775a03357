// One provider's JSON Web Key Set, fetched in the background and cached.
//
// One worker thread per set does every fetch, so concurrent requests that
// need the set refreshed share one fetch, and the fetch runs under no
// request's deadline: a caller that gives up does not cut it short for the
// others.
//
// When to fetch:
//  - once at construction;
//  - periodically (refreshEvery; sooner after a failure), so a key the
//    provider withdrew stops being trusted without a restart;
//  - when a token names a kid the set does not hold, at most once per
//    minRefetch. A token's kid is chosen by whoever sends it, so without
//    that bound a stream of made-up kids would make the server hammer the
//    provider; a real rotation publishes the new key ahead of use, so a
//    minute's delay only matters in the first minute after start.
//
// A caller waits for at most one fetch: the one in flight (or requested)
// when it asked. A fetch that fails or brings a malformed set keeps the
// previous keys.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/oidc/fetcher.h"
#include "pkg/oidc/jose.h"

namespace korvel::oidc {

class KeySet {
 public:
  struct Options {
    std::string url;
    std::shared_ptr<const Fetcher> fetcher;
    // The clock of the once-per-minRefetch rule (tests move it by hand).
    std::function<Time()> now = Time::Now;
    Duration minRefetch = std::chrono::minutes(1);
    // Real time between background fetches after a success (0: never).
    Duration refreshEvery = std::chrono::hours(1);
    // Real time before the background retries a failed fetch (0: never).
    Duration retryAfterFailure = std::chrono::minutes(1);
  };
  struct Stats {
    uint64_t fetches = 0;   // started, whatever their outcome
    uint64_t failures = 0;  // transport errors, HTTP errors, malformed sets
    size_t keys = 0;
    size_t waiting = 0;     // requests waiting for a fetch right now
    std::string lastError;  // empty after a success
  };

  // Starts the worker, which fetches at once.
  explicit KeySet(Options opts);
  ~KeySet();  // stops the worker (waits for a fetch in flight)
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // The key named kid; for an unknown kid, joins or triggers a fetch as
  // described above and looks again.
  Result<std::shared_ptr<const PublicKey>> Find(std::string_view kid);
  Stats stats() const;
  const std::string& url() const { return opts_.url; }

 private:
  void Run(std::stop_token stop);
  Status FetchOnce();

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<const KeyMap> keys_;
  bool requested_ = true;  // the fetch at start
  bool fetching_ = false;
  bool stopped_ = false;
  uint64_t completed_ = 0;  // fetches finished; a waiter waits for it to pass a mark
  std::optional<Time> lastStart_;
  Stats stats_;
  std::jthread worker_;  // last: starts after every member above exists
};

}  // namespace korvel::oidc
