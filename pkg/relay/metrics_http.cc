/*
 * Serves the relay's metrics over HTTP. MetricsHandler::Handle maps a request target and
 * Authorization header to an HttpReply: Prometheus text at /metrics, or indented JSON at
 * /metrics.json with an optional top limit on nodes, both behind an optional bearer key.
 * MetricsServer::Listen opens the listener itself and gives its descriptor to an http::Server,
 * whose callback, Respond, turns each HttpReply into an http::Response. Start and Shutdown then
 * run and stop that server.
 */
#include "pkg/relay/metrics_http.h"

#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/relay/json_indent.h"
#include "pkg/json/json.h"

namespace korvel::relay {

using boost::system::error_code;

namespace {

HttpReply PlainText(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

}  // namespace

// Returns the value of the first pair whose decoded key equals name; a pair without '=' yields an
// empty value. For "top=%zz&top=3", the first pair fails to decode and "3" is returned.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  for (const auto& pair : Split(query, "&")) {
    if (pair.empty()) continue;
    std::string_view kv = pair;
    std::string_view k = kv, v;
    if (auto eq = kv.find('='); eq != std::string_view::npos) {
      k = kv.substr(0, eq);
      v = kv.substr(eq + 1);
    }
    // A malformed escape makes the pair count as absent.
    auto decode = [](std::string_view s) { return PercentDecode(s, /*plusIsSpace=*/true, /*strict=*/true); };
    auto key = decode(k);
    if (!key || *key != name) continue;
    auto val = decode(v);
    if (!val) continue;  // a malformed pair is skipped, as if absent
    return val;
  }
  return std::nullopt;
}

HttpReply MetricsHandler::Handle(std::string_view target, std::string_view authorization) const {
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // Only the path is matched; the query plays no part in routing.
  if (path != "/metrics" && path != "/metrics.json") return PlainText(404, "404 page not found\n");
  // An empty key turns authorization off. With a key set, both "Bearer KEY" and the bare key are
  // accepted, and either is compared in constant time.
  if (!key_.empty()) {
    std::string_view presented = authorization;
    if (presented.size() >= 7 && presented.substr(0, 7) == "Bearer ") presented.remove_prefix(7);
    if (!ConstantTimeEqual(presented, key_)) {
      HttpReply r = PlainText(401, "unauthorized\n");
      r.headers.emplace_back("WWW-Authenticate", "Bearer");
      return r;
    }
  }
  if (path == "/metrics") {
    HttpReply r;
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    server_.Snapshot().WriteProm(r.body);
    return r;
  }
  relay::Snapshot snap = server_.Snapshot();
  // An empty top is ignored. With five nodes, top=2 keeps the first two, and a top at or above the
  // node count leaves the list whole.
  if (auto top = QueryValue(query, "top"); top && !top->empty()) {
    auto n = ParseInt(*top);
    if (!n || *n < 0) return PlainText(400, "top must be a non-negative integer\n");
    if (static_cast<uint64_t>(*n) < snap.Nodes.size()) snap.Nodes.resize(static_cast<size_t>(*n));
  }
  HttpReply r;
  r.contentType = "application/json";
  r.body = IndentJSON(json::Encode(snap.ToJSON()));
  r.body += '\n';
  return r;
}

// ---- server --------------------------------------------------------------------------

http::Limits MetricsLimits() {
  // Each phase of a metrics request is bounded in time and size, while the connection count is
  // left effectively unbounded.
  http::Limits l;
  l.readHeader = std::chrono::seconds(10);
  l.read = std::chrono::seconds(10);
  l.idle = std::chrono::seconds(10);
  l.write = std::chrono::seconds(30);
  l.maxHeader = 8192;
  l.maxBody = 1 << 20;
  l.maxConnections = std::numeric_limits<size_t>::max();
  return l;
}

namespace {

// The listening socket for --metrics-addr. It is opened here rather than by
// http::Server::Listen because the flag has its own address rules (every
// address a host name resolves to is tried) and its own error texts.
Result<std::unique_ptr<tcp::acceptor>> OpenListener(asio::io_context& ioc, const std::string& addr) {
  // The port text goes to the resolver along with the host, and a failure to set an option also
  // skips the candidate.
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp)
    return Fail(
        fmt::format("listen tcp {}: missing port in address (use host:port, for example 127.0.0.1:9101)", addr));
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  auto p = ParseInt(port);
  if (!p || *p < 0 || *p > 65535) return Fail(fmt::format("listen tcp {}: invalid port {}", addr, Quote(port)));
  error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    eps.emplace_back(tcp::v6(), static_cast<uint16_t>(*p));
    eps.emplace_back(tcp::v4(), static_cast<uint16_t>(*p));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  // Preset so that a host resolving to no address still fails with a message.
  std::string last = fmt::format("listen tcp {}: no address to listen on", addr);
  for (const auto& ep : eps) {
    auto acc = std::make_unique<tcp::acceptor>(ioc);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && host.empty() && ep.protocol() == tcp::v6()) acc->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = fmt::format("listen tcp {}: {}", addr, ec.message());
      continue;
    }
    return acc;
  }
  return Fail(last);
}

http::Response Respond(const MetricsHandler& handler, const http::Request& req) {
  // Only the target and the Authorization header reach the handler, so every method other than
  // HEAD gets the same reply as GET.
  HttpReply r = handler.Handle(req.target, req.Header("Authorization"));
  http::Response out;
  out.status = r.status;
  out.headers.reserve(r.headers.size() + 1);
  out.headers.emplace_back("Content-Type", std::move(r.contentType));
  for (auto& h : r.headers) out.headers.push_back(std::move(h));
  // HEAD has always been answered with the headers of an empty body
  // (Content-Length: 0), not those of the GET.
  if (req.method != "HEAD") out.body = std::move(r.body);
  return out;
}

}  // namespace

MetricsServer::MetricsServer(MetricsHandler handler)
    : server_([h = std::move(handler)](const http::Request& req) { return Respond(h, req); }, nullptr, 1,
              MetricsLimits()) {}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& addr, MetricsHandler handler) {
  // This io_context only resolves the host and opens the acceptor; it and the acceptor are
  // destroyed when Listen returns.
  asio::io_context ioc(1);
  auto acc = OpenListener(ioc, addr);
  if (!acc) return Fail(acc.error());
  std::unique_ptr<MetricsServer> s(new MetricsServer(std::move(handler)));
  // The server keeps its own duplicate; this one closes on return.
  if (auto adopted = s->server_.Adopt((*acc)->native_handle()); !adopted)
    return Fail(fmt::format("listen tcp {}: {}", addr, adopted.error().message()));
  error_code ec;
  auto ep = (*acc)->local_endpoint(ec);
  // Reads back the bound port, which matters when addr asked for port 0 and the system chose one;
  // it is 0 if the lookup fails.
  s->port_ = ec ? 0 : ep.port();
  return s;
}

void MetricsServer::Start() { server_.Start(); }

// Fails when the server did not stop within limit.
Status MetricsServer::Shutdown(std::chrono::milliseconds limit) {
  // The words of the deadline the endpoint has always reported.
  if (!server_.Shutdown(limit)) return Fail("context deadline exceeded");
  return {};
}

}  // namespace korvel::relay
