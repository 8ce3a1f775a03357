// A small HTTP/1.1 server (plain or TLS) with the fixed limits of the control
// plane: a request's header must arrive within 10 s of its first byte (of
// the connection, for the first request), read 30 s, write 60 s, idle
// 120 s, 64 KiB headers, bodies of at most 1 MiB + 1 byte (the largest a
// handler reads is 1 MiB, so one byte more is enough to tell "too large"),
// and at most 4,096 open connections per listener; more are closed at once
// and counted. Handlers see plain structs; Boost stays inside
// httpserver.cc.
//
// The I/O threads only parse and write. A handler that may wait (database,
// password hashing) runs on the BlockingPool given to SetOffload; when that
// pool refuses (its queue is full) the request is answered 503 with
// Retry-After at once. Routes the inline predicate selects (health, static
// files) run on the I/O thread, so they answer even when the pool is busy.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace korvel::exec {
class BlockingPool;
}

namespace korvel::http {

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  bool tls = false;
  // First value of a header, matched without regard to case.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

struct Limits {
  std::chrono::seconds readHeader{10}, read{30}, write{60}, idle{120};
  size_t maxHeader = 65536;
  size_t maxBody = (1 << 20) + 1;
  size_t maxConnections = 4096;
};

// What a listener has refused, for metrics and tests.
struct Counters {
  uint64_t connectionsRefused = 0;  // over maxConnections or at the descriptor limit, closed at once
  uint64_t requestsRefused = 0;     // the blocking pool was full: 503
  uint64_t acceptBackoffs = 0;      // accepts that failed for lack of descriptors or memory
  size_t openConnections = 0;
};

class Server {
 public:
  // tls == nullptr serves plain HTTP; otherwise the context is used for every
  // connection and the server takes ownership of it.
  Server(Handler handler, SSL_CTX* tls, int threads = 2, Limits limits = {});
  ~Server();
  // Binds and listens; returns the bound address as "host:port".
  Result<std::string> Listen(const std::string& addr);
  // Adopts an already listening socket (the server keeps its own duplicate).
  Result<std::string> Adopt(int fd);
  // Runs handlers on pool (not owned; it must outlive the server) except for
  // requests that runsInline accepts. Call before Start.
  void SetOffload(exec::BlockingPool* pool, std::function<bool(const Request&)> runsInline);
  void Start();
  // Closes the listener and drops every open connection at once; waits for
  // handlers still running on the pool.
  void Close();
  // Stops accepting, lets requests already read finish (handler and reply)
  // for up to limit while open connections are still served, then closes
  // as Close does. False when requests were still unanswered at the limit
  // and their connections were cut.
  bool Shutdown(std::chrono::milliseconds limit);
  Counters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::http
