// Policy explanations over a mesh in the database: the HTTP route
// POST /api/v1/mesh/acl/explain and what `korvel-server policy` shares
// with it.
//
// A mesh is read once (its nodes and its stored policy, or a candidate
// document instead) and compiled exactly as the netmap engine compiles it
// (netmap::MeshView: the eligible nodes, one SharedRules), so an answer
// can never disagree with the rules nodes receive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/db/db.h"
#include "pkg/server/acl/explain.h"
#include "pkg/server/api/mux.h"

namespace korvel::server::netmap {
struct Snapshot;
struct MeshView;
}  // namespace korvel::server::netmap

namespace korvel::api {

class RESTServer;

// The asker's mistake (an unknown node, a bad port, a candidate that does
// not parse or validate): 400 on HTTP, exit status 2 on the command line.
// The message is meant for the asker as it is.
extern const Sentinel ErrExplainInput;

class MeshPolicy {
 public:
  MeshPolicy(MeshPolicy&&) noexcept;
  MeshPolicy& operator=(MeshPolicy&&) noexcept;
  ~MeshPolicy();

  // Reads the mesh's nodes and its stored policy; with `candidate`, that
  // text stands in for the stored one and must pass the checks a save
  // makes (blank text: no policy). `now` decides which nodes are eligible.
  static Result<MeshPolicy> Load(db::Querier& q, const std::string& mesh, const std::optional<std::string>& candidate,
                                 Time now);

  // from: a hostname, a node id or an address; to: the same, optionally
  // followed by ":port" ("[v6]:port" for an IPv6 address).
  Result<acl::Explanation> Explain(std::string_view from, std::string_view to) const;

  const std::string& mesh() const { return mesh_; }

 private:
  MeshPolicy() = default;
  Result<acl::Endpoint> Find(std::string_view text) const;
  Result<acl::Endpoint> FindWithPort(std::string_view text) const;

  std::string mesh_;
  std::string source_;  // "stored", "candidate" or "none"
  std::shared_ptr<server::netmap::Snapshot> snap_;
  std::shared_ptr<const server::netmap::MeshView> view_;
  std::unique_ptr<acl::Explainer> explainer_;
};

// Mounts POST /api/v1/mesh/acl/explain on the root table with its own
// authentication: any role may ask, since asking changes nothing.
void MountPolicyExplain(RESTServer& rest, Mux& root);

}  // namespace korvel::api
