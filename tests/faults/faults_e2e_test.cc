// Faults survived with nothing lost, end to end with the real programs:
// korvel-server killed in the middle of a registration storm, PostgreSQL
// stopped under load, a full disk, korvel-relay killed while saving its
// state, and TLS identity rotation killed at every step. Each test prints
// what it measured; none judges a duration.
#include <sys/resource.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "pkg/db/db.h"
#include "pkg/db/testing.h"
#include "pkg/relay/state_file.h"
#include "tests/faults/faults.h"
#include "tests/relay/harness.h"

namespace korvel::e2e::faults {
namespace {

const std::string kAdminKey(40, 'a');

// Every registration that was answered with success, by node key.
struct Answered {
  std::mutex mu;
  std::map<std::string, std::string> addressOf;
  size_t size() {
    std::lock_guard l(mu);
    return addressOf.size();
  }
};

// Registers fresh devices from several threads until told to stop; a server
// that dies under them only makes calls fail.
class Storm {
 public:
  Storm(Server& s, const std::string& authKey, Answered& answered, int threads = 6) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([&s, authKey, &answered, this] {
        Control c(s, kAdminKey);
        while (!stop_) {
          std::string nodeKey = RandomNodeKey();
          v1::RegisterNodeResponse r;
          auto st = c.Register(nodeKey, authKey, &r);
          if (st.ok() && r.error().empty()) {
            std::lock_guard l(answered.mu);
            answered.addressOf[nodeKey] = r.node().ipv4_address();
          } else {
            ++failed_;
            std::lock_guard l(mu_);
            ++why_[std::to_string(st.error_code()) + " " + st.error_message() + r.error()];
            std::this_thread::sleep_for(st.error_code() == grpc::StatusCode::UNAVAILABLE ? 1ms : 5ms);
          }
        }
      });
    }
  }
  ~Storm() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& w : workers_)
      if (w.joinable()) w.join();
  }
  int failed() const { return failed_; }
  std::string Why() {
    std::lock_guard l(mu_);
    std::string out;
    for (auto& [what, n] : why_) out += " " + std::to_string(n) + " x " + what + ";";
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::mutex mu_;
  std::map<std::string, int> why_;
  std::vector<std::thread> workers_;
};

// Three rounds of a storm, each ended by SIGKILL at a moment that varies,
// then a clean start on what the kills left.
class RegistrationStorm : public ::testing::TestWithParam<db::Driver> {
 protected:
  void SetUp() override {
    if (GetParam() == db::Driver::kPostgres && !db::testing::PostgresDSN())
      GTEST_SKIP() << "KORVEL_TEST_PG_DSN is not set";
    tdb_ = std::make_unique<db::testing::TestDatabase>(GetParam());
    ASSERT_TRUE(tdb_->error().empty()) << tdb_->error();
    flags_ = {"--db=" + tdb_->dsn(), "--admin-key=" + kAdminKey, "--register-burst=1000000", "--register-rate=1000000"};
    for (int round = 0; round < 3; ++round) {
      Server s(dir_.path, flags_);
      ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
      EXPECT_EQ(s.proc->Stderr().find("[ipam]"), std::string::npos) << "no address needed repair:\n"
                                                                    << s.proc->Stderr();
      if (authKey_.empty()) {
        Control c(s, kAdminKey);
        ASSERT_TRUE(c.CreateKey("storm", &authKey_).ok());
      }
      size_t before = answered_.size();
      Storm storm(s, authKey_, answered_);
      auto start = Clock::now();
      size_t want = before + 40 + 17 * static_cast<size_t>(round);
      while (answered_.size() < want && MsSince(start) < 20000) std::this_thread::sleep_for(2ms);
      s.proc->Signal(SIGKILL);
      s.proc->Wait();
      storm.Stop();
      std::printf("[faults] round %d: %zu registrations answered before SIGKILL, %d failed:%s\n", round,
                  answered_.size() - before, storm.failed(), storm.Why().c_str());
    }
    server_ = std::make_unique<Server>(dir_.path, flags_);
    ASSERT_TRUE(server_->Ready()) << server_->proc->Stderr();
    auto d = db::Db::Open(GetParam(), tdb_->dsn());
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
  }
  void TearDown() override {
    if (!server_) return;
    server_->proc->Signal(SIGTERM);
    EXPECT_EQ(server_->proc->Wait(30s), 0) << server_->proc->Stderr();
  }
  TempDir dir_;
  std::unique_ptr<db::testing::TestDatabase> tdb_;
  std::vector<std::string> flags_;
  Answered answered_;
  std::string authKey_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<db::Db> db_;
};

TEST_P(RegistrationStorm, KilledServerKeepsEveryAnsweredRegistrationOnce) {
  EXPECT_EQ(server_->proc->Stderr().find("[ipam]"), std::string::npos) << server_->proc->Stderr();
  for (auto& [key, address] : answered_.addressOf) {
    auto rows = db_->Query("SELECT ip_address FROM node_models WHERE pub_key = ?", {key});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u) << key;
    EXPECT_EQ((*rows)[0].Text(0), address) << key;
  }
  auto dup = db_->Query(
      "SELECT mesh_id, ip_address, COUNT(*) FROM node_models WHERE ip_address <> '' GROUP BY mesh_id, ip_address "
      "HAVING COUNT(*) > 1");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->empty()) << "addresses given twice";
  auto total = db_->QueryInt("SELECT COUNT(*) FROM node_models");
  ASSERT_TRUE(total);
  std::printf("[faults] %zu answered registrations all present once with distinct addresses; %lld rows in all\n",
              answered_.addressOf.size(), static_cast<long long>(*total));
  Control c(*server_, kAdminKey);
  v1::RegisterNodeResponse r;
  EXPECT_TRUE(c.Register(RandomNodeKey(), authKey_, &r).ok()) << "registers again";
}

// A registration's row, address, audit record and session token commit
// together: a kill never leaves a row that no device was told about, without
// an address or a token.
TEST_P(RegistrationStorm, KilledServerLeavesNoHalfWrittenRegistration) {
  auto noAddress = db_->QueryInt("SELECT COUNT(*) FROM node_models WHERE ip_address = '' OR ip_address IS NULL");
  auto noToken =
      db_->QueryInt("SELECT COUNT(*) FROM node_models WHERE session_token_hash = '' OR session_token_hash IS NULL");
  ASSERT_TRUE(noAddress && noToken);
  EXPECT_EQ(*noAddress, 0) << "rows without an address";
  EXPECT_EQ(*noToken, 0) << "rows without a session token";
}

INSTANTIATE_TEST_SUITE_P(Drivers, RegistrationStorm, ::testing::Values(db::Driver::kSQLite, db::Driver::kPostgres),
                         db::testing::DriverName);

// What one request saw, and when.
struct Outcome {
  std::string kind;
  Clock::time_point start, end;
  int status;  // HTTP status, or gRPC code
  std::string text;
};

TEST(PostgresOutage, StoppedUnderLoadFailsCleanlyAndServesAgainWithoutRestart) {
  PrivatePostgres pg;
  std::string dsn = pg.Start();
  if (dsn.empty()) GTEST_SKIP() << "no private PostgreSQL cluster here: " << pg.error();
  TempDir dir;
  Server s(dir.path, {"--db=" + dsn, "--admin-key=" + kAdminKey, "--register-burst=1000000", "--register-rate=1000000",
                      "--http-plain"});
  ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
  Control admin(s, kAdminKey);
  std::string authKey;
  ASSERT_TRUE(admin.CreateKey("outage", &authKey).ok());
  v1::RegisterNodeResponse device;
  ASSERT_TRUE(admin.Register(RandomNodeKey(), authKey, &device).ok());

  // An open netmap stream across the outage.
  std::atomic<int> streamUpdates{0};
  std::atomic<bool> streamEnded{false};
  grpc::Status streamStatus;
  grpc::ClientContext streamCtx;
  streamCtx.AddMetadata("authorization", "Bearer " + device.session_token());
  std::thread streamReader([&] {
    auto reader = admin.stub().StreamNetmap(&streamCtx, {});
    v1::NetmapResponse r;
    while (reader->Read(&r)) ++streamUpdates;
    streamStatus = reader->Finish();
    streamEnded = true;
  });

  std::mutex mu;
  std::vector<Outcome> outcomes;
  std::atomic<bool> stop{false};
  auto record = [&](Outcome o) {
    std::lock_guard l(mu);
    outcomes.push_back(std::move(o));
  };
  std::vector<std::thread> load;
  load.emplace_back([&] {
    while (!stop) {
      auto t = Clock::now();
      Reply r =
          Request(s.http, false, "GET", "/api/v1/nodes", {"Authorization: Bearer " + kAdminKey}, "", 15s, NextSource());
      record({"http nodes", t, Clock::now(), r.status, r.body});
      std::this_thread::sleep_for(20ms);
    }
  });
  load.emplace_back([&] {
    while (!stop) {
      auto t = Clock::now();
      Reply r = Request(s.http, false, "GET", "/healthz");
      record({"http healthz", t, Clock::now(), r.status, r.body});
      std::this_thread::sleep_for(50ms);
    }
  });
  load.emplace_back([&] {
    Control c(s, kAdminKey);
    while (!stop) {
      auto t = Clock::now();
      auto st = c.ListNodes("outage");
      record({"grpc ListNodes", t, Clock::now(), st.error_code(), st.error_message()});
      std::this_thread::sleep_for(20ms);
    }
  });
  load.emplace_back([&] {
    Control c(s, kAdminKey);
    while (!stop) {
      auto t = Clock::now();
      v1::RegisterNodeResponse r;
      auto st = c.Register(RandomNodeKey(), authKey, &r);
      record({"grpc RegisterNode", t, Clock::now(), st.error_code(), st.error_message()});
      std::this_thread::sleep_for(20ms);
    }
  });
  long threadsBefore = ProcStatus(s.proc->pid(), "Threads"), threadsPeak = threadsBefore;
  auto sampleThreads = [&] { threadsPeak = std::max(threadsPeak, ProcStatus(s.proc->pid(), "Threads")); };

  std::this_thread::sleep_for(2s);
  pg.Stop();
  auto down = Clock::now();
  while (MsSince(down) < 20000) {
    sampleThreads();
    std::this_thread::sleep_for(200ms);
  }
  auto startAsked = Clock::now();
  ASSERT_FALSE(pg.Start().empty()) << pg.error();
  auto up = Clock::now();
  // Time to serve again, counted from the moment PostgreSQL accepts again.
  double recoveredAfter = -1;
  while (MsSince(up) < 30000) {
    if (Request(s.http, false, "GET", "/api/v1/nodes", {"Authorization: Bearer " + kAdminKey}, "", 15s, NextSource())
            .status == 200) {
      recoveredAfter = MsSince(up);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : load) t.join();
  sampleThreads();

  EXPECT_GE(recoveredAfter, 0) << "serves again without a restart\n" << s.proc->Stderr();
  std::printf("[faults] PostgreSQL down 20 s: serving again %.0f ms after it accepted again (start took %.0f ms)\n",
              recoveredAfter, std::chrono::duration<double, std::milli>(up - startAsked).count());
  std::printf("[faults] threads: %ld before the outage, %ld at most during it\n", threadsBefore, threadsPeak);
  EXPECT_LE(threadsPeak, 2 * threadsBefore + 32) << "threads stay bounded while the database is away";

  // Requests that began after the stop and ended before the start saw only
  // the database's absence: never a success, never a credential refusal.
  std::map<std::string, std::map<std::string, int>> seen;
  for (auto& o : outcomes) {
    if (o.start < down || o.end > startAsked) continue;
    std::string what = std::to_string(o.status) + " " + o.text.substr(0, 60);
    ++seen[o.kind][what];
    if (o.kind == "http healthz") {
      EXPECT_EQ(o.status, 200) << "the health check does not touch the database";
    } else if (o.kind == "http nodes") {
      EXPECT_TRUE(o.status == 500 || o.status == 503) << o.status << " " << o.text;
      EXPECT_EQ(o.text.find("Valid admin key required"), std::string::npos) << o.text;
    } else {
      EXPECT_EQ(o.status, grpc::StatusCode::INTERNAL) << o.kind << ": " << o.status << " " << o.text;
      EXPECT_EQ(o.text, "database error") << o.kind;
    }
  }
  for (auto& [kind, answers] : seen)
    for (auto& [what, n] : answers)
      std::printf("[faults] during the outage %s: %d x %s\n", kind.c_str(), n, what.c_str());
  EXPECT_FALSE(seen["http nodes"].empty());
  EXPECT_FALSE(seen["grpc RegisterNode"].empty());

  // The stream either lived through it (and still follows changes) or ended
  // with a status, never as an authentication failure.
  if (!streamEnded) {
    int before = streamUpdates;
    v1::RegisterNodeResponse r;
    ASSERT_TRUE(admin.Register(RandomNodeKey(), authKey, &r).ok());
    for (int i = 0; i < 500 && streamUpdates == before && !streamEnded; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GT(streamUpdates.load(), before) << "the stream that lived through the outage follows changes again";
    std::printf("[faults] the netmap stream stayed open and follows changes (%d netmaps)\n", streamUpdates.load());
  }
  streamCtx.TryCancel();
  streamReader.join();
  if (streamStatus.error_code() != grpc::StatusCode::CANCELLED) {
    EXPECT_NE(streamStatus.error_code(), grpc::StatusCode::UNAUTHENTICATED) << streamStatus.error_message();
    std::printf("[faults] the netmap stream ended with %d %s\n", streamStatus.error_code(),
                streamStatus.error_message().c_str());
  }
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(30s), 0) << s.proc->Stderr();
}

TEST(FullDisk, ClearErrorsNoCorruptDatabaseNoHalfWrittenKey) {
  SmallDisk disk("4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  // A first start on a full disk cannot write its identity: it says so, and
  // leaves no key file, or a whole one.
  fs::path filler = disk.Fill();
  {
    TempDir elsewhere;
    Server s(disk.path(), {"--db=" + (elsewhere.path / "korvel.db").string(), "--admin-key=" + kAdminKey,
                           "--tls-identity-dir=" + disk.path().string()});
    EXPECT_EQ(s.proc->Wait(60s), 1) << s.proc->Stderr();
    std::string log = s.proc->Stderr();
    std::printf("[faults] start on a full disk: %s", log.substr(log.rfind('\n', log.size() - 2) + 1).c_str());
    EXPECT_NE(log.find("no space left on device"), std::string::npos) << log;
    if (fs::exists(disk.path() / "control-tls.key")) {
      Process show({Binary(), "identity", "show", "--tls-identity-dir=" + disk.path().string()}, {}, "");
      EXPECT_EQ(show.Wait(), 0) << "a key file left behind is whole: " << show.Stderr();
    }
    for (auto& e : fs::directory_iterator(disk.path()))
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  fs::remove(filler);

  // With room, the server starts; then the disk fills under registrations.
  std::vector<std::string> flags = {"--db=" + (disk.path() / "korvel.db").string(), "--admin-key=" + kAdminKey,
                                    "--register-burst=1000000", "--register-rate=1000000"};
  std::string pin, authKey;
  int registered = 0, refused = 0;
  std::map<std::string, int> refusals;
  {
    Server s(disk.path(), flags);
    ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
    pin = s.PrintedPin();
    Control c(s, kAdminKey);
    ASSERT_TRUE(c.CreateKey("disk", &authKey).ok());
    disk.Fill();
    for (int i = 0; i < 400 && refused < 20; ++i) {
      v1::RegisterNodeResponse r;
      auto st = c.Register(RandomNodeKey(), authKey, &r);
      if (st.ok()) {
        ++registered;
      } else {
        ++refused;
        ++refusals[std::to_string(st.error_code()) + " " + st.error_message()];
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
      }
    }
    Reply h = Request(s.http, true, "GET", "/healthz");
    EXPECT_EQ(h.status, 200) << "the server stays up on a full disk";
    s.proc->Signal(SIGTERM);
    EXPECT_EQ(s.proc->Wait(30s), 0) << s.proc->Stderr();
  }
  // Preparing the next key on the full disk fails the same way.
  {
    Process prep({Binary(), "identity", "prepare-next", "--tls-identity-dir=" + disk.path().string()}, {}, "");
    EXPECT_EQ(prep.Wait(), 1);
    std::string err = prep.Stderr();
    std::printf("[faults] identity prepare-next on a full disk: %s", err.c_str());
    EXPECT_NE(err.find("no space left on device"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(disk.path() / "next-control-tls.key"));
    for (auto& e : fs::directory_iterator(disk.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  std::printf("[faults] full disk: %d registrations went through before it filled, then:\n", registered);
  for (auto& [what, n] : refusals) std::printf("[faults]   %d x %s\n", n, what.c_str());
  EXPECT_GT(refused, 0) << "the disk never filled";

  // Room again: the database is whole, the key is the one served before.
  fs::remove(disk.path() / "filler");
  {
    auto d = db::Db::Open(db::Driver::kSQLite, (disk.path() / "korvel.db").string());
    ASSERT_TRUE(d) << d.error().message();
    auto check = (*d)->QueryRow("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->Text(0), "ok");
  }
  Server s(disk.path(), flags);
  ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
  EXPECT_EQ(s.PrintedPin(), pin);
  Control c(s, kAdminKey);
  v1::RegisterNodeResponse r;
  EXPECT_TRUE(c.Register(RandomNodeKey(), authKey, &r).ok());
}

// The state file after a kill: a whole file of the current format.
void ExpectWholeStateFile(const fs::path& path) {
  std::string data = ReadFile(path.string());
  auto f = relay::DecodeStateFile(data);
  ASSERT_TRUE(f) << f.error().message() << "\n" << data;
  EXPECT_EQ(f->version, relay::kStateVersion);
}

int Temporaries(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

TEST(RelayState, KilledWhileSavingLeavesTheOldOrTheNewFile) {
  TempDir dir;
  fs::path state = dir.path / "relay-state.json";
  std::mt19937 rng(std::random_device{}());
  int leftBehind = 0;
  constexpr int kKills = 40;
  for (int round = 0; round < kKills; ++round) {
    auto relay = relay::e2e::RelayProcess::Start({"--metrics-state=" + state.string()});
    ASSERT_TRUE(relay) << relay.error().message();
    // Whatever the last kill left is gone once the relay has started.
    ASSERT_TRUE((*relay)->WaitForLog("Usage state")) << (*relay)->Log();
    EXPECT_EQ(Temporaries(dir.path), 0) << (*relay)->Log();
    if (round > 0) {
      EXPECT_NE((*relay)->Log().find("Usage state: " + state.string()), std::string::npos) << (*relay)->Log();
    }
    // Some traffic, so each save differs from the last.
    auto a = relay::NewNodeIdentity();
    auto b = relay::NewNodeIdentity();
    ASSERT_TRUE(a && b);
    auto ca = (*relay)->Join(*a, "mesh-" + std::to_string(round % 3));
    auto cb = (*relay)->Join(*b, "mesh-" + std::to_string(round % 3));
    ASSERT_TRUE(ca && cb);
    (void)(*ca)->SendPing();
    // SIGTERM makes it save; SIGKILL lands somewhere in or around that save.
    ::kill((*relay)->pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ::kill((*relay)->pid(), SIGKILL);
    (*relay)->Wait();
    leftBehind += Temporaries(dir.path);
    if (fs::exists(state)) ExpectWholeStateFile(state);
  }
  std::printf("[faults] %d kills around the relay's save left %d temporary file(s), each removed at the next start\n",
              kKills, leftBehind);
  auto relay = relay::e2e::RelayProcess::Start({"--metrics-state=" + state.string()});
  ASSERT_TRUE(relay);
  ASSERT_TRUE((*relay)->WaitForLog("Usage state"));
  EXPECT_EQ(Temporaries(dir.path), 0);
  EXPECT_EQ((*relay)->Stop(), 0);
  ExpectWholeStateFile(state);
}

// The pin of a key file as `identity show` prints it; empty when it fails.
std::string ShownPin(const fs::path& dir, std::string* err = nullptr) {
  Process show({Binary(), "identity", "show", "--tls-identity-dir=" + dir.string()}, {}, "");
  auto st = show.Wait();
  if (err) *err = show.Stderr();
  std::smatch m;
  std::string out = show.Stdout();
  if (st != 0 || !std::regex_search(out, m, std::regex("sha256:[0-9a-f]{64}"))) return "";
  return m[0].str();
}

TEST(IdentityRotation, KilledAtEveryStepKeepsAUsableKeyAndATruePin) {
  TempDir dir;
  {
    Server s(dir.path, {"--admin-key=" + kAdminKey});
    ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
    s.proc->Signal(SIGTERM);
    ASSERT_EQ(s.proc->Wait(30s), 0);
  }
  // How long each step takes when left alone, so the kills sweep across it.
  auto timeStep = [&](const std::string& step, fs::path d) {
    auto t = Clock::now();
    Process p({Binary(), "identity", step, "--tls-identity-dir=" + d.string()}, {}, "");
    p.Wait();
    return MsSince(t);
  };
  TempDir probe;
  fs::copy(dir.path / "control-tls.key", probe.path / "control-tls.key");
  double prepareMs = timeStep("prepare-next", probe.path), promoteMs = timeStep("promote", probe.path);
  std::printf("[faults] identity prepare-next takes %.1f ms, promote %.1f ms\n", prepareMs, promoteMs);

  int kills = 0, completed = 0, tmpLeft = 0;
  for (const std::string step : {"prepare-next", "promote"}) {
    double span = step == "prepare-next" ? prepareMs : promoteMs;
    for (int i = 0; i <= 12; ++i) {
      // The state before this step: a fresh copy of the last good one.
      TempDir work;
      for (auto& e : fs::directory_iterator(dir.path))
        if (e.path().filename().string().find("control-tls.key") != std::string::npos)
          fs::copy(e.path(), work.path / e.path().filename());
      if (step == "promote") {
        Process prep({Binary(), "identity", "prepare-next", "--tls-identity-dir=" + work.path.string()}, {}, "");
        ASSERT_EQ(prep.Wait(), 0) << prep.Stderr();
      }
      std::string nextPin;
      if (step == "promote") {
        Process show({Binary(), "identity", "show", "--tls-identity-dir=" + work.path.string()}, {}, "");
        show.Wait();
        std::smatch m;
        std::string out = show.Stdout();
        static const std::regex nextRe("next[^\n]*(sha256:[0-9a-f]{64})");
        if (std::regex_search(out, m, nextRe)) nextPin = m[1].str();
      }
      std::string before = ShownPin(work.path);
      Process p({Binary(), "identity", step, "--tls-identity-dir=" + work.path.string()}, {}, "");
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(span * 1000 * i / 10)));
      p.Signal(SIGKILL);
      auto st = p.Wait();
      (st == 0 ? completed : kills)++;
      // Whatever the kill left: the current key reads, and it is the old or
      // the promoted one; a server started on it serves the pin it prints.
      std::string err, now = ShownPin(work.path, &err);
      ASSERT_FALSE(now.empty()) << step << " killed after " << i << "/10 of its time: " << err;
      if (step == "prepare-next") {
        EXPECT_EQ(now, before);
        Process show({Binary(), "identity", "show", "--tls-identity-dir=" + work.path.string()}, {}, "");
        EXPECT_EQ(show.Wait(), 0) << "a next key file left behind is whole: " << show.Stderr();
      } else {
        EXPECT_TRUE(now == before || now == nextPin) << now;
      }
      tmpLeft += Temporaries(work.path);
      Server s(work.path, {"--admin-key=" + kAdminKey});
      ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
      EXPECT_EQ(s.PrintedPin(), now);
      EXPECT_EQ(PinOfPEM(ServedCertificate(s.grpc, "h2")), now);
    }
  }
  std::printf("[faults] identity steps: %d killed part-way, %d finished before the kill, %d temporary file(s) left\n",
              kills, completed, tmpLeft);
}

}  // namespace
}  // namespace korvel::e2e::faults
