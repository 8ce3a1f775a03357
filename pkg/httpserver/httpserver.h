// A small HTTP/1.1 server (plain or TLS) with the fixed limits of the control
// plane: read-header 10 s, read 30 s, write 60 s, idle 120 s, 64 KiB headers.
// Handlers see plain structs; Boost stays inside httpserver.cc.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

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
  size_t maxBody = 8 << 20;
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
  void Start();
  // Closes the listener and drops every open connection at once.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::http
