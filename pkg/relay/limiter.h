// Token buckets for handshake attempts, keyed by where they come from.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/base/time.h"
#include "pkg/ratelimit/ratelimit.h"

namespace korvel::relay {

// Handshake attempts use the one token-bucket limiter of both programs.
using attemptLimiter = korvel::RateLimiter;

// The bucket key of a remote address text as "host:port" / "[v6]:port":
// IPv4 (also IPv4-mapped IPv6) as dotted quad, other IPv6 as its /64 prefix,
// anything else by its host part; "unknown" when there is no address.
std::string limiterKey(std::string_view remoteAddr);

}  // namespace korvel::relay
