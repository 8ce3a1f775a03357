// Console files and the mesh administration handlers.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/routes/routes.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/api/policy_explain.h"
#include "pkg/server/api/rest.h"
#include "pkg/server/api/views.h"
#include "pkg/server/control.h"
#include "pkg/server/mesh_queries.h"
#include "pkg/server/noderoutes.h"
#include "pkg/server/policy.h"
#include "pkg/json/json.h"

namespace korvel::api {

// Serves the embedded console files and mounts the mesh administration endpoints on a Mux.
// Mesh-scoped routes are wrapped by WithMesh, which resolves the mesh from the request and answers
// 400 before the handler runs. Writes go through meshAdmin_ with the caller's actor, while reads
// query db_ directly. The Record builders turn stored nodes, pre-auth keys and audit events into
// JSON with a fixed key order, and NodeView replaces the comma-joined route text with prefix
// arrays. Error kinds map to 400, 404, 409 or 500, and messages from lower layers reach the client
// only on 400 and 409 answers.
const std::map<std::string, std::string_view>& DashboardFiles();

using json::Record;

namespace {

// Content-Security-Policy sent with console files: content only from this origin, images may also
// be data: URLs, no object embedding, no framing by other pages, and forms may post only back
// here.
const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; font-src "
    "'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Gives JSON null when routes::Strings returns no value; otherwise gives an array of the strings
// it produced.
json::Record RouteList(const std::vector<routes::Prefix>& rs) {
  auto s = routes::Strings(rs);
  if (!s) return nullptr;
  return json::Record(*s);
}

// A node as stored: every field in record order, route lists in their
// comma-joined text.
json::Record NodeRecord(const server::NodeModel& n) {
  // Assignment order sets the key order of the output, and NodeView overwrites two of these keys
  // in place.
  Record r;
  r["ID"] = n.ID;
  r["MeshID"] = n.MeshID;
  r["PubKey"] = n.PubKey;
  r["MachineKey"] = n.MachineKey;
  r["Hostname"] = n.Hostname;
  r["OS"] = n.OS;
  r["OSVersion"] = n.OSVersion;
  r["IPAddress"] = n.IPAddress;
  r["Endpoints"] = n.Endpoints;
  r["Approved"] = n.Approved;
  // LastSeen is always rendered as time text, while KeyExpiry goes through json::NullableTime
  // instead.
  r["LastSeen"] = json::TimeText(n.LastSeen);
  r["Ephemeral"] = n.Ephemeral;
  r["KeyExpiry"] = json::NullableTime(n.KeyExpiry);
  r["User"] = n.User;
  r["Tags"] = n.Tags;
  r["AuthKeyID"] = n.AuthKeyID;
  r["SessionTokenHash"] = n.SessionTokenHash;
  r["AdvertisedRoutes"] = n.AdvertisedRoutes;
  r["ApprovedRoutes"] = n.ApprovedRoutes;
  return r;
}

// The administration view: the stored form with the route lists read back
// as arrays of prefixes (null when empty); keys keep their places.
json::Record NodeView(const server::NodeModel& n) {
  Record r = NodeRecord(n);
  // AdvertisedRouteList and ApprovedRouteList parse the comma-joined columns, and RouteList turns
  // the parsed prefixes back into strings or null.
  r["AdvertisedRoutes"] = RouteList(server::AdvertisedRouteList(n));
  r["ApprovedRoutes"] = RouteList(server::ApprovedRouteList(n));
  return r;
}

// Pre-auth key as listed by GET /auth/preauth-keys: only KeyHash is shown, while the key text
// itself appears only in the response of the creating POST.
json::Record KeyView(const server::PreAuthKey& k) {
  Record r;
  r["ID"] = k.ID;
  r["KeyHash"] = k.KeyHash;
  r["MeshID"] = k.MeshID;
  r["Reusable"] = k.Reusable;
  r["Used"] = k.Used;
  r["Expiration"] = json::TimeText(k.Expiration);
  r["Ephemeral"] = k.Ephemeral;
  r["Revoked"] = k.Revoked;
  r["User"] = k.User;
  r["Tags"] = k.Tags;
  return r;
}

// Audit event as returned by GET /audit, with CreatedAt rendered as time text.
json::Record EventView(const server::AuditEvent& e) {
  Record r;
  r["ID"] = e.ID;
  r["MeshID"] = e.MeshID;
  r["CreatedAt"] = json::TimeText(e.CreatedAt);
  r["Action"] = e.Action;
  r["Actor"] = e.Actor;
  r["ClientIP"] = e.ClientIP;
  r["Detail"] = e.Detail;
  r["Success"] = e.Success;
  return r;
}

// Mesh-selecting handlers share this preamble.
template <typename Fn>
Handler WithMesh(Fn fn) {
  // fn is captured by value, so the returned std::function that Mux stores keeps its own copy
  // after WithMesh returns.
  return [fn](Ctx& c) {
    // If the mesh cannot be taken from the request, its error message goes back as a 400 and fn
    // never runs.
    auto mesh = RESTServer::meshFromRequest(c);
    if (!mesh) {
      RESTServer::respondError(c, 400, mesh.error().message());
      return;
    }
    fn(c, *mesh);
  };
}

// Value of the {id} wildcard that Mux::Match stored, already percent-decoded; Match refuses empty
// segments, so this is empty only when the route has no such wildcard.
std::string NodeID(const Ctx& c) {
  auto it = c.params.find("id");
  return it == c.params.end() ? "" : it->second;
}

// Decoded, trimmed text after a subtree prefix: "/admin/keys/abc%20" with prefix "/admin/keys/"
// gives "abc", and "/admin/keys/a/b" gives "a/b". The min keeps substr from throwing when the path
// is shorter than the prefix, so such a path gives an empty string.
std::string AfterPrefix(const Ctx& c, const std::string& prefix) {
  return TrimSpace(PercentDecode(c.path.substr(std::min(prefix.size(), c.path.size()))));
}

}  // namespace

// Public form of a node with the route lists left as comma-joined text rather than the arrays
// NodeView produces.
json::Record NodeJSON(const server::NodeModel& n) { return NodeRecord(n); }

// Any path not in the file table is answered with index.html, so "/nodes/x" returns the index
// page; 404 comes only when index.html itself is missing.
void RESTServer::serveDashboard(Ctx& c) const {
  std::string p = c.path;
  // A single leading slash is dropped to form the table key, so "/app.js" looks up "app.js" and
  // "/" becomes "index.html".
  if (!p.empty() && p[0] == '/') p = p.substr(1);
  if (p.empty()) p = "index.html";
  const auto& files = DashboardFiles();
  auto it = files.find(p);
  if (it == files.end()) {
    p = "index.html";
    it = files.find(p);
  }
  if (it == files.end()) {
    PlainText(c, 404, "Not Found");
    return;
  }
  // Content type is chosen by the suffix of the resolved name; anything other than .css, .js, .png
  // or .svg, including the index fallback, is served as HTML.
  std::string type = "text/html";
  if (HasSuffix(p, ".css"))
    type = "text/css";
  else if (HasSuffix(p, ".js"))
    type = "application/javascript";
  else if (HasSuffix(p, ".png"))
    type = "image/png";
  else if (HasSuffix(p, ".svg"))
    type = "image/svg+xml";
  c.resp.status = 200;
  // Assignment replaces any headers already on the response rather than appending, and every file
  // served here gets the same security headers.
  c.resp.headers = {{"Content-Security-Policy", kCSP},
                    {"X-Frame-Options", "DENY"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Referrer-Policy", "no-referrer"},
                    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
                    {"Content-Type", type}};
  c.resp.body = std::string(it->second);
}

// Registers the mesh administration routes on m; the policy explanation routes are handed root_
// instead.
void RESTServer::mountMeshRoutes(Mux& m) {
  // Meshes.
  m.Handle("GET", "/meshes", [this](Ctx& c) {
    // Per-mesh counts of nodes, pending nodes and keys as reported by ListMeshes.
    auto meshes = server::queries::ListMeshes(*db_);
    if (!meshes) return respondError(c, 500, "Failed to list meshes");
    // Starts from an explicit array, so an empty result is still sent as a JSON array.
    json::Record list = json::Record::array();
    for (auto& m : *meshes) {
      Record s;
      s["mesh_id"] = m.meshID;
      s["node_count"] = m.nodes;
      s["pending_count"] = m.pending;
      s["key_count"] = m.keys;
      list.push_back(s);
    }
    respondJSON(c, 200, list);
  });
  m.Handle("GET", "/mesh", [this](Ctx& c) {
    // CountUsage reports which count failed through its error kind: ErrNodeCount gets the devices
    // message, and any other failure gets the meshes message.
    auto counted = server::queries::CountUsage(*db_);
    if (!counted) {
      if (counted.error().Is(server::queries::ErrNodeCount)) return respondError(c, 500, "Failed to count devices");
      return respondError(c, 500, "Failed to count meshes");
    }
    Record info;
    info["name"] = "korvel";
    Record usage;
    usage["nodes"] = counted->nodes;
    usage["meshes"] = counted->meshes;
    info["usage"] = usage;
    respondJSON(c, 200, info);
  });

  // Settings.
  m.Handle("GET", "/mesh/settings", WithMesh([this](Ctx& c, const std::string& mesh) {
             auto s = server::LoadMeshSettings(*db_, mesh);
             if (!s) return respondError(c, 500, "Failed to load mesh settings");
             respondJSON(c, 200, server::MeshSettingsJSON(*s));
           }));
  // MeshID comes from the selected mesh, not the body, and any field that Reader::Get rejects
  // answers 400 before anything is saved.
  m.Handle("PUT", "/mesh/settings", WithMesh([this](Ctx& c, const std::string& mesh) {
             auto body = readJSON(c);
             if (!body) return respondError(c, 400, "Invalid request body");
             server::MeshSettings s{.MeshID = mesh};
             json::Reader r(*body, "meshSettings");
             if (!r.Get("require_approval", s.RequireApproval) || !r.Get("node_key_expiry_days", s.NodeKeyExpiryDays) ||
                 !r.Get("pre_auth_key_max_days", s.PreAuthKeyMaxDays))
               return respondError(c, 400, "Invalid request body");
             // SetSettings does the validation: ErrInvalidMeshSettings carries a message for the
             // client and maps to 400, and other failures become 500.
             if (auto st = meshAdmin_.SetSettings(actor(c), s); !st) {
               if (st.error().Is(server::ErrInvalidMeshSettings)) return respondError(c, 400, st.error().message());
               return respondError(c, 500, "Failed to save mesh settings");
             }
             // Settings are read back after saving, so the response shows what was stored rather
             // than echoing the request.
             auto back = server::LoadMeshSettings(*db_, mesh);
             if (!back) return respondError(c, 500, "Failed to load mesh settings");
             respondJSON(c, 200, server::MeshSettingsJSON(*back));
           }));

  // Policy.
  m.Handle("GET", "/mesh/acl", WithMesh([this](Ctx& c, const std::string& mesh) {
             json::Map m;
             m["mesh_id"] = mesh;
             // The policy is returned as the raw stored text.
             m["policy"] = server::RawPolicy(*db_, mesh);
             respondJSON(c, 200, m);
           }));
  m.Handle("PUT", "/mesh/acl", WithMesh([this](Ctx& c, const std::string& mesh) {
             auto body = readJSON(c);
             std::string policy;
             // A missing body and a body without a readable policy string both answer 400.
             if (!body || !json::Reader(*body, "policyRequest").Get("policy", policy))
               return respondError(c, 400, "Invalid request body");
             // Every SetPolicy failure is answered 400 with its message after "Invalid policy: ".
             if (auto st = meshAdmin_.SetPolicy(actor(c), mesh, policy); !st)
               return respondError(c, 400, "Invalid policy: " + st.error().message());
             json::Map m;
             m["mesh_id"] = mesh;
             m["status"] = "updated";
             respondJSON(c, 200, m);
           }));
  MountPolicyExplain(*this, root_);

  // Pre-auth keys.
  m.Handle("POST", "/auth/preauth-keys", WithMesh([this](Ctx& c, const std::string& mesh) {
             auto body = readJSON(c);
             if (!body) return respondError(c, 400, "Invalid request body");
             // MeshID comes from the selected mesh, and every other field from the body; any field
             // that Reader::Get rejects answers 400.
             server::PreAuthKeySpec spec{.MeshID = mesh};
             json::Reader r(*body, "createKeyRequest");
             if (!r.Get("user_id", spec.User) || !r.Get("reusable", spec.Reusable) ||
                 !r.Get("ephemeral", spec.Ephemeral) || !r.Get("auto_tags", spec.Tags) ||
                 !r.Get("expires_in_days", spec.ExpiresInDays))
               return respondError(c, 400, "Invalid request body");
             // Returns the stored record together with the plain key; ErrInvalidPreAuthKeyRequest
             // carries a client-facing message and maps to 400, and other failures map to 500.
             auto k = meshAdmin_.IssuePreAuthKey(actor(c), spec);
             if (!k) {
               if (k.error().Is(server::ErrInvalidPreAuthKeyRequest)) return respondError(c, 400, k.error().message());
               return respondError(c, 500, "Failed to store pre-auth key");
             }
             json::Map out;
             // The plain key is sent only here, while later listings show only KeyHash.
             out["expiration"] = json::TimeText(k->record.Expiration, true);
             out["id"] = k->record.ID;
             out["key"] = k->key;
             out["mesh_id"] = mesh;
             respondJSON(c, 200, out);
           }));
  m.Handle("GET", "/auth/preauth-keys", WithMesh([this](Ctx& c, const std::string& mesh) {
             auto keys = server::queries::PreAuthKeysOf(*db_, mesh);
             if (!keys) return respondError(c, 500, "Failed to list pre-auth keys");
             // Latest expiration first; keys that never expire last.
             std::stable_sort(keys->begin(), keys->end(), [](const auto& a, const auto& b) {
               if (a.Expiration.IsZero() != b.Expiration.IsZero()) return b.Expiration.IsZero();
               return a.Expiration > b.Expiration;
             });
             json::Record list = json::Record::array();
             for (auto& k : *keys) list.push_back(KeyView(k));
             respondJSON(c, 200, list);
           }));
  m.Handle("DELETE", "/auth/preauth-keys/", WithMesh([this](Ctx& c, const std::string& mesh) {
             // The key ID is everything after the prefix, decoded and trimmed; a bare
             // "/auth/preauth-keys/" gives an empty ID and a 400.
             std::string key = AfterPrefix(c, "/auth/preauth-keys/");
             if (key.empty()) return respondError(c, 400, "Pre-auth key ID required");
             if (auto st = meshAdmin_.RevokePreAuthKey(actor(c), mesh, key); !st) {
               if (st.error().Is(server::ErrKeyNotFound)) return respondError(c, 404, "Pre-auth key not found");
               return respondError(c, 500, "Failed to revoke pre-auth key");
             }
             json::Map out;
             out["status"] = "revoked";
             respondJSON(c, 200, out);
           }));

  // Admin keys (owner only).
  m.Handle("GET", "/admin/keys", ownerOnly([this](Ctx& c) {
             // These handlers take no mesh and are wrapped by ownerOnly instead of WithMesh; their
             // audit entries are filed under mesh "default".
             auto keys = server::ListAdminKeys(*db_);
             if (!keys) return respondError(c, 500, "Failed to list admin keys");
             json::Record list = json::Record::array();
             for (auto& k : *keys) list.push_back(k.ToJSON());
             respondJSON(c, 200, list);
           }));
  m.Handle("POST", "/admin/keys", ownerOnly([this](Ctx& c) {
             std::string label;
             // The body is optional: without one the label stays empty, but a body that is present
             // must be JSON with a readable label string.
             if (hasBody(c)) {
               auto body = readJSON(c);
               if (!body || !json::Reader(*body, "createAdminKeyRequest").Get("label", label))
                 return respondError(c, 400, "Invalid request body");
             }
             // The pair's first element is returned as key and its second as meta; the audit line
             // names the key by the second element's id.
             auto k = server::CreateAdminKey(*db_, TrimSpace(label));
             if (!k) return respondError(c, 500, "Failed to create admin key");
             // The audit entry is written only after the key was stored.
             auditWrite(c, "default", "adminkey.created", "admin key " + k->second.id + " created");
             json::Record out;
             out["key"] = k->first;
             out["meta"] = k->second.ToJSON();
             respondJSON(c, 200, out);
           }));
  m.Handle("DELETE", "/admin/keys/", ownerOnly([this](Ctx& c) {
             std::string id = AfterPrefix(c, "/admin/keys/");
             if (id.empty()) return respondError(c, 400, "Admin key ID required");
             if (auto st = server::RevokeAdminKey(*db_, id); !st) {
               // Not-found becomes 404, and any other failure is answered 400 with its message.
               if (db::IsNotFound(st.error())) return respondError(c, 404, "Admin key not found");
               return respondError(c, 400, st.error().message());
             }
             // The audit entry is written only after the revoke succeeded.
             auditWrite(c, "default", "adminkey.revoked", "admin key " + id + " revoked");
             json::Map out;
             out["status"] = "revoked";
             respondJSON(c, 200, out);
           }));

  // Nodes.
  m.Handle("GET", "/nodes", WithMesh([this](Ctx& c, const std::string& mesh) {
             auto nodes = server::queries::NodesOf(*db_, mesh);
             if (!nodes) return respondError(c, 500, "Failed to list nodes");
             json::Record list = json::Record::array();
             for (auto& n : *nodes) list.push_back(NodeView(n));
             respondJSON(c, 200, list);
           }));
  m.Handle("GET", "/nodes/{id}", WithMesh([this](Ctx& c, const std::string& mesh) {
             std::string id = NodeID(c);
             if (id.empty()) return respondError(c, 400, "Node ID required");
             auto n = server::queries::NodeOf(*db_, mesh, id);
             if (!n) {
               // An outage is not an absent node.
               if (!db::IsNotFound(n.error())) return respondError(c, 500, "Database error");
               return respondError(c, 404, "Node not found");
             }
             respondJSON(c, 200, NodeView(*n));
           }));
  m.Handle("DELETE", "/nodes/{id}", WithMesh([this](Ctx& c, const std::string& mesh) {
             std::string id = NodeID(c);
             if (id.empty()) return respondError(c, 400, "Node ID required");
             // DeleteNode reports an unknown node as ErrNodeNotFound, and every other failure is
             // answered as a database error.
             if (auto st = meshAdmin_.DeleteNode(actor(c), mesh, id); !st) {
               if (st.error().Is(server::ErrNodeNotFound)) return respondError(c, 404, "Node not found");
               return respondError(c, 500, "Database error");
             }
             json::Map out;
             out["status"] = "deleted";
             respondJSON(c, 200, out);
           }));
  m.Handle("POST", "/nodes/{id}/approve", WithMesh([this](Ctx& c, const std::string& mesh) {
             std::string id = NodeID(c);
             if (id.empty()) return respondError(c, 400, "Node ID required");
             if (auto st = meshAdmin_.ApproveNode(actor(c), mesh, id); !st) {
               if (st.error().Is(server::ErrNodeNotFound)) return respondError(c, 404, "Node not found");
               return respondError(c, 500, "Failed to approve node");
             }
             json::Map out;
             out["status"] = "approved";
             respondJSON(c, 200, out);
           }));
  // One handler body serves both routes; approve is captured by value, so each registered lambda
  // keeps its own flag.
  for (bool approve : {true, false}) {
    m.Handle("POST", approve ? "/nodes/{id}/routes/approve" : "/nodes/{id}/routes/reject",
             WithMesh([this, approve](Ctx& c, const std::string& mesh) {
               std::string id = NodeID(c);
               if (id.empty()) return respondError(c, 400, "Node ID required");
               auto body = readJSON(c);
               std::vector<std::string> rs;
               if (!body || !json::Reader(*body, "routesRequest").Get("routes", rs))
                 return respondError(c, 400, "Invalid request body");
               // SetRoutes returns the updated node. An overlap with already-approved routes is a
               // 409 conflict, an unknown node is a 404, and any other error is a 400 carrying its
               // message.
               auto n = meshAdmin_.SetRoutes(actor(c), mesh, id, rs, approve);
               if (!n) {
                 if (n.error().Is(server::ErrNodeNotFound)) return respondError(c, 404, "Node not found");
                 if (n.error().Is(routes::ErrRouteOverlapsApproved)) return respondError(c, 409, n.error().message());
                 return respondError(c, 400, n.error().message());
               }
               const char* verb = approve ? "approved" : "rejected";
               json::Map out;
               // Both route lists are shown after the change, as arrays or null in the same way as
               // NodeView.
               out["advertised_routes"] = RouteList(server::AdvertisedRouteList(*n));
               out["approved_routes"] = RouteList(server::ApprovedRouteList(*n));
               out["status"] = verb;
               respondJSON(c, 200, out);
             }));
  }

  // Audit and statistics.
  m.Handle("GET", "/audit", WithMesh([this](Ctx& c, const std::string& mesh) {
             // limit comes from ?limit= and is 0 when absent or unparsable. Values beyond
             // ±1,000,000 are also reset to 0, which keeps the int cast in range. ?limit=50 asks
             // Recent for 50 events.
             int64_t limit = ParseInt(QueryValue(c.query, "limit").value_or("")).value_or(0);
             if (limit > 1000000 || limit < -1000000) limit = 0;
             auto events = audit_.Recent(mesh, static_cast<int>(limit));
             if (!events) return respondError(c, 500, "Failed to read audit log");
             json::Record list = json::Record::array();
             for (auto& e : *events) list.push_back(EventView(e));
             respondJSON(c, 200, list);
           }));
  m.Handle("GET", "/dashboard/stats", WithMesh([this](Ctx& c, const std::string& mesh) {
             // One timestamp feeds both the stats query and the uptime, so the two agree.
             Time now = Time::Now();
             // DashboardStats returns its counts directly, with no error to check.
             auto st = server::queries::DashboardStats(*db_, mesh, now);
             json::Map out;
             out["expired_nodes"] = st.expired;
             out["mesh_id"] = mesh;
             out["online_nodes"] = st.online;
             out["pending_nodes"] = st.pending;
             // Uptime is rounded to the nearest whole second before formatting: 90.6 s since
             // started_ becomes 91 s.
             auto up = std::chrono::round<std::chrono::seconds>(now.Sub(started_));
             out["server_uptime"] = FormatDuration(up);
             out["total_nodes"] = st.total;
             out["users"] = st.users;
             respondJSON(c, 200, out);
           }));
}

}  // namespace korvel::api
