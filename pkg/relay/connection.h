// The socket side of one relay connection. Everything here runs on its
// io_context's single thread except Close() and Wake(), which post to it,
// and the write token, which a reading thread of another connection may
// take to write frames it queued (see send.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/relay/handshake.h"

namespace korvel::relay {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using steady_clock = std::chrono::steady_clock;

  Conn(asio::io_context& ioc, tcp::socket sock) : ioc(ioc), sock(std::move(sock)), watchdogTimer(ioc), wake(ioc) {}

  asio::io_context& ioc;
  tcp::socket sock;
  asio::steady_timer watchdogTimer;
  asio::steady_timer wake;
  std::string remote;
  bool closed = false;
  steady_clock::time_point readDeadline = steady_clock::time_point::max();
  steady_clock::time_point writeDeadline = steady_clock::time_point::max();
  steady_clock::time_point armedAt = steady_clock::time_point::max();
  std::atomic<bool> sleeping{false};
  // The right to write to the socket. A sender's thread that queued frames
  // takes it to write them at once (saving a wake-up of this connection's
  // thread); the send task takes it otherwise. It is held only across
  // non-blocking calls, never across a wait, and CloseNow takes it for good,
  // so the descriptor is never closed (and reused) under a writer.
  std::atomic<bool> writeToken{false};
  // The socket was found full: only the send task writes, once there is room.
  std::atomic<bool> blocked{false};

  void CloseNow() {
    if (closed) return;
    closed = true;
    while (writeToken.exchange(true, std::memory_order_seq_cst)) std::this_thread::yield();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    watchdogTimer.cancel();
    wake.cancel();
  }
  void Close() {
    asio::post(ioc, [self = shared_from_this()] { self->CloseNow(); });
  }
  // Makes the watchdog fire no later than t.
  void DeadlineBy(steady_clock::time_point t) {
    if (t < armedAt) {
      armedAt = t;
      watchdogTimer.expires_at(t);  // wakes the watchdog, which re-arms
    }
  }
  void Wake() {
    if (sleeping.load(std::memory_order_seq_cst) && sleeping.exchange(false)) {
      asio::post(ioc, [self = shared_from_this()] { self->wake.cancel(); });
    }
  }
};

}  // namespace korvel::relay
