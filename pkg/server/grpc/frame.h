// What every call passes before its handler, and the one mapping of
// errors to gRPC statuses.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "pkg/server/control.h"
#include "pkg/server/grpc/server.h"
#include "pkg/server/ratelimit.h"
#include "pkg/server/status.h"

namespace korvel::server {

inline grpc::Status ToGrpc(const Error& e) {
  if (e.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(rpc::CodeOf(e)), e.message());
}

// Every call, known or not, passes through here before any handler: metrics
// around everything, the registration rate limit, then authorization.
class Frame {
 public:
  Frame(std::shared_ptr<ControlServer> cs, std::shared_ptr<RateLimiter> limiter)
      : cs_(std::move(cs)), limiter_(std::move(limiter)) {}

  // What the call brings (peer, credentials, mesh), copied out of gRPC's
  // context so that checking it may run after the callback returned.
  template <typename Ctx>
  static CallContext Gather(Ctx* c) {
    CallContext cc;
    cc.peer = PeerAddress(c->peer());
    const auto& md = c->client_metadata();
    auto auth = md.equal_range("authorization");
    for (auto it = auth.first; it != auth.second; ++it)
      cc.authorization.emplace_back(it->second.data(), it->second.size());
    auto mesh = md.equal_range("mesh_id");
    for (auto it = mesh.first; it != mesh.second; ++it)
      cc.meshIDMetadata.emplace_back(it->second.data(), it->second.size());
    return cc;
  }

  // The rate limit, then authorization (which reads the database).
  Error Check(const std::string& method, CallContext& cc) const {
    static const std::string reg = std::string(kServicePrefix) + "RegisterNode";
    if (method == reg && !limiter_->Allow(ClientAddr(cc)))
      return rpc::Status(rpc::Code::kResourceExhausted, "too many registration attempts; slow down");
    auto st = cs_->authorize(cc, method);
    return st ? Error() : st.error();
  }

  template <typename Ctx>
  Error Admit(Ctx* c, const std::string& method, CallContext& cc) const {
    cc = Gather(c);
    return Check(method, cc);
  }

  void Record(const std::string& method, const Error& e) const {
    cs_->metrics()->RecordRPC(method, e.ok() ? "" : rpc::CodeName(rpc::CodeOf(e)));
  }

  ControlServer& control() const { return *cs_; }

 private:
  std::shared_ptr<ControlServer> cs_;
  std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace korvel::server
