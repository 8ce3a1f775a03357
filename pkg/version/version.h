#pragma once

#include <string>

namespace korvel {

// The release this binary was built as, followed by the commit when it was
// built from a git work tree: "0.9.0 (commit 1cb552b)", or "0.9.0" from a
// source archive. Packages and bug reports both name this text.
std::string BuildVersion();

}  // namespace korvel
