/*
 * Converts stored node, rule and netmap records into protocol messages, and writes stream netmaps
 * directly as wire bytes. EncodeNetmap writes the self node as field 1, then each peer as field 2
 * using encodings cached on the snapshot, then the rule fields serialized from a separate message.
 * OwnedBuffer hands the finished bytes to gRPC without copying them.
 */
#include "pkg/server/grpc/wire.h"

#include "pkg/base/strings.h"
#include "pkg/routes/routes.h"

namespace korvel::server {

void SetTimestamp(google::protobuf::Timestamp* ts, Time t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanos());
}

void nodeToProto(const NodeModel& n, v1::Node* out) {
  out->set_id(n.ID);
  out->set_node_key(n.PubKey);
  // Both name and hostname take the stored hostname.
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
    // Destinations are the product of prefixes and port ranges: 2 prefixes and 3 ranges give 6
    // dst_ports entries. A rule with no port ranges lists its sources and no destinations.
    for (const auto& d : r.DstCIDRs) {
      for (const auto& p : r.DstPorts) {
        auto* np = fr->add_dst_ports();
        np->set_net(d.String());
        np->set_port_start(p.First);
        np->set_port_end(p.Last);
      }
    }
  }
}

void buildNetmap(const netmap::Netmap& nm, v1::NetmapResponse* out) {
  for (const NodeModel* p : nm.peers) {
    auto* pn = out->add_peers();
    nodeToProto(*p, pn);
    // Peers are sent without advertised routes, while the self node keeps them. PeerWire clears
    // the same field, so both paths give the same bytes.
    pn->clear_advertised_routes();
  }
  nodeToProto(nm.self, out->mutable_self());
  if (nm.rules) {
    out->set_policy_enforced(true);
    rulesToProto(*nm.rules, out);
  }
}

namespace {

void AppendTagLen(std::string& out, int field, size_t len) {
  // The tag byte is the field number shifted left by three with wire type 2 (length-delimited):
  // field 1 gives 0x0A and field 2 gives 0x12. One byte holds field numbers up to 15 only. The
  // length follows as a varint, low seven bits first: 300 gives 0xAC, then 0x02.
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

}  // namespace

// The serialized NetmapResponse, byte for byte what the message would
// serialize to (fields in number order), with every peer encoded once per
// snapshot instead of once per stream.
std::string EncodeNetmap(const netmap::Netmap& nm) {
  std::string out;
  v1::Node self;
  nodeToProto(nm.self, &self);
  std::string sb = self.SerializeAsString();
  AppendTagLen(out, 1, sb.size());
  out += sb;
  const auto& nodes = *nm.snap->nodes;
  // The peers' encodings, made once per snapshot by the first stream that
  // needs them, in the order of the snapshot's nodes.
  using PeerWires = std::vector<std::string>;
  const PeerWires& wire = nm.snap->Attachment<PeerWires>([&] {
    PeerWires w;
    w.reserve(nodes.size());
    for (const auto& n : nodes) w.push_back(PeerWire(n));
    return w;
  });
  size_t total = out.size();
  // Each peer must point into the snapshot's nodes, and its offset there indexes the cached
  // encoding. The sizes are summed first so the string grows only once.
  for (const NodeModel* p : nm.peers) total += wire[static_cast<size_t>(p - nodes.data())].size();
  out.reserve(total + 64);
  for (const NodeModel* p : nm.peers) out += wire[static_cast<size_t>(p - nodes.data())];
  if (nm.rules) {
    v1::NetmapResponse tail;
    rulesToProto(*nm.rules, &tail);
    tail.set_policy_enforced(true);
    // Appending another message's encoding is valid because a message's bytes are the
    // concatenation of its fields.
    out += tail.SerializeAsString();
  }
  return out;
}

grpc::ByteBuffer OwnedBuffer(std::string bytes) {
  // The string lives on the heap until gRPC releases the slice and calls the deleter. It is never
  // changed after this point, so data() stays valid.
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace korvel::server
