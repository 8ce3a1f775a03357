#include "pkg/httpserver/httpserver.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace korvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

std::string Request::Header(std::string_view name) const {
  std::string lower = ToLower(name);
  for (const auto& [k, v] : headers)
    if (ToLower(k) == lower) return v;
  return {};
}

struct Server::Impl {
  Handler handler;
  SSL_CTX* tls = nullptr;
  std::unique_ptr<asio::ssl::context> sslctx;
  int threads;
  Limits limits;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> pool;
  bool started = false;

  template <typename Stream>
  asio::awaitable<void> Serve(Stream& stream, beast::tcp_stream& tcpStream, std::string remote) {
    beast::flat_buffer buffer;
    bool first = true;
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(limits.maxHeader));
      parser.body_limit(limits.maxBody);
      // Between requests the idle limit applies; once bytes arrive the
      // header limit does.
      tcpStream.expires_after(first ? limits.readHeader : limits.idle);
      first = false;
      beast::error_code ec;
      co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          bhttp::response<bhttp::string_body> res{bhttp::status::request_header_fields_too_large, 11};
          res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
          res.set(bhttp::field::connection, "close");
          res.body() = "431 Request Header Fields Too Large";
          res.prepare_payload();
          tcpStream.expires_after(limits.write);
          co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return;
      }
      tcpStream.expires_after(limits.read);
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto& req = parser.get();
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(req.body());
      r.remoteAddr = remote;
      r.tls = tls != nullptr;
      Response out = handler(r);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), req.version()};
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      bool head = req.method() == bhttp::verb::head;
      res.body() = std::move(out.body);
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      tcpStream.expires_after(limits.write);
      if (head) {
        bhttp::response_serializer<bhttp::string_body> sr{res};
        co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> Session(tcp::socket sock) {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    std::string remote = ec ? "" : (ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()
                                        ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                        : fmt::format("{}:{}", ep.address().is_v6() ? ep.address().to_v6().to_v4().to_string()
                                                                                    : ep.address().to_string(),
                                                      ep.port()));
    if (!sslctx) {
      beast::tcp_stream stream(std::move(sock));
      co_await Serve(stream, stream, remote);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *sslctx);
    beast::get_lowest_layer(stream).expires_after(limits.readHeader);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await Serve(stream, beast::get_lowest_layer(stream), remote);
  }

  asio::awaitable<void> Accept() {
    while (true) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ioc, Session(std::move(sock)), asio::detached);
    }
  }

  std::string Bound() {
    beast::error_code ec;
    auto ep = acceptor.local_endpoint(ec);
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
};

Server::Server(Handler handler, SSL_CTX* tls, int threads, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->threads = threads;
  impl_->limits = limits;
  if (tls) {
    impl_->tls = tls;
    impl_->sslctx = std::make_unique<asio::ssl::context>(tls);
  }
}

Server::~Server() { Close(); }

Result<std::string> Server::Listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver res(impl_->ioc);
    auto r = res.resolve(host, "0", tcp::resolver::passive, ec);
    if (ec || r.empty()) return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec.message()));
    ep = r.begin()->endpoint();
  }
  auto p = ParseInt(port.empty() ? "0" : port);
  if (!p || *p < 0 || *p > 65535) return Fail(fmt::format("listen tcp {}: address {}: invalid port", addr, addr));
  ep.port(static_cast<uint16_t>(*p));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", addr, ErrnoText(ec.value())));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: listen: {}", addr, ErrnoText(ec.value())));
  return impl_->Bound();
}

Result<std::string> Server::Adopt(int fd) {
  int dup = ::dup(fd);
  if (dup < 0) return Fail(fmt::format("descriptor {} is not usable", fd));
  beast::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(dup, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), dup, ec);
  if (ec) {
    ::close(dup);
    return Fail("adopt the systemd-activated socket: " + ec.message());
  }
  return impl_->Bound();
}

void Server::Start() {
  if (impl_->started) return;
  impl_->started = true;
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  for (int i = 0; i < impl_->threads; ++i) impl_->pool.emplace_back([this] { impl_->ioc.run(); });
}

void Server::Close() {
  if (!impl_) return;
  impl_->ioc.stop();
  for (auto& t : impl_->pool)
    if (t.joinable()) t.join();
  impl_->pool.clear();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace korvel::http
