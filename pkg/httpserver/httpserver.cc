#include "pkg/httpserver/httpserver.h"

#include <unistd.h>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/exec/pool.h"
#include "pkg/httpserver/impl.h"
#include "pkg/netaddr/netaddr.h"

namespace korvel::http {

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

}  // namespace

asio::awaitable<std::optional<Response>> Server::Impl::Offload(const Request& r) {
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
        // The resumption handler and the connection's executor refer to its
        // strand, which lives in ioc's strand service: the pool thread must
        // let go of both before done() lets Close return and ioc be
        // destroyed, so they are held where they can be released explicitly
        // rather than in the task's captures (destroyed only after it ran).
        struct Pending {
          decltype(resume) handler;
          decltype(ex) executor;
        };
        auto pending = std::make_shared<std::optional<Pending>>(Pending{std::move(resume), ex});
        auto answer = [pending](bool ok) {
          Pending p = std::move(**pending);
          pending->reset();
          asio::post(p.executor, [h = std::move(p.handler), ok]() mutable { h(ok); });
        };
        bool ok = offload->TrySubmit([this, &r, &out, answer, done] {
          // The coroutine is suspended until the post below runs, so r
          // and out are alive and touched by this thread alone.
          out = handler(r);
          answer(true);
          done();
        });
        if (!ok) {
          answer(false);
          done();
        }
      },
      asio::use_awaitable);
  if (!accepted) co_return std::nullopt;
  co_return std::move(out);
}

void Server::Impl::LogBusy() {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastBusyLog.load();
  if (now - last >= 10 && lastBusyLog.compare_exchange_strong(last, now))
    Logf("HTTP: the request queue is full; answering 503 until it drains ({} refused so far)", reqRefused.load());
}

asio::awaitable<void> Server::Impl::Session(tcp::socket sock) {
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
  if (!sslctx)
    co_await ServePlain(std::move(sock), std::move(remote));
  else
    co_await ServeTls(std::move(sock), std::move(remote));
}

asio::awaitable<void> Server::Impl::Accept() {
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    beast::error_code ec;
    // Each connection runs on a strand of its own: two I/O threads run the
    // server, and a connection's read, write and deadline timer must never
    // complete on both at once (the timer closing the socket while a read
    // completes on the other thread is a data race).
    tcp::socket sock(asio::make_strand(ioc));
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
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
    auto strand = sock.get_executor();
    asio::co_spawn(strand, Session(std::move(sock)), asio::detached);
  }
}

std::string Server::Impl::Bound() {
  beast::error_code ec;
  auto ep = acceptor.local_endpoint(ec);
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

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
