#include "pkg/relay/usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/prom.h"
#include "pkg/base/log.h"

namespace korvel::relay {

// ---- months ----------------------------------------------------------------

Time startOfMonth(Time t) {
  time_t tt = static_cast<time_t>(t.Unix());
  struct tm tmv {};
  if (localtime_r(&tt, &tmv) == nullptr) return startOfMonthAt(t, 0);
  tmv.tm_mday = 1;
  tmv.tm_hour = tmv.tm_min = tmv.tm_sec = 0;
  tmv.tm_isdst = -1;
  time_t start = mktime(&tmv);
  if (start == static_cast<time_t>(-1)) return startOfMonthAt(t, static_cast<int>(tmv.tm_gmtoff));
  return Time::FromUnix(start);
}

namespace {
void CivilAt(Time t, int offset, int64_t& y, unsigned& m, unsigned& d) {
  int64_t s = t.Unix() + offset;
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  CivilFromDays(days, y, m, d);
}
}  // namespace

Time startOfMonthAt(Time t, int offsetSeconds) {
  int64_t y;
  unsigned m, d;
  CivilAt(t, offsetSeconds, y, m, d);
  return Time::FromUnix(DaysFromCivil(y, m, 1) * 86400 - offsetSeconds);
}

std::string MonthTextAt(Time t, int offsetSeconds) {
  int64_t y;
  unsigned m, d;
  CivilAt(t, offsetSeconds, y, m, d);
  return fmt::format("{:04d}-{:02d}", y, m);
}

std::string MonthText(Time t) {
  time_t tt = static_cast<time_t>(t.Unix());
  struct tm tmv {};
  if (localtime_r(&tt, &tmv) == nullptr) return MonthTextAt(t, 0);
  return fmt::format("{:04d}-{:02d}", tmv.tm_year + 1900, tmv.tm_mon + 1);
}

// ---- JSON --------------------------------------------------------------------

json::Record NodeUsage::ToJSON() const {
  json::Record r;
  r["bytes_sent"] = BytesSent;
  r["bytes_received"] = BytesReceived;
  r["frames_sent"] = FramesSent;
  r["frames_received"] = FramesReceived;
  r["frames_dropped"] = FramesDropped;
  return r;
}

json::Record Snapshot::ToJSON() const {
  json::Record r;
  r["started_at"] = json::TimeText(StartedAt, true);
  r["period_start"] = json::TimeText(PeriodStart, true);
  r["clients_connected"] = ClientsConnected;
  r["connections_accepted"] = ConnectionsAccepted;
  r["handshake_failures"] = HandshakeFailures;
  r["frames_received"] = FramesReceived;
  r["bytes_received"] = BytesReceived;
  r["frames_forwarded"] = FramesForwarded;
  r["bytes_sent"] = BytesSent;
  r["dropped_slow_client"] = DroppedSlowClient;
  r["dropped_peer_not_connected"] = DroppedNoPeer;
  r["dropped_over_quota"] = DroppedOverQuota;
  r["hash_collisions"] = HashCollisions;
  r["period_bytes_sent"] = PeriodBytesSent;
  r["period_bytes_received"] = PeriodBytesReceived;
  r["mesh_quota_bytes"] = MeshQuotaBytes;
  r["nodes_tracked"] = NodesTracked;
  r["nodes_untracked"] = NodesUntracked;
  r["meshes_tracked"] = MeshesTracked;
  r["meshes_untracked"] = MeshesUntracked;
  json::Record meshes = json::Record::array();
  for (const auto& m : Meshes) {
    json::Record e;
    e["mesh_id"] = m.MeshID;
    e["bytes_sent"] = m.BytesSent;
    e["bytes_received"] = m.BytesReceived;
    e["clients_connected"] = m.ClientsConnected;
    e["over_quota"] = m.OverQuota;
    e["frames_dropped_over_quota"] = m.FramesDroppedOverQuota;
    meshes.push_back(std::move(e));
  }
  r["meshes"] = std::move(meshes);
  json::Record nodes = json::Record::array();
  for (const auto& n : Nodes) {
    json::Record e;
    e["mesh_id"] = n.MeshID;
    e["node_key"] = n.NodeKey;
    e["usage"] = n.Usage.ToJSON();
    e["live"] = n.Live;
    nodes.push_back(std::move(e));
  }
  r["nodes"] = std::move(nodes);
  return r;
}

std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];  // empty: "{}" or "[]"
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- Prometheus ---------------------------------------------------------------

std::string promLabel(std::string_view v) { return prom::LabelValue(v); }

namespace {
template <typename V>
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help, V v) {
  std::string full = fmt::format("korvel_relay_{}", name);
  prom::Header(out, full, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", full, v);
}
void FamilySigned(std::string& out, std::string_view name, std::string_view type, std::string_view help, int64_t v) {
  Family(out, name, type, help, v);
}
}  // namespace

void Snapshot::WriteProm(std::string& out) const {
  FamilySigned(out, "clients_connected", "gauge", "Clients currently connected to the relay.", ClientsConnected);
  Family(out, "connections_accepted_total", "counter", "Connections that completed the handshake.",
         ConnectionsAccepted);
  Family(out, "handshake_failures_total", "counter", "Connections rejected before the handshake completed.",
         HandshakeFailures);
  Family(out, "frames_received_total", "counter", "Frames read from clients.", FramesReceived);
  Family(out, "bytes_received_total", "counter", "Bytes read from clients.", BytesReceived);
  Family(out, "frames_forwarded_total", "counter", "Frames queued for their destination.", FramesForwarded);
  Family(out, "bytes_sent_total", "counter",
         "Bytes written to clients. This is the relay's egress, and what a cloud provider bills for.", BytesSent);
  fmt::format_to(std::back_inserter(out),
                 "# HELP korvel_relay_frames_dropped_total Frames the relay did not deliver, by reason.\n"
                 "# TYPE korvel_relay_frames_dropped_total counter\n"
                 "korvel_relay_frames_dropped_total{{reason=\"slow_client\"}} {}\n"
                 "korvel_relay_frames_dropped_total{{reason=\"peer_not_connected\"}} {}\n"
                 "korvel_relay_frames_dropped_total{{reason=\"over_quota\"}} {}\n",
                 DroppedSlowClient, DroppedNoPeer, DroppedOverQuota);
  Family(out, "frames_dropped_over_quota_total", "counter",
         "Frames dropped because their mesh had spent its monthly quota.", DroppedOverQuota);
  Family(out, "mesh_quota_bytes", "gauge", "Configured monthly egress cap per mesh, in bytes. Zero means none.",
         MeshQuotaBytes);
  Family(out, "hash_collisions_total", "counter",
         "Node keys that claimed an addressing hash already held by another key.", HashCollisions);
  Family(out, "period_bytes_sent", "gauge", "Bytes written to clients this calendar month.", PeriodBytesSent);
  Family(out, "period_bytes_received", "gauge", "Bytes read from clients this calendar month.", PeriodBytesReceived);
  FamilySigned(out, "period_start_seconds", "gauge", "Start of the current accounting month, in Unix seconds.",
               PeriodStart.Unix());
  FamilySigned(out, "nodes_tracked", "gauge", "Nodes in the per-node usage table.", NodesTracked);
  Family(out, "nodes_untracked_total", "counter", "Nodes dropped from the usage table because it was full.",
         NodesUntracked);
  FamilySigned(out, "meshes_tracked", "gauge", "Meshes in the per-mesh usage table.", MeshesTracked);
  Family(out, "meshes_untracked_total", "counter",
         "Meshes folded into the shared overflow account because the table was full.", MeshesUntracked);
  writePromMeshes(*this, out);
}

void writePromMeshes(const Snapshot& s, std::string& out) {
  constexpr size_t kListed = 200;
  const size_t n = std::min(kListed, s.Meshes.size());
  struct Fam {
    const char* name;
    const char* type;
    const char* help;
    std::string (*value)(const MeshReport&);
  };
  static const Fam kFams[] = {
      {"period_bytes_sent", "gauge",
       "Bytes written this calendar month to the clients of a mesh. What the per-mesh quota is measured against.",
       [](const MeshReport& m) { return std::to_string(m.BytesSent); }},
      {"period_bytes_received", "gauge", "Bytes read this calendar month from the clients of a mesh.",
       [](const MeshReport& m) { return std::to_string(m.BytesReceived); }},
      {"clients_connected", "gauge", "Clients of a mesh currently connected.",
       [](const MeshReport& m) { return std::to_string(m.ClientsConnected); }},
      {"over_quota", "gauge", "1 while a mesh is over its monthly quota and its frames are being dropped.",
       [](const MeshReport& m) { return std::string(m.OverQuota ? "1" : "0"); }},
      {"frames_dropped_over_quota_total", "counter",
       "Frames of a mesh dropped this calendar month because it was over quota.",
       [](const MeshReport& m) { return std::to_string(m.FramesDroppedOverQuota); }},
  };
  for (const auto& f : kFams) {
    prom::Header(out, fmt::format("korvel_relay_mesh_{}", f.name), f.type, f.help);
    for (size_t i = 0; i < n; ++i) {
      fmt::format_to(std::back_inserter(out), "korvel_relay_mesh_{}{{mesh=\"{}\"}} {}\n", f.name,
                     promLabel(s.Meshes[i].MeshID), f.value(s.Meshes[i]));
    }
  }
  fmt::format_to(std::back_inserter(out),
                 "# HELP korvel_relay_meshes_unlisted Meshes with usage this month that did not fit in the "
                 "per-mesh series above.\n# TYPE korvel_relay_meshes_unlisted gauge\nkorvel_relay_meshes_unlisted {}\n",
                 s.Meshes.size() - n);
}

// ---- state file ------------------------------------------------------------------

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
  if (s.empty() || s.back() == 'Z' || s.back() == 'z') return 0;
  if (s.size() < 6) return 0;
  std::string_view z = s.substr(s.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return 0;
  int h = (z[1] - '0') * 10 + (z[2] - '0');
  int m = (z[4] - '0') * 10 + (z[5] - '0');
  int off = h * 3600 + m * 60;
  return z[0] == '-' ? -off : off;
}

Error FieldError(std::string_view key, std::string_view want) {
  return Error(fmt::format("field {}: want {}", key, want));
}

Status GetU64(const nlohmann::json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return {};
  }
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

Status DecodeUsage(const nlohmann::json& obj, NodeUsage& u) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Fail(FieldError("usage", "an object"));
  for (auto [k, p] : {std::pair{"bytes_sent", &u.BytesSent}, std::pair{"bytes_received", &u.BytesReceived},
                      std::pair{"frames_sent", &u.FramesSent}, std::pair{"frames_received", &u.FramesReceived},
                      std::pair{"frames_dropped", &u.FramesDropped}}) {
    if (auto st = GetU64(obj, k, *p); !st) return st;
  }
  return {};
}

}  // namespace

Result<stateFile> DecodeStateFile(std::string_view data) {
  nlohmann::json v = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON");
  if (!v.is_object()) return Fail("not a JSON object");
  stateFile f;
  f.version = 0;
  if (auto it = v.find("version"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(FieldError("version", "an integer"));
    f.version = it->get<int64_t>();
  }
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
      if (auto u = e.find("usage"); u != e.end()) {
        if (auto st = DecodeUsage(*u, n.usage); !st) return Fail(st.error());
      }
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

Status writeFileAtomically(const std::string& path, std::string_view data) {
  auto st = WriteFileAtomic(path, data);
  if (st) return {};
  using Stage = AtomicWriteError::Stage;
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

// ---- Metrics -------------------------------------------------------------------

Metrics::Metrics() : Metrics([] { return Time::Now(); }) {}

Metrics::Metrics(Clock clock, size_t maxNodes, size_t maxMeshes)
    : clock_(std::move(clock)), maxTrackedNodes_(maxNodes), maxTrackedMeshes_(maxMeshes) {
  Time now = clock_();
  startedAt_ = now;
  periodStart_ = startOfMonth(now);
}

Time Metrics::periodStart() {
  std::lock_guard lock(mu_);
  return periodStart_;
}

bool Metrics::rollPeriodLocked() {
  Time s = startOfMonth(clock_());
  if (!(s > periodStart_)) return false;
  periodStart_ = s;
  nodes_.clear();
  untrackedNodes_ = 0;
  untrackedMeshes_ = 0;
  for (auto it = meshes_.begin(); it != meshes_.end();) {
    if (it->second->clients.load() != 0) {
      it->second->reset();
      ++it;
    } else {
      if (it->first != kOverflowMeshID) --namedMeshes_;
      it = meshes_.erase(it);
    }
  }
  return true;
}

bool Metrics::rollPeriod() {
  std::lock_guard lock(mu_);
  return rollPeriodLocked();
}

std::shared_ptr<meshAccount> Metrics::acquireMesh(const std::string& meshID) {
  std::lock_guard lock(mu_);
  rollPeriodLocked();
  std::string name = meshID;
  auto it = meshes_.find(meshID);
  if (it == meshes_.end()) {
    if (meshID != kOverflowMeshID && namedMeshes_ >= maxTrackedMeshes_) {
      ++untrackedMeshes_;
      name = std::string(kOverflowMeshID);
    }
    it = meshes_.find(name);
    if (it == meshes_.end()) {
      it = meshes_.emplace(name, std::make_shared<meshAccount>(name)).first;
      if (name != kOverflowMeshID) ++namedMeshes_;
    }
  }
  it->second->clients.fetch_add(1);
  return it->second;
}

void Metrics::releaseMesh(const std::shared_ptr<meshAccount>& account) {
  if (account) account->clients.fetch_sub(1);
}

void Metrics::recordNodeUsage(const std::string& meshID, const std::string& nodeKey, const NodeUsage& u) {
  if (u.IsZero()) return;
  std::lock_guard lock(mu_);
  rollPeriodLocked();
  usageKey key{meshID, nodeKey};
  auto it = nodes_.find(key);
  if (it != nodes_.end()) {
    it->second.add(u);
  } else if (nodes_.size() >= maxTrackedNodes_) {
    ++untrackedNodes_;
  } else {
    nodes_.emplace(std::move(key), u);
  }
}

Snapshot Metrics::snapshot(const LiveUsage& live, int64_t connected, uint64_t quota) {
  Snapshot s;
  LiveUsage merged;
  {
    std::lock_guard lock(mu_);
    rollPeriodLocked();
    merged = nodes_;
    s.Meshes.reserve(meshes_.size());
    for (const auto& [id, a] : meshes_) {
      MeshReport m;
      m.MeshID = id;
      m.BytesSent = a->bytesSent.load();
      m.BytesReceived = a->bytesReceived.load();
      m.ClientsConnected = a->clients.load();
      m.OverQuota = quota != 0 && m.BytesSent >= quota;
      m.FramesDroppedOverQuota = a->framesDroppedOverQuota.load();
      s.Meshes.push_back(std::move(m));
    }
    s.StartedAt = startedAt_;
    s.PeriodStart = periodStart_;
    s.NodesUntracked = untrackedNodes_;
    s.MeshesUntracked = untrackedMeshes_;
  }
  for (const auto& [k, u] : live) merged[k].add(u);
  s.ConnectionsAccepted = connectionsAccepted.load();
  s.HandshakeFailures = handshakeFailures.load();
  s.FramesReceived = framesReceived.load();
  s.BytesReceived = bytesReceived.load();
  s.FramesForwarded = framesForwarded.load();
  s.BytesSent = bytesSent.load();
  s.DroppedSlowClient = droppedSlowClient.load();
  s.DroppedNoPeer = droppedNoPeer.load();
  s.DroppedOverQuota = droppedOverQuota.load();
  s.HashCollisions = hashCollisions.load();
  s.ClientsConnected = connected;
  s.MeshQuotaBytes = quota;
  s.Nodes.reserve(merged.size());
  for (auto& [k, u] : merged) {
    NodeReport n{k.meshID, k.nodeKey, u, live.contains(k)};
    s.PeriodBytesSent += u.BytesSent;
    s.PeriodBytesReceived += u.BytesReceived;
    s.Nodes.push_back(std::move(n));
  }
  s.NodesTracked = static_cast<int64_t>(s.Nodes.size());
  std::sort(s.Nodes.begin(), s.Nodes.end(), [](const NodeReport& a, const NodeReport& b) {
    if (a.Usage.Total() != b.Usage.Total()) return a.Usage.Total() > b.Usage.Total();
    if (a.MeshID != b.MeshID) return a.MeshID < b.MeshID;
    return a.NodeKey < b.NodeKey;
  });
  std::sort(s.Meshes.begin(), s.Meshes.end(), [](const MeshReport& a, const MeshReport& b) {
    if (a.BytesSent != b.BytesSent) return a.BytesSent > b.BytesSent;
    return a.MeshID < b.MeshID;
  });
  s.MeshesTracked = static_cast<int64_t>(s.Meshes.size());
  return s;
}

void Metrics::restore(const stateFile& f) {
  std::lock_guard lock(mu_);
  rollPeriodLocked();
  if (startOfMonthAt(f.period_start, f.period_offset) != periodStart_) {
    Logf("[relay] usage state is for the month starting {}, not {}; starting the month at zero",
         MonthTextAt(f.period_start, f.period_offset), MonthText(periodStart_));
    return;
  }
  std::unordered_map<usageKey, NodeUsage, usageKeyHash> nodes;
  uint64_t untrackedNodes = f.nodes_untracked;
  for (const auto& n : f.nodes) {
    usageKey key{n.mesh_id, n.node_key};
    if (auto it = nodes.find(key); it != nodes.end()) {
      it->second = n.usage;  // a repeated key replaces the earlier one
    } else if (nodes.size() < maxTrackedNodes_) {
      nodes.emplace(std::move(key), n.usage);
    } else {
      ++untrackedNodes;
    }
  }
  std::unordered_map<std::string, std::shared_ptr<meshAccount>> meshes;
  size_t named = 0;
  uint64_t untrackedMeshes = f.meshes_untracked;
  for (const auto& m : f.meshes) {
    const bool overflow = m.mesh_id == kOverflowMeshID;
    auto it = meshes.find(m.mesh_id);
    if (it == meshes.end()) {
      if (!overflow && named >= maxTrackedMeshes_) {
        ++untrackedMeshes;
        continue;
      }
      // Accounts that clients already hold are updated in place so that
      // their pointers stay the accounts of record.
      auto old = meshes_.find(m.mesh_id);
      auto acct = old != meshes_.end() ? old->second : std::make_shared<meshAccount>(m.mesh_id);
      it = meshes.emplace(m.mesh_id, std::move(acct)).first;
      if (!overflow) ++named;
    }
    it->second->bytesSent.store(m.bytes_sent);
    it->second->bytesReceived.store(m.bytes_received);
    it->second->framesDroppedOverQuota.store(m.frames_dropped_over_quota);
    it->second->overQuotaLogged.store(false);
  }
  for (const auto& [id, a] : meshes_) {
    if (a->clients.load() != 0 && !meshes.contains(id)) {
      meshes.emplace(id, a);
      if (id != kOverflowMeshID) ++named;
    }
  }
  nodes_ = std::move(nodes);
  meshes_ = std::move(meshes);
  namedMeshes_ = named;
  untrackedNodes_ = untrackedNodes;
  untrackedMeshes_ = untrackedMeshes;
}

}  // namespace korvel::relay
