// A receiver's queue of frames to write: bounded, multi-producer (every
// reading thread may queue for it), never blocking (D. Vyukov's array
// queue). Pushes and pops happen once per forwarded frame, so the whole
// queue is inline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkg/relay/buffer_pool.h"

namespace korvel::relay {

// A queued frame: a slice of a chunk, or (chunk null) a static frame.
struct OutFrame {
  Chunk* chunk = nullptr;
  const uint8_t* data = nullptr;
  uint32_t len = 0;
};

class SendQueue {
 public:
  explicit SendQueue(size_t capacity) : cap_(capacity), cells_(new Cell[capacity]) {
    for (size_t i = 0; i < cap_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  ~SendQueue() {
    OutFrame f;
    while (TryPop(f)) ChunkUnref(f.chunk);
  }

  // False when full.
  bool TryPush(const OutFrame& f) {
    size_t pos = enq_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % cap_];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.v = f;
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
  }

  // False when empty.
  bool TryPop(OutFrame& f) {
    size_t pos = deq_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % cap_];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          f = cell.v;
          cell.seq.store(pos + cap_, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // empty
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
  }

  bool Empty() const {
    size_t pos = deq_.load(std::memory_order_acquire);
    const Cell& cell = cells_[pos % cap_];
    return cell.seq.load(std::memory_order_acquire) != pos + 1;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    OutFrame v;
  };
  const size_t cap_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> enq_{0};
  alignas(64) std::atomic<size_t> deq_{0};
};

}  // namespace korvel::relay
