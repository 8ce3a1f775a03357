/*
 * Standalone helpers for the HTTP API: checking version strings, splitting URLs into scheme, user
 * info, host and the rest, normalizing hosts for comparison, reading cookies from request headers,
 * and formatting HTTP dates. They share no state beyond two regexes compiled once on first use.
 */
#include "pkg/server/api/request_util.h"

#include <regex>

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace korvel::api {

bool ValidSemver(std::string v) {
  // "1.2" and "v1.2" are checked alike; an empty string becomes "v" and fails both forms.
  if (v.empty() || v[0] != 'v') v = "v" + v;
  static const std::regex full(
      R"(^v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  // Major with an optional minor only, such as "v1" or "v1.2", with no pre-release or build part;
  // leading zeros are refused, as in "v01.2".
  static const std::regex shortForm(R"(^v(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))?$)");
  return std::regex_match(v, full) || std::regex_match(v, shortForm);
}

std::optional<URLParts> ParseURL(const std::string& u) {
  auto colon = u.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  URLParts p;
  p.scheme = ToLower(u.substr(0, colon));
  for (char c : p.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string after = u.substr(colon + 3);
  size_t end = after.find_first_of("/?#");
  std::string authority = after.substr(0, end);
  p.rest = end == std::string::npos ? "" : after.substr(end);
  auto at = authority.rfind('@');
  if (at != std::string::npos) {
    p.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  p.host = authority;
  if (p.host.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return p;
}

// Host text for comparison: trimmed, lower-cased, default port removed.
std::string CanonicalHost(std::string host, const std::string& scheme) {
  // Example: " Example.COM:443" under "https" gives "example.com"; a ":443" host under "http" is
  // kept.
  host = ToLower(TrimSpace(host));
  if (scheme == "http" && HasSuffix(host, ":80")) host.resize(host.size() - 3);
  if (scheme == "https" && HasSuffix(host, ":443")) host.resize(host.size() - 4);
  return host;
}

// Names are compared case-sensitively across all Cookie headers; the first match wins.
std::string CookieValue(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (ToLower(k) != "cookie") continue;
    for (auto& part : Split(v, ";")) {
      std::string t = TrimSpace(part);
      auto eq = t.find('=');
      if (eq != std::string::npos && t.substr(0, eq) == name) {
        std::string val = t.substr(eq + 1);
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        return val;
      }
    }
  }
  return "";
}

bool HasCookie(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (ToLower(k) != "cookie") continue;
    for (auto& part : Split(v, ";")) {
      std::string t = TrimSpace(part);
      // A part without '=' matches when its whole text is the name.
      if (t.substr(0, t.find('=')) == name) return true;
    }
  }
  return false;
}

std::string HTTPDate(Time t) {
  static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t s = t.Unix();
  // Floor division, so a negative time falls on the previous day; kDays starts at Thursday because
  // day 0 of the Unix epoch was one. Example: s = 86400 gives days 1 and rem 0, which is a Friday
  // at 00:00:00.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[((days % 7) + 7) % 7], d, kMonths[m - 1], y,
                     rem / 3600, rem / 60 % 60, rem % 60);
}

}  // namespace korvel::api
