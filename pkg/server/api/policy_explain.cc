/*
 * Answers whether one endpoint of a mesh may reach another, using the rules the netmap engine
 * would compile. MeshPolicy::Load reads the mesh's nodes and either its stored policy or a
 * candidate text into a Snapshot. It then builds the MeshView for a given time and gives the
 * eligible nodes and the compiled rules to an acl::Explainer. Explain turns the from and to texts
 * into endpoints through Find and FindWithPort and asks that explainer. Errors tagged
 * ErrExplainInput are the asker's; the HTTP handler answers them with 400 and logs any other
 * failure as a 500.
 */
#include "pkg/server/api/policy_explain.h"

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/json/json.h"
#include "pkg/server/api/rest.h"
#include "pkg/server/control.h"
#include "pkg/server/models.h"
#include "pkg/server/netmap/snapshot.h"
#include "pkg/server/netmap/view.h"
#include "pkg/server/policy.h"

namespace korvel::api {

const Sentinel ErrExplainInput("policy explain: bad input");

namespace {

// Tagging lets callers tell the asker's mistakes from database failures with Error::Is, as the
// handler below does.
Error Input(std::string message) { return Error::Tagged(ErrExplainInput, std::move(message)); }

// True only for a non-empty run of ASCII digits; signs and spaces fail.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

MeshPolicy::MeshPolicy(MeshPolicy&&) noexcept = default;
MeshPolicy& MeshPolicy::operator=(MeshPolicy&&) noexcept = default;
MeshPolicy::~MeshPolicy() = default;

Result<MeshPolicy> MeshPolicy::Load(db::Querier& q, const std::string& mesh,
                                    const std::optional<std::string>& candidate, Time now) {
  MeshPolicy out;
  out.mesh_ = mesh;
  // view.eligible holds pointers into snap.nodes, so the snapshot must live as long as the view;
  // the shared pointer survives moves of MeshPolicy.
  out.snap_ = std::make_shared<server::netmap::Snapshot>();
  auto& snap = *out.snap_;
  // The same reads the netmap engine makes for a mesh.
  snap.nodes = db::Find<server::NodeModel>(q, "\"mesh_id\" = ?", {mesh});
  if (!snap.nodes) return Fail(Error::Wrap("read the mesh's nodes", snap.nodes.error()));
  if (candidate) {
    std::optional<acl::Policy> policy;
    // Blank candidate text means asking as if the mesh had no policy, so the source is none and
    // nothing is parsed.
    if (!TrimSpace(*candidate).empty()) {
      auto p = acl::ParsePolicy(*candidate);
      if (!p) return Fail(Input("Invalid policy: " + p.error().message()));
      // What a save would refuse is not worth explaining.
      if (auto st = acl::ValidatePolicy(*p, server::nodeInfos(*snap.nodes)); !st)
        return Fail(Input("Invalid policy: " + st.error().message()));
      policy = std::move(*p);
    }
    // snap.policy is set in both branches, with an empty inner value when there is no policy, so
    // the later *snap.policy reads are always valid.
    snap.policy = std::move(policy);
    out.source_ = *snap.policy ? "candidate" : "none";
  } else {
    // LoadPolicy's reading, as a list: its lookup of one row reports a
    // mesh without policy as a failed statement on standard output, which
    // is where the command line prints its answer.
    auto rows = db::Find<server::ACLPolicyModel>(q, "\"mesh_id\" = ?", {mesh});
    if (!rows) return Fail(Error::Wrap("read the mesh's policy", rows.error()));
    snap.policy = std::optional<acl::Policy>();
    // Only the first row is used; having no row and having blank stored text both mean no policy.
    if (!rows->empty() && !TrimSpace(rows->front().Policy).empty()) {
      auto p = acl::ParsePolicy(rows->front().Policy);
      if (!p) return Fail(Input("The stored policy is not usable: " + p.error().message()));
      snap.policy = std::optional<acl::Policy>(std::move(*p));
    }
    out.source_ = *snap.policy ? "stored" : "none";
  }
  out.view_ = server::netmap::MeshView::Make(snap, now);
  const auto& view = *out.view_;
  const acl::SharedRules* rules = nullptr;
  if (*snap.policy) {
    // A policy that parses can still fail to compile against the mesh. That failure gets the same
    // prefix as a parse failure of the same source.
    if (!*view.rules) {
      const std::string msg = view.rules->error().message();
      return Fail(Input(candidate ? "Invalid policy: " + msg : "The stored policy is not usable: " + msg));
    }
    rules = &**view.rules;
  }
  // Only eligible nodes reach the explainer; Find still resolves the others and reports them as
  // blocked.
  std::vector<acl::ExplainNode> nodes;
  nodes.reserve(view.eligible.size());
  for (const server::NodeModel* n : view.eligible)
    nodes.push_back(
        {n->Hostname, n->ID, acl::MakeNodeInfo(n->PubKey, n->IPAddress, n->User, n->Tags), n->ApprovedRoutes});
  auto ex = acl::Explainer::Make(*snap.policy, rules, std::move(nodes));
  if (!ex) return Fail(ex.error());
  out.explainer_ = std::make_unique<acl::Explainer>(std::move(*ex));
  return out;
}

// Resolves in a fixed order: node id, exact hostname (first match), hostname ignoring case when
// exactly one node matches, then node address. With hostnames Web and web, "web" matches exactly,
// while "WEB" matches both and is refused. Text that names no node but parses as an address
// becomes a bare endpoint with no id.
Result<acl::Endpoint> MeshPolicy::Find(std::string_view text) const {
  const auto& all = *snap_->nodes;
  const server::NodeModel* found = nullptr;
  for (const auto& n : all)
    if (n.ID == text) found = &n;
  if (!found)
    for (const auto& n : all)
      if (!found && n.Hostname == text) found = &n;
  if (!found) {
    // Hostnames are compared without regard to case only when that names
    // one node.
    int matches = 0;
    for (const auto& n : all)
      if (!n.Hostname.empty() && ToLower(n.Hostname) == ToLower(text)) found = &n, ++matches;
    if (matches > 1) {
      return Fail(
          Input(fmt::format("{} names {} nodes of mesh {} when letter case is ignored: give the exact "
                            "hostname or a node id",
                            Quote(text), matches, Quote(mesh_))));
    }
  }
  auto addr = netaddr::Addr::Parse(text);
  if (!found && addr) {
    for (const auto& n : all) {
      auto a = netaddr::Addr::Parse(n.IPAddress);
      if (a && *a == *addr) {
        found = &n;
        break;
      }
    }
  }
  acl::Endpoint e;
  if (!found) {
    if (!addr) {
      return Fail(Input(fmt::format("unknown node {} in mesh {}: give a hostname, a node id or an address", Quote(text),
                                    Quote(mesh_))));
    }
    e.name = addr->String();
    e.addr = addr;
    return e;
  }
  e.name = found->Hostname.empty() ? found->ID : found->Hostname;
  e.id = found->ID;
  e.addr = netaddr::Addr::Parse(found->IPAddress);
  // An eligible node carries its explainer index. Otherwise the endpoint says why it is cut off:
  // unapproved nodes as pending, and every other ineligible node as having an expired key.
  if (auto it = view_->eligibleIndex.find(found->ID); it != view_->eligibleIndex.end()) {
    e.node = it->second;
  } else if (!found->Approved) {
    e.blocked = "is pending approval, so it gets no netmap and no node sees it";
  } else {
    e.blocked = "has an expired node key, so it gets no netmap and no node sees it";
  }
  return e;
}

Result<acl::Endpoint> MeshPolicy::FindWithPort(std::string_view text) const {
  std::string_view host = text, port;
  // [fd7a::1]:443 gives host fd7a::1 and port 443, [fd7a::1] gives no port, and a closing bracket
  // followed by anything but a colon is refused.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || (close + 1 < text.size() && text[close + 1] != ':'))
      return Fail(Input(fmt::format("{} is not [address] or [address]:port", Quote(text))));
    host = text.substr(1, close - 1);
    port = close + 1 < text.size() ? text.substr(close + 2) : std::string_view();
    if (close + 1 < text.size() && port.empty())
      return Fail(Input(fmt::format("{} ends in a colon without a port: write [address]:port", Quote(text))));
  } else {
    // A whole name or address first: an IPv6 address has colons of its own.
    if (auto whole = Find(text)) return whole;
    // The last colon is taken as the port separator only when the whole text names nothing. So
    // web:443 splits into web and 443, while fd7a::1:80 is itself a valid IPv6 address and is
    // taken whole, which is why an IPv6 port needs brackets.
    size_t colon = text.rfind(':');
    // With no colon the lookup is repeated only to return its error.
    if (colon == std::string_view::npos) return Find(text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty())
      return Fail(Input(fmt::format("{} ends in a colon without a port: write host:port or just host", Quote(text))));
  }
  std::optional<uint16_t> number;
  if (!port.empty()) {
    if (!AllDigits(port))
      return Fail(Input(fmt::format("port {} of {} is not a number from 0 to 65535", Quote(port), Quote(text))));
    // The length check comes first, so stoul never sees an overlong digit string. 00080 passes as
    // 80, while 65536 and 123456 are refused.
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535)
      return Fail(Input(fmt::format("port {} of {} is outside 0 to 65535", port, Quote(text))));
    number = static_cast<uint16_t>(std::stoul(std::string(port)));
  }
  // The port is attached only after the host resolves, so a bad host reports the host's error.
  auto e = Find(host);
  if (!e) return e;
  e->port = number;
  return e;
}

Result<acl::Explanation> MeshPolicy::Explain(std::string_view fromText, std::string_view toText) const {
  // Both texts are trimmed, so text of only spaces counts as missing. from takes no port; to may
  // have one.
  const std::string from = TrimSpace(fromText), to = TrimSpace(toText);
  if (from.empty() || to.empty())
    return Fail(Input("from and to are both required: a hostname, a node id or an address (to may end in :port)"));
  auto src = Find(from);
  if (!src) return Fail(src.error());
  auto dst = FindWithPort(to);
  if (!dst) return Fail(dst.error());
  acl::Explanation e = explainer_->Explain(*src, *dst);
  e.policy = source_;
  return e;
}

void MountPolicyExplain(RESTServer& rest, Mux& root) {
  Handler explain = [&rest](Ctx& c) {
    auto mesh = RESTServer::meshFromRequest(c);
    if (!mesh) return RESTServer::respondError(c, 400, mesh.error().message());
    auto body = RESTServer::readJSON(c);
    std::string from, to, policy;
    if (!body || !body->is_object()) return RESTServer::respondError(c, 400, "Invalid request body");
    json::Reader r(*body, "explainRequest");
    if (!r.Get("from", from) || !r.Get("to", to) || !r.Get("policy", policy))
      return RESTServer::respondError(c, 400, "Invalid request body");
    // A policy key, even with an empty string, replaces the stored policy for this question only;
    // an empty string asks as if the mesh had no policy.
    std::optional<std::string> candidate;
    if (r.Has("policy")) candidate = policy;
    // Each request loads the mesh afresh and judges eligibility at the current time.
    auto mp = MeshPolicy::Load(rest.db(), *mesh, candidate, Time::Now());
    if (!mp) {
      // Input errors carry their own message to the client. Any other failure is logged with the
      // mesh and answered with a fixed message.
      if (mp.error().Is(ErrExplainInput)) return RESTServer::respondError(c, 400, mp.error().message());
      Logf("policy explain in mesh {}: {}", *mesh, mp.error().message());
      return RESTServer::respondError(c, 500, "Failed to load the mesh's nodes and policy");
    }
    auto e = mp->Explain(from, to);
    // Find and FindWithPort fail only with input errors, so every failure here is a 400.
    if (!e) return RESTServer::respondError(c, 400, e.error().message());
    RESTServer::respondJSON(c, 200, acl::ExplanationJSON(*e));
  };
  // Asking changes nothing, so viewers may ask too; a console session still
  // needs the console's header and origin, as for any POST.
  root.Handle("POST", "/api/v1/mesh/acl/explain", rest.cors(rest.requireOperatorOrAdmin(explain, true)));
}

}  // namespace korvel::api
