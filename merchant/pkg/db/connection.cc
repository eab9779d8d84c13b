#include "merchant/pkg/db/connection.h"

#include <mutex>
#include <vector>

#include "merchant/pkg/db/errors.h"

namespace db {
namespace {

// mysql_init sets the library up on first use, which is not thread-safe; do it once up front.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(const PoolOptions& options) {
  initLibrary();
  auto conn = std::make_unique<Connection>(Passkey{});
  conn->mysql_.reset(mysql_init(nullptr));
  MYSQL* mysql = conn->mysql_.get();
  if (mysql == nullptr) return base::Error::New("mysql: out of memory");

  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned local_infile = 0;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!options.init_command.empty()) {
    mysql_options(mysql, MYSQL_INIT_COMMAND, options.init_command.c_str());
  }
  if (mysql_real_connect(mysql, options.host.c_str(), options.user.c_str(),
                         options.password.c_str(), options.database.c_str(), options.port, nullptr,
                         0) == nullptr) {
    return conn->connectionError();
  }
  return conn;
}

Connection::~Connection() = default;

base::Result<PreparedStatement*> Connection::prepare(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
  auto prepared = std::make_unique<PreparedStatement>();
  prepared->handle.reset(mysql_stmt_init(mysql_.get()));
  MYSQL_STMT* stmt = prepared->handle.get();
  if (stmt == nullptr) return connectionError();
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) return StatementError(stmt);
  if (statements_.size() >= kMaxStatements) statements_.clear();
  return statements_.emplace(std::string(sql), std::move(prepared)).first->second.get();
}

base::Result<PreparedStatement*> Connection::Execute(std::string_view sql,
                                                     std::span<const Arg> args) {
  auto prepared = prepare(sql);
  if (!prepared.ok()) return prepared.error;
  MYSQL_STMT* stmt = prepared.value->handle.get();
  if (mysql_stmt_param_count(stmt) != args.size()) {
    return base::Error::Format("sql: expected {} arguments, got {}", mysql_stmt_param_count(stmt),
                               args.size());
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    if (const int64_t* integer = std::get_if<int64_t>(&args[i])) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      // The library reads parameter buffers only; the cast is for its C interface.
      bind.buffer = const_cast<int64_t*>(integer);
    } else {
      const std::string_view text = std::get<std::string_view>(args[i]);
      lengths[i] = text.size();
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text.data());
      bind.buffer_length = text.size();
      bind.length = &lengths[i];
    }
  }
  if (!args.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return StatementError(stmt);
  }
  if (mysql_stmt_execute(stmt) != 0) return StatementError(stmt);
  return prepared.value;
}

base::Error Connection::Ping() {
  if (mysql_ping(mysql_.get()) != 0) return connectionError();
  return {};
}

base::Error Connection::StatementError(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  if (code == 0) return connectionError();
  if (IsConnectionError(code)) broken_ = true;
  return MysqlError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

base::Error Connection::connectionError() {
  MYSQL* mysql = mysql_.get();
  const unsigned code = mysql_errno(mysql);
  if (code == 0 || IsConnectionError(code)) broken_ = true;
  return MysqlError(code, mysql_sqlstate(mysql), mysql_error(mysql));
}

unsigned long Connection::id() const { return mysql_thread_id(mysql_.get()); }

}  // namespace db
