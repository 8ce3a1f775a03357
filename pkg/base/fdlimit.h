// Running out of file descriptors must not make a listener hang silently.
// Processes start with the common soft limit of 1,024 even where the hard
// limit is far higher, which caps a relay at about a thousand clients; the
// programs raise the soft limit to the hard one at start (as common
// runtimes do) and log what is in force. At the limit itself, accept()
// fails and the client would sit in the backlog until it gives up: a
// SpareDescriptor held in reserve lets a listener take that client and
// close it at once, so it is refused instead of left hanging.
#pragma once

#include <cstdint>

namespace korvel {

struct OpenFileLimit {
  uint64_t soft = 0, hard = 0;
  bool raised = false;  // the soft limit was raised by this call
};

// Raises the soft RLIMIT_NOFILE to the hard limit and returns what is in
// force afterwards.
OpenFileLimit RaiseOpenFileLimit();

// One descriptor (of /dev/null) kept open to be given up at the limit.
class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  // Accepts one pending connection on the non-blocking listening socket and
  // closes it at once, using the spare descriptor's slot. True when a
  // connection was refused this way.
  bool RefuseOne(int listenFd);

 private:
  int fd_ = -1;
};

}  // namespace korvel
