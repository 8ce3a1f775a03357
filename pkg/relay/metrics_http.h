// The relay's metrics endpoint: Prometheus text on /metrics and the whole
// usage snapshot (with the per-node table, which is traffic metadata) on
// /metrics.json, behind an optional bearer key.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <utility>  // before Boost 1.74 asio, whose awaitable.hpp needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/base/error.h"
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

// A small HTTP/1.1 server for the handler, on its own thread.
class MetricsServer {
 public:
  static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& addr, MetricsHandler handler);
  ~MetricsServer();
  void Start();
  // Stops accepting, lets requests in progress finish within the limit, then
  // closes what is left; an error says that connections had to be cut.
  Status Shutdown(std::chrono::milliseconds limit);
  std::string Addr() const;
  uint16_t Port() const;

 private:
  MetricsServer(MetricsHandler handler) : handler_(std::move(handler)) {}
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(asio::ip::tcp::socket sock);

  asio::io_context ioc_{1};
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  MetricsHandler handler_;
  std::thread thread_;
  std::atomic<int> active_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace korvel::relay
