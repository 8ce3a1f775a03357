// JSON forms shared by several route tables.
#pragma once

#include "pkg/json/fwd.h"
#include "pkg/server/models.h"

namespace korvel::api {

// A node record in its stored JSON form (field names as stored).
json::Record NodeJSON(const server::NodeModel& n);

}  // namespace korvel::api
