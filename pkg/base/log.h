// The process logger: one line per message on standard error, prefixed with
// the local date and time. No levels.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace korvel {

void LogLine(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// The same format on standard output (the database statement log).
void StdoutLine(std::string_view line);

}  // namespace korvel
