/*
 * Hands out per-mesh IPv4 addresses from a pool and stores them as text in node_models.ip_address.
 * The Allocator reads the mesh's held addresses sorted, then walks the pool in ascending order. It
 * skips held addresses, kReserved, this process's own reservations, and addresses released since
 * its read began. It reserves a candidate under mu_ and asks a recorder to write it. On a
 * collision it rereads and walks again, up to kMaxCollisions. A Hold ties a reservation and an
 * announced read to its owner so both are released together. IPv6 addresses come from a hash of
 * the node key, and RepairDuplicateAllocations clears duplicate rows.
 */
#include "pkg/server/ipam/ipam.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/netaddr/netaddr.h"

namespace korvel::ipam {

const Sentinel ErrIPAlreadyAllocated("ip already allocated to another node");
const Sentinel ErrIPPoolExhausted("ip pool exhausted");
const Sentinel ErrNoIPAllocated("no IP allocated for node");

std::string FormatIPv4(uint32_t a) { return netaddr::Addr::V4(a).String(); }

std::optional<uint32_t> ParseIPv4(std::string_view s) {
  auto a = netaddr::Addr::Parse(s);
  if (!a || !a->Is4()) return std::nullopt;
  return a->V4Value();
}

// Fails only when the text is no address at all. An IPv6 address that does not unmap to IPv4 gives
// an empty optional, so callers can skip it instead of failing.
Result<std::optional<uint32_t>> ParseStoredAddr(const std::string& s) {
  auto a = netaddr::Addr::Parse(s);
  if (!a) return Fail(fmt::format("ParseAddr({}): unable to parse IP", Quote(s)));
  // An IPv4-mapped address is the IPv4 address.
  if (a->Unmap().Is4()) return std::optional<uint32_t>(a->Unmap().V4Value());
  return std::optional<uint32_t>();
}

// Recognizes a unique-index failure by the driver's sentinel or by message text: the SQLite
// phrase, the PostgreSQL SQLSTATE 23505, or its message.
bool isUniqueViolation(const Error& e) {
  if (e.ok()) return false;
  if (e.Is(db::ErrUniqueViolation)) return true;
  const std::string& m = e.message();
  return m.find("UNIQUE constraint failed") != std::string::npos || m.find("23505") != std::string::npos ||
         m.find("duplicate key value violates unique constraint") != std::string::npos;
}

// With several rows for one key, the lowest id wins. A missing row and an empty address both give
// ErrNoIPAllocated, and AllocateIPv4 falls through to a new allocation on any failure here.
Result<uint32_t> DatabaseIPStore::GetNodeIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey) {
  auto row = q.QueryRow(
      "SELECT \"ip_address\" FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"pub_key\" = ? ORDER BY \"id\" LIMIT 1",
      {mesh, nodeKey});
  if (!row) {
    if (db::IsNotFound(row.error())) return Fail(ErrNoIPAllocated);
    return Fail(row.error());
  }
  std::string text = row->Text(0);
  if (text.empty()) return Fail(ErrNoIPAllocated);
  auto a = ParseStoredAddr(text);
  if (!a) return Fail(a.error());
  if (!*a) return Fail(fmt::format("stored address {} is not IPv4", Quote(text)));
  return **a;
}

namespace {

// The held addresses travel as one value, not one row each: at a thousand
// nodes the rows cost the database, the connection and this process more
// than the rest of a registration's reads together. The count tells whether
// the value splits back into exactly the stored addresses (an address never
// contains a comma); if not, the rows are read one by one.
std::string AllocatedIPsSQL(db::Driver d) {
  return fmt::format("SELECT COUNT(*), {}(\"ip_address\", ',') FROM \"node_models\" WHERE \"mesh_id\" = ? AND "
                     "\"ip_address\" <> ''",
                     d == db::Driver::kPostgres ? "string_agg" : "group_concat");
}

// Parses each row on its own, so an invalid address is reported with its own text. Non-IPv4
// addresses are dropped, and the result is sorted for the merge walk in AllocateWith.
Result<std::vector<uint32_t>> AllocatedIPsRowByRow(db::Querier& q, const std::string& mesh) {
  auto rows =
      q.Query("SELECT \"ip_address\" FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"ip_address\" <> ''", {mesh});
  if (!rows) return Fail(rows.error());
  std::vector<uint32_t> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    std::string text = r.Text(0);
    auto a = ParseStoredAddr(text);
    if (!a)
      return Fail(
          Error::WithCause(fmt::format("invalid stored IP {}: {}", Quote(text), a.error().message()), a.error()));
    if (*a) out.push_back(**a);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Queues the exact statement GetAllAllocatedIPs will run, so the database can work on it before
// the allocation asks. ReadAhead calls this only after taking its mark.
void DatabaseIPStore::PrefetchAllocatedIPs(db::Querier& q, const std::string& mesh) {
  q.Prefetch(AllocatedIPsSQL(q.driver()), {mesh});
}

Result<std::vector<uint32_t>> DatabaseIPStore::GetAllAllocatedIPs(db::Querier& q, const std::string& mesh) {
  auto row = q.QueryRow(AllocatedIPsSQL(q.driver()), {mesh});
  if (!row) return Fail(row.error());
  const int64_t count = row->Int(0);
  const std::string all = row->Text(1);
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  int64_t seen = 0;
  bool exact = count >= 0;
  for (size_t at = 0; exact && count > 0 && at <= all.size(); ++seen) {
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    std::string_view text(all.data() + at, end - at);
    // Plain IPv4 text takes the short path. Other forms go through ParseStoredAddr, which drops
    // non-IPv4 addresses but still counts them in seen.
    if (auto v4 = ParseIPv4(text)) {
      out.push_back(*v4);
    } else if (auto a = ParseStoredAddr(std::string(text)); a) {
      if (*a) out.push_back(**a);
    } else {
      exact = false;  // the rows tell which address is invalid
    }
    at = end + 1;
  }
  // A piece that fails to parse, or a split yielding other than count pieces, hands the job to the
  // per-row read, which gives the exact list or the exact error.
  if (!exact || seen != count) return AllocatedIPsRowByRow(q, mesh);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// A duplicate shows up either as a unique violation on the update or as two holders in the count
// that follows. Both become ErrIPAlreadyAllocated, which callers treat as a collision. Zero
// updated rows means the key has no row in the mesh.
Status RecordAddress(db::Querier& q, const std::string& mesh, const std::string& nodeKey, const std::string& text) {
  auto n = q.Exec("UPDATE \"node_models\" SET \"ip_address\" = ? WHERE \"mesh_id\" = ? AND \"pub_key\" = ?",
                  {text, mesh, nodeKey});
  if (!n) {
    if (isUniqueViolation(n.error())) return Fail(ErrIPAlreadyAllocated);
    return Fail(n.error());
  }
  if (*n == 0) return Fail(fmt::format("node {} not registered in mesh {}", nodeKey, mesh));
  // The condition repeats the unique index's own, so that the index serves
  // the count even in a plan made for any address.
  auto holders = q.QueryInt(
      "SELECT COUNT(*) FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"ip_address\" = ? AND \"ip_address\" <> ''",
      {mesh, text});
  if (!holders) return Fail(holders.error());
  if (*holders >= 2) return Fail(ErrIPAlreadyAllocated);
  return {};
}

}  // namespace

// Outside a transaction the write needs a Db to open one, and any other Querier is refused. Inside
// one, a savepoint scopes the write, so a collision is undone without aborting the caller's
// transaction, and AllocateWith can try the next candidate in it.
Status DatabaseIPStore::AllocateIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey, uint32_t addr) {
  const std::string text = FormatIPv4(addr);
  if (!q.InTransaction()) {
    auto* whole = dynamic_cast<db::Db*>(&q);
    if (whole == nullptr) return Fail("ipam: recording needs a database handle or a transaction");
    return whole->Tx([&](db::Querier& tx) { return RecordAddress(tx, mesh, nodeKey, text); });
  }
  if (auto sp = q.Exec("SAVEPOINT korvel_ip"); !sp) return Fail(sp.error());
  Status st = RecordAddress(q, mesh, nodeKey, text);
  auto end = st ? q.Exec("RELEASE SAVEPOINT korvel_ip") : q.Exec("ROLLBACK TO SAVEPOINT korvel_ip");
  if (!end) return Fail(end.error());
  // ROLLBACK TO leaves the savepoint open, so it is released as well. Its result is ignored
  // because the recording error is what gets returned.
  if (!st) (void)q.Exec("RELEASE SAVEPOINT korvel_ip");
  return st;
}

// Releases this hold's own reservation and read before taking o's. It clears o's pointers so that
// o's Release does nothing.
Allocator::Hold& Allocator::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    mesh_ = std::move(o.mesh_);
    addr_ = o.addr_;
    reader_ = std::exchange(o.reader_, nullptr);
    readMesh_ = std::move(o.readMesh_);
    readMark_ = o.readMark_;
  }
  return *this;
}

void Allocator::Hold::Release() {
  // Each pointer is cleared as it is used, so a second Release is a no-op.
  if (owner_) std::exchange(owner_, nullptr)->Unreserve(mesh_, addr_);
  if (reader_) std::exchange(reader_, nullptr)->EndRead(readMark_);
}

// Any read this hold announced earlier is ended, so a hold carries at most one announced read at a
// time.
void Allocator::ReadAhead(db::Querier& q, const std::string& mesh, Hold& hold) {
  // The mark comes first: a hold that ends after it stays taken for the
  // allocation, whenever the database runs the read.
  const uint64_t mark = BeginRead();
  if (hold.reader_) std::exchange(hold.reader_, nullptr)->EndRead(hold.readMark_);
  hold.reader_ = this;
  hold.readMesh_ = mesh;
  hold.readMark_ = mark;
  store_->PrefetchAllocatedIPs(q, mesh);
}

// While any read is open, each released address is logged with a new sequence number. Reads begun
// before the release then still skip it. With no open read, nothing is kept.
void Allocator::Unreserve(const std::string& mesh, uint32_t addr) {
  std::lock_guard lock(mu_);
  auto it = reserved_.find(mesh);
  if (it == reserved_.end()) return;
  it->second.erase(addr);
  if (it->second.empty()) reserved_.erase(it);
  // Whether the holder committed or rolled back is not known here; an
  // address passed over by mistake costs one skipped address, one taken
  // twice costs a collision and a wait for the other's commit.
  if (!reads_.empty()) ended_.push_back({mesh, addr, ++endedSeq_});
}

// The mark is the sequence of the latest release. Later releases get larger numbers, and EndRead
// removes one entry for its mark.
uint64_t Allocator::BeginRead() {
  std::lock_guard lock(mu_);
  reads_.insert(endedSeq_);
  return endedSeq_;
}

void Allocator::EndRead(uint64_t mark) {
  std::lock_guard lock(mu_);
  // Drops ended entries that no open read still needs: those at or below the oldest open mark, or
  // all of them once no read is open. For example, with open marks {4, 7} and ended seqs 5, 6, 8,
  // ending 4 drops 5 and 6 and keeps 8.
  reads_.erase(reads_.find(mark));
  while (!ended_.empty() && (reads_.empty() || ended_.front().seq <= *reads_.begin())) ended_.pop_front();
}

// Runs under mu_, held by AllocateWith. An address released after the read's mark counts as taken,
// because the read may predate that holder's commit.
bool Allocator::TakenForRead(const std::string& mesh, uint32_t addr, uint64_t mark) const {
  for (const auto& e : ended_)
    if (e.seq > mark && e.addr == addr && e.mesh == mesh) return true;
  return false;
}

Result<uint32_t> Allocator::AllocateIPv4(db::Querier& q, const std::string& mesh, const std::string& nodeKey,
                                         const std::string&, Hold* hold, bool unaddressed) {
  if (!unaddressed) {
    // The existing address is reused unless unaddressed is set. Any lookup failure, not only
    // ErrNoIPAllocated, falls through to a new allocation.
    if (auto cur = store_->GetNodeIP(q, mesh, nodeKey)) return *cur;
  }
  // The recorder maps a collision to false so AllocateWith tries again. Other failures end the
  // allocation.
  return AllocateWith(q, mesh, hold, [&](uint32_t cand) -> Result<bool> {
    auto st = store_->AllocateIP(q, mesh, nodeKey, cand);
    if (st) return true;
    if (st.error().Is(ErrIPAlreadyAllocated)) return false;
    return Fail(st.error());
  });
}

Result<uint32_t> Allocator::AllocateWith(db::Querier& q, const std::string& mesh, Hold* hold, const Recorder& record) {
  // Keeps the allocation's mark open until return. Again begins the new read before ending the old
  // one, so ended entries are never all dropped between the two.
  struct Read {
    Allocator& a;
    uint64_t mark;
    ~Read() { a.EndRead(mark); }
    void Again() {
      const uint64_t next = a.BeginRead();
      a.EndRead(std::exchange(mark, next));
    }
  };
  // A read announced ahead for this mesh began when it was announced.
  auto begun = [&]() -> uint64_t {
    // Takes over a read that ReadAhead announced on this allocator for the same mesh. Clearing
    // reader_ stops the hold from ending that mark as well.
    if (hold && hold->reader_ == this && hold->readMesh_ == mesh) {
      hold->reader_ = nullptr;
      return hold->readMark_;
    }
    return BeginRead();
  };
  Read read{*this, begun()};
  auto held = store_->GetAllAllocatedIPs(q, mesh);
  if (!held) return Fail(Error::Wrap("failed to list allocated IPs", held.error()));
  Hold local;
  Hold& h = hold ? *hold : local;
  // The held list is sorted, so the walk is a merge: each candidate costs
  // O(1) instead of a set lookup. Candidates only ascend, so a collision
  // never needs remembering beyond the position of the walk.
  size_t hi = 0;
  int collisions = 0;
  // Candidates run from one past kPoolStart up to kPoolEnd. The variable is 64-bit so that running
  // past kPoolEnd cannot wrap a uint32_t and restart the walk.
  uint64_t c = kPoolStart + 1;
  while (true) {
    uint32_t cand = 0;
    {
      std::lock_guard lock(mu_);
      auto mine = reserved_.find(mesh);
      for (; c <= kPoolEnd; ++c) {
        cand = static_cast<uint32_t>(c);
        while (hi < held->size() && (*held)[hi] < cand) ++hi;
        if ((hi < held->size() && (*held)[hi] == cand) || cand == kReserved) continue;
        if (mine != reserved_.end() && mine->second.contains(cand)) continue;
        if (!ended_.empty() && TakenForRead(mesh, cand, read.mark)) continue;
        break;
      }
      if (c > kPoolEnd) return Fail(ErrIPPoolExhausted);
      // Checking and reserving under one lock means two allocations on this allocator never pick
      // the same candidate.
      reserved_[mesh].insert(cand);
    }
    // Drops whatever the hold reserved before, so the hold always names only the current
    // candidate.
    h.Release();
    h.owner_ = this;
    h.mesh_ = mesh;
    h.addr_ = cand;
    auto recorded = record(cand);
    // On success the address stays reserved in h until that hold is released.
    if (recorded && *recorded) return cand;
    h.Release();
    if (recorded) {
      if (++collisions >= kMaxCollisions)
        return Fail(Error::WithCause(
            fmt::format("gave up after {} address collisions: {}", kMaxCollisions, ErrIPAlreadyAllocated.text),
            Error(ErrIPAlreadyAllocated)));
      // Another process took it since the read: read again (each statement
      // sees what committed meanwhile) and walk from the start. Stepping on
      // by one instead trails an instance that registers faster than one
      // address per collision, until the collision limit.
      read.Again();
      auto fresh = store_->GetAllAllocatedIPs(q, mesh);
      if (!fresh) return Fail(Error::Wrap("failed to list allocated IPs", fresh.error()));
      if (std::find(fresh->begin(), fresh->end(), cand) == fresh->end()) {
        // Not visible yet (the taker has not committed): at least pass it.
        fresh->insert(std::lower_bound(fresh->begin(), fresh->end(), cand), cand);
      }
      held = std::move(fresh);
      hi = 0;
      c = kPoolStart + 1;
      continue;
    }
    // A recorder failure other than a collision ends the walk, with the candidate already
    // unreserved.
    return Fail(Error::Wrap("failed to save allocation", recorded.error()));
  }
}

Result<std::string> Allocator::AllocateIPv6(const std::string&, const std::string& nodeKey) {
  // The first twelve hex digits of the key's SHA-256 fill the last three groups. The same key
  // always gives the same address, with no store read and no collision check.
  std::string h = Sha256Hex(nodeKey);
  std::string text = fmt::format("fd7a:115c:a1e0::{}:{}:{}", h.substr(0, 4), h.substr(4, 4), h.substr(8, 4));
  auto a = netaddr::Addr::Parse(text);
  if (!a) return Fail("failed to derive ipv6: " + Quote(text));
  return a->String();
}

Result<std::string> MeshIPAM::AllocateWith(db::Querier& q, const std::string& mesh, Allocator::Hold* hold,
                                           const Recorder& record) {
  // Uses the same walk with a recorder that gets the text form. The chosen number is formatted
  // again for the result.
  auto a = a_->AllocateWith(q, mesh, hold, [&](uint32_t cand) { return record(FormatIPv4(cand)); });
  if (!a) return Fail(a.error());
  return FormatIPv4(*a);
}

Result<std::string> MeshIPAM::AllocateIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey,
                                         const std::string& hostname, Allocator::Hold* hold, bool unaddressed) {
  auto a = a_->AllocateIPv4(q, mesh, nodeKey, hostname, hold, unaddressed);
  if (!a) return Fail(a.error());
  return FormatIPv4(*a);
}

// Returns the duplicate groups found and the first error, and treats a missing node_models table
// as nothing to repair. Each group is fixed in its own transaction. It keeps the most recently
// seen row, or the lowest id on a tie, and clears the others' addresses, so their next
// AllocateIPv4 allocates anew. A failure stops the loop, leaving later groups as they were.
std::pair<std::vector<DuplicateAllocation>, Error> RepairDuplicateAllocations(db::Db& db) {
  std::vector<DuplicateAllocation> found;
  auto exists = db.driver() == db::Driver::kSQLite
                    ? db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'node_models'")
                    : db.QueryInt(
                          "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
                          "table_name = 'node_models'");
  if (!exists) return {found, exists.error()};
  if (*exists == 0) return {found, Error()};
  auto rows = db.Query(
      "SELECT \"mesh_id\", \"ip_address\", COUNT(*) FROM \"node_models\" WHERE \"ip_address\" <> '' GROUP BY "
      "\"mesh_id\", \"ip_address\" HAVING COUNT(*) > 1");
  if (!rows) return {found, rows.error()};
  for (const auto& r : *rows) found.push_back({r.Text(0), r.Text(1), r.Int(2)});
  for (const auto& g : found) {
    auto st = db.Tx([&](db::Querier& q) -> Status {
      auto keeper = q.QueryRow(
          "SELECT \"id\" FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"ip_address\" = ? ORDER BY \"last_seen\" "
          "DESC, \"id\" ASC LIMIT 1",
          {g.MeshID, g.IPAddress});
      if (!keeper) return Fail(keeper.error());
      auto upd = q.Exec(
          "UPDATE \"node_models\" SET \"ip_address\" = '' WHERE \"mesh_id\" = ? AND \"ip_address\" = ? AND \"id\" <> ?",
          {g.MeshID, g.IPAddress, keeper->Text(0)});
      if (!upd) return Fail(upd.error());
      return {};
    });
    if (!st) return {found, Error::Wrap(fmt::format("repair {} in mesh {}", g.IPAddress, g.MeshID), st.error())};
  }
  return {found, Error()};
}

}  // namespace korvel::ipam
