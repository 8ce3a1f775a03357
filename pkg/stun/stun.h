// The STUN Binding responder: a Binding Request in, a Binding Success
// Response carrying the sender's IPv4 address and port out. No state.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "pkg/base/error.h"

namespace korvel::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kResponseSize = 32;

// Builds the 32-byte response for a datagram, or returns false when the
// datagram is not a Binding Request or the sender is not IPv4 (plain or
// IPv4-mapped).
bool Answer(const uint8_t* req, size_t len, const sockaddr_storage& from, uint8_t out[kResponseSize]);

class STUNServer {
 public:
  explicit STUNServer(std::string addr);
  // Serves until stop is requested. Fails only when the address cannot be
  // resolved or bound.
  Status Serve(std::stop_token stop);
  // Blocks until the socket is bound (or Serve failed); returns the bound
  // "host:port", or nullopt when binding failed.
  std::optional<std::string> WaitReady();

 private:
  std::string addr_;
  std::shared_mutex mu_;
  int conn_ = -1;
  std::string bound_;
  std::once_flag once_;
  std::promise<bool> ready_;
  std::shared_future<bool> readyF_;
};

// Splits "host:port" (host may be empty or bracketed) and resolves it for a
// UDP socket: an empty host binds every IPv4 and IPv6 address.
Result<sockaddr_storage> ResolveUDP(const std::string& addr, socklen_t& len);

}  // namespace korvel::stun
