#include "merchant/pkg/db/errors.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "base/deadline.h"

namespace db {

const base::Error ErrNoRows = base::Error::Sentinel("sql: no rows in result set");
const base::Error ErrDatabaseClosed = base::Error::Sentinel("sql: database is closed");

base::Error MysqlError(unsigned code, std::string_view sqlstate, std::string_view message) {
  if (code == ER_STATEMENT_TIMEOUT) {
    return base::ErrDeadlineExceeded.Wrap("sql: the statement was stopped at its deadline");
  }
  return base::Error::Format("Error {} ({}): {}", code, sqlstate, message);
}

bool IsConnectionError(unsigned code) {
  // The server's network errors (a packet too large among them) end the connection on its side.
  const bool network = code >= ER_NET_PACKET_TOO_LARGE && code <= ER_NET_WRITE_INTERRUPTED;
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || network ||
         code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

}  // namespace db
