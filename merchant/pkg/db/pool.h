#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merchant/pkg/db/connection.h"
#include "merchant/pkg/db/lease.h"
#include "merchant/pkg/db/pool_options.h"
#include "merchant/pkg/db/rows.h"
#include "tarvel/metrics/counter.h"
#include "tarvel/metrics/histogram.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/completion.h"

namespace db {

// Counters of a pool at one moment.
struct PoolStats {
  int open = 0;       // connections open, in use or idle (and being opened)
  int idle = 0;       // connections waiting to be used
  int64_t waits = 0;  // times a query had to wait for a connection because of max_open
};

// A pool of connections to one database.
//
// Connections are opened when needed, kept idle up to max_idle, and limited to max_open at once.
// Statements are prepared once per connection and reused. A connection that broke (lost, killed,
// out of step with the server) is dropped and never handed out again; a query whose idle
// connection turns out to be dead runs again on another one.
//
// Deadlines: under a base::DeadlineScope (the RPC server sets one around each call) a query
// waits for a connection only until the deadline, and its statement runs with the time left as
// MariaDB's max_statement_time (TimedStatement). Either way out, and a query whose deadline
// has passed before it starts, fails with an error that Is base::ErrDeadlineExceeded.
//
// Two ways to call, one set of rules: Query and Ping block the calling thread; QueryAsync and
// PingAsync are for coroutines on an event loop (tarvel/runtime/async.h), which suspend while
// they wait for a connection or for the server and hold no thread meanwhile. Both run the same
// code (the blocking forms run it to its end on the caller's thread). A suspended query is
// resumed on its own loop; waiting for a connection, suspended queries are served before
// blocked ones. A suspended query whose deadline passes is resumed with its error at once: its
// connection is closed (the statement's max_statement_time ends it on the server) and the
// pool opens another when one is needed.
//
// Thread-safety: safe for concurrent use, from any thread and any loop. Each Rows holds the
// pool alive and one connection until it is destroyed.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Makes a pool; no connection is opened yet.
  static std::shared_ptr<Pool> Open(PoolOptions options);

 private:
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  Pool(Passkey, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Checks that the database can be reached: takes a connection (opening one when none is idle),
  // pings the server and gives the connection back.
  base::Error Ping();

  // Runs `sql` as a prepared statement with `args` bound to its "?" placeholders in order. The
  // rows hold one connection until they are destroyed. Values never become part of the text.
  // Meant for reads: a statement whose idle connection broke under it runs once more.
  base::Result<Rows> Query(std::string_view sql, std::span<const Arg> args = {});

  // Query for a coroutine on an event loop's thread: `co_await pool->QueryAsync(sql, args)`.
  // `sql` and `args` must stay valid until it completes. The rows are read into memory before
  // it completes, so stepping through them never waits.
  tarvel::runtime::Async<base::Result<Rows>> QueryAsync(std::string_view sql,
                                                        std::span<const Arg> args = {});

  // Ping for a coroutine on an event loop's thread.
  tarvel::runtime::Async<base::Error> PingAsync();

  // Closes the idle connections and refuses new queries with ErrDatabaseClosed; connections in
  // use are closed when they come back. Idempotent.
  void Close();

  PoolStats Stats() const;

 private:
  friend class Lease;
  // What a suspended query waiting for a connection is handed (pool.cc).
  class Grant;
  using Handoff = tarvel::runtime::Completion<Grant>;

  // A connection for one statement: an idle one unless `fresh`, else a new one; waits while
  // max_open connections are open.
  tarvel::runtime::Async<base::Result<Lease>> acquire(bool fresh, Waiting waiting);
  tarvel::runtime::Async<base::Result<Lease>> open(Waiting waiting);
  // Query with its timing, and without.
  tarvel::runtime::Async<base::Result<Rows>> timedQuery(std::string_view sql,
                                                        std::span<const Arg> args, Waiting waiting);
  tarvel::runtime::Async<base::Result<Rows>> query(std::string_view sql, std::span<const Arg> args,
                                                   Waiting waiting);
  tarvel::runtime::Async<base::Error> ping(Waiting waiting);
  // Takes back a connection, or with nullptr the place of one that was never opened: to a
  // suspended query first, else kept idle when it is sound and there is room, else closed.
  void release(std::unique_ptr<Connection> conn);
  // Takes back a connection from its lease, whatever state its statement left it in: one
  // that needs no more reading goes to release; otherwise ...
  void giveBack(std::unique_ptr<Connection> conn, base::DeadlineClock::time_point statement_ends);

  // Constant after construction.
  const PoolOptions options_;
  const int max_idle_;
  tarvel::metrics::Counter& waits_metric_;
  tarvel::metrics::Histogram& query_duration_metric_;

  mutable std::mutex mutex_;
  std::condition_variable available_;  // an idle connection or room for a new one appeared
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  int open_ = 0;                                   // guarded by mutex_
  int64_t waits_ = 0;                              // guarded by mutex_
  bool closed_ = false;                            // guarded by mutex_
  // Suspended queries waiting for a connection, oldest first; some may have given up.
  std::deque<std::shared_ptr<Handoff>> suspended_;  // guarded by mutex_
};

}  // namespace db
