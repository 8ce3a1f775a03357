#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvel::cmd {

// `korvel-server identity ...`: offline management of the TLS key files.
// Returns the process exit status (0 ok, 1 failure, 2 usage).
int RunIdentityCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace korvel::cmd
