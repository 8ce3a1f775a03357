#pragma once

#include "pkg/ratelimit/ratelimit.h"

namespace korvel::server {
using RateLimiter = korvel::RateLimiter;
}  // namespace korvel::server
