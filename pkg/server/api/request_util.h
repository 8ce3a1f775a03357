// Small request helpers of the HTTP API: URLs, cookies and dates.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/time.h"
#include "pkg/httpserver/httpserver.h"

namespace korvel::api {

// Semantic versioning with an optional leading "v" ("1.2", "v1.2.3-rc.1").
bool ValidSemver(std::string v);

struct URLParts {
  std::string scheme, user, host, rest;
};
std::optional<URLParts> ParseURL(const std::string& u);
// Host text for comparison: trimmed, lower-cased, default port removed.
std::string CanonicalHost(std::string host, const std::string& scheme);
// The first cookie of that name (quotes removed); empty when absent.
std::string CookieValue(const http::Request& r, const std::string& name);
bool HasCookie(const http::Request& r, const std::string& name);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(Time t);

}  // namespace korvel::api
