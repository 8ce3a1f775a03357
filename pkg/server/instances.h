// Control-plane instances sharing one database announce themselves and the
// TLS key pin they serve. Nodes pin one key; an instance that serves another
// is refused by every node that connects to it, so a mismatch must be loud
// at start, not discovered by nodes.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/db/db.h"

namespace korvel::server {

// An announcement not refreshed for this long belongs to an instance that
// stopped without saying so.
inline constexpr Duration kInstanceStale = std::chrono::hours(3);

// The pins other live instances announce, most announced first, without
// `self`'s own row.
[[nodiscard]] Result<std::vector<std::string>> OtherInstancePins(db::Querier& q, const std::string& self, Time now);
// Writes or refreshes this instance's row.
[[nodiscard]] Status AnnounceInstance(db::Querier& q, const std::string& id, const std::string& pin, Time startedAt,
                                      Time now);
// Removes this instance's row (clean shutdown) and rows gone stale.
[[nodiscard]] Status RetireInstance(db::Querier& q, const std::string& id);
[[nodiscard]] Result<int64_t> DeleteStaleInstances(db::Querier& q, Time now);

// The start-up warning for a pin that differs from the others', or empty.
std::string PinMismatchWarning(const std::string& mine, const std::vector<std::string>& others);

}  // namespace korvel::server
