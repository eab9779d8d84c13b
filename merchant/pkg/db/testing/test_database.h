#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/pool_options.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/loop_group.h"

// Test support for code that reads the database: the private server that scripts/mariadb
// started (its env file is found through the environment variable MERCHANT_MARIADB_ENV, else at
// the build tree's mariadb/env) and scratch databases that tests fill with rows of their own.
namespace db::testing {

// The connection values of the test server.
struct TestServer {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;  // holds db/schema.sql and db/sample.sql
  std::string socket;    // of the server's root account, which has no password

  // Pool options for `database_name` on this server.
  PoolOptions Options(std::string_view database_name) const;
  PoolOptions Options() const { return Options(database); }
};

// Reads the env file; fails with a hint at scripts/mariadb when the server was not started.
base::Result<TestServer> LoadTestServer();

// Runs `sql` (one or more statements separated by ";") on `database` of `server` over a
// connection of its own, reading and discarding any results.
base::Error RunSql(const TestServer& server, std::string_view database, std::string_view sql);

// Runs `sql` as the server's root account (over its socket), for what the test user may not
// do, such as making users.
base::Error RunSqlAsRoot(const TestServer& server, std::string_view sql);

// A database of its own for one test, with the tables of db/schema.sql and no rows; dropped on
// destruction. Not thread-safe.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const TestServer& server);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // Success once the database exists with its tables.
  const base::Error& error() const { return error_; }
  const std::string& name() const { return name_; }

  base::Error Run(std::string_view sql) const { return RunSql(server_, name_, sql); }

 private:
  const TestServer server_;
  std::string name_;
  base::Error error_;
};

// Runs coroutine `work` (code that queries with QueryAsync) on one of the shared event loops
// and waits for its result.
template <typename T>
T RunOnLoop(tarvel::runtime::Async<T> work) {
  return tarvel::runtime::BlockOn(tarvel::runtime::SharedLoopGroup().value->Next(),
                                  std::move(work));
}

// A session of its own that holds LOCK TABLES `table` WRITE on `database` from construction
// until Unlock or destruction, so that statements reading the table wait. Not thread-safe.
class TableLock {
 public:
  TableLock(const TestServer& server, std::string_view database, std::string_view table);
  ~TableLock() { Unlock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // Success once the lock is held.
  const base::Error& error() const { return error_; }
  // Ends the lock; idempotent.
  void Unlock();

 private:
  std::shared_ptr<Pool> session_;  // one connection, which holds the lock
  base::Error error_;
};

}  // namespace db::testing
