// Files that must survive a crash whole: a reader after a power cut or a
// SIGKILL sees either the previous complete file or the new complete file,
// never a torn one, and a rename that was reported done stays done.
#pragma once

#include <sys/types.h>

#include <string>
#include <expected>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // "<path>.tmp", removed first, instead of a fresh "<base>.<random>.tmp"
  // (for files whose temporary name is part of their on-disk contract).
  bool fixedTemporary = false;
};

// Where an atomic write failed, so each caller can phrase its own message.
struct AtomicWriteError {
  enum class Stage { kCreate, kRestrict, kWrite, kSync, kClose, kRename, kSyncFolder } stage;
  std::string temporary;  // the temporary file's path
  int errnum = 0;         // the failed call's errno (0 for kSyncFolder)
  Error cause;
};

// Writes data to path through a temporary file in the same folder (created
// exclusively with the mode), syncs it, renames it over path and then syncs
// the folder so that the rename itself is durable. Interrupted system calls
// are retried. On failure path is untouched and the temporary file removed.
// RemoveStaleTemporaries clears the random-named temporaries that a killed
// writer left behind.
[[nodiscard]] std::expected<void, AtomicWriteError> WriteFileAtomic(const std::string& path, std::string_view data,
                                                                    AtomicWriteOptions opts = {});

// Removes "<base>.*.tmp" beside path (left by a writer killed between
// creating its temporary file and renaming it). Returns how many it removed.
int RemoveStaleTemporaries(const std::string& path);

// Syncs the folder holding path, so that a rename into it is on disk.
[[nodiscard]] Status SyncParentDir(const std::string& path);

// The whole file; errors read "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

}  // namespace korvel
