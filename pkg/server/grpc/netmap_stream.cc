#include "pkg/server/grpc/netmap_stream.h"

#include <optional>

#include "pkg/server/grpc/wire.h"
#include "pkg/server/netmap/stream.h"

namespace korvel::server {

namespace {

// One open StreamNetmap call. It holds no thread while it waits: its
// admission runs on the blocking pool, the notifier's wake-up posts a
// rebuild to the executor, and the write completion posts the next one.
// What happens next is decided by netmap::StreamState; this class only
// carries it out.
class NetmapStream : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  // Checking the session token reads the database, so it never runs on the
  // callback thread that opened the call.
  static NetmapStream* Start(const StreamEnv& env, grpc::CallbackServerContext* c) {
    auto* s = new NetmapStream(env);
    s->owner_ = std::shared_ptr<NetmapStream>(s);
    s->cc_ = Frame::Gather(c);
    auto me = s->owner_;
    auto admit = [me, ticket = env.admissions.Enter()] { me->Admit(); };
    if (!env.blocking) {
      admit();
    } else if (!env.blocking->TrySubmit(std::move(admit))) {
      std::lock_guard<std::mutex> l(s->mu_);
      s->FinishLocked(s->state_.Refused(), rpc::Status(rpc::Code::kUnavailable, "server busy; retry shortly"));
    }
    return s;
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> l(mu_);
    if (ticket_) env_.budget.Written(ticket_);
    ticket_.reset();
    // A netmap of a large mesh is big; a waiting stream should not hold one.
    resp_.Clear();
    if (ok) env_.frame.control().metrics()->NetmapPushed();
    auto next = state_.Written(ok, QueueLocked());
    if (!ok) {
      FinishLocked(next, Error(), grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send netmap"));
      return;
    }
    Do(next);
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> l(mu_);
    FinishLocked(state_.Cancelled(), Error());
  }

  void OnDone() override {
    std::function<void()> unsubscribe;
    {
      std::lock_guard<std::mutex> l(mu_);
      unsubscribe = sub_.unsubscribe;
    }
    if (unsubscribe) unsubscribe();
    // Tasks still queued hold their own reference; the object is freed when
    // the last of them lets go (possibly right here, after the lock).
    std::shared_ptr<NetmapStream> last;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (opened_) env_.frame.control().metrics()->StreamClosed();
      last = std::move(owner_);
    }
  }

 private:
  explicit NetmapStream(const StreamEnv& env) : env_(env) {}

  void Admit() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_.finished()) return;  // cancelled while it waited for a thread
    }
    static const std::string method = std::string(kServicePrefix) + "StreamNetmap";
    Error err = env_.frame.Check(method, cc_);
    if (err.ok() && cc_.nodeID.empty()) err = rpc::Status(rpc::Code::kUnauthenticated, "session token required");
    if (!err.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      FinishLocked(state_.Refused(), err);
      return;
    }
    // Subscribed before the first build is due, and the first netmap comes
    // from a read of the mesh begun after the subscription: it misses no
    // change that this stream will not also hear of. A change arriving
    // before Admitted() finds the state machine still admitting and is
    // picked up after the first write.
    std::weak_ptr<NetmapStream> weak = owner_;
    auto sub = env_.frame.control().notifier().Subscribe(cc_.nodeID, [weak] {
      if (auto me = weak.lock()) {
        std::lock_guard<std::mutex> l(me->mu_);
        me->Do(me->state_.Changed(me->QueueLocked()));
      }
    });
    const uint64_t mark = env_.netmaps.ReadMark();
    std::unique_lock<std::mutex> l(mu_);
    if (state_.finished()) {
      // Cancelled meanwhile; OnDone may already have run. The notifier's
      // lock is taken outside ours (its wake-ups take ours inside it).
      l.unlock();
      sub.unsubscribe();
      return;
    }
    sub_ = std::move(sub);
    readMark_ = mark;
    opened_ = true;
    env_.frame.control().metrics()->StreamOpened();
    Do(state_.Admitted());
  }

  netmap::StreamState::Queue QueueLocked() const {
    if (!sub_.queue) return {};
    return {sub_.queue->Size(), sub_.queue->Closed()};
  }

  // Under mu_.
  void Do(netmap::StreamState::Next next) {
    using Next = netmap::StreamState::Next;
    if (next == Next::kFinish) {
      FinishLocked(next, Error());
    } else if (next == Next::kBuild) {
      auto me = owner_;
      if (!me) return;
      env_.budget.Admit([me] { me->env_.exec.Post([me] { me->Build(); }); });
    }
  }

  void Build() {
    BuildAndWrite();
    env_.budget.BuildEnded();
  }

  void BuildAndWrite() {
    bool first;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_.finished()) return;
      first = state_.first();
    }
    std::optional<notifier::Event> ev;
    if (!first && !(ev = sub_.queue->TryPop())) {
      std::lock_guard<std::mutex> l(mu_);
      Do(state_.NothingToBuild(QueueLocked()));
      return;
    }
    // Netmaps are built from reads of the mesh shared by the streams that
    // need one at the same time: the first from a read begun after the
    // stream subscribed, rebuilds from a read begun after their event was
    // published.
    auto nm = first ? env_.netmaps.After(cc_, 0, readMark_) : env_.netmaps.After(cc_, ev->Seq);
    std::string wire;
    if (nm) wire = EncodeNetmap(*nm);
    std::lock_guard<std::mutex> l(mu_);
    if (!nm) {
      auto next = state_.BuildFailed(nm.error(), QueueLocked());
      if (next == netmap::StreamState::Next::kFinish)
        FinishLocked(next, nm.error());
      else
        Do(next);
      return;
    }
    if (state_.Built() != netmap::StreamState::Next::kWrite) return;  // cancelled meanwhile
    ticket_ = env_.budget.Track(wire.size());
    resp_ = OwnedBuffer(std::move(wire));
    StartWrite(&resp_);
  }

  // Ends the call when the state machine says so: with err's status, or
  // with st when err is empty.
  void FinishLocked(netmap::StreamState::Next next, const Error& err, grpc::Status st = grpc::Status::OK) {
    if (next != netmap::StreamState::Next::kFinish) return;
    if (!err.ok()) st = ToGrpc(err);
    env_.frame.Record(std::string(kServicePrefix) + "StreamNetmap",
                      err.ok() && !st.ok() ? rpc::Status(rpc::Code::kUnavailable, st.error_message()) : err);
    Finish(std::move(st));
  }

  const StreamEnv env_;
  CallContext cc_;
  notifier::Notifier::Subscription sub_;
  std::shared_ptr<NetmapStream> owner_;
  uint64_t readMark_ = 0;
  netmap::Budget::TicketPtr ticket_;  // the netmap being written
  std::mutex mu_;
  netmap::StreamState state_;
  bool opened_ = false;
  grpc::ByteBuffer resp_;
};

}  // namespace

grpc::ServerWriteReactor<grpc::ByteBuffer>* StartNetmapStream(const StreamEnv& env, grpc::CallbackServerContext* c) {
  return NetmapStream::Start(env, c);
}

}  // namespace korvel::server
