// The node side of the relay protocol: what a node client program does, for
// tests, tools and the benchmark. Blocking sockets; one thread per client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/crypto/keys.h"
#include "pkg/relay/protocol.h"

namespace korvel::relay {

// A node's key pair and the text the control plane knows it by.
struct NodeIdentity {
  crypto::KeyPair keys;
  std::string keyText;  // standard base64 of the public key
  Hash hash;            // KeyHash(keyText)
};
Result<NodeIdentity> NewNodeIdentity();

struct DialOptions {
  std::string sourceAddr;                    // local address to bind, empty for any
  std::chrono::milliseconds timeout{10000};  // connect and handshake
};

class NodeClient {
 public:
  ~NodeClient();
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // Connects to host:port and completes the handshake. The relay never says
  // whether it accepted: a refusal shows as the connection closing, which
  // the first ReadFrame reports.
  static Result<std::unique_ptr<NodeClient>> Dial(const std::string& host, uint16_t port, const NodeIdentity& id,
                                                  std::string_view token, const DialOptions& opts = {});
  // Just the TCP connection, for sending hand-made handshake bytes.
  static Result<std::unique_ptr<NodeClient>> Connect(const std::string& host, uint16_t port,
                                                     const DialOptions& opts = {});

  // The node's side of the handshake on a connected client.
  Status Handshake(std::string_view keyText, const crypto::Key32& privateKey, std::string_view token);

  Status SendData(const Hash& to, std::string_view payload);
  Status SendPing(std::string_view payload = {});
  Status SendFrame(uint8_t type, const Hash& address, std::string_view payload);
  Status WriteRaw(const void* data, size_t n);

  // Reads one frame; errors: "EOF", "timeout" or the socket error text.
  Result<Frame> ReadFrame();
  // Reads exactly n bytes (for handshake messages).
  Result<std::string> ReadExact(size_t n);
  // 0 = wait forever.
  void SetReadTimeout(std::chrono::milliseconds t);
  // True when the relay closed the connection within the wait.
  bool WaitClosed(std::chrono::milliseconds wait);

  int fd() const { return fd_; }
  void Close();

 private:
  explicit NodeClient(int fd) : fd_(fd) {}
  Status Fill(size_t want);

  int fd_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
  size_t rpos_ = 0, wpos_ = 0;
};

}  // namespace korvel::relay
