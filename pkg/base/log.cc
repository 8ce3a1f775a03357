/*
 * Prefixes each message with a local time stamp, adds a missing newline, then writes it whole
 * under one process-wide mutex so that lines from concurrent threads do not interleave.
 */
#include "pkg/base/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "pkg/base/time.h"

namespace korvel {

namespace {
std::mutex g_mu;

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A failed or zero-byte write abandons the rest of the line; short writes loop on.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Emit(int fd, std::string_view line) {
  std::string out = FormatLogStamp(Time::Now());
  out += ' ';
  out.append(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard<std::mutex> lock(g_mu);
  WriteAll(fd, out);
}
}  // namespace

void LogLine(std::string_view line) { Emit(2, line); }
void StdoutLine(std::string_view line) { Emit(1, line); }

}  // namespace korvel
