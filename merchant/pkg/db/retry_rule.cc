#include "merchant/pkg/db/retry_rule.h"

#include <errmsg.h>
#include <mysqld_error.h>

namespace db {

NextAttempt AfterFailure(const FailedAttempt& failed) {
  if (failed.deadline_passed) return NextAttempt::kGiveUp;
  if (failed.node_gone && failed.nodes > 1 && !failed.moved) return NextAttempt::kElsewhere;
  if (failed.broken && failed.reused && failed.attempt < kIdleAttempts) return NextAttempt::kAgain;
  return NextAttempt::kGiveUp;
}

bool NodeGone(unsigned error_code) {
  switch (error_code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_UNKNOWN_COM_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace db
