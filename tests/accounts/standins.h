// The account suite's pieces outside korvel-server: a test PKI, the Python
// stand-ins as child processes, and an HTTPS client that pins the server it
// talks to and picks its own loopback source address.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/clienttrust/testtls.h"
#include "pkg/tlsid/tlsid.h"
#include "tests/server/process.h"

extern char** environ;

namespace korvel::accounts_e2e {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline const char* kPython = KORVEL_ACCOUNTS_PYTHON;
inline const char* kHere = KORVEL_ACCOUNTS_DIR;
inline const char* kMailRelay = KORVEL_MAIL_RELAY_SCRIPT;

// A CA and one leaf for 127.0.0.1 and localhost, in files: the stand-ins
// serve the leaf and the server trusts the CA through SSL_CERT_FILE.
struct Pki {
  testtls::Key caKey = testtls::Key::NewEC(), leafKey = testtls::Key::NewEC();
  testtls::Cert ca = testtls::Cert::Make({.commonName = "korvel accounts test CA", .isCA = true}, caKey);
  testtls::Cert leaf = testtls::Cert::Make(
      {.commonName = "127.0.0.1", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}}, leafKey, &ca, &caKey);
  testtls::TempFile caFile{ca.PEM()}, leafFile{leaf.PEM()}, leafKeyFile{leafKey.PEM()};
};

// A child process whose standard input stays open for its whole life (the
// stand-ins run until it closes, so none outlives the test binary) and
// whose standard output and error go to files.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    static std::atomic<int> counter{0};
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    out_ = std::filesystem::temp_directory_path() / ("korvel-acct-out-" + tag);
    err_ = std::filesystem::temp_directory_path() / ("korvel-acct-err-" + tag);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      throw std::runtime_error("spawn " + argv[0]);
    }
    stdin_ = in[1];
  }
  ~Child() {
    ::close(stdin_);
    int st = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    std::filesystem::remove(out_);
    std::filesystem::remove(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (auto& l : Split(e2e::ReadFile(out_), "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  std::string Stderr() const { return e2e::ReadFile(err_); }

  // The port of the first "listening PORT" line (start-up only; every
  // later event is written before the stand-in answers the request that
  // caused it, so it is read without waiting).
  int WaitListening() {
    for (int i = 0; i < 1500; ++i) {
      for (auto& l : Lines())
        if (l.starts_with("listening ")) return std::stoi(l.substr(10));
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("a stand-in did not start: " + Stderr());
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::filesystem::path out_, err_;
};

// ---------------------------------------------------------------------------
// HTTPS client.

struct Reply {
  int status = 0;
  std::string error;                           // transport or pin failure
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  json Json() const { return json::parse(body, nullptr, false); }
  // The message of the JSON error body, or a description of what came.
  std::string Message() const {
    auto j = Json();
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
    return "<no error body: " + error + " " + body + ">";
  }
  std::string Describe() const { return std::to_string(status) + " " + body + error; }
};

struct Call {
  std::string method = "GET", path, body;
  std::vector<std::string> headers;
  std::string source;  // loopback source address; empty: a fresh one
};

// Every open account route is limited per client address, so each request
// comes from an address of its own within 127.0.0.0/8 unless told otherwise.
inline std::string FreshSource() {
  static std::atomic<int> n{0};
  int i = n++;
  return "127.0." + std::to_string(1 + (i / 250) % 250) + "." + std::to_string(2 + i % 250);
}

inline std::string DecodeChunked(const std::string& in) {
  std::string out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += in.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// One request over a fresh TLS connection to 127.0.0.1:port. With a pin,
// the connection is used only when the leaf certificate's key matches it.
inline Reply HTTPS(int port, const Call& call, const std::string& pin = "") {
  Reply out;
  std::string source = call.source.empty() ? FreshSource() : call.source;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    out.error = "connect from " + source + " failed";
    ::close(fd);
    return out;
  }
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  if (SSL_connect(ssl.get()) != 1) {
    out.error = "TLS handshake failed";
    ::close(fd);
    return out;
  }
  if (!pin.empty()) {
    X509* cert = SSL_get1_peer_certificate(ssl.get());
    std::string got = cert ? tlsid::PinFromCertificate(cert).String() : "";
    X509_free(cert);
    if (got != pin) {
      out.error = "server presented " + got + ", pinned " + pin;
      ::close(fd);
      return out;
    }
  }
  std::string req = call.method + " " + call.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(call.body.size()) + "\r\n";
  if (!call.body.empty()) req += "Content-Type: application/json\r\n";
  for (auto& h : call.headers) req += h + "\r\n";
  req += "\r\n" + call.body;
  SSL_write(ssl.get(), req.data(), static_cast<int>(req.size()));
  std::string raw;
  char buf[16384];
  int n;
  while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos || raw.size() < 12) {
    out.error = "no HTTP answer: " + raw;
    return out;
  }
  auto lines = Split(raw.substr(0, split), "\r\n");
  out.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon != std::string::npos)
      out.headers[ToLower(lines[i].substr(0, colon))] = TrimSpace(lines[i].substr(colon + 1));
  }
  out.body = raw.substr(split + 4);
  if (ToLower(out.headers["transfer-encoding"]) == "chunked") out.body = DecodeChunked(out.body);
  return out;
}

// ---------------------------------------------------------------------------
// The identity-provider stand-in (identity_provider.py).

struct AppleRole {
  std::string keyFile, teamID, keyID, clientID;
};

class Provider {
 public:
  Provider(const Pki& pki, const std::optional<AppleRole>& apple = std::nullopt) {
    std::vector<std::string> argv = {kPython,  std::string(kHere) + "/identity_provider.py",
                                     "--cert", pki.leafFile.path(),
                                     "--key",  pki.leafKeyFile.path()};
    if (apple)
      argv.insert(argv.end(), {"--apple-key-file", apple->keyFile, "--apple-team-id", apple->teamID, "--apple-key-id",
                               apple->keyID, "--apple-client-id", apple->clientID});
    child_ = std::make_unique<Child>(argv);
    port_ = child_->WaitListening();
  }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string issuer() const { return base(); }

  // A token signed as asked (see identity_provider.py for the algorithms).
  std::string Mint(const std::string& kid, const std::string& alg, const json& claims, const json& header = nullptr) {
    json req = {{"kid", kid}, {"alg", alg}, {"claims", claims}};
    if (!header.is_null()) req["header"] = header;
    return Post("/test/mint", req).at("token").get<std::string>();
  }
  void AddKey(const std::string& kid, const std::string& kty, bool publish) {
    Post("/test/keys", {{"kid", kid}, {"kty", kty}, {"publish", publish}});
  }
  // The grant /auth/token answers for code, once.
  void AddCode(const std::string& code, const std::string& sub, const std::string& refreshToken,
               const std::optional<std::string>& idToken = std::nullopt) {
    json req = {{"code", code}, {"sub", sub}, {"refresh_token", refreshToken}};
    if (idToken) req["id_token"] = *idToken;
    Post("/test/codes", req);
  }
  // What /auth/revoke answers from now on (200: revocations succeed).
  void SetRevokeStatus(int status) { Post("/test/revoke-status", {{"status", status}}); }
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (auto& l : child_->Lines())
      if (!l.starts_with("listening ")) out.push_back(l);
    return out;
  }
  // The refresh tokens revoked so far, in order.
  std::vector<std::string> Revoked() const {
    std::vector<std::string> out;
    for (auto& e : Events())
      if (e.starts_with("revoke ok ")) out.push_back(e.substr(10));
    return out;
  }
  std::vector<std::string> Denials() const {
    std::vector<std::string> out;
    for (auto& e : Events())
      if (e.find(" denied ") != std::string::npos) out.push_back(e);
    return out;
  }

 private:
  json Post(const std::string& path, const json& body) {
    Reply r = HTTPS(port_, {.method = "POST", .path = path, .body = body.dump(), .source = "127.0.0.1"});
    if (r.status != 200) throw std::runtime_error("stand-in " + path + ": " + r.Describe() + child_->Stderr());
    return r.Json();
  }
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// The mail relay (pkg/mail/testdata/smtp_relay.py: STARTTLS + AUTH PLAIN).

class MailRelay {
 public:
  MailRelay(const Pki& pki, const std::string& user, const std::string& password)
      : child_({kPython, kMailRelay, "--cert", pki.leafFile.path(), "--key", pki.leafKeyFile.path(), "--user", user,
                "--password", password, "--auth-require-tls"}) {
    port_ = child_.WaitListening();
  }
  int port() const { return port_; }
  struct Message {
    bool tls = false;
    std::string from, to, data;
  };
  // Every message accepted so far (written before the relay answers DATA).
  std::vector<Message> Messages() const {
    std::vector<Message> out;
    for (auto& l : child_.Lines()) {
      auto w = Split(l, " ");
      if (w.size() != 5 || w[0] != "message") continue;
      auto data = Base64Decode(w[4]);
      out.push_back({w[1] == "tls", w[2], w[3], data ? *data : "<undecodable>"});
    }
    return out;
  }
  std::vector<std::string> AuthLines() const {
    std::vector<std::string> out;
    for (auto& l : child_.Lines())
      if (l.starts_with("auth ")) out.push_back(l);
    return out;
  }

 private:
  Child child_;
  int port_ = 0;
};

}  // namespace korvel::accounts_e2e
