/*
 * Starts the relay binary as a child process on free loopback ports, with its stderr captured in a
 * temporary log file, and optionally polls until it accepts connections. A RelayProcess owns the
 * child and the log: the destructor kills and reaps the child and deletes the log, while Stop and
 * Wait reap it and return its exit code. Tests connect through Connect or Join, each from a fresh
 * loopback source address, and read counters by fetching /metrics.json with the minimal HTTP
 * client here. Start must succeed before anything else is called on the process.
 */
#include "tests/relay/harness.h"

#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/relay/token.h"
#include "tests/server/process.h"
#include "pkg/json/json.h"

namespace korvel::relay::e2e {

// Falls back to the current directory when KORVEL_BUILD_DIR is unset.
std::string RelayBinary() {
  const char* dir = std::getenv("KORVEL_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/cmd/korvel-relay/korvel-relay";
}

uint16_t FreePort() { return static_cast<uint16_t>(korvel::e2e::FreePort()); }

// The token binds the node's key text and the mesh to the secret, stamped with the current time.
std::string Mint(const NodeIdentity& id, const std::string& mesh, const std::string& secret) {
  return *MintMembershipToken(secret, id.keyText, mesh, Time::Now());
}

// Sends one GET with Connection: close and reads until recv returns 0 or an error, so the whole
// response is whatever arrived before the peer closed.
Result<HttpResult> HttpGet(uint16_t port, const std::string& target, const std::string& authorization) {
  auto c = NodeClient::Connect("127.0.0.1", port);
  if (!c) return Fail(c.error());
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", target);
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  req += "\r\n";
  if (auto st = (*c)->WriteRaw(req.data(), req.size()); !st) return Fail(st.error());
  std::string resp;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv((*c)->fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  auto end = resp.find("\r\n\r\n");
  if (end == std::string::npos) return Fail("malformed HTTP response: " + resp);
  HttpResult r;
  std::istringstream head(resp.substr(0, end));
  std::string line;
  std::getline(head, line);
  // The status code is characters 9 to 11 of the status line, e.g. "HTTP/1.1 200 OK" gives "200".
  r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names are lowercased and values trimmed; a repeated header keeps its last value.
    r.headers[ToLower(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
  }
  r.body = resp.substr(end + 4);
  return r;
}

Result<std::unique_ptr<RelayProcess>> RelayProcess::Start(std::vector<std::string> flags,
                                                          std::map<std::string, std::string> env, bool waitReady) {
  auto p = std::make_unique<RelayProcess>();
  p->port_ = FreePort();
  bool hasMetrics = false;
  // A caller-supplied --metrics-addr suppresses the default one, so metricsPort_ is not set here
  // and readiness then waits only for the relay port.
  for (const auto& f : flags) hasMetrics |= f.rfind("--metrics-addr", 0) == 0;
  std::vector<std::string> args = {RelayBinary(), "--addr", fmt::format("127.0.0.1:{}", p->port_)};
  if (!hasMetrics) {
    p->metricsPort_ = FreePort();
    args.push_back(fmt::format("--metrics-addr=127.0.0.1:{}", p->metricsPort_));
  }
  args.insert(args.end(), flags.begin(), flags.end());
  // Supplies the default secret unless the caller chose one.
  if (!env.contains("KORVEL_RELAY_SECRET")) env["KORVEL_RELAY_SECRET"] = kSecret;
  char tmpl[] = "/tmp/korvel-relay-e2e-XXXXXX";
  int logFd = ::mkstemp(tmpl);
  p->logPath_ = tmpl;
  pid_t pid = ::fork();
  // In the child, stderr goes to the log, and inherited KORVEL_METRICS_KEY and KORVEL_RELAY_SECRET
  // are dropped, so only the env map decides them.
  if (pid == 0) {
    ::dup2(logFd, 2);
    ::unsetenv("KORVEL_METRICS_KEY");
    ::unsetenv("KORVEL_RELAY_SECRET");
    for (const auto& [k, v] : env) {
      if (k == kNofileLimit) {
        // Not an environment variable: the open-file limit the relay starts
        // with (soft and hard).
        rlimit r{};
        r.rlim_cur = r.rlim_max = static_cast<rlim_t>(std::stoul(v));
        ::setrlimit(RLIMIT_NOFILE, &r);
        continue;
      }
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Exit status 127 if exec fails.
    _exit(127);
  }
  ::close(logFd);
  p->pid_ = pid;
  if (waitReady) {
    // Exactly one probe reaches the relay port (it counts as one failed
    // handshake), so tests can rely on the count it leaves.
    bool relayUp = false;
    // Polls up to 500 times at 10 ms, about five seconds in all.
    for (int i = 0; i < 500; ++i) {
      // relayUp latches, so the relay port is probed only until its first success; only the
      // metrics port is probed again.
      relayUp = relayUp || NodeClient::Connect("127.0.0.1", p->port_);
      if (relayUp && (p->metricsPort_ == 0 || NodeClient::Connect("127.0.0.1", p->metricsPort_))) return p;
      int status;
      // A child that has already exited is reaped here, so the destructor has no process to kill.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        p->pid_ = -1;
        return Fail("relay exited early: " + p->Log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Fail("relay did not start listening: " + p->Log());
  }
  return p;
}

// SIGKILL gives no chance to flush or exit cleanly; use Stop when the exit code matters.
RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!logPath_.empty()) ::unlink(logPath_.c_str());
}

// Returns the exit code, or -1 if the child died from a signal or was already reaped.
int RelayProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return Wait();
}

int RelayProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RelayProcess::Log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rereads the whole log every 10 ms, for ms/10 tries; an ms below 10 checks nothing and returns
// false.
bool RelayProcess::WaitForLog(const std::string& needle, int ms) const {
  for (int i = 0; i < ms / 10; ++i) {
    if (Log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string RelayProcess::NextSource() {
  ++nextSource_;
  return fmt::format("127.0.{}.{}", 1 + nextSource_ / 250, 1 + nextSource_ % 250);
}

Result<std::unique_ptr<NodeClient>> RelayProcess::Connect() {
  DialOptions o;
  o.sourceAddr = NextSource();
  return NodeClient::Connect("127.0.0.1", port_, o);
}

Result<std::unique_ptr<NodeClient>> RelayProcess::Join(const NodeIdentity& id, const std::string& mesh) {
  DialOptions o;
  o.sourceAddr = NextSource();
  auto c = NodeClient::Dial("127.0.0.1", port_, id, Mint(id, mesh), o);
  if (!c) return c;
  // The relay says nothing on success; a ping answered proves registration.
  if (auto st = (*c)->SendPing(); !st) return Fail(st.error());
  (*c)->SetReadTimeout(std::chrono::milliseconds(5000));
  auto f = (*c)->ReadFrame();
  if (!f) return Fail(Error::Wrap("no pong after handshake", f.error()));
  if (f->type != FramePong) return Fail("first frame is not a pong");
  return c;
}

Result<nlohmann::json> RelayProcess::MetricsJSON(const std::string& query) {
  auto r = HttpGet(metricsPort_, "/metrics.json" + query);
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(fmt::format("status {}: {}", r->status, r->body));
  auto v = nlohmann::json::parse(r->body, nullptr, false);
  if (v.is_discarded()) return Fail("bad JSON: " + r->body);
  return v;
}

// Returns UINT64_MAX when the metrics fetch fails.
uint64_t RelayProcess::Counter(const std::string& key) {
  auto v = MetricsJSON();
  if (!v) return UINT64_MAX;
  return (*v)[key].get<uint64_t>();
}

uint64_t RelayProcess::WaitCounter(const std::string& key, uint64_t want, int ms) {
  uint64_t v = Counter(key);
  // Polls every 20 ms until the value reaches want or ms has elapsed, and returns the last value
  // read for the caller to compare; a failed fetch returns UINT64_MAX, which ends the loop at
  // once.
  for (int waited = 0; v < want && waited < ms; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    v = Counter(key);
  }
  return v;
}

}  // namespace korvel::relay::e2e
