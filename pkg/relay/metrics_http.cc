#include "pkg/relay/metrics_http.h"

#include "pkg/netaddr/netaddr.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace korvel::relay {

namespace beast = boost::beast;
namespace http = beast::http;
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
  if (path != "/metrics" && path != "/metrics.json") return PlainText(404, "404 page not found\n");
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

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& addr, MetricsHandler handler) {
  std::unique_ptr<MetricsServer> s(new MetricsServer(std::move(handler)));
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
    tcp::resolver resolver(s->ioc_);
    auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  std::string last = fmt::format("listen tcp {}: no address to listen on", addr);
  for (const auto& ep : eps) {
    auto acc = std::make_unique<tcp::acceptor>(s->ioc_);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && host.empty() && ep.protocol() == tcp::v6()) acc->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = fmt::format("listen tcp {}: {}", addr, ec.message());
      continue;
    }
    s->acceptor_ = std::move(acc);
    return s;
  }
  return Fail(last);
}

MetricsServer::~MetricsServer() { (void)Shutdown(std::chrono::milliseconds(0)); }

std::string MetricsServer::Addr() const {
  error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  return ec ? std::string() : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

uint16_t MetricsServer::Port() const {
  error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void MetricsServer::Start() {
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(ioc_);
    ioc_.run();
  });
}

Status MetricsServer::Shutdown(std::chrono::milliseconds limit) {
  if (stopping_.exchange(true)) return {};
  if (!thread_.joinable()) return {};
  asio::post(ioc_, [this] {
    error_code ec;
    acceptor_->close(ec);
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (active_.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool cut = active_.load() > 0;
  ioc_.stop();
  thread_.join();
  if (cut) return Fail("context deadline exceeded");
  return {};
}

asio::awaitable<void> MetricsServer::acceptLoop() {
  for (;;) {
    tcp::socket sock(ioc_);
    error_code ec;
    co_await acceptor_->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping_.load() || ec == asio::error::operation_aborted) co_return;
      asio::steady_timer t(ioc_, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(ioc_, session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> MetricsServer::session(tcp::socket sock) {
  struct Active {
    std::atomic<int>& n;
    explicit Active(std::atomic<int>& a) : n(a) { n.fetch_add(1); }
    ~Active() { n.fetch_sub(1); }
  };
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    // Slow or silent clients get 10 seconds to send their request.
    stream.expires_after(std::chrono::seconds(10));
    error_code ec;
    co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    Active busy(active_);
    auto& req = parser.get();
    HttpReply r = handler_.Handle(
        std::string_view(req.target().data(), req.target().size()),
        std::string_view(req[http::field::authorization].data(), req[http::field::authorization].size()));
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = std::move(r.body);
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace korvel::relay
