// The operator endpoints (sign-in, self-service, management) over an
// OperatorService.
#pragma once

#include <memory>

#include "pkg/server/api/rest.h"

namespace korvel::server {
class OperatorService;
}

namespace korvel::api {

OperatorHooks MakeOperatorHooks(std::shared_ptr<server::OperatorService> operators,
                                server::RateLimiter::Clock limiterClock = Time::Now);

}  // namespace korvel::api
