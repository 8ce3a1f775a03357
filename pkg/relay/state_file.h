// The state file that carries the month's usage across restarts: its JSON
// form, and the atomic replacement that writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/relay/snapshot.h"

namespace korvel::relay {

inline constexpr int64_t kStateVersion = 1;

// The decoded state file.
struct stateNode {
  std::string mesh_id;
  std::string node_key;
  NodeUsage usage;
};
struct stateMesh {
  std::string mesh_id;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t frames_dropped_over_quota = 0;
};
struct stateFile {
  int64_t version = kStateVersion;
  Time period_start;
  int period_offset = 0;  // zone of period_start as written in the file
  Time saved_at;
  std::vector<stateNode> nodes;
  uint64_t nodes_untracked = 0;
  std::vector<stateMesh> meshes;
  uint64_t meshes_untracked = 0;
};

std::string EncodeStateFile(const Snapshot& s, Time savedAt);
// Errors carry the decoder's message; callers add the path.
Result<stateFile> DecodeStateFile(std::string_view data);

// Replaces path with data through a 0600 temporary file in the same
// directory, synced and renamed; readers see the old file or the new one.
Status writeFileAtomically(const std::string& path, std::string_view data);

}  // namespace korvel::relay
