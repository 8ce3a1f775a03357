/*
 * Crash-safe file replacement and whole-file reading on POSIX calls. WriteFileAtomic creates a
 * temporary beside the target, then writes, syncs and closes it, renames it over the target and
 * finally syncs the folder through SyncParentDir. SplitPath supplies the folder and base name to
 * both the writer and RemoveStaleTemporaries, so the random temporaries the writer names are the
 * ones the cleanup recognises.
 */
#include "pkg/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace korvel {

namespace {

// Splits at the last slash: "a/b/c" gives "a/b" and "c", "/x" gives "/" and "x", and "x" with no
// slash gives "." and "x".
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  dir = ".";
  base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

Error SysError(const std::string& what, int err) {
  Error cause(std::strerror(err));
  return Error::WithCause(fmt::format("{}: {}", what, cause.message()), cause);
}

int CloseRetry(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never closed twice.
  int rc = ::close(fd);
  if (rc != 0 && errno == EINTR) return 0;
  return rc;
}

}  // namespace

Status SyncParentDir(const std::string& path) {
  std::string dir, base;
  SplitPath(path, dir, base);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open folder " + dir, errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // errno is saved before close, which could change it.
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename is then as durable
  // as they make it.
  if (rc != 0 && err != EINVAL && err != EROFS) return Fail(SysError("sync folder " + dir, err));
  return {};
}

std::expected<void, AtomicWriteError> WriteFileAtomic(const std::string& path, std::string_view data,
                                                      AtomicWriteOptions opts) {
  using Stage = AtomicWriteError::Stage;
  std::string dir, base;
  SplitPath(path, dir, base);
  std::string tmp;
  int fd = -1;
  if (opts.fixedTemporary) {
    // Removed first so that the exclusive create does not fail on a leftover from an earlier run.
    tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
    } while (fd < 0 && errno == EINTR);
  } else {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      // A random number below 10^10 gives names such as "dir/state.json.4821.tmp", the digits-only
      // pattern RemoveStaleTemporaries looks for; a name clash or an interruption tries again, up
      // to 100 times.
      tmp = fmt::format("{}/{}.{}.tmp", dir, base, rng() % 10000000000ULL);
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
      if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
  }
  if (fd < 0) return std::unexpected(AtomicWriteError{Stage::kCreate, tmp, errno, Error(std::strerror(errno))});
  // Closes the descriptor if it is still open and removes the temporary, so a failed step leaves
  // no temporary behind.
  auto fail = [&](Stage stage, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{stage, tmp, err, Error(std::strerror(err))});
  };
  // The umask may have narrowed the mode; key and state files need exactly it.
  if (::fchmod(fd, opts.mode) != 0) return fail(Stage::kRestrict, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as an I/O error so that the loop cannot spin.
    if (n <= 0) return fail(Stage::kWrite, n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Stage::kSync, errno);
  int cfd = fd;
  // Cleared before closing so that fail does not close the descriptor a second time.
  fd = -1;
  if (CloseRetry(cfd) != 0) return fail(Stage::kClose, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Stage::kRename, errno);
  if (auto st = SyncParentDir(path); !st)
    return std::unexpected(AtomicWriteError{Stage::kSyncFolder, tmp, 0, st.error()});
  return {};
}

int RemoveStaleTemporaries(const std::string& path) {
  std::string dir, base;
  SplitPath(path, dir, base);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  std::string prefix = base + ".";
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // A name must leave at least one character between the prefix and ".tmp": with base
    // "state.json", "state.json.tmp" is skipped, and "state.json.123.tmp" goes on with the middle
    // "123".
    if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - 4) != ".tmp")
      continue;
    // Only the writer's own pattern: digits between the two dots.
    std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    bool digits = !mid.empty();
    for (char c : mid) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    if (::unlink((dir + "/" + std::string(name)).c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, ErrnoText(err)));
    }
    // End of file; an empty file yields an empty string.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace korvel
