// The Fetcher over the shared HTTPS client (system roots, or the trust the
// caller configured in its Options, e.g. for stand-ins in end-to-end tests).
#pragma once

#include <memory>

#include "pkg/httpclient/httpclient.h"
#include "pkg/oidc/fetcher.h"

namespace korvel::oidc {

// The client's time-out (10 seconds by default) bounds every request.
std::shared_ptr<const Fetcher> NewHTTPFetcher(std::shared_ptr<const httpclient::Client> client);

}  // namespace korvel::oidc
