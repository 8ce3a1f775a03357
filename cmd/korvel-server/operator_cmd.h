#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/db/db.h"

namespace korvel::cmd {

// `korvel-server operator ...`: offline management of console operators
// against the server's database. Returns the process exit status (0 ok,
// 1 failure, 2 usage).
int runOperatorCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// What start-up logs while no operator exists (empty otherwise): how to
// create the first owner against `dsn`, the database the server is using,
// with any password in it masked.
std::string operatorStartupHint(db::Querier& db, const std::string& dsn);

// The DSN with the value of its password (URL user information, a
// "password" query parameter, or a key-value "password=") replaced by xxxxx.
std::string maskDSNPassword(const std::string& dsn);

}  // namespace korvel::cmd
