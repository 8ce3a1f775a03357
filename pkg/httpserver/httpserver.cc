#include "pkg/httpserver/httpserver.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/fdlimit.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/exec/pool.h"
#include "pkg/netaddr/netaddr.h"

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

namespace {

bool DescriptorShortage(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

Response Busy() {
  Response r;
  r.status = 503;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}};
  r.body = "Server busy; retry in a moment\n";
  return r;
}

}  // namespace

struct Server::Impl {
  Handler handler;
  SSL_CTX* tls = nullptr;
  std::unique_ptr<asio::ssl::context> sslctx;
  int threads;
  Limits limits;
  // Requests read and not yet answered in full, for Shutdown. Declared
  // before ioc: connections dropped with it still count themselves out.
  std::atomic<size_t> answering{0};
  std::atomic<bool> draining{false};
  std::mutex drainMu;
  std::condition_variable drainCv;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // The accept loop runs here, so Shutdown can close the acceptor while the
  // I/O threads still run.
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  std::vector<std::thread> pool;
  bool started = false;

  exec::BlockingPool* offload = nullptr;
  std::function<bool(const Request&)> runsInline;
  // Handlers running on the blocking pool post their answer back to ioc, so
  // ioc must outlive them: Close waits for this to reach zero.
  std::mutex inflightMu;
  std::condition_variable inflightCv;
  size_t inflight = 0;

  std::atomic<size_t> open{0};
  SpareDescriptor spare;
  std::atomic<uint64_t> connRefused{0}, reqRefused{0}, backoffs{0};
  std::atomic<int64_t> lastBusyLog{0};

  // Runs the handler on the blocking pool and resumes on this connection's
  // executor; nullopt when the pool refused the work.
  asio::awaitable<std::optional<Response>> Offload(const Request& r) {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(inflightMu);
      ++inflight;
    }
    auto done = [this] {
      std::lock_guard lock(inflightMu);
      if (--inflight == 0) inflightCv.notify_all();
    };
    std::optional<Response> out;
    bool accepted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&, this](auto resume) {
          auto h = std::make_shared<decltype(resume)>(std::move(resume));
          bool ok = offload->TrySubmit([this, &r, &out, h, ex, done] {
            // The coroutine is suspended until the post below runs, so r
            // and out are alive and touched by this thread alone.
            out = handler(r);
            asio::post(ex, [h]() mutable { (*h)(true); });
            done();
          });
          if (!ok) {
            asio::post(ex, [h]() mutable { (*h)(false); });
            done();
          }
        },
        asio::use_awaitable);
    if (!accepted) co_return std::nullopt;
    co_return std::move(out);
  }

  // The lock is taken only while Shutdown waits, so requests that end
  // during normal service touch nothing but the counter.
  void Answered() {
    if (answering.fetch_sub(1) == 1 && draining.load()) {
      std::lock_guard lock(drainMu);
      drainCv.notify_all();
    }
  }

  void LogBusy() {
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastBusyLog.load();
    if (now - last >= 10 && lastBusyLog.compare_exchange_strong(last, now))
      Logf("HTTP: the request queue is full; answering 503 until it drains ({} refused so far)", reqRefused.load());
  }

  // Answers a request too large to read (431 for its header, 413 for its
  // body) and lets the caller close the connection.
  template <typename Stream>
  asio::awaitable<void> Refuse(Stream& stream, beast::tcp_stream& tcpStream, bool header) {
    bhttp::response<bhttp::string_body> res{
        header ? bhttp::status::request_header_fields_too_large : bhttp::status::payload_too_large, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = header ? "431 Request Header Fields Too Large" : "413 Request Entity Too Large";
    res.prepare_payload();
    tcpStream.expires_after(limits.write);
    beast::error_code ec;
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  template <typename Stream>
  asio::awaitable<void> Serve(Stream& stream, beast::tcp_stream& tcpStream, std::string remote) {
    beast::flat_buffer buffer;
    bool first = true;
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(limits.maxHeader));
      parser.body_limit(limits.maxBody);
      beast::error_code ec;
      if (first) {
        // The connection's first header must be complete within the header
        // limit of its opening.
        tcpStream.expires_after(limits.readHeader);
      } else if (buffer.size() == 0) {
        // A kept-alive connection may sit idle between requests; the header
        // limit starts with the next request's first byte.
        tcpStream.expires_after(limits.idle);
        size_t n = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.commit(n);
        tcpStream.expires_after(limits.readHeader);
      } else {
        tcpStream.expires_after(limits.readHeader);
      }
      first = false;
      co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit) {
        co_await Refuse(stream, tcpStream, ec == bhttp::error::header_limit);
        break;
      }
      if (ec) break;
      tcpStream.expires_after(limits.read);
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        co_await Refuse(stream, tcpStream, false);
        break;
      }
      if (ec) break;
      struct Answering {
        Impl& s;
        explicit Answering(Impl& impl) : s(impl) { s.answering.fetch_add(1); }
        ~Answering() { s.Answered(); }
      } answering(*this);
      auto& req = parser.get();
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(req.body());
      r.remoteAddr = remote;
      r.tls = tls != nullptr;
      Response out;
      if (offload && !(runsInline && runsInline(r))) {
        // No deadline runs while the handler works: a slow database is the
        // server's delay, not the client's.
        tcpStream.expires_never();
        auto answered = co_await Offload(r);
        if (answered) {
          out = std::move(*answered);
        } else {
          reqRefused.fetch_add(1);
          LogBusy();
          out = Busy();
        }
      } else {
        out = handler(r);
      }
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
    struct Count {
      std::atomic<size_t>& n;
      ~Count() { n.fetch_sub(1); }
    } count{open};
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    std::string remote = ec ? ""
                            : (ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()
                                   ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                   : fmt::format("{}:{}",
                                                 ep.address().is_v6() ? ep.address().to_v6().to_v4().to_string()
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
    auto backoff = std::chrono::milliseconds(5);
    while (true) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        if (DescriptorShortage(ec)) {
          backoffs.fetch_add(1);
          // At the descriptor limit the waiting client is taken with the
          // spare descriptor and closed: refused at once, not left hanging.
          if (spare.RefuseOne(acceptor.native_handle())) {
            connRefused.fetch_add(1);
            continue;
          }
          // Retrying at once would spin both I/O threads at full speed until
          // descriptors come back; wait, longer each time, up to a second.
          if (backoff == std::chrono::milliseconds(5))
            Logf("HTTP: accept on {} failed: {}; retrying in {} ms", Bound(), ec.message(), backoff.count());
          asio::steady_timer t(ioc, backoff);
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        }
        continue;
      }
      backoff = std::chrono::milliseconds(5);
      if (open.load() >= limits.maxConnections) {
        connRefused.fetch_add(1);
        beast::error_code ignored;
        sock.close(ignored);
        continue;
      }
      open.fetch_add(1);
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
  auto hp = netaddr::SplitListenAddress(addr);
  if (!hp) return Fail(Error::Wrap("listen tcp " + addr, hp.error()));
  const std::string& host = hp->host;
  const std::string& port = hp->port;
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

void Server::SetOffload(exec::BlockingPool* pool, std::function<bool(const Request&)> runsInline) {
  impl_->offload = pool;
  impl_->runsInline = std::move(runsInline);
}

Counters Server::counters() const {
  return {impl_->connRefused.load(), impl_->reqRefused.load(), impl_->backoffs.load(), impl_->open.load()};
}

void Server::Start() {
  if (impl_->started) return;
  impl_->started = true;
  asio::co_spawn(impl_->acceptStrand, impl_->Accept(), asio::detached);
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
  std::unique_lock lock(impl_->inflightMu);
  impl_->inflightCv.wait(lock, [&] { return impl_->inflight == 0; });
}

bool Server::Shutdown(std::chrono::milliseconds limit) {
  if (!impl_) return true;
  Impl& s = *impl_;
  bool finished = true;
  if (!s.pool.empty()) {
    // Set before the count is looked at: a request ending meanwhile either
    // is seen gone by the wait or sees draining and wakes it.
    s.draining.store(true);
    asio::post(s.acceptStrand, [&s] {
      beast::error_code ec;
      s.acceptor.close(ec);
    });
    std::unique_lock lock(s.drainMu);
    finished = s.drainCv.wait_for(lock, limit, [&] { return s.answering.load() == 0; });
  }
  Close();
  return finished;
}

}  // namespace korvel::http
