/*
 * Reduces a remote address to a bucket key, so that one IPv4 host, or one IPv6 /64 network, shares
 * a single bucket whatever its port.
 */
#include "pkg/relay/limiter.h"

#include "pkg/netaddr/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace korvel::relay {

std::string limiterKey(std::string_view remoteAddr) {
  if (remoteAddr.empty()) return "unknown";
  const std::string host = netaddr::HostOf(remoteAddr);
  std::string h = host;
  // An IPv6 zone such as %eth0 is cut off before parsing.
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
    // Zeroing the low 8 bytes keeps the /64 prefix: 2001:db8:1:2::9 becomes 2001:db8:1:2::.
    std::memset(v6.s6_addr + 8, 0, 8);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return fmt::format("{}/64", buf);
  }
  return host;
}

}  // namespace korvel::relay
