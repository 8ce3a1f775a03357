// The write side of the data path. Frames queued for a receiver are written
// by whoever holds its connection's write token: the reading thread that
// queued them (flush, right after its read) while the socket has room, or
// the receiver's own send task, which waits for room when the socket is full
// and gives the receiver writeTimeout to make progress.
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/relay/buffer_pool.h"
#include "pkg/relay/connection.h"
#include "pkg/relay/relay_client.h"
#include "pkg/relay/server.h"

namespace korvel::relay {

using boost::system::error_code;
using std::chrono::steady_clock;

RelayServer::WriteResult RelayServer::writeSome(RelayClient& cl, size_t& wrote) {
  constexpr size_t kBatch = 128;
  const int fd = cl.conn->sock.native_handle();
  auto& pend = cl.pending;
  iovec iov[kBatch];
  wrote = 0;
  for (;;) {
    OutFrame f;
    while (pend.size() < kBatch && cl.SendCh.TryPop(f)) pend.push_back(f);
    if (pend.empty()) return WriteResult::kDrained;
    const size_t n = pend.size();
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t skip = i == 0 ? cl.pendingOffset : 0;
      iov[i].iov_base = const_cast<uint8_t*>(pend[i].data) + skip;
      iov[i].iov_len = pend[i].len - skip;
      total += iov[i].iov_len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteResult::kBlocked;
      return WriteResult::kFailed;
    }
    const size_t done = static_cast<size_t>(w);
    wrote += done;
    cl.bytesSent.fetch_add(done, std::memory_order_relaxed);
    cl.mesh->bytesSent.fetch_add(done, std::memory_order_relaxed);
    metrics_->bytesSent.fetch_add(done, std::memory_order_relaxed);
    // Release the frames written in full; keep the position in the next.
    size_t adv = cl.pendingOffset + done, k = 0;
    while (k < n && adv >= pend[k].len) {
      adv -= pend[k].len;
      ChunkUnref(pend[k].chunk);
      ++k;
    }
    pend.erase(pend.begin(), pend.begin() + static_cast<std::ptrdiff_t>(k));
    cl.pendingOffset = adv;
    if (done < total) return WriteResult::kBlocked;  // the socket took only part
  }
}

void RelayServer::flush(RelayClient& cl) {
  Conn& c = *cl.conn;
  // Orders the caller's queue pushes before the looks below, pairing with
  // the writer's fence before it checks the queue on leaving.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (;;) {
    // A full socket is the send task's: it writes when there is room.
    if (c.blocked.load(std::memory_order_seq_cst)) return;
    // Someone else is writing; they look at the queue again before leaving.
    if (c.writeToken.exchange(true, std::memory_order_seq_cst)) return;
    size_t wrote;
    const WriteResult r = writeSome(cl, wrote);
    if (r != WriteResult::kDrained) c.blocked.store(true, std::memory_order_seq_cst);
    c.writeToken.store(false, std::memory_order_seq_cst);
    if (r != WriteResult::kDrained) {
      c.Wake();  // the send task waits for room (or finds the error and closes)
      return;
    }
    // A frame queued while the token was held may have been left to us.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (cl.SendCh.Empty()) return;
  }
}

asio::awaitable<void> RelayServer::sendLoop(std::shared_ptr<RelayClient> cl) {
  Conn& c = *cl->conn;
  bool deadlineSet = false;
  while (!c.closed) {
    if (c.writeToken.exchange(true, std::memory_order_seq_cst)) {
      // A sender's thread is writing for a moment; look again after it.
      co_await asio::post(c.ioc, asio::use_awaitable);
      continue;
    }
    size_t wrote;
    const WriteResult r = writeSome(*cl, wrote);
    if (r == WriteResult::kDrained) c.blocked.store(false, std::memory_order_seq_cst);
    if (r == WriteResult::kBlocked) c.blocked.store(true, std::memory_order_seq_cst);
    c.writeToken.store(false, std::memory_order_seq_cst);
    if (r == WriteResult::kFailed) {
      c.CloseNow();
      break;
    }
    if (wrote != 0 && deadlineSet) {
      deadlineSet = false;
      c.writeDeadline = steady_clock::time_point::max();
    }
    if (r == WriteResult::kBlocked) {
      if (!deadlineSet) {
        // The receiver is not keeping up: it has writeTimeout to take more
        // before the connection is given up.
        deadlineSet = true;
        c.writeDeadline = steady_clock::now() + opts_.writeTimeout;
        c.DeadlineBy(c.writeDeadline);
      }
      error_code ec;
      co_await c.sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        c.CloseNow();
        break;
      }
      continue;
    }
    // Drained: sleep until a flush finds the socket full or frames wait.
    c.sleeping.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!cl->SendCh.Empty() || c.blocked.load(std::memory_order_seq_cst)) {
      c.sleeping.store(false);
      continue;
    }
    c.wake.expires_at(steady_clock::time_point::max());
    error_code ec;
    co_await c.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace korvel::relay
