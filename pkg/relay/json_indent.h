// The indented JSON text of the metrics endpoint and the state file.
#pragma once

#include <string>
#include <string_view>

namespace korvel::relay {

// JSON indented by two spaces per level, from the compact Go-compatible text.
std::string IndentJSON(std::string_view compact);

}  // namespace korvel::relay
