/*
 * Builds the two gRPC services the server registers. ControlService runs each unary method through
 * Unary (frame admission, then the handler, then one metrics record and one Finish), and its
 * StreamNetmap passes references to the service's own members to StartNetmapStream. UnknownMethods
 * sends every other path through the same frame and then refuses it. MakeServices returns both as
 * owned pointers; each keeps its own Frame member initialized from the one passed in, so both
 * authorize against and record into the same control server.
 */
#include "pkg/server/grpc/services.h"

#include "control.grpc.pb.h"
#include "pkg/server/grpc/netmap_stream.h"
#include "pkg/server/grpc/wire.h"

namespace korvel::server {

namespace {

// A write reactor that is finished as soon as it is built. It sends only the given status and
// frees itself when gRPC reports the call done, so it must be created with new.
template <typename Resp>
class FinishedWriter : public grpc::ServerWriteReactor<Resp> {
 public:
  explicit FinishedWriter(grpc::Status st) { this->Finish(std::move(st)); }
  void OnDone() override { delete this; }
};

// StreamNetmap is served raw: its netmaps are written as pre-encoded bytes.
class ControlService final : public korvel::v1::ControlService::WithRawCallbackMethod_StreamNetmap<
                                 korvel::v1::ControlService::CallbackService> {
  using Ctx = grpc::CallbackServerContext;

  // Runs a unary call: frame, then the handler, then the metrics record, on
  // the blocking pool (the frame's authorization and every handler read the
  // database). gRPC keeps the context and messages alive until Finish.
  template <typename Req, typename Resp, typename Fn>
  grpc::ServerUnaryReactor* Unary(Ctx* c, const char* name, const Req* req, Resp* resp, Fn&& handler) {
    // The default reactor can be finished from any thread, so Unary returns it at once while run
    // may still be waiting in the pool.
    auto* r = c->DefaultReactor();
    // Everything run touches is captured by pointer or moved in, so it can run later on a pool
    // thread. Its order is admission, then the handler only when admitted, then exactly one Record
    // and one Finish.
    auto run = [this, c, name, req, resp, r, handler = std::forward<Fn>(handler)]() mutable {
      std::string method = std::string(kServicePrefix) + name;
      CallContext cc;
      Error err = frame_.Admit(c, method, cc);
      if (err.ok()) err = handler(cc, *req, resp);
      frame_.Record(method, err);
      r->Finish(ToGrpc(err));
    };
    // Without a pool the whole call, database reads included, runs on gRPC's callback thread.
    if (!blocking_) {
      run();
    } else if (!blocking_->TrySubmit(std::move(run))) {
      Error busy = rpc::Status(rpc::Code::kUnavailable, "server busy; retry shortly");
      frame_.Record(std::string(kServicePrefix) + name, busy);
      r->Finish(ToGrpc(busy));
    }
    return r;
  }

  ControlServer& cs() { return frame_.control(); }

 public:
  // Members are initialized in declaration order, so frame_ exists before netmaps_ is built from
  // its control server. The budget gets 8, 256 << 20 (268435456) and three seconds, and the
  // executor starts four worker threads.
  ControlService(const Frame& frame, exec::BlockingPool* blocking)
      : frame_(std::move(frame)),
        blocking_(blocking),
        netmaps_(frame_.control()),
        budget_(8, size_t{256} << 20, std::chrono::seconds(3)),
        exec_(4) {}

  grpc::ServerUnaryReactor* RegisterNode(Ctx* c, const v1::RegisterNodeRequest* q,
                                         v1::RegisterNodeResponse* r) override {
    return Unary(c, "RegisterNode", q, r,
                 [this](CallContext& cc, const v1::RegisterNodeRequest& req, v1::RegisterNodeResponse* resp) -> Error {
                   // Request fields are copied into the control server's own request type. On
                   // success the reply carries the node, the session token, and the relay token
                   // and access, the access cast straight across from the control server's value.
                   RegisterRequest in{
                       .machineKey = req.machine_key(),
                       .nodeKey = req.node_key(),
                       .hostname = req.hostname(),
                       .os = req.os(),
                       .authKey = req.auth_key(),
                       .osVersion = req.os_version(),
                       .advertisedRoutes = {req.advertised_routes().begin(), req.advertised_routes().end()}};
                   auto reg = cs().RegisterNode(cc, in);
                   if (!reg) return reg.error();
                   nodeToProto(reg->node, resp->mutable_node());
                   resp->set_session_token(reg->sessionToken);
                   resp->set_relay_token(reg->relay.token);
                   resp->set_relay_access(static_cast<v1::RelayAccess>(reg->relay.access));
                   return Error();
                 });
  }
  grpc::ServerUnaryReactor* GetNetmap(Ctx* c, const v1::GetNetmapRequest* q, v1::NetmapResponse* r) override {
    // Unary netmaps come from netmaps_ and are written as a full message through buildNetmap,
    // unlike the stream, which writes encoded bytes.
    return Unary(c, "GetNetmap", q, r, [this](CallContext& cc, auto&, v1::NetmapResponse* resp) -> Error {
      auto nm = netmaps_.Get(cc);
      if (!nm) return nm.error();
      buildNetmap(*nm, resp);
      return Error();
    });
  }
  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamNetmap(Ctx* c, const grpc::ByteBuffer*) override {
    // Admission, authorization and the stream's lifetime are left to StartNetmapStream. The
    // environment holds references to this service's members, so the service must outlive every
    // task the stream starts.
    return StartNetmapStream({frame_, netmaps_, exec_, budget_, blocking_, admissions_}, c);
  }
  grpc::ServerUnaryReactor* UpdateEndpoints(Ctx* c, const v1::UpdateEndpointsRequest* q,
                                            v1::UpdateEndpointsResponse* r) override {
    return Unary(c, "UpdateEndpoints", q, r,
                 [this](CallContext& cc, const v1::UpdateEndpointsRequest& req, auto*) -> Error {
                   // The repeated endpoints field is copied into a container for the call; the
                   // reply stays empty, and only the status tells the caller the outcome.
                   auto st = cs().UpdateEndpoints(cc, {req.endpoints().begin(), req.endpoints().end()});
                   return st ? Error() : st.error();
                 });
  }
  grpc::ServerUnaryReactor* Heartbeat(Ctx* c, const v1::HeartbeatRequest* q, v1::HeartbeatResponse* r) override {
    return Unary(c, "Heartbeat", q, r, [this](CallContext& cc, auto&, v1::HeartbeatResponse* resp) -> Error {
      auto hb = cs().Heartbeat(cc);
      if (!hb) return hb.error();
      resp->set_relay_token(hb->token);
      resp->set_relay_access(static_cast<v1::RelayAccess>(hb->access));
      return Error();
    });
  }
  grpc::ServerUnaryReactor* CreatePreAuthKey(Ctx* c, const v1::CreatePreAuthKeyRequest* q,
                                             v1::CreatePreAuthKeyResponse* r) override {
    return Unary(
        c, "CreatePreAuthKey", q, r,
        [this](CallContext& cc, const v1::CreatePreAuthKeyRequest& req, v1::CreatePreAuthKeyResponse* resp) -> Error {
          // The key's expiration in the reply is read from the stored key record, not worked out
          // from the requested day count.
          auto k = cs().CreatePreAuthKey(cc, {.userID = req.user_id(),
                                              .reusable = req.reusable(),
                                              .ephemeral = req.ephemeral(),
                                              .autoTags = {req.auto_tags().begin(), req.auto_tags().end()},
                                              .expiresInDays = req.expires_in_days()});
          if (!k) return k.error();
          resp->set_key(k->key);
          resp->set_id(k->record.ID);
          SetTimestamp(resp->mutable_expiration(), k->record.Expiration);
          return Error();
        });
  }
  grpc::ServerUnaryReactor* ListNodes(Ctx* c, const v1::ListNodesRequest* q, v1::ListNodesResponse* r) override {
    return Unary(c, "ListNodes", q, r, [this](CallContext& cc, auto&, v1::ListNodesResponse* resp) -> Error {
      auto nodes = cs().ListNodes(cc);
      if (!nodes) return nodes.error();
      // One Node message per record, in the order the control server returns them; an empty list
      // gives an empty reply with OK.
      for (const auto& n : *nodes) nodeToProto(n, resp->add_nodes());
      return Error();
    });
  }
  grpc::ServerUnaryReactor* ApproveNode(Ctx* c, const v1::ApproveNodeRequest* q, v1::ApproveNodeResponse* r) override {
    return Unary(c, "ApproveNode", q, r, [this](CallContext& cc, const v1::ApproveNodeRequest& req, auto*) -> Error {
      auto st = cs().ApproveNode(cc, req.node_id());
      return st ? Error() : st.error();
    });
  }
  grpc::ServerUnaryReactor* SetACLPolicy(Ctx* c, const v1::SetACLPolicyRequest* q,
                                         v1::SetACLPolicyResponse* r) override {
    return Unary(c, "SetACLPolicy", q, r, [this](CallContext& cc, auto&, auto*) -> Error {
      auto st = cs().SetACLPolicy(cc);
      return st ? Error() : st.error();
    });
  }

 private:
  Frame frame_;
  exec::BlockingPool* blocking_ = nullptr;
  netmap::Service netmaps_;
  // The budget outlives the executor, whose threads may still be ending
  // builds while it stops; both outlive admissions still queued.
  netmap::Budget budget_;
  Executor exec_;
  // Declared last, so it is destroyed first. Its destructor blocks until every admission ticket is
  // released, while the executor, budget and netmap service those admissions refer to still exist.
  Admissions admissions_;
};

// Any path that no registered service owns (the reflection service's among
// them) still passes the frame, whose authorization refuses it.
class UnknownMethods final : public grpc::CallbackGenericService {
 public:
  explicit UnknownMethods(const Frame& frame) : frame_(frame) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* c) override {
    CallContext cc;
    // Admission runs here on the callback thread, not on a pool. A refused call reports the
    // frame's error, and an admitted one still fails with UNIMPLEMENTED and its path.
    Error err = frame_.Admit(c, c->method(), cc);
    if (err.ok()) err = rpc::Status(rpc::Code::kUnimplemented, "unknown method " + c->method());
    frame_.Record(c->method(), err);
    class Refuse : public grpc::ServerGenericBidiReactor {
     public:
      // Finishes at construction with the chosen status and deletes itself in OnDone, so it is
      // only ever made with new.
      explicit Refuse(grpc::Status st) { Finish(std::move(st)); }
      void OnDone() override { delete this; }
    };
    return new Refuse(ToGrpc(err));
  }

 private:
  Frame frame_;
};

}  // namespace

Services MakeServices(const Frame& frame, exec::BlockingPool* blocking) {
  return {std::make_unique<ControlService>(frame, blocking), std::make_unique<UnknownMethods>(frame)};
}

}  // namespace korvel::server
