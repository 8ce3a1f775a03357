// The state file on the server's side: saving the snapshot, restoring the
// month from it at start, and the periodic save.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/relay/server.h"
#include "pkg/relay/state_file.h"

namespace korvel::relay {

Status RelayServer::SaveState(const std::string& path) {
  relay::Snapshot snap = Snapshot();
  return writeFileAtomically(path, EncodeStateFile(snap, metrics_->now()));
}

Status RelayServer::LoadState(const std::string& path) {
  // A save killed between creating its temporary file and the rename leaves
  // that file behind; the state itself is whole either way.
  if (int n = RemoveStaleTemporaries(path); n > 0)
    Logf("[relay] removed {} temporary state file(s) left by an interrupted save", n);
  auto sysErr = [&](const char* op, int err) {
    Error cause(fmt::format("{} {}: {}", op, path, std::strerror(err)));
    return Error::WithCause("relay: read state: " + cause.message(), cause);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(sysErr("open", errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(sysErr("read", e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto f = DecodeStateFile(data);
  if (!f)
    return Fail(Error::WithCause(fmt::format("relay: decode state {}: {}", path, f.error().message()), f.error()));
  if (f->version != kStateVersion)
    return Fail(
        fmt::format("relay: state {} has format version {}, this build reads {}", path, f->version, kStateVersion));
  metrics_->restore(*f);
  return {};
}

void RelayServer::RunStatePersistence(std::stop_token stop, const std::string& path, Duration interval) {
  std::mutex m;
  std::condition_variable_any cv;
  auto save = [&] {
    if (auto st = SaveState(path); !st)
      Logf("[relay] failed to save usage state to {}: {}", path, st.error().message());
  };
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    save();
    lock.lock();
  }
  lock.unlock();
  save();
}

}  // namespace korvel::relay
