// Test support: a fresh database per test on either driver. SQLite gets a
// temporary file; PostgreSQL gets a schema of its own in the throwaway cluster
// named by KORVEL_TEST_PG_DSN (which the test command starts).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/db.h"

namespace korvel::db::testing {

// Gives each parameterised test a readable suffix, e.g. "Drivers/StoreTest.Insert/SQLite" instead
// of a numeric index.
inline std::string DriverName(const ::testing::TestParamInfo<Driver>& info) {
  return info.param == Driver::kSQLite ? "SQLite" : "Postgres";
}

// An empty variable counts as unset, so both cases skip the PostgreSQL tests.
inline const char* PostgresDSN() {
  const char* dsn = std::getenv("KORVEL_TEST_PG_DSN");
  return dsn && *dsn ? dsn : nullptr;
}

// Owns one test database; the DSN can be handed to a real server process.
class TestDatabase {
 public:
  explicit TestDatabase(Driver d) : driver_(d) {
    // Six random bytes give twelve hex characters, which name a distinct directory or schema per
    // test so tests never share state.
    std::string tag = HexEncode(*RandomBytes(6));
    if (d == Driver::kSQLite) {
      dir_ = std::filesystem::temp_directory_path() / ("korvel-db-" + tag);
      std::filesystem::create_directories(dir_);
      dsn_ = (dir_ / "korvel.db").string();
    } else {
      // Callers check PostgresDSN first, as DbTest::SetUp does, so base_ is built from a set
      // variable.
      base_ = PostgresDSN();
      schema_ = "t_" + tag;
      auto admin = Db::Open(Driver::kPostgres, base_);
      if (!admin) {
        error_ = admin.error().message();
        return;
      }
      // Failures are recorded rather than thrown, and the constructor still returns normally;
      // callers must check error() before using dsn().
      if (auto r = (*admin)->Exec("CREATE SCHEMA " + schema_); !r) error_ = r.error().message();
      // Setting search_path makes unqualified table names resolve into this test's schema. That is
      // also the schema CURRENT_SCHEMA() reports to TableExists and Columns.
      dsn_ = base_ + " options='-csearch_path=" + schema_ + "'";
    }
  }
  // Cleanup never throws: the directory is removed with an error_code. The schema is dropped over
  // a fresh admin connection only if it was created without error, and any failure of that drop is
  // ignored.
  ~TestDatabase() {
    if (driver_ == Driver::kSQLite) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else if (!schema_.empty() && error_.empty()) {
      if (auto admin = Db::Open(Driver::kPostgres, base_)) (void)(*admin)->Exec("DROP SCHEMA " + schema_ + " CASCADE");
    }
  }
  const std::string& dsn() const { return dsn_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }
  Driver driver() const { return driver_; }

 private:
  Driver driver_;
  std::filesystem::path dir_;
  std::string base_, schema_, dsn_, error_;
};

// Fixture parameterised by driver.
class DbTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    // The skip happens before any database is created, so no schema or directory is left behind.
    if (GetParam() == Driver::kPostgres && !PostgresDSN())
      GTEST_SKIP() << "KORVEL_TEST_PG_DSN is not set (make test starts a PostgreSQL cluster and sets it)";
    tdb_ = std::make_unique<TestDatabase>(GetParam());
    // An ASSERT in SetUp ends the test before the body runs, and the message carries the error
    // recorded by the constructor.
    ASSERT_TRUE(tdb_->error().empty()) << tdb_->error();
    auto db = Db::Open(GetParam(), tdb_->dsn());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<Db> db_;
};

// Runs every test of the fixture once per driver. PostgreSQL cases skip themselves in SetUp when
// no DSN is set.
#define KORVEL_DB_TEST_SUITE(Fixture)                                                                         \
  INSTANTIATE_TEST_SUITE_P(Drivers, Fixture,                                                                  \
                           ::testing::Values(::korvel::db::Driver::kSQLite, ::korvel::db::Driver::kPostgres), \
                           ::korvel::db::testing::DriverName)

}  // namespace korvel::db::testing
