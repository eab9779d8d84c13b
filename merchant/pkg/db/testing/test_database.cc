#include "merchant/pkg/db/testing/test_database.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "merchant/pkg/db/errors.h"

namespace db::testing {
namespace {

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Error::Format("cannot read {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Error clientError(MYSQL* mysql) {
  return MysqlError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

}  // namespace

PoolOptions TestServer::Options(std::string_view database_name) const {
  PoolOptions options;
  options.host = host;
  options.port = port;
  options.user = user;
  options.password = password;
  options.database = database_name;
  return options;
}

base::Result<TestServer> LoadTestServer() {
  const char* from_env = std::getenv("MERCHANT_MARIADB_ENV");
  const std::string path = from_env != nullptr ? from_env : MERCHANT_MARIADB_ENV_FILE;
  auto text = readFile(path);
  if (!text.ok()) {
    return text.error.Wrap("no test database (start one with: scripts/mariadb start DIR)");
  }
  std::map<std::string, std::string> values;
  std::istringstream lines(text.value);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  TestServer server;
  server.host = values["MARIADB_HOST"];
  server.port = static_cast<uint16_t>(std::atoi(values["MARIADB_PORT"].c_str()));
  server.user = values["MARIADB_USER"];
  server.password = values["MARIADB_PASSWORD"];
  server.database = values["MARIADB_DATABASE"];
  server.socket = values["MARIADB_SOCKET"];
  if (server.port == 0 || server.user.empty() || server.database.empty()) {
    return base::Error::Format("{} lacks connection values", path);
  }
  return server;
}

namespace {

// Runs `sql` on a connection of its own made by `connect`, reading and discarding any results.
template <typename Connect>
base::Error runOn(Connect connect, std::string_view sql) {
  std::unique_ptr<MYSQL, MysqlCloser> mysql(mysql_init(nullptr));
  mysql_options(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!connect(mysql.get())) return clientError(mysql.get());
  if (mysql_real_query(mysql.get(), sql.data(), sql.size()) != 0) return clientError(mysql.get());
  for (;;) {
    if (MYSQL_RES* result = mysql_store_result(mysql.get())) mysql_free_result(result);
    const int next = mysql_next_result(mysql.get());
    if (next < 0) return {};
    if (next > 0) return clientError(mysql.get());
  }
}

}  // namespace

base::Error RunSql(const TestServer& server, std::string_view database, std::string_view sql) {
  const std::string db_name(database);
  return runOn(
      [&](MYSQL* mysql) {
        const unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
        return mysql_real_connect(mysql, server.host.c_str(), server.user.c_str(),
                                  server.password.c_str(),
                                  db_name.empty() ? nullptr : db_name.c_str(), server.port, nullptr,
                                  CLIENT_MULTI_STATEMENTS) != nullptr;
      },
      sql);
}

base::Error RunSqlAsRoot(const TestServer& server, std::string_view sql) {
  return runOn(
      [&](MYSQL* mysql) {
        const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
        mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
        return mysql_real_connect(mysql, nullptr, "root", nullptr, nullptr, 0,
                                  server.socket.c_str(), CLIENT_MULTI_STATEMENTS) != nullptr;
      },
      sql);
}

ScratchDatabase::ScratchDatabase(const TestServer& server) : server_(server) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running at once and the counter separates databases
  // within one process. The name is set before anything can fail, since the destructor drops it in
  // every case.
  name_ = server_.database + "_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto schema = readFile(std::string(MERCHANT_SOURCE_DIR) + "/db/schema.sql");
  if (!schema.ok()) {
    error_ = schema.error;
    return;
  }
  // No database is selected here, as the scratch one does not exist yet; Run selects it for the
  // schema.
  error_ = RunSql(server_, "",
                  "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
                      "` CHARACTER SET utf8mb4");
  if (!error_) error_ = Run(schema.value);
}

ScratchDatabase::~ScratchDatabase() {
  RunSql(server_, "", "DROP DATABASE IF EXISTS `" + name_ + "`");
}

TableLock::TableLock(const TestServer& server, std::string_view database, std::string_view table) {
  PoolOptions options = server.Options(database);
  // LOCK TABLES lasts as long as its session. Keeping the single connection idle rather than
  // closing it holds the lock between calls, and allowing no second one makes UNLOCK TABLES run on
  // the session that took the lock.
  options.max_idle = 1;
  options.max_open = 1;
  session_ = Pool::Open(options);
  error_ = session_->Query(fmt::format("LOCK TABLES {} WRITE", table)).error;
}

void TableLock::Unlock() {
  if (session_ == nullptr) return;
  if (error_.ok()) (void)session_->Query("UNLOCK TABLES");
  session_->Close();
  session_.reset();
}

}  // namespace db::testing
