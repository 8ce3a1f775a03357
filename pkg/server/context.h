// What a request handler knows about its caller, independent of transport.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"

namespace korvel::server {

struct CallContext {
  // Transport peer of a control-protocol call as "host:port" (or whatever
  // text the transport gave); absent for HTTP requests.
  std::optional<std::string> peer;
  // Request metadata that authorization reads, values in the order sent.
  std::vector<std::string> authorization;
  std::vector<std::string> meshIDMetadata;
  // Set by authorization.
  std::string meshID;
  std::string nodeID;
  std::string adminKeyID;
};

// The host part of a "host:port" address (brackets of an IPv6 host removed),
// or the whole text when it does not split.
using netaddr::HostOf;

// The client address of a call: the host part of the transport peer, or
// "unknown" when there is no peer.
std::string ClientAddr(const CallContext& ctx);

}  // namespace korvel::server
