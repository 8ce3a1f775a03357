// Overlay IPv4 addresses: the lowest free address of 100.64.0.0/10 per mesh,
// stable across re-registrations, unique per mesh even across server
// processes sharing one database.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<uint32_t> GetNodeIP(const std::string& mesh, const std::string& nodeKey) = 0;
  // Held IPv4 addresses of the mesh, sorted ascending.
  virtual Result<std::vector<uint32_t>> GetAllAllocatedIPs(const std::string& mesh) = 0;
  virtual Status AllocateIP(const std::string& mesh, const std::string& nodeKey, uint32_t addr) = 0;
};

class DatabaseIPStore : public Store {
 public:
  explicit DatabaseIPStore(std::shared_ptr<db::Db> db) : db_(std::move(db)) {}
  Result<uint32_t> GetNodeIP(const std::string& mesh, const std::string& nodeKey) override;
  Result<std::vector<uint32_t>> GetAllAllocatedIPs(const std::string& mesh) override;
  Status AllocateIP(const std::string& mesh, const std::string& nodeKey, uint32_t addr) override;

 private:
  std::shared_ptr<db::Db> db_;
};

class Allocator {
 public:
  explicit Allocator(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<uint32_t> AllocateIPv4(const std::string& mesh, const std::string& nodeKey, const std::string& hostname);
  Result<std::string> AllocateIPv6(const std::string& mesh, const std::string& nodeKey);

 private:
  std::mutex mu_;
  std::shared_ptr<Store> store_;
};

// What registration holds: one operation, address as text.
class IPAMAllocator {
 public:
  virtual ~IPAMAllocator() = default;
  virtual Result<std::string> AllocateIP(const std::string& mesh, const std::string& nodeKey,
                                         const std::string& hostname) = 0;
};

class MeshIPAM : public IPAMAllocator {
 public:
  explicit MeshIPAM(std::shared_ptr<Allocator> a) : a_(std::move(a)) {}
  Result<std::string> AllocateIP(const std::string& mesh, const std::string& nodeKey,
                                 const std::string& hostname) override;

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
