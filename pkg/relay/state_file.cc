/*
 * Encodes the parts of a Snapshot that must survive a restart as indented JSON, decodes that text
 * back into a stateFile, and wraps the atomic file write with relay-specific error text. Encoding
 * keeps only the period start, the save time, per-node usage, mesh byte and drop counters, and the
 * untracked counts; live client counts and process totals are left out. Decoding treats a missing
 * or null field as leaving its default, so "{}" decodes to version 0 with empty lists. A field of
 * the wrong type stops decoding with "field <key>: want <kind>".
 */
#include "pkg/relay/state_file.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/relay/json_indent.h"
#include "pkg/json/json.h"

namespace korvel::relay {

// The state file test expects the text to begin with version, period_start, saved_at and nodes in
// that order and to end without a newline, so the insertion order here and IndentJSON's output are
// part of the format.
std::string EncodeStateFile(const Snapshot& s, Time savedAt) {
  json::Record r;
  r["version"] = kStateVersion;
  r["period_start"] = json::TimeText(s.PeriodStart, true);
  r["saved_at"] = json::TimeText(savedAt, true);
  json::Record nodes = json::Record::array();
  for (const auto& n : s.Nodes) {
    json::Record e;
    e["mesh_id"] = n.MeshID;
    e["node_key"] = n.NodeKey;
    e["usage"] = n.Usage.ToJSON();
    nodes.push_back(std::move(e));
  }
  r["nodes"] = std::move(nodes);
  r["nodes_untracked"] = s.NodesUntracked;
  json::Record meshes = json::Record::array();
  for (const auto& m : s.Meshes) {
    json::Record e;
    e["mesh_id"] = m.MeshID;
    e["bytes_sent"] = m.BytesSent;
    e["bytes_received"] = m.BytesReceived;
    e["frames_dropped_over_quota"] = m.FramesDroppedOverQuota;
    meshes.push_back(std::move(e));
  }
  r["meshes"] = std::move(meshes);
  r["meshes_untracked"] = s.MeshesUntracked;
  return IndentJSON(json::Encode(r));
}

namespace {

// The zone offset written at the end of an RFC 3339 text, in seconds.
int OffsetOf(std::string_view s) {
  // A trailing Z in either case means UTC; text shorter than six characters, or without a ±hh:mm
  // suffix, also yields 0.
  if (s.empty() || s.back() == 'Z' || s.back() == 'z') return 0;
  if (s.size() < 6) return 0;
  std::string_view z = s.substr(s.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return 0;
  // The digits are not checked here; the only caller runs this after ParseRFC3339 has accepted the
  // text. For example, "+02:00" gives 2*3600 = 7200 and "-05:30" gives -19800.
  int h = (z[1] - '0') * 10 + (z[2] - '0');
  int m = (z[4] - '0') * 10 + (z[5] - '0');
  int off = h * 3600 + m * 60;
  return z[0] == '-' ? -off : off;
}

Error FieldError(std::string_view key, std::string_view want) {
  return Error(fmt::format("field {}: want {}", key, want));
}

// A missing or null key succeeds and leaves out untouched. Unsigned integers and non-negative
// signed integers are accepted; negatives such as -1, fractions and strings fail.
Status GetU64(const nlohmann::json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return {};
  }
  // The nlohmann parser stores non-negative integer literals as unsigned, so this branch serves
  // values that are held as signed.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(it->get<int64_t>());
    return {};
  }
  return Fail(FieldError(key, "a non-negative integer"));
}

Status GetString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(FieldError(key, "a string"));
  out = it->get<std::string>();
  return {};
}

// An empty string counts as absent and leaves out unchanged. offset may be null; when it is given,
// it receives the zone of the text as written.
Status GetTime(const nlohmann::json& obj, const char* key, Time& out, int* offset) {
  std::string text;
  if (auto st = GetString(obj, key, text); !st) return st;
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(FieldError(key, "an RFC 3339 time"));
  out = *t;
  if (offset) *offset = OffsetOf(text);
  return {};
}

// A null usage leaves all five counters at zero; keys other than the five below are ignored.
Status DecodeUsage(const nlohmann::json& obj, NodeUsage& u) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Fail(FieldError("usage", "an object"));
  // Pairs each key with the field it fills, using the same names that NodeUsage::ToJSON writes.
  for (auto [k, p] : {std::pair{"bytes_sent", &u.BytesSent}, std::pair{"bytes_received", &u.BytesReceived},
                      std::pair{"frames_sent", &u.FramesSent}, std::pair{"frames_received", &u.FramesReceived},
                      std::pair{"frames_dropped", &u.FramesDropped}}) {
    if (auto st = GetU64(obj, k, *p); !st) return st;
  }
  return {};
}

}  // namespace

Result<stateFile> DecodeStateFile(std::string_view data) {
  // With exceptions disabled, bad syntax (including empty input) gives a discarded value instead
  // of a throw and is reported as "invalid JSON".
  nlohmann::json v = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON");
  if (!v.is_object()) return Fail("not a JSON object");
  stateFile f;
  // Overrides the struct default of kStateVersion, so a file with no version field decodes as 0
  // rather than passing as current; the version's value is not judged here.
  f.version = 0;
  if (auto it = v.find("version"); it != v.end() && !it->is_null()) {
    // A quoted "1" is rejected; the version must be a JSON integer.
    if (!it->is_number_integer()) return Fail(FieldError("version", "an integer"));
    f.version = it->get<int64_t>();
  }
  // Only period_start keeps its written zone; the state file test restores a start of July 31
  // 22:00 UTC written at +02:00 and expects it to count as a different month.
  if (auto st = GetTime(v, "period_start", f.period_start, &f.period_offset); !st) return Fail(st.error());
  if (auto st = GetTime(v, "saved_at", f.saved_at, nullptr); !st) return Fail(st.error());
  if (auto st = GetU64(v, "nodes_untracked", f.nodes_untracked); !st) return Fail(st.error());
  if (auto st = GetU64(v, "meshes_untracked", f.meshes_untracked); !st) return Fail(st.error());
  if (auto it = v.find("nodes"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(FieldError("nodes", "a list"));
    for (const auto& e : *it) {
      if (!e.is_object()) return Fail(FieldError("nodes", "a list of objects"));
      stateNode n;
      if (auto st = GetString(e, "mesh_id", n.mesh_id); !st) return Fail(st.error());
      if (auto st = GetString(e, "node_key", n.node_key); !st) return Fail(st.error());
      // A node without usage keeps all-zero counters.
      if (auto u = e.find("usage"); u != e.end()) {
        if (auto st = DecodeUsage(*u, n.usage); !st) return Fail(st.error());
      }
      // Nodes keep their file order and any repeated keys; the state file test shows a later entry
      // with the same key replacing an earlier one when the state is restored.
      f.nodes.push_back(std::move(n));
    }
  }
  if (auto it = v.find("meshes"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(FieldError("meshes", "a list"));
    for (const auto& e : *it) {
      if (!e.is_object()) return Fail(FieldError("meshes", "a list of objects"));
      stateMesh m;
      if (auto st = GetString(e, "mesh_id", m.mesh_id); !st) return Fail(st.error());
      if (auto st = GetU64(e, "bytes_sent", m.bytes_sent); !st) return Fail(st.error());
      if (auto st = GetU64(e, "bytes_received", m.bytes_received); !st) return Fail(st.error());
      if (auto st = GetU64(e, "frames_dropped_over_quota", m.frames_dropped_over_quota); !st) return Fail(st.error());
      f.meshes.push_back(std::move(m));
    }
  }
  return f;
}

// Maps the stage at which WriteFileAtomic failed to a message prefix and keeps the underlying
// error as the cause. For example, a path whose parent directory does not exist fails at creation
// and yields "relay: create temporary state file: <cause>".
Status writeFileAtomically(const std::string& path, std::string_view data) {
  auto st = WriteFileAtomic(path, data);
  if (st) return {};
  using Stage = AtomicWriteError::Stage;
  // Fallback text for any stage value the switch does not list.
  const char* what = "replace state";
  switch (st.error().stage) {
    case Stage::kCreate:
      what = "create temporary state file";
      break;
    case Stage::kRestrict:
      what = "restrict state file";
      break;
    case Stage::kWrite:
      what = "write state";
      break;
    case Stage::kSync:
      what = "sync state";
      break;
    case Stage::kClose:
      what = "close state";
      break;
    case Stage::kRename:
      what = "replace state";
      break;
    case Stage::kSyncFolder:
      what = "sync state folder";
      break;
  }
  return Fail(Error::WithCause(fmt::format("relay: {}: {}", what, st.error().cause.message()), st.error().cause));
}

}  // namespace korvel::relay
