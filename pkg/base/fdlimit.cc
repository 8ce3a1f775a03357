/*
 * Raises the soft open-file limit, and keeps one spare descriptor whose slot can be briefly given
 * up to accept and close a pending connection when descriptors run out.
 */
#include "pkg/base/fdlimit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace korvel {

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit out;
  rlimit r{};
  // If the limits cannot be read, soft and hard stay zero and raised stays false.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return out;
  if (r.rlim_cur < r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      out.raised = true;
      r = want;
    }
  }
  // An unlimited value is reported as UINT64_MAX.
  out.soft = r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
  out.hard = r.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_max);
  return out;
}

namespace {
// Several listeners may hit the limit at once; the spare slot serves one
// refusal at a time.
std::mutex& spareMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

SpareDescriptor::SpareDescriptor() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

SpareDescriptor::~SpareDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpareDescriptor::RefuseOne(int listenFd) {
  std::lock_guard lock(spareMu());
  // Reopened here if an earlier reopen failed; with no spare, no slot can be freed and false is
  // returned.
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c >= 0) ::close(c);
  // Reopened whether or not the accept succeeded, so that the next refusal has a slot to give up.
  fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return c >= 0;
}

}  // namespace korvel
