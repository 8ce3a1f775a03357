// Shared pieces of the fault and abuse tests: a private PostgreSQL cluster
// that a test may stop and start, HTTP requests that give up instead of
// hanging, registrations over the pinned gRPC channel, and what /proc says
// about a server process.
#pragma once

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "control.grpc.pb.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "tests/server/harness.h"

namespace korvel::e2e::faults {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline std::string SourceDir() { return KORVEL_SOURCE_DIR; }

// Runs a shell command; its standard output, and the exit status in status.
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A PostgreSQL cluster of this test alone (scripts/pg.sh on a free port), so
// that stopping it disturbs no other test.
class PrivatePostgres {
 public:
  PrivatePostgres() : port_(FreePort()) {
    char tmpl[] = "/tmp/korvel-faults-pg-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~PrivatePostgres() {
    Stop();
    fs::remove_all(dir_);
  }
  // The DSN, or empty when the cluster did not start (error() says why).
  std::string Start() {
    int st = 0;
    std::string out = Shell(Env() + " start " + dir_ + " 2>&1", &st);
    if (st != 0) {
      error_ = out;
      return "";
    }
    return TrimSpace(out);
  }
  void Stop() { Shell(Env() + " stop " + dir_ + " 2>&1"); }
  const std::string& error() const { return error_; }

 private:
  std::string Env() const { return "KORVEL_PG_PORT=" + std::to_string(port_) + " " + SourceDir() + "/scripts/pg.sh"; }
  int port_;
  std::string dir_, error_;
};

using Reply = e2e::HTTPReply;

// One HTTP/1.1 request over a fresh connection that gives up after timeout,
// from source when given (the server limits requests per client address).
inline Reply Request(int port, bool tls, const std::string& method, const std::string& target,
                     const std::vector<std::string>& headers = {}, const std::string& body = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(15), const std::string& source = "") {
  return e2e::HTTPDo(port, tls, method, target, body, headers, {timeout, source});
}

// Loopback source addresses in turn, so that a test's load looks like many
// clients to the per-address limiters.
inline std::string NextSource() {
  static std::atomic<int> n{0};
  int i = n++;
  return "127.0." + std::to_string(10 + i / 250 % 200) + "." + std::to_string(1 + i % 250);
}

inline std::string RandomNodeKey() { return Base64Encode(*RandomBytes(32)); }

// The control service as an administrator and as a device.
class Control {
 public:
  Control(Server& s, std::string adminKey)
      : stub_(v1::ControlService::NewStub(PinnedChannel(s))), admin_(std::move(adminKey)) {}
  grpc::Status CreateKey(const std::string& mesh, std::string* key) {
    grpc::ClientContext c;
    Admin(c, mesh);
    v1::CreatePreAuthKeyRequest req;
    req.set_reusable(true);
    v1::CreatePreAuthKeyResponse r;
    auto st = stub_->CreatePreAuthKey(&c, req, &r);
    *key = r.key();
    return st;
  }
  grpc::Status Register(const std::string& nodeKey, const std::string& authKey, v1::RegisterNodeResponse* out) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::RegisterNodeRequest req;
    req.set_node_key(nodeKey);
    req.set_auth_key(authKey);
    req.set_hostname("storm");
    req.set_os("linux");
    return stub_->RegisterNode(&c, req, out);
  }
  grpc::Status ListNodes(const std::string& mesh) {
    grpc::ClientContext c;
    Admin(c, mesh);
    v1::ListNodesResponse r;
    return stub_->ListNodes(&c, {}, &r);
  }
  v1::ControlService::Stub& stub() { return *stub_; }

 private:
  void Admin(grpc::ClientContext& c, const std::string& mesh) {
    c.AddMetadata("authorization", "Bearer " + admin_);
    c.AddMetadata("mesh_id", mesh);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }
  std::unique_ptr<v1::ControlService::Stub> stub_;
  std::string admin_;
};

// A field of /proc/PID/status in its own unit (threads, kB).
inline long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

inline long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

// Latencies in milliseconds, summarised as median / 95th percentile / max.
struct Latencies {
  std::mutex mu;
  std::vector<double> ms;
  int failures = 0;
  void Add(double v) {
    std::lock_guard l(mu);
    ms.push_back(v);
  }
  void Fail() {
    std::lock_guard l(mu);
    ++failures;
  }
  std::string Summary() {
    std::lock_guard l(mu);
    if (ms.empty()) return "no answer (" + std::to_string(failures) + " failed)";
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    char buf[160];
    std::snprintf(buf, sizeof buf, "n=%zu median %.1f ms, p95 %.1f ms, max %.1f ms, %d failed", ms.size(), at(0.5),
                  at(0.95), ms.back(), failures);
    return buf;
  }
};

// A small tmpfs of its own, for a full disk; unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    char tmpl[] = "/tmp/korvel-faults-disk-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    fs::remove_all(path_);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return path_; }
  // Fills what is left with one file; returns its path.
  fs::path Fill() {
    fs::path filler = path_ / "filler";
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    std::string block(4096, 'f');
    while (out.write(block.data(), block.size())) {
    }
    out.close();
    return filler;
  }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace korvel::e2e::faults
