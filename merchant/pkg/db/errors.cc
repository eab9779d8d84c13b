#include "merchant/pkg/db/errors.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

namespace db {

const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");
const base::Error ErrDatabaseClosed = base::Error::New("sql: database is closed");

base::Error MysqlError(unsigned code, std::string_view sqlstate, std::string_view message) {
  return base::Error::Format("Error {} ({}): {}", code, sqlstate, message);
}

bool IsConnectionError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN || code == ER_NET_READ_ERROR || code == ER_NET_ERROR_ON_WRITE ||
         code == ER_NET_PACKETS_OUT_OF_ORDER;
}

}  // namespace db
