#include "pkg/ratelimit/ratelimit.h"

#include <algorithm>

namespace korvel {

RateLimiter::RateLimiter(double burst, double perSecond, Clock clock)
    : burst_(burst), perSecond_(perSecond), clock_(std::move(clock)) {}

bool RateLimiter::Allow(const std::string& key) {
  const Time now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  // The wall clock can step backwards (an NTP correction): time then
  // counts from the new reading instead of going negative, which would
  // drain every bucket and stop the sweeps until the clock caught up.
  if (now < lastSweep_) lastSweep_ = now;
  if (now.Sub(lastSweep_) >= kSweepInterval) {
    lastSweep_ = now;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      if (now.Sub(it->second.lastSeen) > kIdleAge)
        it = buckets_.erase(it);
      else
        ++it;
    }
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::max(0.0, static_cast<double>(now.Sub(b.lastSeen).count()) / 1e9);
    b.tokens += elapsed * perSecond_;
    if (b.tokens > burst_) b.tokens = burst_;
    b.lastSeen = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

size_t RateLimiter::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

}  // namespace korvel
