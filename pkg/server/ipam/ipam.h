// Overlay IPv4 addresses: the lowest free address of 100.64.0.0/10 per mesh,
// stable across re-registrations, unique per mesh even across server
// processes sharing one database.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/db.h"

namespace korvel::ipam {

extern const Sentinel ErrIPAlreadyAllocated;  // "ip already allocated to another node"
extern const Sentinel ErrIPPoolExhausted;     // "ip pool exhausted"
extern const Sentinel ErrNoIPAllocated;       // "no IP allocated for node"

inline constexpr uint32_t kPoolStart = 0x64400000;  // 100.64.0.0
inline constexpr uint32_t kPoolEnd = 0x647FFFFF;    // 100.127.255.255
inline constexpr uint32_t kReserved = 0x64646464;   // 100.100.100.100
inline constexpr int kMaxCollisions = 256;

std::string FormatIPv4(uint32_t a);
// Strict dotted decimal (no leading zeros); nullopt otherwise.
std::optional<uint32_t> ParseIPv4(std::string_view s);
// Any address text: an IPv4 value, or the "unable to parse" error for text
// that is not an address at all. IPv6 addresses parse but yield nullopt.
Result<std::optional<uint32_t>> ParseStoredAddr(const std::string& s);

// True for unique-constraint violations of either database.
bool isUniqueViolation(const Error& e);

// Every operation runs on the Querier it is given: inside the caller's
// transaction when registration records a node and its address together, or
// on the database handle on its own.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<uint32_t> GetNodeIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey) = 0;
  // Held IPv4 addresses of the mesh, sorted ascending.
  virtual Result<std::vector<uint32_t>> GetAllAllocatedIPs(db::Querier& q, const std::string& mesh) = 0;
  // Announces GetAllAllocatedIPs ahead, so that it can travel with an
  // earlier statement of q's transaction (db::Querier::Prefetch).
  virtual void PrefetchAllocatedIPs(db::Querier&, const std::string&) {}
  // Records the address, atomically: inside a transaction under a savepoint
  // of its own (a collision undoes only this step, and PostgreSQL's
  // transaction stays usable), otherwise as a transaction of its own.
  virtual Status AllocateIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey, uint32_t addr) = 0;
};

class DatabaseIPStore : public Store {
 public:
  Result<uint32_t> GetNodeIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey) override;
  Result<std::vector<uint32_t>> GetAllAllocatedIPs(db::Querier& q, const std::string& mesh) override;
  void PrefetchAllocatedIPs(db::Querier& q, const std::string& mesh) override;
  Status AllocateIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey, uint32_t addr) override;
};

// The allocator of one server process. Its lock covers only the choice of a
// candidate, not the database requests: registrations of many nodes run
// concurrently. An address recorded by a transaction that has not ended yet
// is invisible to the others' reads, so the allocator keeps it reserved (a
// Hold) until the caller's transaction has ended. An address whose hold ended
// after another allocation's read began may still be missing from that read,
// so it stays taken for that allocation too: concurrent allocations of this
// process never collide, and never wait for each other's commits on the
// unique index. Other processes sharing a PostgreSQL database are kept apart
// by the unique index and the holder count: a race becomes a collision, and
// the allocation moves on to the next address.
class Allocator {
 public:
  // Keeps an address reserved in this process until destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept { *this = std::move(o); }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    // Drops the address and a read announced ahead that no allocation used.
    void Release();

   private:
    friend class Allocator;
    Allocator* owner_ = nullptr;
    std::string mesh_;
    uint32_t addr_ = 0;
    // A read of the held addresses announced by ReadAhead: its mark was
    // taken before the read was sent, the allocation takes it over.
    Allocator* reader_ = nullptr;
    std::string readMesh_;
    uint64_t readMark_ = 0;
  };

  explicit Allocator(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  // The node's address, allocating the lowest free one when it has none.
  // With `hold`, the address stays reserved until the caller drops the hold
  // after its transaction ended; without, q must commit on its own. A caller
  // that read the node without an address in q's transaction says so with
  // `unaddressed`, which spares the lookup of the node's current address.
  Result<uint32_t> AllocateIPv4(db::Querier& q, const std::string& mesh, const std::string& nodeKey,
                                const std::string& hostname, Hold* hold = nullptr, bool unaddressed = false);
  Result<std::string> AllocateIPv6(const std::string& mesh, const std::string& nodeKey);

  // What a caller that writes the address itself passes: records the
  // candidate, or answers false when another node holds it already.
  using Recorder = std::function<Result<bool>(uint32_t candidate)>;
  // The lowest free address, recorded by `record` instead of the store (a
  // new node's row is written with its address in one statement). Holds,
  // collisions and errors as with AllocateIPv4.
  Result<uint32_t> AllocateWith(db::Querier& q, const std::string& mesh, Hold* hold, const Recorder& record);
  // Announces the read of the mesh's held addresses that an allocation into
  // `hold` later in q's transaction makes, so that it travels with q's next
  // statement instead of costing a round trip of its own. The read counts as
  // begun now: holds that end from here on stay taken for that allocation.
  void ReadAhead(db::Querier& q, const std::string& mesh, Hold& hold);

 private:
  // Marks the start of a read of the held addresses; the returned mark
  // tells which ended holds that read may have missed.
  uint64_t BeginRead();
  void EndRead(uint64_t mark);
  bool TakenForRead(const std::string& mesh, uint32_t addr, uint64_t mark) const;
  void Unreserve(const std::string& mesh, uint32_t addr);
  std::mutex mu_;
  std::map<std::string, std::set<uint32_t>> reserved_;  // by mesh
  // Holds that ended while reads begun earlier were still in use, numbered
  // in the order they ended; dropped once no read that began before them
  // is in use.
  struct Ended {
    std::string mesh;
    uint32_t addr;
    uint64_t seq;
  };
  std::deque<Ended> ended_;
  uint64_t endedSeq_ = 0;
  std::multiset<uint64_t> reads_;  // marks of the reads in use
  std::shared_ptr<Store> store_;
};

// What registration holds: one operation, address as text.
class IPAMAllocator {
 public:
  virtual ~IPAMAllocator() = default;
  virtual Result<std::string> AllocateIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey,
                                         const std::string& hostname, Allocator::Hold* hold = nullptr,
                                         bool unaddressed = false) = 0;
  // As Allocator::AllocateWith, the address as text.
  using Recorder = std::function<Result<bool>(const std::string& address)>;
  virtual Result<std::string> AllocateWith(db::Querier& q, const std::string& mesh, Allocator::Hold* hold,
                                           const Recorder& record) = 0;
  // As Allocator::ReadAhead.
  virtual void ReadAhead(db::Querier&, const std::string&, Allocator::Hold&) {}
};

class MeshIPAM : public IPAMAllocator {
 public:
  explicit MeshIPAM(std::shared_ptr<Allocator> a) : a_(std::move(a)) {}
  Result<std::string> AllocateIP(db::Querier& q, const std::string& mesh, const std::string& nodeKey,
                                 const std::string& hostname, Allocator::Hold* hold = nullptr,
                                 bool unaddressed = false) override;
  Result<std::string> AllocateWith(db::Querier& q, const std::string& mesh, Allocator::Hold* hold,
                                   const Recorder& record) override;
  void ReadAhead(db::Querier& q, const std::string& mesh, Allocator::Hold& hold) override {
    a_->ReadAhead(q, mesh, hold);
  }

 private:
  std::shared_ptr<Allocator> a_;
};

struct DuplicateAllocation {
  std::string MeshID;
  std::string IPAddress;
  int64_t Nodes = 0;
};

// Clears all but the most recently seen holder of every address held twice
// in a mesh. Returns the groups found (also alongside an error).
std::pair<std::vector<DuplicateAllocation>, Error> RepairDuplicateAllocations(db::Db& db);

}  // namespace korvel::ipam
