#include "merchant/pkg/db/connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/host_lookup.h"

namespace db {
namespace {

// mysql_init sets the library up on first use, which is not thread-safe; do it once up front.
void initLibrary() {
  // call_once makes concurrent first callers wait until the set-up has ended, so none of them
  // reaches mysql_init too early.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The errors of a connect that reached no server at the address: no socket, or no TCP
// connection.
bool unreachable(unsigned code) {
  return code == CR_SOCKET_CREATE_ERROR || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_IPSOCK_ERROR;
}

}  // namespace

std::unique_ptr<Connection> Connection::New(const PoolOptions& options, const NodeAddress& address,
                                            size_t node) {
  initLibrary();
  auto conn = std::make_unique<Connection>(Passkey{}, options, address, node);
  if (!conn->newHandle()) return nullptr;
  return conn;
}

bool Connection::newHandle() {
  mysql_.reset(mysql_init(nullptr));
  MYSQL* mysql = mysql_.get();
  if (mysql == nullptr) return false;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned local_infile = 0;
  mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!options_.init_command.empty()) {
    mysql_options(mysql, MYSQL_INIT_COMMAND, options_.init_command.c_str());
  }
  return true;
}

Connection::~Connection() {
  if (broken_ || busy() || result_ == Result::kUnread) Abort();
}

tarvel::runtime::Async<base::Error> Connection::Connect(Waiting waiting) {
  // The library is handed numeric addresses only: with a name it would look it up itself,
  // waiting for the resolver on this thread, which may be a loop's.
  base::Result<std::vector<std::string>> addresses = co_await LookUpHost(address_.host, waiting);
  if (!addresses.ok()) {
    broken_ = true;
    co_return addresses.error;
  }
  base::Error err;
  for (const std::string& address : addresses.value) {
    // A failed connect leaves its handle with nothing to send: the next address gets a new one.
    if (err && !newHandle()) co_return base::Error::New("mysql: out of memory");
    broken_ = false;
    // The library reads the address until the call ends, which may be after this caller left.
    connecting_to_ = address;
    const int status = mysql_real_connect_start(
        &connected_, mysql_.get(), connecting_to_.c_str(), options_.user.c_str(),
        options_.password.c_str(), options_.database.c_str(), address_.port, nullptr, 0);
    err = co_await run(Call::kConnect, status, waiting);
    // As the library does with a name: the next address only when this one cannot be reached.
    if (!err || busy() || !unreachable(mysql_errno(mysql_.get()))) break;
  }
  // The library's text names the address it tried last; say which name that was.
  if (err && !busy() && unreachable(mysql_errno(mysql_.get())) &&
      addresses.value != std::vector<std::string>{address_.host}) {
    co_return err.Wrap(
        fmt::format("mysql: connect to {} ({})", address_.host, fmt::join(addresses.value, ", ")));
  }
  co_return err;
}

tarvel::runtime::Async<base::Error> Connection::run(Call call, int status, Waiting waiting) {
  call_ = call;
  status_ = status;
  if (base::Error err = co_await wait(waiting)) co_return err;
  co_return ended();
}

tarvel::runtime::Async<base::Error> Connection::wait(Waiting waiting) {
  while (status_ != 0) {
    base::Result<int> ready = co_await MysqlWait(mysql_.get(), status_, waiting);
    if (!ready.ok()) {
      if (ready.error.Is(base::ErrDeadlineExceeded)) {
        co_return base::ErrDeadlineExceeded.Wrap("sql: the statement was given up at its deadline");
      }
      // Whether the connection is still of use is for Settle to find out.
      co_return ready.error;
    }
    status_ = resume(ready.value);
  }
  co_return base::Error();
}

int Connection::resume(int ready) {
  switch (call_) {
    case Call::kConnect:
      return mysql_real_connect_cont(&connected_, mysql_.get(), ready);
    case Call::kPrepare:
      return mysql_stmt_prepare_cont(&failed_, preparing_->handle.get(), ready);
    case Call::kExecute:
      return mysql_stmt_execute_cont(&failed_, current_, ready);
    case Call::kStoreResult:
      return mysql_stmt_store_result_cont(&failed_, current_, ready);
    case Call::kFreeResult:
      return mysql_stmt_free_result_cont(&free_failed_, current_, ready);
    case Call::kPing:
      return mysql_ping_cont(&failed_, mysql_.get(), ready);
    case Call::kNone:
      break;
  }
  return 0;
}

base::Error Connection::ended() {
  switch (std::exchange(call_, Call::kNone)) {
    case Call::kConnect:
      if (connected_ != nullptr) return {};
      broken_ = true;  // whatever the server said, this connection is of no use
      return connectionError();
    case Call::kPrepare: {
      if (failed_ != 0) {
        base::Error err = StatementError(preparing_->handle.get());
        preparing_.reset();
        return err;
      }
      if (statements_.size() >= kMaxStatements) {
        statements_.clear();
        current_ = nullptr;
      }
      prepared_ =
          statements_.emplace(std::move(preparing_sql_), std::move(preparing_)).first->second.get();
      return {};
    }
    case Call::kExecute:
      if (failed_ != 0) return StatementError(current_);
      result_ = mysql_stmt_field_count(current_) > 0 ? Result::kUnread : Result::kNone;
      return {};
    case Call::kStoreResult:
      // Also after a failure: the library has dropped what it read and reads no more.
      result_ = Result::kRead;
      return failed_ != 0 ? StatementError(current_) : base::Error();
    case Call::kFreeResult:
      result_ = Result::kNone;
      if (free_failed_ != 0) {
        broken_ = true;
        return StatementError(current_);
      }
      return {};
    case Call::kPing:
      return failed_ != 0 ? connectionError() : base::Error();
    case Call::kNone:
      break;
  }
  return {};
}

tarvel::runtime::Async<base::Result<PreparedStatement*>> Connection::prepare(std::string_view sql,
                                                                             Waiting waiting) {
  if (auto it = statements_.find(sql); it != statements_.end()) co_return it->second.get();
  preparing_ = std::make_unique<PreparedStatement>();
  preparing_->handle.reset(mysql_stmt_init(mysql_.get()));
  MYSQL_STMT* stmt = preparing_->handle.get();
  if (stmt == nullptr) co_return connectionError();
  // The library may still read the text after the first wait; keep it here.
  preparing_sql_.assign(sql);
  const int status =
      mysql_stmt_prepare_start(&failed_, stmt, preparing_sql_.data(), preparing_sql_.size());
  if (base::Error err = co_await run(Call::kPrepare, status, waiting)) co_return err;
  co_return prepared_;
}

tarvel::runtime::Async<base::Result<PreparedStatement*>> Connection::Execute(
    std::string_view sql, std::span<const Arg> args, Waiting waiting) {
  auto prepared = co_await prepare(sql, waiting);
  if (!prepared.ok()) co_return prepared.error;
  MYSQL_STMT* stmt = prepared.value->handle.get();
  if (mysql_stmt_param_count(stmt) != args.size()) {
    co_return base::Error::Format("sql: expected {} arguments, got {}",
                                  mysql_stmt_param_count(stmt), args.size());
  }
  // The library copies the parameters into its request before mysql_stmt_execute_start
  // returns, so these buffers need to outlive that call only.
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
    co_return StatementError(stmt);
  }
  current_ = stmt;
  result_ = Result::kNone;
  const int status = mysql_stmt_execute_start(&failed_, stmt);
  if (base::Error err = co_await run(Call::kExecute, status, waiting)) co_return err;
  co_return prepared.value;
}

tarvel::runtime::Async<base::Error> Connection::StoreResult(Waiting waiting) {
  const int status = mysql_stmt_store_result_start(&failed_, current_);
  co_return co_await run(Call::kStoreResult, status, waiting);
}

tarvel::runtime::Async<base::Error> Connection::Ping(Waiting waiting) {
  const int status = mysql_ping_start(&failed_, mysql_.get());
  co_return co_await run(Call::kPing, status, waiting);
}

bool Connection::TryFinish() {
  if (busy() || result_ == Result::kUnread) return false;
  // Every row is in memory (or dropped after a failure): freeing them reads nothing.
  if (result_ == Result::kRead && !broken_) (void)mysql_stmt_free_result(current_);
  result_ = Result::kNone;
  return true;
}

tarvel::runtime::Async<base::Error> Connection::Settle(Waiting waiting) {
  if (busy()) {
    if (base::Error err = co_await wait(waiting)) co_return err;
    // The call's own outcome (the statement stopped at its time limit, say) is its caller's,
    // who is gone; what matters here is whether the connection came through.
    (void)ended();
  }
  if (result_ == Result::kUnread && !broken_) {
    const int status = mysql_stmt_free_result_start(&free_failed_, current_);
    if (base::Error err = co_await run(Call::kFreeResult, status, waiting)) co_return err;
  }
  if (broken_ || !TryFinish()) {
    co_return base::Error::New("sql: the connection broke while its call settled");
  }
  co_return base::Error();
}

void Connection::Abort() {
  broken_ = true;
  if (mysql_ == nullptr) return;
  // After the shutdown every read and write the library tries fails at once, and the server
  // learns that the connection is gone.
  const int fd = static_cast<int>(mysql_get_socket(mysql_.get()));
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  while (status_ != 0) status_ = resume(MYSQL_WAIT_TIMEOUT);
  (void)ended();
  result_ = Result::kNone;
}

base::Error Connection::StatementError(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  if (code == 0) return connectionError();
  error_code_ = code;
  if (IsConnectionError(code)) broken_ = true;
  return MysqlError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

base::Error Connection::connectionError() {
  MYSQL* mysql = mysql_.get();
  const unsigned code = mysql_errno(mysql);
  error_code_ = code;
  if (code == 0 || IsConnectionError(code)) broken_ = true;
  return MysqlError(code, mysql_sqlstate(mysql), mysql_error(mysql));
}

unsigned long Connection::id() const { return mysql_thread_id(mysql_.get()); }

}  // namespace db
