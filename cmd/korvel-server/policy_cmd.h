#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvel::cmd {

// `korvel-server policy ...`: questions about a mesh's access policy,
// answered from the server's database without changing it. Returns the
// process exit status: explain 0 allowed, 1 refused; test 0 every
// expectation holds, 1 one fails; 2 for a usage or input error.
int runPolicyCommand(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace korvel::cmd
