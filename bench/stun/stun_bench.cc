// Measures STUN Binding answers per second: one serving thread (the real
// responder) and several client sockets that keep a window of requests in
// flight over loopback.
//
//   stun_bench [--clients=N] [--seconds=S] [--window=W]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <stop_token>
#include "pkg/stun/stun.h"

using namespace korvel;

int main(int argc, char** argv) {
  int clients = 4, seconds = 5, window = 64;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--clients=", 0) == 0)
      clients = std::stoi(a.substr(10));
    else if (a.rfind("--seconds=", 0) == 0)
      seconds = std::stoi(a.substr(10));
    else if (a.rfind("--window=", 0) == 0)
      window = std::stoi(a.substr(9));
    else {
      std::fprintf(stderr, "usage: %s [--clients=N] [--seconds=S] [--window=W]\n", argv[0]);
      return 2;
    }
  }
  std::stop_source serverStop;
  // Port 0 lets the kernel choose; WaitReady reports the bound address and the port is the text
  // after its last colon.
  stun::STUNServer server("127.0.0.1:0");
  std::thread serving([&] { (void)server.Serve(serverStop.get_token()); });
  auto bound = server.WaitReady();
  if (!bound) return 1;
  int port = std::stoi(bound->substr(bound->rfind(':') + 1));

  auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answers{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // Each thread captures port, window, stop and answers by reference; the loop variable c is
    // unused inside.
    threads.emplace_back([&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      // A 4 MiB receive buffer keeps bursts of up to a window of replies from being dropped by the
      // kernel.
      int buf = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Connecting the UDP socket fixes the peer, so send and recv need no address and only the
      // server's datagrams arrive.
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // A Binding Request header: type 0x0001, length 0, then the STUN magic cookie; every request
      // sent is identical.
      unsigned char req[20] = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
      unsigned char resp[64];
      int inflight = 0;
      uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        while (inflight < window) {
          // Non-blocking sends fill the window, stopping early when the socket buffer is full.
          if (send(fd, req, sizeof req, MSG_DONTWAIT) < 0) break;
          ++inflight;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
          // 50 ms without any reply means the outstanding requests are taken as lost.
          inflight = 0;  // lost datagrams: start a new window
          continue;
        }
        while (recv(fd, resp, sizeof resp, MSG_DONTWAIT) > 0) {
          --inflight;
          ++mine;
        }
      }
      // One atomic add per thread, not per answer.
      answers += mine;
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Elapsed time from t0 includes thread start-up and the joins, so the rate is over real elapsed
  // time.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stun: %d client sockets, window %d, one serving thread: %.0f answers/s\n", clients, window,
              static_cast<double>(answers.load()) / secs);
  serverStop.request_stop();
  serving.join();
  return 0;
}
