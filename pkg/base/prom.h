// Prometheus text exposition (version 0.0.4), the pieces both programs'
// metrics share.
#pragma once

#include <string>
#include <string_view>

namespace korvel::prom {

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view v);

// The "# HELP" and "# TYPE" lines of a family.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help);

}  // namespace korvel::prom
