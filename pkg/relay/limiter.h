// Token buckets for handshake attempts, keyed by where they come from.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/base/time.h"

namespace korvel::relay {

class attemptLimiter {
 public:
  using Clock = std::function<Time()>;
  attemptLimiter(double burst, double perSecond, Clock clock = [] { return Time::Now(); });

  // True when an attempt under key may go ahead now; it then spends a token.
  bool Allow(const std::string& key);
  size_t BucketCount();

  static constexpr Duration kSweepInterval = std::chrono::minutes(10);
  static constexpr Duration kIdleAge = std::chrono::minutes(10);

 private:
  struct bucket {
    double tokens;
    Time lastSeen;
  };
  std::mutex mu_;
  std::unordered_map<std::string, bucket> buckets_;
  double burst_;
  double perSecond_;
  Time lastSweep_;
  Clock clock_;
};

// The bucket key of a remote address text as "host:port" / "[v6]:port":
// IPv4 (also IPv4-mapped IPv6) as dotted quad, other IPv6 as its /64 prefix,
// anything else by its host part; "unknown" when there is no address.
std::string limiterKey(std::string_view remoteAddr);

}  // namespace korvel::relay
