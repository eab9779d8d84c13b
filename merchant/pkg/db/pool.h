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
#include "merchant/pkg/db/node_set.h"
#include "merchant/pkg/db/pool_options.h"
#include "merchant/pkg/db/rows.h"
#include "tarvel/metrics/counter.h"
#include "tarvel/metrics/histogram.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/completion.h"

namespace db {

// Counters of a pool at one moment.
struct PoolStats {
  int open = 0;       // connections open, in use or idle (and being opened, or settling)
  int idle = 0;       // connections waiting to be used
  int64_t waits = 0;  // times a query had to wait for a connection: max_open, or a paced open
};

// One node of a pool's database at one moment.
struct NodeStats {
  std::string address;  // "host:port"
  bool up = false;      // passes its check and is not set aside
  int connections = 0;  // open on it, in use or idle (and being opened, or settling)
};

// A pool of connections to one database.
//
// Connections are opened when needed, kept idle up to max_idle, and limited to max_open at once.
// Statements are prepared once per connection and reused. A connection that broke (lost, killed,
// out of step with the server) is dropped and never handed out again; a query whose idle
// connection turns out to be dead runs again on another one.
//
// Opening paces itself: when the server refuses a connection more (too many connections, a
// restart), the pool opens none for 25 ms, doubling with each failure in a row up to 800 ms.
// Meanwhile a query waits for one of the connections open (within its deadline), as it does
// at max_open; one that finds none open fails at once with the error of the last open.
//
// Several nodes (PoolOptions::nodes: the members of a cluster, or a primary and replicas with
// the same data): each new connection goes to the usable node with the fewest connections
// (NodeSet). A node whose open fails is set aside with the back-off above, and the query opens
// on another node when one is usable; the pool waits as above only while every node is set
// aside. A read whose node went away under it (its connection lost, the node shutting down or
// not ready: NodeGone) sets that node aside, closes its idle connections and runs once more on
// another node, within its deadline (retry_rule.h). With one node all of this is the plain
// pool: nothing is set aside but for failed opens, and nothing moves.
//
// Node checks (PoolOptions::node_check, node_check.h): each node has a connection of its own
// for its check (a pool of one connection). A connection opened on a node whose check is more
// than a second old waits for a fresh check first; a node that fails is left out of new
// connections and its idle connections are closed, until it passes again. Once a query or
// ping suspends on a loop, that loop checks every node every second (each check given a
// second), without a thread of its own; a blocking-only pool checks on opening only.
//
// Deadlines: under a base::DeadlineScope (the RPC server sets one around each call) a query
// waits for a connection only until the deadline (also while one opens, the lookup of a host
// given by name included), and its statement runs with the time left as
// MariaDB's max_statement_time (TimedStatement). Either way out, and a query whose deadline
// has passed before it starts, fails with an error that Is base::ErrDeadlineExceeded.
//
// Two ways to call, one set of rules: Query and Ping block the calling thread; QueryAsync and
// PingAsync are for coroutines on an event loop (tarvel/runtime/async.h), which suspend while
// they wait for a connection or for the server and hold no thread meanwhile. Both run the same
// code (the blocking forms run it to its end on the caller's thread). A suspended query is
// resumed on its own loop; waiting for a connection, suspended queries are served before
// blocked ones.
//
// A suspended query whose deadline passes is resumed with its error at once, whatever
// libmariadb call it waited in. Its connection is abandoned (giveBack): the server still runs
// the statement, until its max_statement_time at the latest, so the connection keeps its place
// under max_open meanwhile; its answer is read on the loop without a caller, and it comes back
// to the pool, to the next query waiting. So the server never sees more than max_open
// connections of a pool, also while a stall makes every query give up. A connection that does
// not settle within settle_grace after its statement's time limit (a silent link) is shut
// down and closed, and its place freed.
//
// What may run on a loop thread, call by call (the loops must never block):
// - Every libmariadb call that may wait for the server runs in its non-blocking form, and the
//   wait is the loop's (MysqlWait): mysql_real_connect, mysql_stmt_prepare,
//   mysql_stmt_execute, mysql_stmt_store_result, mysql_stmt_free_result (of a result left
//   unread, while a connection settles) and mysql_ping, each by its _start and _cont
//   functions. A call given up stays under way with everything it touches owned by its
//   Connection, and is continued later or ended by Connection::Abort, which shuts the socket
//   down and continues it with timed-out waits until it fails; no plain call ever meets a
//   connection with a call under way.
// - Plain calls that do no I/O: mysql_init, mysql_options, mysql_stmt_init,
//   mysql_stmt_param_count, mysql_stmt_bind_param, mysql_stmt_bind_result,
//   mysql_stmt_result_metadata, mysql_fetch_fields, mysql_num_fields, mysql_free_result (of
//   the metadata), mysql_stmt_field_count, the *_errno, *_error and *_sqlstate functions,
//   mysql_thread_id, mysql_get_socket and mysql_get_timeout_value_ms.
// - mysql_stmt_fetch and mysql_stmt_fetch_column read the stored result only: a suspending
//   caller stores the whole result before it steps through it.
// - mysql_stmt_free_result in its plain form only once the result is stored or read to its
//   end (Connection::TryFinish): it then frees memory and reads nothing.
// - mysql_stmt_close and mysql_close (closing statements and connections): on a settled
//   connection they write COM_STMT_CLOSE and COM_QUIT, a few bytes, to a socket whose earlier
//   commands the server has all answered and so whose send queue is empty: the write cannot
//   wait. Any other connection is aborted first, after which they read and write nothing
//   that could wait (the socket is shut down).
// - Not used: mysql_reset_connection, mysql_stmt_reset, mysql_change_user.
// - mysql_real_connect_start is handed numeric addresses only, with which the library's own
//   getaddrinfo reads the address from the text and asks no resolver: a host given by name
//   is looked up first on a thread of its own (LookUpHost), which the caller awaits within its
//   deadline. A handle whose connect failed, closed before the next address is tried on a new
//   one, has nothing to send.
// Blocking callers (Query, Ping) run on their own threads and may wait in poll; their rows
// are streamed, and a connection they give back with rows unread is read to its end on
// their thread.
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
  // Each node, in the order of PoolOptions::nodes (the one server when none are given).
  std::vector<NodeStats> Nodes() const;
  // Queries run again on another node because theirs went away.
  int64_t Moves() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class Lease;
  // What a suspended query waiting for a connection is handed (pool.cc).
  class Grant;
  using Handoff = tarvel::runtime::Completion<Grant>;

  // A connection for one statement: an idle one unless `fresh`, else a new one; waits while
  // max_open connections are open.
  tarvel::runtime::Async<base::Result<Lease>> acquire(bool fresh, Waiting waiting);
  // Opens a connection on the node NodeSet chooses.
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
  // Takes back the connection of a lease, whatever its statement left: one that needs no more
  // reading goes to release at once. One with a call under way or a result unread (its query
  // was given up at its deadline, or by its caller) is abandoned: it keeps its place under
  // max_open while it settles on the current loop (its answer read there, no caller
  // waiting), at most until `statement_ends` (when the server stops the statement, if known)
  // plus settle_grace, and then comes back; one that does not settle by then is aborted.
  // Off the loops, a blocking caller's thread reads the rest itself, and a connection whose
  // loop is gone is aborted. The one way every abandoned connection goes.
  void giveBack(std::unique_ptr<Connection> conn, base::DeadlineClock::time_point statement_ends);
  // Records a failed open on `node`: it is set aside a while, and `err` is what queries that
  // find no connection open meanwhile fail with.
  void openFailed(size_t node, const base::Error& err);
  // Sets `node` aside after it went away under a statement, and closes its idle connections.
  void nodeGone(size_t node);
  // Moves the idle connections of `node` to `dropped`. Call with mutex_ held.
  void dropIdleOf(size_t node, std::vector<std::unique_ptr<Connection>>* dropped);
  // Settles an abandoned connection on its loop; the lease gives it back.
  tarvel::runtime::Async<void> settle(Lease lease);
  // Runs the check of `node` on its own connection and records the verdict, unless the
  // caller's deadline cut it short (a periodic round, `own_deadline`, has the check's own
  // second as its deadline: a node that does not answer within it fails). Success when the
  // node passes.
  tarvel::runtime::Async<base::Error> checkNode(size_t node, Waiting waiting, bool own_deadline);
  // Records a verdict: a node that fails is left out and its idle connections closed.
  void nodeChecked(size_t node, const base::Error& verdict);
  // With node checks, the first suspending caller has its loop check every node every second.
  void startChecks();
  // One round of the periodic check of `node`: the check, then the rest of its second.
  // False once the pool is gone or closed.
  static tarvel::runtime::Async<bool> checkRound(std::weak_ptr<Pool> weak, size_t node);
  static void scheduleCheck(std::weak_ptr<Pool> weak, size_t node);

  // Constant after construction.
  const PoolOptions options_;
  const std::vector<NodeAddress> addresses_;
  const int max_idle_;
  tarvel::metrics::Counter& waits_metric_;
  tarvel::metrics::Histogram& query_duration_metric_;
  tarvel::metrics::Counter& node_retries_metric_;
  // One pool of one connection per node for its checks; empty without node checks.
  std::vector<std::shared_ptr<Pool>> probes_;

  mutable std::mutex mutex_;
  std::condition_variable available_;  // an idle connection or room for a new one appeared
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  int open_ = 0;                                   // guarded by mutex_
  int64_t waits_ = 0;                              // guarded by mutex_
  bool closed_ = false;                            // guarded by mutex_
  // Where new connections go; a node is set aside after failed opens (the last failing with
  // last_open_error_).
  NodeSet nodes_;                // guarded by mutex_
  base::Error last_open_error_;  // guarded by mutex_
  int64_t moves_ = 0;            // guarded by mutex_
  // When each node's last check ended; guarded by mutex_.
  std::vector<base::DeadlineClock::time_point> checked_;
  bool checking_ = false;  // guarded by mutex_: the periodic checks run
  // Suspended queries waiting for a connection, oldest first; some may have given up.
  std::deque<std::shared_ptr<Handoff>> suspended_;  // guarded by mutex_
};

}  // namespace db
