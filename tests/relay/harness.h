// Runs the real korvel-relay binary for end-to-end tests and talks to it over
// real sockets: relay connections through NodeClient, metrics over HTTP.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/relay/client.h"

namespace korvel::relay::e2e {

inline constexpr const char* kSecret = "e2e relay secret";
// A key of RelayProcess::Start's env that sets the relay's open-file limit
// (soft and hard) instead of a variable.
inline constexpr const char* kNofileLimit = "(nofile)";

std::string RelayBinary();
uint16_t FreePort();

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
Result<HttpResult> HttpGet(uint16_t port, const std::string& target, const std::string& authorization = "");

class RelayProcess {
 public:
  // Starts the relay with the given flags and extra environment; the relay
  // listens on a free loopback port and, unless flags say otherwise, serves
  // metrics on another.
  static Result<std::unique_ptr<RelayProcess>> Start(std::vector<std::string> flags = {},
                                                     std::map<std::string, std::string> env = {},
                                                     bool waitReady = true);
  ~RelayProcess();

  uint16_t port() const { return port_; }
  uint16_t metricsPort() const { return metricsPort_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits; returns the exit status (or -1).
  int Stop();
  // Waits for the process to end by itself.
  int Wait();
  std::string Log() const;
  bool WaitForLog(const std::string& needle, int ms = 5000) const;

  // A connection of a fresh node of mesh, handshake done. Each call uses its
  // own loopback source address so tests do not spend one address's
  // handshake budget.
  Result<std::unique_ptr<NodeClient>> Join(const NodeIdentity& id, const std::string& mesh);
  Result<std::unique_ptr<NodeClient>> Connect();
  std::string NextSource();

  Result<nlohmann::json> MetricsJSON(const std::string& query = "");
  uint64_t Counter(const std::string& jsonKey);
  // Counters are added once per batch of frames, possibly after a frame of
  // that batch already reached its receiver on another thread: waits up to
  // ms until the counter reaches want and returns its last value.
  uint64_t WaitCounter(const std::string& jsonKey, uint64_t want, int ms = 3000);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t metricsPort_ = 0;
  std::string logPath_;
  int nextSource_ = 0;
};

std::string Mint(const NodeIdentity& id, const std::string& mesh, const std::string& secret = kSecret);

}  // namespace korvel::relay::e2e
