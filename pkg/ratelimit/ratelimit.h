// Token buckets per key, refilled continuously; idle buckets are swept away
// inside the calls (no timer). One algorithm for every limiter of both
// programs: registrations, the HTTP API and relay handshakes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/base/time.h"

namespace korvel {

class RateLimiter {
 public:
  using Clock = std::function<Time()>;
  // Any value is accepted; a burst below 1 refuses everything.
  RateLimiter(double burst, double perSecond, Clock clock = Time::Now);

  bool Allow(const std::string& key);
  size_t Size();  // buckets held now

  static constexpr Duration kSweepInterval = std::chrono::minutes(10);
  static constexpr Duration kIdleAge = std::chrono::minutes(10);

 private:
  struct Bucket {
    double tokens;
    Time lastSeen;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  double burst_;
  double perSecond_;
  Time lastSweep_;
  Clock clock_;
};

}  // namespace korvel
