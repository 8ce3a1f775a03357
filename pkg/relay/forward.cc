// The read side of the data path: a connection's read loop parses frames
// in place in its receive buffer and routes each data frame to its
// receiver's queue as a slice of that buffer; the receivers are flushed
// once per read (send.cc).
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/base/log.h"
#include "pkg/relay/buffer_pool.h"
#include "pkg/relay/connection.h"
#include "pkg/relay/relay_client.h"
#include "pkg/relay/server.h"

namespace korvel::relay {

using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

// Reads a connection may do before other tasks of its thread get a turn.
// One keeps readers from filling queues faster than writers can drain them.
constexpr int kReadsPerTurn = 1;

const uint8_t kPong[kFrameHeaderLen] = {FramePong, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

struct RelayServer::ForwardCache {
  uint64_t gen = 0;
  uint64_t hash = 0;
  std::shared_ptr<RelayClient> dest;
  bool sameMesh = false;
  // Clients given frames during the current read, to flush after it.
  std::vector<std::shared_ptr<RelayClient>> touched;
  void Touch(const std::shared_ptr<RelayClient>& c) {
    if (!touched.empty() && touched.back() == c) return;
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
  }
};

void RelayServer::relayPacket(RelayClient& from, Chunk* chunk, uint8_t* frame, uint32_t len, ForwardCache& cache,
                              uint64_t& forwarded, uint64_t& slow, uint64_t& noPeer) {
  // (Receivers of queued frames are flushed once per read, see readLoop.)
  const uint64_t h = HashValue(frame + 1);
  const uint64_t gen = tableGen_.load(std::memory_order_acquire);
  if (gen != cache.gen || h != cache.hash) {
    std::shared_ptr<RelayClient> dest;
    {
      std::shared_lock lock(mu_);
      if (auto it = byHash_.find(h); it != byHash_.end()) dest = it->second;
    }
    cache.gen = gen;
    cache.hash = h;
    cache.sameMesh = dest && dest->MeshID == from.MeshID;
    cache.dest = std::move(dest);
  }
  if (!cache.sameMesh) {
    ++noPeer;
    return;
  }
  if (const uint64_t quota = meshQuota_.load(std::memory_order_relaxed);
      quota != 0 && from.mesh->bytesSent.load(std::memory_order_relaxed) >= quota) {
    from.mesh->framesDroppedOverQuota.fetch_add(1, std::memory_order_relaxed);
    metrics_->droppedOverQuota.fetch_add(1, std::memory_order_relaxed);
    if (!from.mesh->overQuotaLogged.load(std::memory_order_relaxed) && !from.mesh->overQuotaLogged.exchange(true)) {
      Logf("[relay] mesh {} is over its monthly quota of {} bytes; dropping its frames until the month rolls over",
           from.MeshID, quota);
    }
    return;
  }
  std::memcpy(frame + 1, from.hash.data(), 8);
  ChunkRef(chunk);
  RelayClient& dest = *cache.dest;
  if (dest.Enqueue(OutFrame{chunk, frame, len})) {
    dest.framesSent.fetch_add(1, std::memory_order_relaxed);
    ++forwarded;
    cache.Touch(cache.dest);
  } else {
    ChunkUnref(chunk);
    dest.framesDropped.fetch_add(1, std::memory_order_relaxed);
    ++slow;
  }
}

asio::awaitable<void> RelayServer::readLoop(std::shared_ptr<RelayClient> cl) {
  Conn& c = *cl->conn;
  const int fd = c.sock.native_handle();
  Chunk* chunk = nullptr;
  size_t rpos = 0, wpos = 0;
  ForwardCache cache;
  auto lastRefresh = steady_clock::now();
  bool refreshed = false;
  // The deadline and lastSeen move only between frames: bytes that trickle
  // into an unfinished frame must not keep a connection alive.
  bool betweenFrames = true;
  int spins = 0;
  struct ChunkGuard {
    Chunk*& c;
    ~ChunkGuard() { ChunkUnref(c); }
  } guard{chunk};

  for (;;) {
    if (c.closed) break;
    const auto now = steady_clock::now();
    if (betweenFrames && (!refreshed || now - lastRefresh >= std::chrono::seconds(1))) {
      refreshed = true;
      lastRefresh = now;
      c.readDeadline = now + opts_.readTimeout;
      c.DeadlineBy(c.readDeadline);
      cl->lastSeen.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count(),
          std::memory_order_relaxed);
    }
    if (chunk == nullptr) {
      chunk = ChunkNew(kChunkSize);
      rpos = wpos = 0;
    }
    ssize_t n = ::recv(fd, chunk->data() + wpos, chunk->cap - wpos, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (rpos == wpos) {
        // Nothing half-read: hand the buffer back while the node is quiet,
        // so idle connections hold no receive memory.
        ChunkUnref(chunk);
        chunk = nullptr;
      }
      error_code ec;
      spins = 0;
      co_await c.sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (n <= 0) break;  // end of stream or error
    wpos += static_cast<size_t>(n);

    uint64_t frames = 0, bytes = 0, forwarded = 0, slow = 0, noPeer = 0;
    while (wpos - rpos >= kFrameHeaderLen) {
      uint8_t* f = chunk->data() + rpos;
      const size_t need = kFrameHeaderLen + FramePayloadLen(f);
      if (wpos - rpos < need) break;
      ++frames;
      bytes += need;
      switch (f[0]) {
        case FrameData:
          relayPacket(*cl, chunk, f, static_cast<uint32_t>(need), cache, forwarded, slow, noPeer);
          break;
        case FramePing:
          if (cl->Enqueue(OutFrame{nullptr, kPong, kFrameHeaderLen})) cache.Touch(cl);  // dropped silently when full
          break;
        default:
          break;  // unknown types are read in full and ignored
      }
      rpos += need;
    }
    betweenFrames = frames != 0 || rpos == wpos;
    if (frames != 0) {
      cl->framesReceived.fetch_add(frames, std::memory_order_relaxed);
      cl->bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
      cl->mesh->bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
      metrics_->framesReceived.fetch_add(frames, std::memory_order_relaxed);
      metrics_->bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
      if (forwarded) metrics_->framesForwarded.fetch_add(forwarded, std::memory_order_relaxed);
      if (slow) metrics_->droppedSlowClient.fetch_add(slow, std::memory_order_relaxed);
      if (noPeer) metrics_->droppedNoPeer.fetch_add(noPeer, std::memory_order_relaxed);
    }
    // Counted first, then sent: whoever sees a frame of this read sees it
    // counted too.
    for (auto& d : cache.touched) flush(*d);
    cache.touched.clear();

    // Make room for what comes next.
    if (rpos == wpos) {
      if (chunk->refs.load(std::memory_order_acquire) == 1) {
        rpos = wpos = 0;  // nobody holds a slice: reuse from the start
      } else if (chunk->cap - wpos < 2048) {
        ChunkUnref(chunk);
        chunk = nullptr;
      }
    } else {
      size_t need = kFrameHeaderLen;
      if (wpos - rpos >= kFrameHeaderLen) need += FramePayloadLen(chunk->data() + rpos);
      if (chunk->cap - rpos < need) {
        // The partial frame does not fit behind it: move it to a fresh buffer.
        Chunk* next = ChunkNew(need);
        std::memcpy(next->data(), chunk->data() + rpos, wpos - rpos);
        wpos -= rpos;
        rpos = 0;
        ChunkUnref(chunk);
        chunk = next;
      }
    }
    if (++spins >= kReadsPerTurn) {
      // Let the other connections of this thread have a turn.
      spins = 0;
      co_await asio::post(c.ioc, asio::use_awaitable);
    }
  }
}

}  // namespace korvel::relay
