// STUN datagrams. The first input byte picks the sender (IPv4, IPv4-mapped
// IPv6, plain IPv6); the rest is the datagram. An answer always echoes the
// transaction ID and carries the sender's address.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/fuzz.h"
#include "pkg/stun/stun.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sockaddr_storage from{};
  switch (data[0] % 3) {
    case 0: {
      auto* a = reinterpret_cast<sockaddr_in*>(&from);
      a->sin_family = AF_INET;
      a->sin_port = htons(41641);
      inet_pton(AF_INET, "203.0.113.7", &a->sin_addr);
      break;
    }
    case 1: {
      auto* a = reinterpret_cast<sockaddr_in6*>(&from);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(3478);
      inet_pton(AF_INET6, "::ffff:198.51.100.9", &a->sin6_addr);
      break;
    }
    default: {
      auto* a = reinterpret_cast<sockaddr_in6*>(&from);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, "2001:db8::1", &a->sin6_addr);
      break;
    }
  }
  // A copy of exactly the datagram's length, so ASan sees any read past it.
  std::vector<uint8_t> dgram(data + 1, data + size);
  uint8_t out[stun::kResponseSize];
  if (stun::Answer(dgram.data(), dgram.size(), from, out)) {
    fuzz::Check(data[0] % 3 != 2, "answered a plain IPv6 sender");
    fuzz::Check(std::memcmp(out + 8, dgram.data() + 8, 12) == 0, "transaction ID not echoed");
  }
  return 0;
}
