// How a query can be held to its caller's deadline on MariaDB, measured against the test
// server: what each way costs per query, and what it does to a statement that waits for a
// table lock (when the caller gets its answer, whether the connection is still usable, and
// whether the server goes on running the statement).
//
//   statement:  "SET STATEMENT max_statement_time=S FOR <query>", prepared once per S;
//   session:    "SET SESSION max_statement_time=S" before each query (one more round trip);
//   read timeout: MYSQL_OPT_READ_TIMEOUT (whole seconds) on the connection.
//
// Start the server first: scripts/mariadb start build/mariadb; the env file is found as in the
// tests (MERCHANT_MARIADB_ENV, else build/mariadb/env). Locks the sample table mch for a few
// seconds: do not run it beside the tests.
#include <errmsg.h>
#include <mysql.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "merchant/pkg/db/statement_time.h"
#include "merchant/pkg/db/testing/test_database.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kQuery = "SELECT `id`, `secret` FROM mch WHERE `name`='acme' LIMIT 1";
constexpr int kRuns = 20'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "statement_time_bench: %s\n", what.c_str());
  std::exit(1);
}

MYSQL* connect(const db::testing::TestServer& s, unsigned read_timeout_s = 0) {
  MYSQL* mysql = mysql_init(nullptr);
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  if (read_timeout_s != 0) mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &read_timeout_s);
  if (!mysql_real_connect(mysql, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                          s.database.c_str(), s.port, nullptr, 0)) {
    die(mysql_error(mysql));
  }
  return mysql;
}

MYSQL_STMT* prepare(MYSQL* mysql, const std::string& sql) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) die(mysql_stmt_error(stmt));
  return stmt;
}

// Executes and reads the whole result; the error code, 0 on success.
unsigned run(MYSQL_STMT* stmt) {
  if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_store_result(stmt) != 0) {
    return mysql_stmt_errno(stmt);
  }
  mysql_stmt_free_result(stmt);
  return 0;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `one` kRuns times; prints the wall and client CPU time per query beside `baseline`.
double measure(const char* name, double baseline, auto one) {
  for (int i = 0; i < 500; ++i) one();
  const double cpu = cpuSeconds();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    if (unsigned code = one()) die(std::string(name) + ": error " + std::to_string(code));
  }
  const double wall_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const double per_query = wall_us / kRuns;
  std::printf("  %-10s %7.1f us/query  %5.2fx  client CPU %5.1f us/query\n", name, per_query,
              baseline > 0 ? per_query / baseline : 1.0, (cpuSeconds() - cpu) * 1e6 / kRuns);
  return per_query;
}

int waitingOnTheLock(MYSQL* observer) {
  const char* sql =
      "SELECT COUNT(*) FROM information_schema.processlist WHERE state LIKE 'Waiting for table%' "
      "AND info LIKE '%FROM mch%'";
  if (mysql_query(observer, sql) != 0) die(mysql_error(observer));
  MYSQL_RES* result = mysql_store_result(observer);
  const int count = std::atoi(mysql_fetch_row(result)[0]);
  mysql_free_result(result);
  return count;
}

// Runs `blocked` while mch is locked; prints when it returned, its error, whether its
// connection still answers, and how many statements the server still runs for the lock.
void underLock(const char* name, MYSQL* observer, MYSQL* conn, auto blocked) {
  const Clock::time_point start = Clock::now();
  const unsigned code = blocked();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(milliseconds(200));
  const int still = waitingOnTheLock(observer);
  const bool usable = mysql_query(conn, "SELECT 1") == 0;
  if (usable) mysql_free_result(mysql_store_result(conn));
  std::printf("  %-28s answered after %.2f s, error %u, connection %s, server still runs %d\n",
              name, took, code, usable ? "usable" : "lost", still);
}

}  // namespace

int main() {
  mysql_library_init(0, nullptr, nullptr);
  auto server = db::testing::LoadTestServer();
  if (!server.ok()) die(server.error.text());
  const db::testing::TestServer& s = server.value;

  std::printf("cost, one connection, %d queries each:\n", kRuns);
  MYSQL* conn = connect(s);
  MYSQL_STMT* plain = prepare(conn, kQuery);
  MYSQL_STMT* timed = prepare(conn, db::TimedStatement(kQuery, milliseconds(1000)));
  const double base = measure("plain", 0, [&] { return run(plain); });
  measure("statement", base, [&] { return run(timed); });
  measure("session", base, [&] {
    if (mysql_query(conn, "SET SESSION max_statement_time=1.024") != 0) return mysql_errno(conn);
    return run(plain);
  });
  if (mysql_query(conn, "SET SESSION max_statement_time=0") != 0) die(mysql_error(conn));

  std::printf("a query waiting for LOCK TABLES mch WRITE, limit 1 s:\n");
  MYSQL* locker = connect(s);
  MYSQL* observer = connect(s);
  if (mysql_query(locker, "LOCK TABLES mch WRITE") != 0) die(mysql_error(locker));
  underLock("statement", observer, conn, [&] { return run(timed); });
  MYSQL* with_timeout = connect(s, 1);
  MYSQL_STMT* slow = prepare(with_timeout, kQuery);
  underLock("read timeout 1 s", observer, with_timeout, [&] { return run(slow); });
  if (mysql_query(locker, "UNLOCK TABLES") != 0) die(mysql_error(locker));
  std::this_thread::sleep_for(milliseconds(200));
  std::printf("  after UNLOCK TABLES the server still runs %d\n", waitingOnTheLock(observer));
  mysql_stmt_close(plain);
  mysql_stmt_close(timed);
  mysql_close(with_timeout);
  mysql_close(observer);
  mysql_close(locker);
  mysql_close(conn);
  mysql_library_end();
}
