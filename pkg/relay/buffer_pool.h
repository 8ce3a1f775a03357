// Receive buffers. A connection reads into a reference-counted chunk and
// forwards each frame as a slice of it, so a payload is never copied between
// the sender's socket and the receiver's. Chunks of the standard size go
// back to a small pool of the thread that drops the last reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvel::relay {

inline constexpr size_t kChunkSize = 64 * 1024;  // the read buffer of a connection

struct Chunk {
  std::atomic<uint32_t> refs;
  uint32_t cap;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// A chunk of at least max(minCap, kChunkSize) bytes holding one reference.
Chunk* ChunkNew(size_t minCap);
// Pools or frees a chunk whose last reference is gone.
void ChunkRecycle(Chunk* c);

// Taken and dropped once per forwarded frame: inline, and only the last
// reference leaves the caller.
inline void ChunkRef(Chunk* c) { c->refs.fetch_add(1, std::memory_order_relaxed); }

inline void ChunkUnref(Chunk* c) {
  if (c == nullptr) return;
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ChunkRecycle(c);
}

}  // namespace korvel::relay
