// Why one node may or may not reach another: the answer to the question
// operators ask most, read off the compilation the netmaps are built from.
//
// The decision is taken on the compiled rules themselves (a SharedRules of
// the mesh's eligible nodes, as the netmap engine makes it): traffic from
// A to B on port p is allowed exactly when some rule holds A's address
// among its sources, B's among its destinations and p in its range, which
// is what B's inbound rules let through. The rule found is then traced
// back to the policy entry and destination it was compiled from, and its
// identities are shown expanded to the nodes the compiler took them from.
// When nothing allows the connection, the entries closest to allowing it
// are listed with what each lacks.
//
// Pure like the rest of the folder: no database, nothing shared between
// calls; an Explainer is immutable after Make and safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/json/fwd.h"
#include "pkg/server/acl/acl.h"

namespace korvel::acl {

// A node of the compiled set as explanations name it.
struct ExplainNode {
  std::string name;  // the hostname
  std::string id;
  NodeInfo info;               // exactly what the compilation was given
  std::string approvedRoutes;  // stored form, comma-joined
};

// One side of a question.
struct Endpoint {
  std::string name;            // hostname, or the address as asked
  std::string id;              // node id; empty for a bare address
  std::optional<size_t> node;  // index in the compiled set
  std::optional<Addr> addr;    // none: a node without a usable address
  // Not empty for a node that takes no part in the mesh's netmaps (so no
  // rule can concern it): the words that say why, after its name.
  std::string blocked;
  std::optional<uint16_t> port;  // destination only; none = any port
};

// One identity of an entry and what it expanded to.
struct IdentityExplanation {
  std::string identity;
  std::vector<std::string> nodes;      // names, in compilation order, each once (at most kListedNodes)
  size_t nodeCount = 0;                // all of them
  std::vector<std::string> addresses;  // blocks the policy wrote itself
  bool matches = false;                // holds the endpoint's address
};

struct Mismatch {
  std::string what;  // "source", "destination", "port" or "action"
  std::string message;
};

// One entry of the policy's acls, seen from one question.
struct EntryExplanation {
  size_t index = 0;  // position in acls, from 0
  std::string text;  // the entry as JSON
  std::vector<IdentityExplanation> src;
  std::string dst;  // the destination of the entry looked at, as written
  IdentityExplanation dstIdentity;
  PortRange ports;
  std::vector<Mismatch> mismatches;  // empty for the entry that allows
};

struct Explanation {
  bool allowed = false;
  std::string reason;  // one line a person can read
  std::string policy;  // "stored", "candidate" or "none"; set by the caller
  Endpoint from, to;
  std::optional<EntryExplanation> entry;  // the first entry that allows
  std::vector<EntryExplanation> closest;  // when refused: best first
  std::vector<PortRange> ports;           // allowed, no port asked: every range that applies
  std::vector<std::string> via;           // destination reached through these nodes' approved routes
};

inline constexpr size_t kListedNodes = 50;  // per identity; nodeCount has the total
inline constexpr size_t kClosestEntries = 3;

// "*" for every port, "n" for one, "a-b" otherwise.
std::string PortText(const PortRange& r);

class Explainer {
 public:
  Explainer(Explainer&&) noexcept;
  Explainer& operator=(Explainer&&) noexcept;
  ~Explainer();

  // `rules` must be the compilation of `policy` over the infos of `nodes`,
  // in that order (SharedRules::Compile), and must outlive the Explainer.
  // With no policy, rules is ignored (may be null). Fails only when the
  // policy does not resolve as it did when compiled.
  static Result<Explainer> Make(const std::optional<Policy>& policy, const SharedRules* rules,
                                std::vector<ExplainNode> nodes);

  const std::vector<ExplainNode>& nodes() const;
  Explanation Explain(const Endpoint& from, const Endpoint& to) const;

 private:
  Explainer();
  struct State;
  std::unique_ptr<State> state_;
};

// The answer as JSON (keys in ascending order), for the HTTP API and the
// command line's --json.
json::Map ExplanationJSON(const Explanation& e);
// The answer for a person: a verdict line, then the entry or the closest
// entries, each line ending in a newline.
std::string ExplanationText(const Explanation& e);

}  // namespace korvel::acl
