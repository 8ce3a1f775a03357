#include "pkg/relay/limiter.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace korvel::relay {


namespace {
// Splits "host:port" or "[host]:port"; false when there is no port.
bool SplitHostPort(std::string_view addr, std::string_view& host) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.find(':') != colon) return false;  // bare IPv6 without brackets
  host = addr.substr(0, colon);
  return true;
}
}  // namespace

std::string limiterKey(std::string_view remoteAddr) {
  if (remoteAddr.empty()) return "unknown";
  std::string_view host;
  if (!SplitHostPort(remoteAddr, host)) host = remoteAddr;
  std::string h(host);
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // zone
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return buf;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return fmt::format("{}/64", buf);
  }
  return std::string(host);
}

}  // namespace korvel::relay
