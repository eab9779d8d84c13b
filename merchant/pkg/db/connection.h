#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "merchant/pkg/db/convert.h"
#include "merchant/pkg/db/mysql_wait.h"
#include "merchant/pkg/db/pool_options.h"
#include "tarvel/runtime/async.h"

namespace db {

// A statement parameter: an integer or a text. Texts are borrowed for the call only.
using Arg = std::variant<int64_t, std::string_view>;

// One column of a statement's result and the buffer its values are read into.
struct ResultColumn {
  std::string name;
  ColumnValue::Kind kind = ColumnValue::Kind::kBytes;
  int64_t integer = 0;
  MYSQL_TIME time{};
  std::string buffer;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
};

// A statement prepared on a connection, with the layout of its result: the columns and their
// buffers stay with the statement and are reused from one execution to the next.
struct PreparedStatement {
  struct Closer {
    void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
  };
  std::unique_ptr<MYSQL_STMT, Closer> handle;
  std::vector<ResultColumn> columns;
  std::vector<MYSQL_BIND> binds;  // one per column, pointing into `columns`
};

// One client connection to the server, with the statements prepared on it so far.
//
// Every call that talks to the server runs MariaDB's non-blocking client API and waits as
// `waiting` says (MysqlWait): on the caller's thread, or suspended on the caller's loop. A
// suspended call whose deadline passes ends with an error that Is base::ErrDeadlineExceeded
// and leaves the connection broken (its statement may still run on the server, until the
// statement's own time limit stops it), so that it is closed and another one takes its place.
// Reading rows (mysql_stmt_fetch) stays a plain call: a suspending caller stores the result
// first (StoreResult), after which reading it never waits.
//
// Not thread-safe: a pool hands a connection to one user at a time, which may be a coroutine
// on any loop. Once `broken()` the connection must not be used again; the pool closes it.
class Connection {
 public:
  using Opened = base::Result<std::unique_ptr<Connection>>;

  // Connects over TCP with `options`: character set utf8mb4, no time limits, LOCAL INFILE off.
  // `options` must stay valid until the result is there.
  static tarvel::runtime::Async<Opened> Open(const PoolOptions& options, Waiting waiting);

 private:
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  explicit Connection(Passkey) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares `sql` (or reuses the statement prepared for the same text before), binds `args` in
  // order and executes it. On success the statement's result set, if any, is pending on this
  // connection until the caller frees it with mysql_stmt_free_result. The statement stays owned
  // by the connection. `sql` and `args` must stay valid until the result is there.
  tarvel::runtime::Async<base::Result<PreparedStatement*>> Execute(std::string_view sql,
                                                                   std::span<const Arg> args,
                                                                   Waiting waiting);

  // Reads the whole result set of `stmt`, just executed, into memory.
  tarvel::runtime::Async<base::Error> StoreResult(MYSQL_STMT* stmt, Waiting waiting);

  // Checks that the server answers.
  tarvel::runtime::Async<base::Error> Ping(Waiting waiting);

  // The error of the last call on `stmt`; marks the connection broken when it is one.
  base::Error StatementError(MYSQL_STMT* stmt);

  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // The server's id of this connection (what KILL takes).
  unsigned long id() const;

 private:
  struct MysqlCloser {
    void operator()(MYSQL* mysql) const { mysql_close(mysql); }
  };
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  // Statements kept per connection; the cache starts over when it is full.
  static constexpr size_t kMaxStatements = 64;

  base::Error connectionError();
  tarvel::runtime::Async<base::Result<PreparedStatement*>> prepare(std::string_view sql,
                                                                   Waiting waiting);
  // Waits until the non-blocking call that returned `status` ends: `resume(ret, handle, ready)`
  // (one of the library's *_cont functions) continues it and returns its next status (0:
  // done). A failed wait marks the connection broken.
  template <typename Ret, typename Handle>
  tarvel::runtime::Async<base::Error> finish(int status, Waiting waiting,
                                             int (*resume)(Ret*, Handle*, int), Ret* ret,
                                             Handle* handle);

  // Declared first so that the statements are closed before the connection.
  std::unique_ptr<MYSQL, MysqlCloser> mysql_;
  bool broken_ = false;
  std::unordered_map<std::string, std::unique_ptr<PreparedStatement>, TextHash, std::equal_to<>>
      statements_;
};

}  // namespace db
