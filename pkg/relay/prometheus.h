// The Prometheus text exposition (version 0.0.4) of a snapshot, served on
// /metrics; Snapshot::WriteProm is defined in prometheus.cc.
#pragma once

#include <string>
#include <string_view>

#include "pkg/relay/snapshot.h"

namespace korvel::relay {

// Label value escaping for the exposition format.
std::string promLabel(std::string_view v);
// The per-mesh families (the 200 meshes with the most egress) and the count
// of meshes left out.
void writePromMeshes(const Snapshot& s, std::string& out);

}  // namespace korvel::relay
