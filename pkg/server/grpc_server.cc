/*
 * Serves the control protocol over gRPC with TLS. Every call first passes through Frame, which
 * decodes the peer, copies auth metadata, applies the registration rate limit and authorizes.
 * Unary handlers then run on the blocking pool and unknown paths are refused. StreamNetmap opens a
 * NetmapStream that owns itself, rebuilds on notifier events through a budget and a small
 * executor, and writes pre-encoded netmaps whose peer encodings are cached per snapshot. Impl owns
 * both services, the credentials that fetch the certificate, and the gRPC server; its member order
 * makes the services and credentials outlive the server.
 */
#include "pkg/server/grpc_server.h"

#include "pkg/exec/pool.h"
#include "pkg/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <grpc/grpc_security.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "control.grpc.pb.h"
#include "pkg/server/control.h"
#include "pkg/server/ratelimit.h"
#include "pkg/server/status.h"
#include "pkg/routes/routes.h"
#include "pkg/base/strings.h"
#include "pkg/base/strings.h"
#include "pkg/server/netmap_budget.h"
#include "pkg/tlsid/tlsid.h"

namespace korvel::server {

namespace {

// TLS credentials whose certificate is fetched from the identity at every
// handshake, so a renewed certificate is served without a restart.
class IdentityCredentials : public grpc::ServerCredentials {
 public:
  explicit IdentityCredentials(std::shared_ptr<tlsid::Identity> id) : id_(std::move(id)) {}
  // Accepted and ignored: no per-call metadata processing is attached to these credentials.
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    // Only a config fetcher is given, with no fixed certificate. `this` is its user data, so the
    // object must outlive the gRPC server, which is why Impl holds it in creds_.
    grpc_ssl_server_credentials_options* opts = grpc_ssl_server_credentials_create_options_using_config_fetcher(
        GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE, &IdentityCredentials::Fetch, this);
    grpc_server_credentials* creds = grpc_ssl_server_credentials_create_with_options(opts);
    int port = grpc_server_add_http2_port(server, addr.c_str(), creds);
    grpc_server_credentials_release(creds);
    return port;
  }

  static grpc_ssl_certificate_config_reload_status Fetch(void* self, grpc_ssl_server_certificate_config** config) {
    auto* me = static_cast<IdentityCredentials*>(self);
    auto served = me->id_->certificate();
    // With no certificate available, the fetch reports failure to the TLS layer.
    if (!served) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
    // Handshakes can fetch at the same time; mu_ guards last_.
    std::lock_guard<std::mutex> lock(me->mu_);
    // Being the same shared object as last time, compared by pointer, means there is nothing to
    // reload. A renewed certificate arrives as a new object and yields NEW.
    if (*served == me->last_) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
    // Holding the Served in last_ keeps its PEM strings alive while their c_str pointers are
    // passed on below.
    me->last_ = *served;
    grpc_ssl_pem_key_cert_pair pair{(*served)->keyPEM.c_str(), (*served)->chainPEM.c_str()};
    // No client certificate is asked for; the served chain stands in for the
    // root list that the TLS layer insists on.
    *config = grpc_ssl_server_certificate_config_create((*served)->chainPEM.c_str(), &pair, 1);
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
  }

  std::shared_ptr<tlsid::Identity> id_;
  std::mutex mu_;
  std::shared_ptr<const tlsid::Served> last_;
};

grpc::Status ToGrpc(const Error& e) {
  // The cast takes the rpc code's number as a gRPC status code, so the two numberings must agree.
  if (e.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(rpc::CodeOf(e)), e.message());
}

// Every call, known or not, passes through here before any handler: metrics
// around everything, the registration rate limit, then authorization.
class Frame {
 public:
  Frame(std::shared_ptr<ControlServer> cs, std::shared_ptr<RateLimiter> limiter)
      : cs_(std::move(cs)), limiter_(std::move(limiter)) {}

  template <typename Ctx>
  Error Admit(Ctx* c, const std::string& method, CallContext& cc) const {
    // Filled in before the rate limit and authorization, both of which read cc.
    cc.peer = PeerAddress(c->peer());
    const auto& md = c->client_metadata();
    auto auth = md.equal_range("authorization");
    // Every value of a repeated key is copied, in metadata order.
    for (auto it = auth.first; it != auth.second; ++it)
      cc.authorization.emplace_back(it->second.data(), it->second.size());
    auto mesh = md.equal_range("mesh_id");
    for (auto it = mesh.first; it != mesh.second; ++it)
      cc.meshIDMetadata.emplace_back(it->second.data(), it->second.size());
    // Built once, on first use. Only calls to exactly this path are rate limited, keyed by the
    // client's address.
    static const std::string reg = std::string(kServicePrefix) + "RegisterNode";
    // The limit comes before authorization, so a caller over the limit gets RESOURCE_EXHAUSTED
    // whatever its credentials.
    if (method == reg && !limiter_->Allow(ClientAddr(cc)))
      return rpc::Status(rpc::Code::kResourceExhausted, "too many registration attempts; slow down");
    auto st = cs_->authorize(cc, method);
    return st ? Error() : st.error();
  }

  void Record(const std::string& method, const Error& e) const {
    // Success is recorded with an empty code name, and a failure with the name of its rpc code.
    cs_->metrics()->RecordRPC(method, e.ok() ? "" : rpc::CodeName(rpc::CodeOf(e)));
  }

  ControlServer& control() const { return *cs_; }

 private:
  std::shared_ptr<ControlServer> cs_;
  std::shared_ptr<RateLimiter> limiter_;
};

// A small pool of workers for netmap builds, so that open streams hold no
// thread while they wait for changes.
class Executor {
 public:
  explicit Executor(int n) {
    // Workers start in the constructor and capture this, so the Executor must not be moved or
    // copied once built.
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Executor() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Joined after the notify. A worker leaves Run only once stop_ is set and the queue is empty,
    // so every task posted before destruction still runs.
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        // With stop_ set, a worker keeps taking tasks until none remain, and only then returns.
        cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Tasks run outside the lock, so a long build blocks neither Post nor the other workers.
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

void SetTimestamp(google::protobuf::Timestamp* ts, Time t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanos());
}

void nodeToProto(const NodeModel& n, v1::Node* out) {
  out->set_id(n.ID);
  out->set_node_key(n.PubKey);
  // name and hostname both carry Hostname.
  out->set_name(n.Hostname);
  out->set_hostname(n.Hostname);
  out->set_os(n.OS);
  out->set_os_version(n.OSVersion);
  out->set_ipv4_address(n.IPAddress);
  out->set_approved(n.Approved);
  if (!n.IPAddress.empty()) out->add_allowed_ips(n.IPAddress + "/32");
  if (!n.Endpoints.empty())
    for (auto& e : Split(n.Endpoints, ",")) out->add_endpoints(e);
  if (n.KeyExpiry) SetTimestamp(out->mutable_key_expiry(), *n.KeyExpiry);
  for (const auto& r : routes::parseStoredRoutes(n.AdvertisedRoutes)) out->add_advertised_routes(r.String());
  for (const auto& r : routes::parseStoredRoutes(n.ApprovedRoutes)) out->add_approved_routes(r.String());
}

void rulesToProto(const std::vector<acl::FilterRule>& rules, v1::NetmapResponse* out) {
  for (const auto& r : rules) {
    auto* fr = out->add_filter_rules();
    for (const auto& s : r.SrcCIDRs) fr->add_src_ips(s.String());
    for (const auto& d : r.DstCIDRs) {
      // One dst_ports entry per pair of prefix and port range: prefixes {A, B} with ranges {22-22,
      // 80-443} give four entries.
      for (const auto& p : r.DstPorts) {
        auto* np = fr->add_dst_ports();
        np->set_net(d.String());
        np->set_port_start(p.First);
        np->set_port_end(p.Last);
      }
    }
  }
}

void buildNetmap(const Netmap& nm, v1::NetmapResponse* out) {
  for (const auto& p : nm.peers) {
    auto* pn = out->add_peers();
    nodeToProto(p, pn);
    // Peers omit advertised routes here and in PeerWire, so the message and the byte encoding
    // agree.
    pn->clear_advertised_routes();
  }
  nodeToProto(nm.self, out->mutable_self());
  if (nm.rules) {
    out->set_policy_enforced(true);
    rulesToProto(*nm.rules, out);
  }
}

void AppendTagLen(std::string& out, int field, size_t len) {
  // Wire type 2 sits in the low three bits, and a single tag byte limits the field number to 15.
  // The length is a varint: 200 gives 0xC8, then 0x01.
  out.push_back(static_cast<char>(field << 3 | 2));
  while (len >= 0x80) {
    out.push_back(static_cast<char>((len & 0x7F) | 0x80));
    len >>= 7;
  }
  out.push_back(static_cast<char>(len));
}

std::string PeerWire(const NodeModel& n) {
  v1::Node p;
  nodeToProto(n, &p);
  p.clear_advertised_routes();
  std::string body = p.SerializeAsString();
  std::string out;
  AppendTagLen(out, 2, body.size());
  out += body;
  return out;
}

// The serialized NetmapResponse, byte for byte what the message would
// serialize to (fields in number order), with every peer encoded once per
// snapshot instead of once per stream.
std::string EncodeNetmap(const Netmap& nm) {
  std::string out;
  v1::Node self;
  nodeToProto(nm.self, &self);
  std::string sb = self.SerializeAsString();
  AppendTagLen(out, 1, sb.size());
  out += sb;
  if (nm.snap && nm.snap->nodes) {
    const auto& nodes = *nm.snap->nodes;
    {
      // The first stream that needs the snapshot's peers encodes all of its nodes under wireMu;
      // wireReady lets later streams reuse that work.
      std::lock_guard<std::mutex> l(nm.snap->wireMu);
      if (!nm.snap->wireReady) {
        nm.snap->peerWire.reserve(nodes.size());
        for (const auto& n : nodes) nm.snap->peerWire.push_back(PeerWire(n));
        nm.snap->wireReady = true;
      }
    }
    size_t total = out.size();
    // sharedPeers must point into the snapshot's nodes vector. Pointer minus data() gives the
    // index into peerWire, which was built in the same order.
    for (const NodeModel* p : nm.sharedPeers) total += nm.snap->peerWire[static_cast<size_t>(p - nodes.data())].size();
    out.reserve(total + 64);
    for (const NodeModel* p : nm.sharedPeers) out += nm.snap->peerWire[static_cast<size_t>(p - nodes.data())];
  } else {
    // Without a snapshot, every peer is encoded again on each call.
    for (const auto& p : nm.peers) out += PeerWire(p);
  }
  if (nm.rules) {
    v1::NetmapResponse tail;
    rulesToProto(*nm.rules, &tail);
    tail.set_policy_enforced(true);
    // The rules and the enforcement flag are serialized from a separate message and appended;
    // concatenated encodings parse as one message.
    out += tail.SerializeAsString();
  }
  return out;
}

// The wire bytes of a netmap as a slice that owns them, without a copy.
grpc::ByteBuffer OwnedBuffer(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

// One open StreamNetmap call. It holds no thread while it waits: the
// notifier's wake-up posts a rebuild to the executor, and the write
// completion posts the next one.
class NetmapStream : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  static void Start(ControlServer& cs, Executor& exec, NetmapBudget& budget, CallContext cc, NetmapStream** out) {
    // The caller gets the pointer before Begin runs. From Begin on, the object owns itself through
    // owner_ and is freed when the last shared reference goes.
    auto* s = new NetmapStream(cs, exec, budget, std::move(cc));
    *out = s;
    s->Begin();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> l(mu_);
    // Cleared first so that a rescheduled build may start; the budget ticket for the finished
    // write is handed back here.
    writing_ = false;
    if (ticket_) budget_.Written(ticket_);
    ticket_.reset();
    // A netmap of a large mesh is big; a waiting stream should not hold one.
    resp_.Clear();
    if (!ok) {
      // A failed write ends the stream with UNAVAILABLE. The pushed count grows only for writes
      // that succeeded.
      FinishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send netmap"));
      return;
    }
    cs_.metrics()->NetmapPushed();
    // The next build is started only after a write completes, so each stream has at most one
    // netmap in flight.
    ScheduleLocked();
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> l(mu_);
    // Cancellation ends the stream with OK; FinishLocked does nothing if the stream has already
    // finished.
    FinishLocked(grpc::Status::OK);
  }

  void OnDone() override {
    cs_.metrics()->StreamClosed();
    // The notifier callback holds only a weak reference, so once owner_ is dropped a late event
    // finds no stream.
    sub_.unsubscribe();
    // Tasks still queued hold their own reference; the object is freed when
    // the last of them lets go (possibly right here, after the lock).
    std::shared_ptr<NetmapStream> last;
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
      // Setting done_ under the lock makes any build or schedule that takes mu_ afterwards return
      // without touching the call.
      last = std::move(owner_);
    }
  }

 private:
  NetmapStream(ControlServer& cs, Executor& exec, NetmapBudget& budget, CallContext cc)
      : cs_(cs), exec_(exec), budget_(budget), cc_(std::move(cc)) {}

  void Begin() {
    // The stream owns itself: queued tasks copy this pointer, and OnDone lets it go.
    owner_ = std::shared_ptr<NetmapStream>(this);
    {
      // Marked as building before subscribing, so that an event arriving
      // meanwhile waits for the first netmap instead of starting a second
      // build beside it (it is picked up once that netmap is written).
      std::lock_guard<std::mutex> l(mu_);
      building_ = true;
    }
    std::weak_ptr<NetmapStream> weak = owner_;
    // The callback only asks for a schedule. Because building_ is already true, that does nothing
    // until the first write is done.
    auto sub = cs_.notifier().Subscribe(cc_.nodeID, [weak] {
      if (auto me = weak.lock()) {
        std::lock_guard<std::mutex> l(me->mu_);
        me->ScheduleLocked();
      }
    });
    // Taken after subscribing: the first netmap comes from a read of the
    // mesh begun after this point, so it misses no change that this stream
    // will not also hear of.
    const uint64_t mark = cs_.SnapshotReadMark();
    cs_.metrics()->StreamOpened();
    // sub_ and readMark_ are set under mu_ before the first build is admitted, so that build
    // always sees them set.
    std::lock_guard<std::mutex> l(mu_);
    sub_ = std::move(sub);
    readMark_ = mark;
    auto me = owner_;
    // The build is posted to the executor only when the budget runs the Admit callback. The task
    // holds a strong reference, so the stream lives until it runs.
    budget_.Admit([me] { me->exec_.Post([me] { me->Build(true); }); });
  }

  // Under mu_: start the next rebuild when one is due and none is running.
  void ScheduleLocked() {
    if (finished_ || done_ || writing_ || building_) return;
    // An empty queue means there is no change to send. The stream waits for the next event, or
    // ends with OK when the queue is closed.
    if (sub_.queue && sub_.queue->Size() == 0) {
      if (sub_.queue->Closed()) FinishLocked(grpc::Status::OK);
      return;
    }
    building_ = true;
    auto me = owner_;
    if (!me) return;
    budget_.Admit([me] { me->exec_.Post([me] { me->Build(false); }); });
  }

  void Build(bool first) {
    BuildAndWrite(first);
    // BuildEnded follows every build, whichever way BuildAndWrite returned, pairing it with the
    // budget's admission.
    budget_.BuildEnded();
  }

  void BuildAndWrite(bool first) {
    std::optional<notifier::Event> ev;
    // A rebuild takes one event. If another build already drained the queue, it stands down and
    // lets ScheduleLocked decide again.
    if (!first && !(ev = sub_.queue->TryPop())) {
      std::lock_guard<std::mutex> l(mu_);
      building_ = false;
      ScheduleLocked();
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // Checked before the costly read, so a stream that closed while its build was queued skips
      // the read.
      if (finished_ || done_) return;
    }
    // Netmaps are built from reads of the mesh shared by the streams that
    // need one at the same time: the first from a read begun after the
    // stream subscribed, rebuilds from a read begun after their event was
    // published.
    auto nm = first ? cs_.StreamNetmapAfter(cc_, 0, readMark_) : cs_.StreamNetmapAfter(cc_, ev->Seq);
    std::string wire;
    // Encoding happens outside the lock. Only the flag updates and the start of the write are done
    // under mu_.
    if (nm) wire = EncodeNetmap(*nm);
    std::lock_guard<std::mutex> l(mu_);
    building_ = false;
    if (finished_ || done_) return;
    if (!nm) {
      // These errors end the stream: any failure of the first netmap, an expired node key, or
      // pending approval. Both the status and the metric come from that error.
      if (first || IsNodeKeyExpired(nm.error()) || IsPendingApproval(nm.error())) {
        FinishLocked(ToGrpc(nm.error()), nm.error());
        return;
      }
      ScheduleLocked();  // other failures: keep waiting for the next change
      return;
    }
    // The ticket is kept until OnWriteDone passes it to the budget's Written.
    ticket_ = budget_.Track(wire.size());
    // resp_ must stay alive until OnWriteDone, which clears it.
    resp_ = OwnedBuffer(std::move(wire));
    writing_ = true;
    StartWrite(&resp_);
  }

  void FinishLocked(grpc::Status st, const Error& err = Error()) {
    // Finish is called at most once per stream. Later calls, such as a cancel after a failed
    // write, return here.
    if (finished_) return;
    finished_ = true;
    // The code is the error's code name when an error is given, otherwise "Unavailable" for a
    // non-OK status and "" for OK. So a cancel counts as success and a failed write as
    // Unavailable.
    cs_.metrics()->RecordRPC(std::string(kServicePrefix) + "StreamNetmap",
                             err.ok() ? (st.ok() ? "" : "Unavailable") : rpc::CodeName(rpc::CodeOf(err)));
    Finish(std::move(st));
  }

  ControlServer& cs_;
  Executor& exec_;
  NetmapBudget& budget_;
  CallContext cc_;
  notifier::Notifier::Subscription sub_;
  // Self reference, set in Begin and released in OnDone.
  std::shared_ptr<NetmapStream> owner_;
  // Taken in Begin after subscribing, and used only by the first build.
  uint64_t readMark_ = 0;
  NetmapBudget::TicketPtr ticket_;  // the netmap being written
  // Guards the four flags, ticket_ and resp_.
  std::mutex mu_;
  // writing_ and building_ keep one build or write going at a time. finished_ means Finish was
  // called; done_ means gRPC has called OnDone.
  bool writing_ = false, building_ = false, finished_ = false, done_ = false;
  grpc::ByteBuffer resp_;
};

template <typename Resp>
class FinishedWriter : public grpc::ServerWriteReactor<Resp> {
 public:
  // Finishes at once with the given status and deletes itself in OnDone; StreamNetmap uses it for
  // streams refused at admission.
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
    auto* r = c->DefaultReactor();
    // run is kept whole, so admission, handler, Record and Finish happen in the same order whether
    // it runs inline or on the pool.
    auto run = [this, c, name, req, resp, r, handler = std::forward<Fn>(handler)]() mutable {
      std::string method = std::string(kServicePrefix) + name;
      CallContext cc;
      Error err = frame_.Admit(c, method, cc);
      if (err.ok()) err = handler(cc, *req, resp);
      frame_.Record(method, err);
      r->Finish(ToGrpc(err));
    };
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
  // The budget gets 8, 256 << 20 (268435456) and three seconds, and four executor threads run the
  // builds of every stream of this service.
  ControlService(Frame frame, exec::BlockingPool* blocking)
      : frame_(std::move(frame)),
        blocking_(blocking),
        budget_(8, size_t{256} << 20, std::chrono::seconds(3)),
        exec_(4) {}

  grpc::ServerUnaryReactor* RegisterNode(Ctx* c, const v1::RegisterNodeRequest* q,
                                         v1::RegisterNodeResponse* r) override {
    return Unary(c, "RegisterNode", q, r,
                 [this](CallContext& cc, const v1::RegisterNodeRequest& req, v1::RegisterNodeResponse* resp) -> Error {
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
    return Unary(c, "GetNetmap", q, r, [this](CallContext& cc, auto&, v1::NetmapResponse* resp) -> Error {
      // Unary netmaps come from the control server and are written as a full message through
      // buildNetmap.
      auto nm = cs().GetNetmap(cc);
      if (!nm) return nm.error();
      buildNetmap(*nm, resp);
      return Error();
    });
  }
  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamNetmap(Ctx* c, const grpc::ByteBuffer*) override {
    std::string method = std::string(kServicePrefix) + "StreamNetmap";
    CallContext cc;
    // Stream admission runs on the callback thread, not on the blocking pool.
    Error err = frame_.Admit(c, method, cc);
    // An authorized caller without a node ID has no node to stream for and is refused as
    // UNAUTHENTICATED.
    if (err.ok() && cc.nodeID.empty()) err = rpc::Status(rpc::Code::kUnauthenticated, "session token required");
    if (!err.ok()) {
      // Refused streams are recorded here; accepted ones are recorded only when FinishLocked ends
      // them.
      frame_.Record(method, err);
      return new FinishedWriter<grpc::ByteBuffer>(ToGrpc(err));
    }
    NetmapStream* s = nullptr;
    // From here on the stream owns itself, and gRPC receives the same pointer as its reactor.
    NetmapStream::Start(cs(), exec_, budget_, std::move(cc), &s);
    return s;
  }
  grpc::ServerUnaryReactor* UpdateEndpoints(Ctx* c, const v1::UpdateEndpointsRequest* q,
                                            v1::UpdateEndpointsResponse* r) override {
    return Unary(c, "UpdateEndpoints", q, r,
                 [this](CallContext& cc, const v1::UpdateEndpointsRequest& req, auto*) -> Error {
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
  // The budget outlives the executor, whose threads may still be ending
  // builds while it stops.
  NetmapBudget budget_;
  Executor exec_;
};

// Any path that no registered service owns (the reflection service's among
// them) still passes the frame, whose authorization refuses it.
class UnknownMethods final : public grpc::CallbackGenericService {
 public:
  explicit UnknownMethods(Frame frame) : frame_(std::move(frame)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* c) override {
    CallContext cc;
    Error err = frame_.Admit(c, c->method(), cc);
    // Admission runs even for unknown paths; if it passes, the call is still refused as
    // UNIMPLEMENTED with its path.
    if (err.ok()) err = rpc::Status(rpc::Code::kUnimplemented, "unknown method " + c->method());
    frame_.Record(c->method(), err);
    class Refuse : public grpc::ServerGenericBidiReactor {
     public:
      explicit Refuse(grpc::Status st) { Finish(std::move(st)); }
      void OnDone() override { delete this; }
    };
    return new Refuse(ToGrpc(err));
  }

 private:
  Frame frame_;
};

class Impl final : public GrpcServer {
 public:
  explicit Impl(Options o)
      : opts_(std::move(o)),
        service_(Frame(opts_.control, opts_.limiter), opts_.blocking),
        unknown_(Frame(opts_.control, opts_.limiter)) {}

  Result<int> Start(const std::string& addr) override {
    // The probe runs first so that a bind failure comes back with the system's reason rather than
    // the general message below.
    if (auto st = ProbeListen(addr); !st) return Fail(st.error());
    grpc::ServerBuilder b;
    int port = 0;
    // Two servers must never share a port silently.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // The TLS layer calls back into the credentials at every handshake
    // through a raw pointer, so they live as long as the server, not just
    // as long as the builder.
    creds_ = std::make_shared<IdentityCredentials>(opts_.identity);
    b.AddListeningPort(GrpcListenAddress(addr), creds_, &port);
    b.RegisterService(&service_);
    b.RegisterCallbackGenericService(&unknown_);
    server_ = b.BuildAndStart();
    // A port of 0 after building means no listening port could be bound.
    if (!server_ || port == 0) return Fail(fmt::format("listen tcp {}: the gRPC server could not bind", addr));
    return port;
  }

  bool Shutdown(std::chrono::milliseconds drain, const std::function<void()>& onTimeout) override {
    if (!server_) return true;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, timedOut = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      // If Shutdown is still running once drain has passed, onTimeout runs on this watchdog thread
      // while the shutdown carries on.
      if (!cv.wait_for(lock, drain, [&] { return done; })) {
        timedOut = true;
        if (onTimeout) onTimeout();
      }
    });
    // After the deadline gRPC cancels whatever is still running and closes
    // the connections.
    server_->Shutdown(std::chrono::system_clock::now() + drain + std::chrono::milliseconds(50));
    {
      std::lock_guard<std::mutex> lock(mu);
      // done is set after Shutdown returns, and a watchdog that wakes on it before drain reports
      // no timeout. With a drain of 5 s, gRPC's deadline falls at 5.05 s, just after the
      // watchdog's.
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    // timedOut is read after join, so the watchdog's write is visible here.
    return !timedOut;
  }

  void Wait() override {
    // Before Start there is no server, so Wait returns at once.
    if (server_) server_->Wait();
  }

 private:
  // Members are destroyed in reverse order: server_ first, then creds_, then the services, so the
  // gRPC server is gone before anything it calls into.
  Options opts_;
  ControlService service_;
  UnknownMethods unknown_;
  std::shared_ptr<IdentityCredentials> creds_;  // outlives server_
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace

Result<std::unique_ptr<GrpcServer>> GrpcServer::Build(Options opts) {
  if (!opts.identity) return Fail("server: a TLS identity is required to serve gRPC");
  if (!opts.control) return Fail("server: a control service is required");
  if (!opts.limiter) return Fail("server: a rate limiter is required");
  return std::unique_ptr<GrpcServer>(std::make_unique<Impl>(std::move(opts)));
}

std::string PeerAddress(const std::string& p) {
  for (const char* prefix : {"ipv4:", "ipv6:"}) {
    if (p.rfind(prefix, 0) == 0) {
      // Both prefixes are five characters long, so one substr serves either.
      std::string rest = p.substr(5);
      // Percent-encoded zone separators come back as they were sent.
      std::string out;
      for (size_t i = 0; i < rest.size(); ++i) {
        // Only %25 is decoded: "ipv6:[fe80::1%25eth0]:5" becomes "[fe80::1%eth0]:5", and any other
        // percent sequence is kept as written.
        if (rest[i] == '%' && i + 2 < rest.size() && rest[i + 1] == '2' && rest[i + 2] == '5') {
          out += '%';
          i += 2;
        } else {
          out += rest[i];
        }
      }
      return out;
    }
  }
  // Peers of any other form are returned unchanged.
  return p;
}

std::string GrpcListenAddress(const std::string& addr) {
  if (!addr.empty() && addr[0] == ':') return "[::]" + addr;
  return addr;
}

Status ProbeListen(const std::string& addr) {
  auto hp = netaddr::SplitListenAddress(addr);
  if (!hp) return Fail(Error::Wrap("listen tcp " + addr, hp.error()));
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  // An empty host binds the IPv6 wildcard with IPV6_V6ONLY cleared below, so the probe covers IPv4
  // as well. AI_NUMERICSERV requires the port to be numeric.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host.empty() ? port : host, gai_strerror(rc)));
  // Only the first address getaddrinfo returns is probed.
  int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return Fail(fmt::format("listen tcp {}: socket: {}", addr, ErrnoText(errno)));
  }
  int one = 1, zero = 0;
  // SO_REUSEADDR stops a port left in TIME_WAIT by an earlier run from being reported as in use.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  int b = bind(fd, res->ai_addr, res->ai_addrlen);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  // The socket is closed whether or not bind worked. Nothing is left listening, so gRPC can bind
  // the same address right after.
  close(fd);
  freeaddrinfo(res);
  if (b != 0) return Fail(fmt::format("listen tcp {}: bind: {}", addr, ErrnoText(err)));
  return {};
}

}  // namespace korvel::server
