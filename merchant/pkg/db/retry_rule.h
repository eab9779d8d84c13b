#pragma once

#include <cstddef>

namespace db {

// Attempts of a query on idle connections that turn out to be dead before it insists on one
// not idle (newly opened, or just given back by another query): its last attempt.
inline constexpr int kIdleAttempts = 2;

// How an attempt of a query (a read) failed.
struct FailedAttempt {
  bool deadline_passed = false;  // its error Is base::ErrDeadlineExceeded
  bool broken = false;           // its connection broke under it
  bool reused = false;           // that connection came from the idle list
  bool node_gone = false;        // the error says the node went away or is not ready (NodeGone)
  int attempt = 0;               // 0 for the first attempt
  bool moved = false;            // an earlier attempt already moved to another node
  size_t nodes = 1;              // nodes serving the database
};

enum class NextAttempt {
  kGiveUp,     // the query fails with the attempt's error
  kAgain,      // it runs again on another connection
  kElsewhere,  // its node is set aside and it runs again, on another node
};

// The retry rule of a pool's queries. Nothing runs again once the deadline passed. An idle
// connection may have died while it waited (a restart, KILL, a timeout): the query runs again
// on another connection, up to kIdleAttempts times. With several nodes, a query whose node
// went away runs once more on another node. Running a read again is harmless even when the
// server saw it before the connection broke.
NextAttempt AfterFailure(const FailedAttempt& failed);

// True for the errors of a node that went away or does not serve: a lost or refused
// connection, a server shutting down, and a cluster node not ready for queries (MariaDB
// Galera's "WSREP has not yet prepared node for application use", error 1047).
bool NodeGone(unsigned error_code);

}  // namespace db
