/*
 * Drives MariaDB's non-blocking client API from coroutines. Every call to the server has the same
 * shape: a *_start function gives a status, finish waits and resumes until that status is 0, and
 * only then is the call's own result looked at. Execute gets its statement from prepare, which
 * keeps statements by their text, and then binds and runs it. Failures pass through StatementError
 * or connectionError, which also decide whether the connection can still be used.
 */
#include "merchant/pkg/db/connection.h"

#include <mutex>
#include <vector>

#include "merchant/pkg/db/errors.h"

namespace db {
namespace {

// mysql_init sets the library up on first use, which is not thread-safe; do it once up front.
void initLibrary() {
  // call_once makes concurrent first callers wait until the set-up has ended, so none of them
  // reaches mysql_init too early.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

tarvel::runtime::Async<Connection::Opened> Connection::Open(const PoolOptions& options,
                                                            Waiting waiting) {
  initLibrary();
  auto conn = std::make_unique<Connection>(Passkey{});
  conn->mysql_.reset(mysql_init(nullptr));
  MYSQL* mysql = conn->mysql_.get();
  if (mysql == nullptr) co_return base::Error::New("mysql: out of memory");

  // The options must be set before the connect starts. Without MYSQL_OPT_NONBLOCK the *_start
  // functions cannot be used on this handle, and without the TCP setting the host "localhost"
  // would mean the Unix socket.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned local_infile = 0;
  mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!options.init_command.empty()) {
    mysql_options(mysql, MYSQL_INIT_COMMAND, options.init_command.c_str());
  }
  MYSQL* connected = nullptr;
  const int status = mysql_real_connect_start(&connected, mysql, options.host.c_str(),
                                              options.user.c_str(), options.password.c_str(),
                                              options.database.c_str(), options.port, nullptr, 0);
  // The library writes its result through &connected when the call ends, perhaps after several
  // suspensions. The variable lives in the coroutine's frame and so stays valid; `failed` in the
  // methods below relies on the same.
  base::Error waited =
      co_await conn->finish(status, waiting, &mysql_real_connect_cont, &connected, mysql);
  if (waited) co_return waited;
  // A wait that went well says only that the attempt ended. A refused login, for example, shows as
  // a null result here, with the reason kept in the handle.
  if (connected == nullptr) co_return conn->connectionError();
  co_return std::move(conn);
}

template <typename Ret, typename Handle>
tarvel::runtime::Async<base::Error> Connection::finish(int status, Waiting waiting,
                                                       int (*resume)(Ret*, Handle*, int), Ret* ret,
                                                       Handle* handle) {
  // The status says what the library waits for, such as a readable socket, and the continuation is
  // told what actually happened. A call that ends at once has status 0 and never waits.
  while (status != 0) {
    base::Result<int> ready = co_await MysqlWait(mysql_.get(), status, waiting);
    if (!ready.ok()) {
      // The library is left in the middle of a call and its handle cannot start another one, so a
      // failed wait of any kind ends the connection's use.
      broken_ = true;
      if (ready.error.Is(base::ErrDeadlineExceeded)) {
        co_return base::ErrDeadlineExceeded.Wrap("sql: the statement was given up at its deadline");
      }
      co_return ready.error;
    }
    status = resume(ret, handle, ready.value);
  }
  co_return base::Error();
}

Connection::~Connection() = default;

tarvel::runtime::Async<base::Result<PreparedStatement*>> Connection::prepare(std::string_view sql,
                                                                             Waiting waiting) {
  // A hit costs no round trip. The lookup takes the string_view as it is; a std::string is built
  // only when a new statement is stored.
  if (auto it = statements_.find(sql); it != statements_.end()) co_return it->second.get();
  auto prepared = std::make_unique<PreparedStatement>();
  prepared->handle.reset(mysql_stmt_init(mysql_.get()));
  MYSQL_STMT* stmt = prepared->handle.get();
  if (stmt == nullptr) co_return connectionError();
  int failed = 0;
  const int status = mysql_stmt_prepare_start(&failed, stmt, sql.data(), sql.size());
  base::Error waited = co_await finish(status, waiting, &mysql_stmt_prepare_cont, &failed, stmt);
  if (waited) co_return waited;
  if (failed != 0) co_return StatementError(stmt);
  // Clearing closes all 64 kept statements, so pointers from earlier Execute calls end here and
  // their results must be finished with by then. It happens after the new statement was prepared,
  // so a faulty text does not empty the cache.
  if (statements_.size() >= kMaxStatements) statements_.clear();
  co_return statements_.emplace(std::string(sql), std::move(prepared)).first->second.get();
}

tarvel::runtime::Async<base::Result<PreparedStatement*>> Connection::Execute(
    std::string_view sql, std::span<const Arg> args, Waiting waiting) {
  auto prepared = co_await prepare(sql, waiting);
  if (!prepared.ok()) co_return prepared.error;
  MYSQL_STMT* stmt = prepared.value->handle.get();
  // The library reads as many binds as the statement has parameters, whatever the size of the
  // array. With fewer arguments it would read past the end of `binds`.
  if (mysql_stmt_param_count(stmt) != args.size()) {
    co_return base::Error::Format("sql: expected {} arguments, got {}",
                                  mysql_stmt_param_count(stmt), args.size());
  }
  std::vector<MYSQL_BIND> binds(args.size());
  // Sized in full beforehand, because the binds keep pointers to its elements and growth would
  // move them. Both the lengths and the argument buffers are read during the execution, not when
  // they are bound.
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
    co_return StatementError(stmt);
  }
  int failed = 0;
  const int status = mysql_stmt_execute_start(&failed, stmt);
  base::Error waited = co_await finish(status, waiting, &mysql_stmt_execute_cont, &failed, stmt);
  if (waited) co_return waited;
  if (failed != 0) co_return StatementError(stmt);
  co_return prepared.value;
}

tarvel::runtime::Async<base::Error> Connection::StoreResult(MYSQL_STMT* stmt, Waiting waiting) {
  int failed = 0;
  const int status = mysql_stmt_store_result_start(&failed, stmt);
  base::Error waited =
      co_await finish(status, waiting, &mysql_stmt_store_result_cont, &failed, stmt);
  if (waited) co_return waited;
  if (failed != 0) co_return StatementError(stmt);
  co_return base::Error();
}

tarvel::runtime::Async<base::Error> Connection::Ping(Waiting waiting) {
  int failed = 0;
  MYSQL* mysql = mysql_.get();
  const int status = mysql_ping_start(&failed, mysql);
  base::Error waited = co_await finish(status, waiting, &mysql_ping_cont, &failed, mysql);
  if (waited) co_return waited;
  if (failed != 0) co_return connectionError();
  co_return base::Error();
}

// Must run before another call on the statement replaces its error. An ordinary failure such as a
// duplicate key leaves the connection usable; only codes accepted by IsConnectionError break it.
base::Error Connection::StatementError(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  if (code == 0) return connectionError();
  if (IsConnectionError(code)) broken_ = true;
  return MysqlError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

base::Error Connection::connectionError() {
  MYSQL* mysql = mysql_.get();
  const unsigned code = mysql_errno(mysql);
  // Callers come here only after a failure. If the library gives no code for it, the state of the
  // connection is unknown and it counts as broken.
  if (code == 0 || IsConnectionError(code)) broken_ = true;
  return MysqlError(code, mysql_sqlstate(mysql), mysql_error(mysql));
}

unsigned long Connection::id() const { return mysql_thread_id(mysql_.get()); }

}  // namespace db
