// An admitted node as the relay keeps it: who it is, its mesh's account, its
// connection, the frames queued for it and what it has used this month.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/relay/protocol.h"
#include "pkg/relay/send_queue.h"
#include "pkg/relay/usage.h"

namespace korvel::relay {

class Conn;

class RelayClient {
 public:
  RelayClient(std::string nodeKey, std::string meshID, std::shared_ptr<Conn> conn, size_t queueLen);

  const std::string NodeKey;
  const std::string MeshID;
  const Hash hash;
  const uint64_t hashKey;
  std::shared_ptr<meshAccount> mesh;
  std::shared_ptr<Conn> conn;
  SendQueue SendCh;

  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> framesSent{0};
  std::atomic<uint64_t> framesReceived{0};
  std::atomic<uint64_t> framesDropped{0};
  std::atomic<int64_t> lastSeen{0};  // Unix nanoseconds

  // Frames taken from the queue but not yet written in full (the socket was
  // full), the first of them `pendingOffset` bytes in. Touched only by the
  // holder of the connection's write token.
  std::vector<OutFrame> pending;
  size_t pendingOffset = 0;

  ~RelayClient();
  NodeUsage usage() const;
  void resetUsage();
  // Queues without waiting; false when the queue is full. The frame goes
  // out at the next flush of this client.
  bool Enqueue(const OutFrame& f) { return SendCh.TryPush(f); }
};

}  // namespace korvel::relay
