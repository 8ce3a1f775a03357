// Small helpers shared by the fuzz targets.
#pragma once

#include <pthread.h>
#include <signal.h>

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

// libFuzzer's time-out alarm (SIGALRM, every few seconds) is installed
// without SA_RESTART, so a blocking connect() it lands in fails with EINTR:
// a finding about the harness, not the code under test. Targets connect
// with the alarm held back; it goes off right after.
template <typename F>
auto WithoutAlarm(F&& f) {
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old);
  auto r = f();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r;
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
