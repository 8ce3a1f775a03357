// The pieces of korvel-server's start-up that are worth testing on their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/db.h"

namespace korvel::tlsid {
class Identity;
}

namespace korvel::cmd {

inline constexpr const char* kDefaultBootstrapUser = "admin@korvel.local";
inline constexpr const char* kDefaultClientDownloadURL = "https://korvel.dev/download";
inline constexpr const char* kDefaultAppleClientID = "dev.korvel.app";

// The variable trimmed, or the fixed default when that is empty.
std::string envDefault(const char* name, const std::string& fixed);

Result<db::Driver> resolveDatabaseDriver(const std::string& driver, const std::string& dsn);
Result<std::shared_ptr<db::Db>> openDatabase(db::Driver driver, const std::string& dsn);
std::string defaultIdentityDir(const std::string& dsn);
Result<std::shared_ptr<tlsid::Identity>> loadIdentity(const std::string& certFile, const std::string& keyFile,
                                                      const std::string& identityDir, const std::string& dsn,
                                                      const std::string& hostsText);
Status seedBootstrapKey(db::Db& db, const std::string& mesh, const std::string& key, const std::string& user,
                        const std::string& tags);

// A listening socket handed over by systemd: the descriptor (owned by the
// caller), or nullopt when none was passed. Clears LISTEN_* whatever happens.
Result<std::optional<int>> activatedListener(long pid, int fd);
Result<std::optional<int>> systemdListener();

}  // namespace korvel::cmd
