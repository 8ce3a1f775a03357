// Shared pieces of the end-to-end tests: a real korvel-server on free
// loopback ports, its certificate and pin, and a pinned gRPC channel.
#pragma once

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/tlsid/tlsid.h"
#include "tests/server/process.h"
#include "tests/server/tls_probe.h"

namespace korvel::e2e {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

inline std::string Binary() { return BuildDir() + "/cmd/korvel-server/korvel-server"; }

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("korvel-e2e-" + HexEncode(*RandomBytes(6)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

class Server {
 public:
  Server(const fs::path& dir, std::vector<std::string> extra, std::map<std::string, std::string> env = {})
      : grpc(FreePort()), http(FreePort()), stun(FreePort(SOCK_DGRAM)) {
    std::vector<std::string> argv = {Binary(), "--listen=127.0.0.1:" + std::to_string(grpc),
                                     "--http-addr=127.0.0.1:" + std::to_string(http),
                                     "--stun=127.0.0.1:" + std::to_string(stun)};
    for (auto& e : extra) argv.push_back(e);
    env.emplace("KORVEL_ADMIN_KEY", "\x01unset");
    env.emplace("KORVEL_DB_DSN", "\x01unset");
    proc = std::make_unique<Process>(argv, env, dir.string());
  }
  bool Ready() { return proc->WaitForLog("Starting STUN server") && WaitPort(grpc); }
  static bool WaitPort(int port) {
    for (int i = 0; i < 500; ++i) {
      if (CanConnect(port)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string PrintedPin() {
    std::smatch m;
    std::string log = proc->Stderr();
    static const std::regex re("  (sha256:[0-9a-f]{64})\n");
    return std::regex_search(log, m, re) ? m[1].str() : "";
  }
  int grpc, http, stun;
  std::unique_ptr<Process> proc;
};

// A channel that trusts exactly the certificate whose pin the server printed.
inline std::shared_ptr<grpc::Channel> PinnedChannel(Server& s) {
  std::string cert = ServedCertificate(s.grpc, "h2");
  EXPECT_EQ(PinOfPEM(cert), s.PrintedPin()) << "only talk to the server we pinned";
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = cert;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(s.grpc), grpc::SslCredentials(o), args);
}

inline std::string AdminKeyFromLog(const std::string& log) {
  std::smatch m;
  return std::regex_search(log, m, std::regex("│  ([0-9a-f]{64})\n")) ? m[1].str() : "";
}

}  // namespace korvel::e2e

namespace korvel::e2e {

struct HTTPReply {
  int status = 0;
  std::string head, body;
  std::string Header(const std::string& name) const {
    std::string lower = ToLower(name) + ":";
    for (auto& line : Split(head, "\r\n")) {
      if (ToLower(line.substr(0, lower.size())) == lower) return TrimSpace(line.substr(lower.size()));
    }
    return "";
  }
};

// How an HTTP request is sent beyond its method, target, body and headers.
struct HTTPOptions {
  // The exchange gives up after this long without progress (status 0).
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // A loopback source address: the server limits requests per client address.
  std::string source;
};

// One HTTP/1.1 request over a fresh connection (TLS when tls is set; the
// server's certificate is not checked here, its pin is by other tests).
// Content-Length is added unless the caller gives one. Status 0: no answer
// (refused, reset or timed out).
inline HTTPReply HTTPDo(int port, bool tls, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::vector<std::string>& headers = {},
                        const HTTPOptions& opts = {}) {
  HTTPReply out;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!opts.source.empty()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, opts.source.c_str(), &s.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  const auto ms = opts.timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return out;
  }
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  const bool ownLength = std::any_of(headers.begin(), headers.end(),
                                     [](const std::string& h) { return h.rfind("Content-Length:", 0) == 0; });
  if (!ownLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (auto& h : headers) req += h + "\r\n";
  req += "\r\n" + body;
  std::string raw;
  char buf[16384];
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  } else {
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return out;
  out.head = raw.substr(0, split);
  out.body = raw.substr(split + 4);
  if (out.head.size() > 12) out.status = std::atoi(out.head.substr(9, 3).c_str());
  return out;
}

}  // namespace korvel::e2e
