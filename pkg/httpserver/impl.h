// Internal to pkg/httpserver: the server's state, shared by the files that
// build its parts. Nothing outside this folder includes it.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/base/fdlimit.h"
#include "pkg/httpserver/httpserver.h"

namespace korvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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
  asio::awaitable<std::optional<Response>> Offload(const Request& r);

  // The lock is taken only while Shutdown waits, so requests that end
  // during normal service touch nothing but the counter.
  void Answered() {
    if (answering.fetch_sub(1) == 1 && draining.load()) {
      std::lock_guard lock(drainMu);
      drainCv.notify_all();
    }
  }

  // Logs a full request queue at most every 10 s.
  void LogBusy();

  // Answers a request too large to read (431 for its header, 413 for its
  // body) and lets the caller close the connection.
  template <typename Stream>
  asio::awaitable<void> Refuse(Stream& stream, beast::tcp_stream& tcpStream, bool header);
  template <typename Stream>
  asio::awaitable<void> Serve(Stream& stream, beast::tcp_stream& tcpStream, std::string remote);
  // The two instantiations of Serve, each built in a file of its own: the
  // HTTP parser and writer instantiated over TLS cost as much to compile as
  // the rest of the server together.
  asio::awaitable<void> ServePlain(tcp::socket sock, std::string remote);
  asio::awaitable<void> ServeTls(tcp::socket sock, std::string remote);

  asio::awaitable<void> Session(tcp::socket sock);
  asio::awaitable<void> Accept();
  // The listener's bound address, as host:port.
  std::string Bound();
};

}  // namespace korvel::http
