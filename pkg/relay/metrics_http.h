// The relay's metrics endpoint: Prometheus text on /metrics and the whole
// usage snapshot (with the per-node table, which is traffic metadata) on
// /metrics.json, behind an optional bearer key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/relay/server.h"

namespace korvel::relay {

struct HttpReply {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class MetricsHandler {
 public:
  // An empty key lets every request through.
  MetricsHandler(RelayServer& server, std::string key) : server_(server), key_(std::move(key)) {}
  // target is the request target ("/metrics.json?top=5"); authorization is
  // the Authorization header's value, empty when absent.
  HttpReply Handle(std::string_view target, std::string_view authorization) const;

 private:
  RelayServer& server_;
  std::string key_;
};

// The value of a query parameter (first occurrence, percent-decoded).
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// The limits the endpoint has always had, which are tighter than the
// control plane's: 10 s to receive a request (also the idle time allowed
// between requests), 30 s to write the reply, 8 KiB of header, 1 MiB of
// body, and no cap on connections of its own.
http::Limits MetricsLimits();

// The handler on the project's HTTP server, on one thread of its own.
class MetricsServer {
 public:
  // Listens at once; the address rules and error texts are those of
  // --metrics-addr.
  static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& addr, MetricsHandler handler);
  void Start();
  // Stops accepting, lets requests in progress finish within the limit, then
  // closes what is left; an error says that connections had to be cut.
  Status Shutdown(std::chrono::milliseconds limit);
  uint16_t Port() const { return port_; }

 private:
  explicit MetricsServer(MetricsHandler handler);

  http::Server server_;
  uint16_t port_ = 0;
};

}  // namespace korvel::relay
