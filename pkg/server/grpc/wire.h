// Records to protocol messages. Netmaps are written as bytes: each peer is
// encoded once per snapshot and the encodings concatenated per stream, and
// the bytes equal what the message would serialize to.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

#include "control.grpc.pb.h"
#include "pkg/server/acl/acl.h"
#include "pkg/server/models.h"
#include "pkg/server/netmap/view.h"

namespace korvel::server {

void SetTimestamp(google::protobuf::Timestamp* ts, Time t);
void nodeToProto(const NodeModel& n, v1::Node* out);
void rulesToProto(const std::vector<acl::FilterRule>& rules, v1::NetmapResponse* out);
void buildNetmap(const netmap::Netmap& nm, v1::NetmapResponse* out);
// The serialized NetmapResponse of nm.
std::string EncodeNetmap(const netmap::Netmap& nm);
// The wire bytes of a netmap as a slice that owns them, without a copy.
grpc::ByteBuffer OwnedBuffer(std::string bytes);

}  // namespace korvel::server
