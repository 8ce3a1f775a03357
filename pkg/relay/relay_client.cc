/*
 * Builds a relay client, derives its key hash, and reads or zeroes its traffic counters.
 */
#include "pkg/relay/relay_client.h"

#include <utility>

namespace korvel::relay {

RelayClient::RelayClient(std::string nodeKey, std::string meshID, std::shared_ptr<Conn> c, size_t queueLen)
    : NodeKey(std::move(nodeKey)),
      MeshID(std::move(meshID)),
      hash(KeyHash(NodeKey)),
      hashKey(HashValue(hash)),
      conn(std::move(c)),
      SendCh(queueLen) {}

// Each counter is loaded on its own, so the snapshot is not taken at a single instant.
NodeUsage RelayClient::usage() const {
  return NodeUsage{bytesSent.load(), bytesReceived.load(), framesSent.load(), framesReceived.load(),
                   framesDropped.load()};
}

void RelayClient::resetUsage() {
  bytesSent.store(0);
  bytesReceived.store(0);
  framesSent.store(0);
  framesReceived.store(0);
  framesDropped.store(0);
}

RelayClient::~RelayClient() {
  // Frames left partly written still hold chunk references; frames still queued are released by
  // SendQueue's own destructor.
  for (const auto& f : pending) ChunkUnref(f.chunk);
}

}  // namespace korvel::relay
