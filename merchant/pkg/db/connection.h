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
// and leaves its library call under way (`busy()`): everything that call may still touch is
// owned here, so the caller may go at once. The call is then either continued to its end
// without a caller (Settle), after which the connection is ready for the next statement, or
// ended at once (Abort). Reading rows (mysql_stmt_fetch) stays a plain call: a suspending
// caller stores the result first (StoreResult), after which reading it never waits.
//
// Destroying a connection never waits for the server: one that is busy, broken or has a
// result left unread is aborted first; a settled one sends its closing commands, a few bytes
// each, to a socket whose earlier commands the server has all answered.
//
// Not thread-safe: a pool hands a connection to one user at a time, which may be a coroutine
// on any loop. Once `broken()` the connection must not be used again; the pool closes it.
class Connection {
 private:
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // A connection to the server `address` (node `node` of its pool) with the settings of
  // `options`, not connected yet (Connect connects it), or nullptr when the library is out of
  // memory. `options` and `address` must outlive the connection.
  static std::unique_ptr<Connection> New(const PoolOptions& options, const NodeAddress& address,
                                         size_t node);

  Connection(Passkey, const PoolOptions& options, const NodeAddress& address, size_t node)
      : options_(options), address_(address), node_(node) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects over TCP: character set utf8mb4, no time limits, LOCAL INFILE off. A host given
  // by name is looked up first (LookUpHost, within the caller's deadline, never on the
  // caller's thread), and its addresses are tried in turn until one is reached, as the
  // library does with a name. Fails with the lookup's error, naming the host, when it fails.
  tarvel::runtime::Async<base::Error> Connect(Waiting waiting);

  // Prepares `sql` (or reuses the statement prepared for the same text before), binds `args` in
  // order and executes it. On success the statement's result set, if any, is pending on this
  // connection until it is stored and read, or settled. The statement stays owned by the
  // connection. `sql` and `args` need to stay valid only until the call returns.
  tarvel::runtime::Async<base::Result<PreparedStatement*>> Execute(std::string_view sql,
                                                                   std::span<const Arg> args,
                                                                   Waiting waiting);

  // Reads the whole result set of the statement just executed into memory.
  tarvel::runtime::Async<base::Error> StoreResult(Waiting waiting);

  // Checks that the server answers.
  tarvel::runtime::Async<base::Error> Ping(Waiting waiting);

  // The error of the last call on `stmt`; marks the connection broken when it is one.
  base::Error StatementError(MYSQL_STMT* stmt);

  // True while a library call given up by its caller is under way.
  bool busy() const { return status_ != 0; }

  // Frees what the last statement left when that needs no reading (a stored or wholly read
  // result). True when the connection is then ready for the next statement, false when a call
  // is under way or a result is left unread: only Settle (or Abort) ends those.
  bool TryFinish();

  // Continues the call under way to its end, then reads and discards any result left, waiting
  // as `waiting` says (a suspended wait ends at the caller's deadline). Success leaves the
  // connection ready for the next statement; an error leaves it broken, or still busy when
  // the deadline came first (then Abort it).
  tarvel::runtime::Async<base::Error> Settle(Waiting waiting);

  // Shuts the socket down and ends the call under way at once (each of its waits fails as
  // timed out); the connection is broken. Never waits.
  void Abort();

  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // The server's id of this connection (what KILL takes).
  unsigned long id() const;

  // The node of its pool this connection goes to.
  size_t node() const { return node_; }

  // The client's or server's error code of the last failed call; 0 when none failed.
  unsigned error_code() const { return error_code_; }

 private:
  struct MysqlCloser {
    void operator()(MYSQL* mysql) const { mysql_close(mysql); }
  };
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  // The library calls that may wait for the server.
  enum class Call { kNone, kConnect, kPrepare, kExecute, kStoreResult, kFreeResult, kPing };
  // What the last executed statement left on the connection.
  enum class Result { kNone, kUnread, kRead };

  // Statements kept per connection; the cache starts over when it is full.
  static constexpr size_t kMaxStatements = 64;

  // A new library handle with this connection's settings, in place of the one before; false
  // when the library is out of memory.
  bool newHandle();
  base::Error connectionError();
  tarvel::runtime::Async<base::Result<PreparedStatement*>> prepare(std::string_view sql,
                                                                   Waiting waiting);
  // Runs `call`, whose *_start function returned `status`, to its end and gives its outcome.
  tarvel::runtime::Async<base::Error> run(Call call, int status, Waiting waiting);
  // Waits for the call under way and continues it until it ends. A failed wait leaves it
  // under way.
  tarvel::runtime::Async<base::Error> wait(Waiting waiting);
  // Continues the call under way with the readiness `ready`; gives its next status (0: done).
  int resume(int ready);
  // The outcome of the call that just ended, and what it leaves behind.
  base::Error ended();

  const PoolOptions& options_;
  const NodeAddress& address_;
  const size_t node_;
  unsigned error_code_ = 0;
  // Declared first so that the statements are closed before the connection.
  std::unique_ptr<MYSQL, MysqlCloser> mysql_;
  bool broken_ = false;
  std::unordered_map<std::string, std::unique_ptr<PreparedStatement>, TextHash, std::equal_to<>>
      statements_;

  // The library call under way and its last status; 0 when none. What it reads from and
  // writes to lives here, so that it may outlive the caller who started it.
  Call call_ = Call::kNone;
  int status_ = 0;
  MYSQL* connected_ = nullptr;                    // of kConnect
  std::string connecting_to_;                     // of kConnect: the address it reads
  int failed_ = 0;                                // of the calls returning int
  my_bool free_failed_ = 0;                       // of kFreeResult
  std::string preparing_sql_;                     // of kPrepare
  std::unique_ptr<PreparedStatement> preparing_;  // of kPrepare, until it is kept
  PreparedStatement* prepared_ = nullptr;         // the statement kPrepare gave
  MYSQL_STMT* current_ = nullptr;                 // the statement executed last
  Result result_ = Result::kNone;
};

}  // namespace db
