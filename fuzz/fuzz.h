// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A broken invariant is a finding like a sanitizer report: abort so that
// libFuzzer saves the input and the replay test fails on it.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::string d(detail);
  std::fprintf(stderr, "fuzz invariant broken: %s: %s\n", what, d.c_str());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// Splits at NUL bytes (the way argv arrives), keeping empty pieces.
inline std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('\0', i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace korvel::fuzz
