/*
 * Allocates chunks with malloc as a header followed by the data bytes, and keeps up to kPoolMax
 * freed standard-size chunks in a per-thread free list for the next ChunkNew on that thread.
 * Larger chunks bypass the pool and are freed at once.
 */
#include "pkg/relay/buffer_pool.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace korvel::relay {

namespace {

constexpr size_t kPoolMax = 64;  // idle chunks kept per thread

struct ChunkPool {
  std::vector<Chunk*> free;
  ~ChunkPool() {
    for (Chunk* c : free) std::free(c);
  }
};
// Per thread; its destructor frees the pooled chunks when the thread exits.
thread_local ChunkPool tlPool;

}  // namespace

Chunk* ChunkNew(size_t minCap) {
  Chunk* c = nullptr;
  size_t cap = std::max(minCap, kChunkSize);
  // A pooled chunk may come from a chunk allocated on another thread; its cap is already
  // kChunkSize.
  if (cap == kChunkSize && !tlPool.free.empty()) {
    c = tlPool.free.back();
    tlPool.free.pop_back();
  } else {
    c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + cap));
    if (c == nullptr) std::abort();
    c->cap = static_cast<uint32_t>(cap);
  }
  // A recycled chunk arrives with refs at zero, so the count is set here on both paths.
  c->refs.store(1, std::memory_order_relaxed);
  return c;
}

void ChunkRecycle(Chunk* c) {
  if (c->cap == kChunkSize && tlPool.free.size() < kPoolMax) {
    tlPool.free.push_back(c);
  } else {
    std::free(c);
  }
}

}  // namespace korvel::relay
