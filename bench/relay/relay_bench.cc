// Relay throughput, latency and idle-memory figures over loopback.
//
//   relay_bench --pairs 1 --size 16384 --seconds 5    # relay vs plain TCP copy
//   relay_bench --pairs 64 --size 1024 --seconds 5
//   relay_bench --pairs 8 --size 1024 --latency       # p99 at half the max load
//   relay_bench --idle 10000                           # resident memory of idle clients
//
// Relay mode starts the real korvel-relay binary, joins P pairs of nodes of
// one mesh with minted tokens, and pumps time-stamped data frames from the
// first node of each pair to the second. Baseline mode pushes the same
// frames through a plain user-space copy (read from one loopback socket,
// write to another) for comparison.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/flags/flags.h"
#include "pkg/relay/client.h"
#include "tests/relay/harness.h"

namespace {

using namespace korvel;
using namespace korvel::relay;
using Clock = std::chrono::steady_clock;

// Steady-clock nanoseconds; the sender stamps frames with it and the receiver subtracts, which
// holds because both ends run in this one process.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Written only by its pair's Drain thread and read by Summarize after that thread is joined, so it
// needs no lock.
struct PairStats {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  // Receive time minus send stamp in nanoseconds, one per counted frame, capped at the capacity
  // Drain reserves.
  std::vector<int64_t> latencies;
};

struct Figures {
  double framesPerSec = 0;
  double mbPerSec = 0;
  double p50us = 0, p99us = 0;
};

// Writes frames of `size` payload bytes, each stamped with the send time, in
// batches of up to 64 KiB; `rate` frames per second, 0 for as fast as possible.
void Pump(int fd, const uint8_t address[8], size_t size, double rate, const std::atomic<bool>& stop) {
  const size_t frameLen = kFrameHeaderLen + size;
  // Batches stay near 64 KiB and at most 64 frames; a 65535-byte payload makes 65536 / frameLen
  // zero, and the max still sends one frame per batch.
  const size_t perBatch = std::max<size_t>(1, std::min<size_t>(64, 65536 / frameLen));
  std::vector<uint8_t> buf(frameLen * perBatch, 0);
  // Headers are written once: type, 8-byte destination, payload length high byte then low byte;
  // only the timestamp changes later.
  for (size_t i = 0; i < perBatch; ++i) {
    uint8_t* f = buf.data() + i * frameLen;
    f[0] = FrameData;
    std::memcpy(f + 1, address, 8);
    f[9] = static_cast<uint8_t>(size >> 8);
    f[10] = static_cast<uint8_t>(size);
  }
  const int64_t start = NowNs();
  uint64_t sent = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    size_t n = perBatch;
    if (rate > 0) {
      // Frames owed by now: at rate 1000 and 10.5 ms elapsed, due is 10; with 8 sent, this batch
      // carries min(perBatch, 2).
      const uint64_t due = static_cast<uint64_t>(static_cast<double>(NowNs() - start) / 1e9 * rate);
      if (due <= sent) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      n = std::min<size_t>(perBatch, due - sent);
    }
    const int64_t ts = NowNs();
    // Every frame of a batch carries the same stamp in its first 8 payload bytes, which is why
    // main rejects a --size below 8.
    for (size_t i = 0; i < n; ++i) std::memcpy(buf.data() + i * frameLen + kFrameHeaderLen, &ts, 8);
    size_t off = 0, len = n * frameLen;
    // Loops over partial sends; an error or a closed socket ends the pump, which is how Run's
    // shutdown stops it.
    while (off < len) {
      ssize_t w = ::send(fd, buf.data() + off, len - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
}

// Reads frames until stopped, counting those that arrive inside the window.
void Drain(int fd, size_t size, const std::atomic<bool>& measuring, const std::atomic<bool>& stop, PairStats& st) {
  // 256 KiB always holds a whole largest frame, a 65535-byte payload plus header, so parsing can
  // complete any frame.
  std::vector<uint8_t> buf(256 * 1024);
  size_t rpos = 0, wpos = 0;
  // The 100 ms receive timeout wakes a blocked recv to recheck stop; the timeout's EAGAIN just
  // loops.
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Reserved up front so push_back never reallocates inside the loop; frames beyond capacity still
  // count but add no latency.
  st.latencies.reserve(1 << 20);
  while (!stop.load(std::memory_order_relaxed)) {
    ssize_t n = ::recv(fd, buf.data() + wpos, buf.size() - wpos, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return;
    }
    wpos += static_cast<size_t>(n);
    // One receive time serves every frame parsed from this read.
    const int64_t now = NowNs();
    while (wpos - rpos >= kFrameHeaderLen) {
      const size_t len = kFrameHeaderLen + FramePayloadLen(buf.data() + rpos);
      if (wpos - rpos < len) break;
      // Only frames of the expected size that arrive inside the window count; anything else is
      // still skipped by its length.
      if (measuring.load(std::memory_order_relaxed) && len == kFrameHeaderLen + size) {
        ++st.frames;
        st.bytes += size;
        int64_t ts;
        std::memcpy(&ts, buf.data() + rpos + kFrameHeaderLen, 8);
        if (st.latencies.size() < st.latencies.capacity()) st.latencies.push_back(now - ts);
      }
      rpos += len;
    }
    // Moves the unread partial frame to the front so the next recv appends after it.
    std::memmove(buf.data(), buf.data() + rpos, wpos - rpos);
    wpos -= rpos;
    rpos = 0;
  }
}

Figures Summarize(std::vector<PairStats>& stats, double seconds) {
  Figures r;
  std::vector<int64_t> all;
  uint64_t frames = 0, bytes = 0;
  for (auto& s : stats) {
    frames += s.frames;
    bytes += s.bytes;
    all.insert(all.end(), s.latencies.begin(), s.latencies.end());
  }
  // Rates divide by the requested window, not by measured elapsed time.
  r.framesPerSec = static_cast<double>(frames) / seconds;
  r.mbPerSec = static_cast<double>(bytes) / seconds / 1e6;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    // With 1000 sorted samples the median is index 500 and p99 index 990; with one sample both are
    // index 0. Nanoseconds become microseconds.
    r.p50us = static_cast<double>(all[all.size() / 2]) / 1e3;
    r.p99us = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1e3;
  }
  return r;
}

// P sender/receiver socket pairs, however they are connected.
struct Pairs {
  std::vector<int> senders, receivers;
  std::vector<std::array<uint8_t, 8>> addresses;
};

// Starts a Drain and a Pump thread per pair, counts only during a window after a 500 ms warm-up,
// then stops everything. A ratePerPair of 0 sends as fast as possible.
Figures Run(const Pairs& p, size_t size, double seconds, double ratePerPair) {
  std::atomic<bool> stop{false}, measuring{false};
  std::vector<PairStats> stats(p.senders.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < p.senders.size(); ++i) {
    threads.emplace_back(Drain, p.receivers[i], size, std::cref(measuring), std::cref(stop), std::ref(stats[i]));
    threads.emplace_back(Pump, p.senders[i], p.addresses[i].data(), size, ratePerPair, std::cref(stop));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm up
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  stop = true;
  // Shutting the senders down makes a blocked send fail so Pump returns; Drain threads leave at
  // their next timeout check or on end of stream.
  for (int fd : p.senders) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  return Summarize(stats, seconds);
}

// Binds loopback with port 0 so the kernel picks a free port, read back with getsockname; the
// backlog of 1024 absorbs the dials made before each accept.
int Listener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::listen(fd, 1024);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  port = ntohs(sin.sin_port);
  return fd;
}

// TCP_NODELAY keeps small batches from waiting on Nagle's algorithm, for sender and receiver
// alike.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  return fd;
}

// The baseline: for each pair, sender -> [copy thread] -> receiver.
struct Baseline {
  Pairs pairs;
  std::vector<std::thread> copiers;
  std::vector<int> owned;
  explicit Baseline(size_t n) {
    uint16_t port;
    int lfd = Listener(port);
    // Each Dial is accepted right after, so s pairs with in and out with r; data flows s to in,
    // through the copier, to r, then out to the receiver.
    for (size_t i = 0; i < n; ++i) {
      int s = Dial(port);
      int in = ::accept(lfd, nullptr, nullptr);
      int out = Dial(port);
      int r = ::accept(lfd, nullptr, nullptr);
      int one = 1;
      ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(r, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      pairs.senders.push_back(s);
      pairs.receivers.push_back(out);
      // A zero address: nothing routes here, the copy forwards bytes whatever they say.
      pairs.addresses.push_back({});
      owned.insert(owned.end(), {s, in, out, r});
      // Copies until the sender side ends or fails, then shuts r so the receiver sees end of
      // stream.
      copiers.emplace_back([in, r] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          ssize_t off = 0;
          while (off < n) {
            ssize_t w = ::send(r, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
        ::shutdown(r, SHUT_RDWR);
      });
    }
    ::close(lfd);
  }
  // Shutdown first wakes each copier's blocking recv; closing only after the joins keeps a copier
  // from using a descriptor already closed.
  ~Baseline() {
    for (int fd : owned) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : copiers) t.join();
    for (int fd : owned) ::close(fd);
  }
};

// Members are destroyed in reverse order, so the clients go before the relay; pairs only borrows
// descriptors from the clients.
struct RelayPairs {
  std::unique_ptr<e2e::RelayProcess> relay;
  std::vector<std::unique_ptr<NodeClient>> clients;
  Pairs pairs;
};

// Starts one relay and joins two fresh identities per pair into mesh "bench"; the clients are kept
// in rp for as long as their descriptors are used.
bool JoinPairs(RelayPairs& rp, size_t n) {
  auto relay = e2e::RelayProcess::Start();
  if (!relay) {
    fmt::print(stderr, "relay_bench: cannot start korvel-relay ({}): {}\n", e2e::RelayBinary(),
               relay.error().message());
    return false;
  }
  rp.relay = std::move(*relay);
  for (size_t i = 0; i < n; ++i) {
    auto a = *NewNodeIdentity(), b = *NewNodeIdentity();
    auto ca = rp.relay->Join(a, "bench");
    auto cb = rp.relay->Join(b, "bench");
    if (!ca || !cb) {
      // Reports whichever join failed, the first one when both did.
      fmt::print(stderr, "relay_bench: join failed: {}\n", (ca ? cb.error() : ca.error()).message());
      return false;
    }
    rp.pairs.senders.push_back((*ca)->fd());
    rp.pairs.receivers.push_back((*cb)->fd());
    std::array<uint8_t, 8> h;
    // The destination address is the first 8 bytes of the receiver's identity hash.
    std::memcpy(h.data(), b.hash.data(), 8);
    rp.pairs.addresses.push_back(h);
    rp.clients.push_back(std::move(*ca));
    rp.clients.push_back(std::move(*cb));
  }
  return true;
}

void Print(const char* what, const Figures& r) {
  fmt::print("{:<9} {:>12.0f} frames/s {:>10.1f} MB/s   latency p50 {:>9.1f} us  p99 {:>9.1f} us\n", what,
             r.framesPerSec, r.mbPerSec, r.p50us, r.p99us);
}

// Reads VmRSS from /proc status; the value is in kB, and atol skips the leading spaces and stops
// at the unit. -1 when the line is missing.
long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs("relay_bench");
  int64_t* pairs = fs.Int("pairs", 1, "Sender/receiver pairs of one mesh");
  int64_t* size = fs.Int("size", 16384, "Payload bytes per data frame (8 to 65535)");
  std::string* seconds = fs.String("seconds", "5", "Measuring time per run, in seconds");
  bool* latency = fs.Bool("latency", false, "Also measure latency at half of the measured maximum load");
  bool* noBaseline = fs.Bool("no-baseline", false, "Skip the plain TCP copy baseline");
  int64_t* idle = fs.Int("idle", 0, "Instead: connect this many idle clients and report the relay's resident memory");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.Parse(args)) {
    case flags::FlagSet::Outcome::kHelp:
      return 0;
    case flags::FlagSet::Outcome::kError:
      return 2;
    default:
      break;
  }
  if (!std::getenv("KORVEL_BUILD_DIR")) {
    // The build directory is two levels up from this binary.
    std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
    setenv("KORVEL_BUILD_DIR", self.c_str(), 1);
  }
  const double secs = std::atof(seconds->c_str());
  // Checked before either mode, so --idle runs also need valid size, pairs and seconds.
  if (*size < 8 || *size > 65535 || *pairs < 1 || secs <= 0) {
    fmt::print(stderr, "relay_bench: need --size 8..65535, --pairs >= 1 and --seconds > 0\n");
    return 2;
  }

  if (*idle > 0) {
    auto relay = e2e::RelayProcess::Start();
    if (!relay) {
      fmt::print(stderr, "relay_bench: {}\n", relay.error().message());
      return 1;
    }
    const long before = RssKiB((*relay)->pid());
    std::vector<std::unique_ptr<NodeClient>> conns;
    // Joins one by one and stops at the first failure; the report counts only the clients that
    // joined.
    for (int64_t i = 0; i < *idle; ++i) {
      auto id = *NewNodeIdentity();
      auto c = (*relay)->Join(id, "idle");
      if (!c) {
        fmt::print(stderr, "relay_bench: client {} failed: {}\n", i, c.error().message());
        break;
      }
      conns.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = RssKiB((*relay)->pid());
    fmt::print("idle clients {}  relay RSS before {:.1f} MiB, with clients {:.1f} MiB ({:.1f} KiB per client)\n",
               conns.size(), before / 1024.0, after / 1024.0,
               conns.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(conns.size()));
    return 0;
  }

  fmt::print("pairs {}  payload {} bytes  {} s per run\n", *pairs, *size, secs);
  RelayPairs rp;
  if (!JoinPairs(rp, static_cast<size_t>(*pairs))) return 1;
  // Rate 0: the unpaced run whose frames per second set the paced rate below.
  Figures relayMax = Run(rp.pairs, static_cast<size_t>(*size), secs, 0);
  Print("relay", relayMax);
  if (auto m = rp.relay->MetricsJSON()) {
    fmt::print("          relay counters: received {} forwarded {} dropped slow_client {}\n",
               (*m)["frames_received"].get<uint64_t>(), (*m)["frames_forwarded"].get<uint64_t>(),
               (*m)["dropped_slow_client"].get<uint64_t>());
  }
  if (*latency) {
    RelayPairs half;
    rp = RelayPairs();  // a fresh relay and fresh connections for the paced run
    if (!JoinPairs(half, static_cast<size_t>(*pairs))) return 1;
    // Half the total split evenly: 200000 frames/s over 8 pairs gives 12500 frames/s per pair.
    const double rate = relayMax.framesPerSec / 2 / static_cast<double>(*pairs);
    Figures r = Run(half.pairs, static_cast<size_t>(*size), secs, rate);
    Print("relay 50%", r);
    // Dropped before the paced baseline so the second relay's connections are not open during it.
    half = RelayPairs();
    // The plain copy paced at the same rate: the latency this machine and
    // these client threads add by themselves.
    Baseline paced(static_cast<size_t>(*pairs));
    Print("base same", Run(paced.pairs, static_cast<size_t>(*size), secs, rate));
  }
  if (!*noBaseline) {
    // Full-speed copy whose figures are the denominators of the percentages below.
    Baseline b(static_cast<size_t>(*pairs));
    Figures base = Run(b.pairs, static_cast<size_t>(*size), secs, 0);
    Print("baseline", base);
    fmt::print("relay/baseline: {:.0f} % of frames/s, {:.0f} % of MB/s\n",
               100 * relayMax.framesPerSec / base.framesPerSec, 100 * relayMax.mbPerSec / base.mbPerSec);
  }
  return 0;
}
