// The JSON value types by name only, for headers that mention them in
// declarations: the full nlohmann header costs every translation unit that
// includes it seconds of compile time, and most of them never build a value.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace korvel::json {

using Map = nlohmann::json;             // keys sorted
using Record = nlohmann::ordered_json;  // keys in insertion order

std::string Encode(const Map& v);
std::string Encode(const Record& v);

}  // namespace korvel::json
