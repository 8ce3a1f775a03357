// The relay's listening socket: --addr's address rules and error texts,
// and the text of an endpoint as logs and limiter keys show it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/base/error.h"
#include "pkg/relay/handshake.h"

namespace korvel::relay {

// "ip:port", or "[ip]:port" for IPv6.
std::string EndpointText(const tcp::endpoint& ep);

// Listens on addr ("host:port"; an empty host means every address, IPv6
// and IPv4), trying each address the host resolves to.
Result<std::unique_ptr<tcp::acceptor>> Listen(asio::io_context& ioc, const std::string& addr);

}  // namespace korvel::relay
