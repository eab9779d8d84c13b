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
#include "merchant/pkg/db/pool_options.h"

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
// Not thread-safe: a pool hands a connection to one user at a time. Once `broken()` the
// connection must not be used again; the pool closes it.
class Connection {
 public:
  // Connects over TCP with `options`: character set utf8mb4, no time limits, LOCAL INFILE off.
  static base::Result<std::unique_ptr<Connection>> Open(const PoolOptions& options);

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
  // by the connection.
  base::Result<PreparedStatement*> Execute(std::string_view sql, std::span<const Arg> args);

  // Checks that the server answers.
  base::Error Ping();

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
  base::Result<PreparedStatement*> prepare(std::string_view sql);

  // Declared first so that the statements are closed before the connection.
  std::unique_ptr<MYSQL, MysqlCloser> mysql_;
  bool broken_ = false;
  std::unordered_map<std::string, std::unique_ptr<PreparedStatement>, TextHash, std::equal_to<>>
      statements_;
};

}  // namespace db
