#pragma once

#include <string_view>

#include "base/error.h"

namespace db {

// A query for one row found none: "sql: no rows in result set".
extern const base::Error ErrNoRows;

// The pool was closed: "sql: database is closed".
extern const base::Error ErrDatabaseClosed;

// The error of a failed client call, as "Error <code> (<sqlstate>): <message>"; a statement the
// server stopped at its time limit gives "sql: the statement was stopped at its deadline:
// deadline exceeded", which Is base::ErrDeadlineExceeded.
base::Error MysqlError(unsigned code, std::string_view sqlstate, std::string_view message);

// True for errors after which a connection can no longer be trusted: the client library's own
// errors (lost connection, protocol out of step, ...), the server's network errors (such as a
// packet too large) and its notices that it killed the connection or is shutting down. Errors
// in a statement, such as a syntax error, are not.
bool IsConnectionError(unsigned code);

}  // namespace db
