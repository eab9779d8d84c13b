#include "merchant/pkg/db/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/deadline.h"
#include "merchant/pkg/db/cursor.h"
#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/metrics.h"
#include "merchant/pkg/db/node_check.h"
#include "merchant/pkg/db/retry_rule.h"
#include "merchant/pkg/db/statement_time.h"
#include "tarvel/runtime/event_loop.h"
#include "tarvel/runtime/sleep.h"

namespace db {
namespace {

// How often a node is checked, and how long one check may take.
constexpr std::chrono::seconds kCheckInterval(1);

// The pool of one node's check connection.
std::shared_ptr<Pool> probeFor(const PoolOptions& options, const NodeAddress& address) {
  PoolOptions probe = options;
  probe.host = address.host;
  probe.port = address.port;
  probe.nodes.clear();
  probe.node_check = NodeCheck::kNone;
  probe.max_open = 1;
  probe.max_idle = 1;
  return Pool::Open(std::move(probe));
}

}  // namespace

std::shared_ptr<Pool> Pool::Open(PoolOptions options) {
  return std::make_shared<Pool>(Passkey{}, std::move(options));
}

Pool::Pool(Passkey, PoolOptions options)
    : options_(std::move(options)),
      addresses_(NodeAddresses(options_)),
      max_idle_(options_.max_open > 0 ? std::min(options_.max_idle, options_.max_open)
                                      : std::max(options_.max_idle, 0)),
      waits_metric_(PoolMetricsFor(options_.database).waits),
      query_duration_metric_(PoolMetricsFor(options_.database).query_duration),
      node_retries_metric_(PoolMetricsFor(options_.database).node_retries),
      nodes_(addresses_.size()),
      checked_(addresses_.size()) {
  if (options_.node_check == NodeCheck::kNone) return;
  for (const NodeAddress& address : addresses_) probes_.push_back(probeFor(options_, address));
}

Pool::~Pool() { Close(); }

// A connection, or the right to open one (its place is counted in open_ already), or (made
// by default) the news that the pool closed. One that is never taken goes back to the pool.
class Pool::Grant {
 public:
  Grant() = default;
  static Grant Connection(Pool* pool, std::unique_ptr<db::Connection> conn) {
    return Grant(pool, std::move(conn));
  }
  static Grant Room(Pool* pool) { return Grant(pool, nullptr); }

  Grant(Grant&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
  Grant& operator=(Grant&&) = delete;
  ~Grant() {
    if (pool_ != nullptr) pool_->release(std::move(conn_));
  }

  bool closed() const { return pool_ == nullptr; }
  // The connection (nullptr for room); the grant is spent.
  std::unique_ptr<db::Connection> Take() {
    pool_ = nullptr;
    return std::move(conn_);
  }

 private:
  Grant(Pool* pool, std::unique_ptr<db::Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<db::Connection> conn_;
};

tarvel::runtime::Async<base::Result<Lease>> Pool::acquire(bool fresh, Waiting waiting) {
  const base::DeadlineClock::time_point deadline = base::CurrentDeadline();
  std::unique_lock lock(mutex_);
  bool counted_wait = false;
  for (;;) {
    if (closed_) co_return ErrDatabaseClosed;
    if (deadline != base::kNoDeadline && base::DeadlineClock::now() >= deadline) {
      co_return base::ErrDeadlineExceeded;
    }
    if (!fresh && !idle_.empty()) {
      Lease lease(shared_from_this(), std::move(idle_.back()), true);
      idle_.pop_back();
      co_return lease;
    }
    // A fresh connection may take the place of an idle one when the pool is full.
    if (fresh && options_.max_open > 0 && open_ >= options_.max_open && !idle_.empty()) {
      std::unique_ptr<Connection> dropped = std::move(idle_.back());
      idle_.pop_back();
      --open_;
      nodes_.RemoveConnection(dropped->node());
      lock.unlock();
      dropped.reset();
      lock.lock();
      continue;
    }
    const bool room = options_.max_open <= 0 || open_ < options_.max_open;
    bool ours = false;  // a place counted in open_ for this query to open
    if (room && nodes_.AnyUsable(base::DeadlineClock::now())) {
      ++open_;
      ours = true;
    } else if (room && open_ == 0) {
      co_return last_open_error_;  // opening fails for now, and no connection may come back
    }
    if (!ours) {
      if (!counted_wait) {
        ++waits_;
        if (tarvel::metrics::Enabled()) waits_metric_.Inc();
        counted_wait = true;
      }
      if (waiting == Waiting::kBlock) {
        const base::DeadlineClock::time_point retry =
            room ? nodes_.NextUsable() : base::kNoDeadline;
        const base::DeadlineClock::time_point until = std::min(deadline, retry);
        if (until == base::kNoDeadline) {
          available_.wait(lock);
        } else {
          available_.wait_until(lock, until);
        }
        continue;
      }
      auto handoff = std::make_shared<Handoff>();
      suspended_.push_back(handoff);
      lock.unlock();
      base::Result<Grant> grant = co_await handoff->Wait();
      if (!grant.ok()) co_return grant.error;
      if (grant.value.closed()) co_return ErrDatabaseClosed;
      // Handed over just as the deadline passed, or as the call was cancelled (which moves its
      // deadline to now): the grant goes back as it is destroyed.
      if (base::DeadlineClock::now() >= base::CurrentDeadline()) {
        co_return base::ErrDeadlineExceeded;
      }
      // A connection just given back sound, or the place of one that went.
      std::unique_ptr<Connection> conn = grant.value.Take();
      if (conn != nullptr) co_return Lease(shared_from_this(), std::move(conn), true);
    } else {
      lock.unlock();
    }
    base::Result<Lease> opened = co_await open(waiting);
    if (opened.ok() || opened.error.Is(base::ErrDeadlineExceeded)) co_return opened;
    // The server refused one connection more (too many connections, say): while others are
    // open, the query waits for one of them instead; while another node is usable, it opens
    // there.
    lock.lock();
    if (closed_ || (open_ == 0 && !nodes_.AnyUsable(base::DeadlineClock::now()))) {
      co_return opened.error;
    }
  }
}

// Opens a connection in a place already counted in open_.
tarvel::runtime::Async<base::Result<Lease>> Pool::open(Waiting waiting) {
  size_t node = 0;
  {
    std::lock_guard lock(mutex_);
    node = nodes_.ChooseAnyway(base::DeadlineClock::now());
    nodes_.AddConnection(node);
  }
  std::unique_ptr<Connection> conn = Connection::New(options_, addresses_[node], node);
  if (conn == nullptr) {
    base::Error err = base::Error::New("mysql: out of memory");
    {
      std::lock_guard lock(mutex_);
      nodes_.RemoveConnection(node);
    }
    openFailed(node, err);
    release(nullptr);
    co_return err;
  }
  Lease lease(shared_from_this(), std::move(conn), false);
  // A failed connection is closed as its lease ends, and its place freed; one given up at the
  // deadline settles (it may still connect).
  if (base::Error err = co_await lease->Connect(waiting)) {
    if (!err.Is(base::ErrDeadlineExceeded)) openFailed(node, err);
    co_return err;
  }
  bool check_due = false;
  base::Error failing;
  {
    std::lock_guard lock(mutex_);
    nodes_.Opened(node);
    check_due = !probes_.empty() && base::DeadlineClock::now() - checked_[node] >= kCheckInterval;
    // A check that ended while this connection opened may have failed the node: the connection
    // is not used then, as one that found the node failing would not have been opened.
    if (!check_due && !nodes_.Passes(node)) failing = last_open_error_;
  }
  if (failing) {
    lease->MarkBroken();
    co_return failing;
  }
  if (check_due) {
    if (base::Error err = co_await checkNode(node, waiting, false)) {
      lease->MarkBroken();
      co_return err;
    }
  }
  co_return lease;
}

tarvel::runtime::Async<base::Error> Pool::checkNode(size_t node, Waiting waiting,
                                                    bool own_deadline) {
  const base::DeadlineClock::time_point started = base::DeadlineClock::now();
  const base::DeadlineClock::time_point caller_deadline = base::CurrentDeadline();
  const std::string_view sql = CheckStatement(options_.node_check);
  base::Result<Rows> rows;
  if (waiting == Waiting::kBlock) {
    const base::DeadlineScope scope(std::min(caller_deadline, started + kCheckInterval));
    rows = probes_[node]->Query(sql);
  } else {
    rows = co_await probes_[node]->QueryAsync(sql);
  }
  base::Error verdict = rows.error;
  std::vector<CheckRow> read;
  if (rows.ok()) {
    while (rows.value.Next()) {
      auto row = rows.value.Named();
      if (!row.ok()) {
        verdict = row.error;
        break;
      }
      read.push_back(std::move(row.value));
    }
    if (!verdict) verdict = rows.value.Err();
    rows.value.Close();
  }
  if (!verdict) verdict = JudgeNode(options_.node_check, read, options_.max_lag);
  // A check that ran out of its caller's time, not its own, says nothing of the node.
  const bool cut_short = !own_deadline && verdict.Is(base::ErrDeadlineExceeded) &&
                         caller_deadline < started + kCheckInterval;
  if (!cut_short && !verdict.Is(ErrDatabaseClosed)) nodeChecked(node, verdict);
  if (verdict) {
    co_return verdict.Wrap(fmt::format("database node {}", FormatNodeAddress(addresses_[node])));
  }
  co_return verdict;
}

void Pool::nodeChecked(size_t node, const base::Error& verdict) {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mutex_);
    checked_[node] = base::DeadlineClock::now();
    nodes_.SetPasses(node, !verdict);
    if (!verdict) return;
    // What a query fails with while no node passes and none is open.
    last_open_error_ =
        verdict.Wrap(fmt::format("database node {}", FormatNodeAddress(addresses_[node])));
    dropIdleOf(node, &dropped);
  }
  for (std::unique_ptr<Connection>& conn : dropped) {
    conn->MarkBroken();
    release(std::move(conn));
  }
}

void Pool::startChecks() {
  tarvel::runtime::EventLoop* loop = tarvel::runtime::EventLoop::Current();
  if (probes_.empty() || loop == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    if (checking_ || closed_) return;
    checking_ = true;
  }
  for (size_t node = 0; node < addresses_.size(); ++node) scheduleCheck(weak_from_this(), node);
}

void Pool::scheduleCheck(std::weak_ptr<Pool> weak, size_t node) {
  tarvel::runtime::EventLoop* loop = tarvel::runtime::EventLoop::Current();
  // Each round has its second as its deadline, whatever the call that started the checks had.
  const base::DeadlineScope scope(base::DeadlineClock::now() + kCheckInterval);
  tarvel::runtime::Spawn(*loop, checkRound(weak, node), [weak, node](bool again) {
    if (again) scheduleCheck(weak, node);
  });
}

tarvel::runtime::Async<bool> Pool::checkRound(std::weak_ptr<Pool> weak, size_t node) {
  const base::DeadlineClock::time_point next = base::DeadlineClock::now() + kCheckInterval;
  {
    std::shared_ptr<Pool> pool = weak.lock();
    if (pool == nullptr) co_return false;
    {
      std::lock_guard lock(pool->mutex_);
      if (pool->closed_) co_return false;
    }
    (void)co_await pool->checkNode(node, Waiting::kSuspend, true);
  }
  // The rest of the second; the round's deadline is its end.
  (void)co_await tarvel::runtime::SleepUntil(next);
  co_return true;
}

void Pool::openFailed(size_t node, const base::Error& err) {
  std::lock_guard lock(mutex_);
  nodes_.Failed(node, base::DeadlineClock::now());
  last_open_error_ = err;
}

void Pool::dropIdleOf(size_t node, std::vector<std::unique_ptr<Connection>>* dropped) {
  auto on_node = std::stable_partition(idle_.begin(), idle_.end(),
                                       [node](const auto& conn) { return conn->node() != node; });
  std::move(on_node, idle_.end(), std::back_inserter(*dropped));
  idle_.erase(on_node, idle_.end());
}

void Pool::nodeGone(size_t node) {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mutex_);
    nodes_.Failed(node, base::DeadlineClock::now());
    ++moves_;
    if (tarvel::metrics::Enabled()) node_retries_metric_.Inc();
    auto on_node = std::stable_partition(idle_.begin(), idle_.end(),
                                         [node](const auto& conn) { return conn->node() != node; });
    std::move(on_node, idle_.end(), std::back_inserter(dropped));
    idle_.erase(on_node, idle_.end());
  }
  // Each goes as a broken connection does: its place to a waiting query, or freed.
  for (std::unique_ptr<Connection>& conn : dropped) {
    conn->MarkBroken();
    release(std::move(conn));
  }
}

void Pool::giveBack(std::unique_ptr<Connection> conn,
                    base::DeadlineClock::time_point statement_ends) {
  if (conn->TryFinish()) {
    release(std::move(conn));
    return;
  }
  tarvel::runtime::EventLoop* loop = tarvel::runtime::EventLoop::Current();
  if (loop == nullptr) {
    if (conn->busy()) {
      conn->Abort();  // its loop is gone: destroyed while the query waited
    } else {
      // A blocking caller's thread, which may wait: read the rest of the result.
      (void)tarvel::runtime::RunToEnd(conn->Settle(Waiting::kBlock));
    }
    release(std::move(conn));
    return;
  }
  // The server goes on with the statement until its time limit at the latest: the connection
  // keeps its place until then, settles on this loop and comes back, rather than being
  // replaced by one more connection while the server still runs the statement.
  const base::DeadlineClock::time_point now = base::DeadlineClock::now();
  const base::DeadlineClock::time_point ends =
      statement_ends == base::kNoDeadline ? now : std::max(now, statement_ends);
  const base::DeadlineScope scope(ends + options_.settle_grace);
  tarvel::runtime::Spawn(*loop, settle(Lease(shared_from_this(), std::move(conn), false)), [] {});
}

tarvel::runtime::Async<void> Pool::settle(Lease lease) {
  if (base::Error err = co_await lease->Settle(Waiting::kSuspend)) lease->Abort();
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mutex_);
  // A connection to a node that no longer passes its check is closed too.
  const bool sound = conn != nullptr && !closed_ && !conn->broken() && nodes_.Passes(conn->node());
  // Every connection but a sound one is closed below.
  if (conn != nullptr && !sound) nodes_.RemoveConnection(conn->node());
  // A suspended query gets the connection, or the place of one that goes (unless opening waits
  // after failures: then the place goes).
  while (!closed_ && !suspended_.empty() &&
         (sound || nodes_.AnyUsable(base::DeadlineClock::now()))) {
    std::shared_ptr<Handoff> next = std::move(suspended_.front());
    suspended_.pop_front();
    Grant grant = sound ? Grant::Connection(this, std::move(conn)) : Grant::Room(this);
    if (next->Complete(grant)) {
      lock.unlock();
      conn.reset();  // a broken one, whose place went on
      return;
    }
    std::unique_ptr<Connection> back = grant.Take();  // that query gave up
    if (sound) conn = std::move(back);
  }
  if (!sound || static_cast<int>(idle_.size()) >= max_idle_) {
    if (sound) nodes_.RemoveConnection(conn->node());
    --open_;
    lock.unlock();
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
    lock.unlock();
  }
  available_.notify_one();
}

base::Error Pool::Ping() { return tarvel::runtime::RunToEnd(ping(Waiting::kBlock)); }

tarvel::runtime::Async<base::Error> Pool::PingAsync() { return ping(Waiting::kSuspend); }

tarvel::runtime::Async<base::Error> Pool::ping(Waiting waiting) {
  if (waiting == Waiting::kSuspend) startChecks();
  auto taken = co_await acquire(false, waiting);
  if (!taken.ok()) co_return taken.error;
  co_return co_await taken.value->Ping(waiting);
}

base::Result<Rows> Pool::Query(std::string_view sql, std::span<const Arg> args) {
  return tarvel::runtime::RunToEnd(timedQuery(sql, args, Waiting::kBlock));
}

tarvel::runtime::Async<base::Result<Rows>> Pool::QueryAsync(std::string_view sql,
                                                            std::span<const Arg> args) {
  return timedQuery(sql, args, Waiting::kSuspend);
}

tarvel::runtime::Async<base::Result<Rows>> Pool::timedQuery(std::string_view sql,
                                                            std::span<const Arg> args,
                                                            Waiting waiting) {
  if (waiting == Waiting::kSuspend) startChecks();
  const bool timed = tarvel::metrics::Enabled();
  const auto started =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  base::Result<Rows> rows = co_await query(sql, args, waiting);
  if (timed) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    query_duration_metric_.Observe(elapsed.count());
  }
  co_return rows;
}

tarvel::runtime::Async<base::Result<Rows>> Pool::query(std::string_view sql,
                                                       std::span<const Arg> args, Waiting waiting) {
  bool moved = false;
  for (int attempt = 0;; ++attempt) {
    auto taken = co_await acquire(attempt >= kIdleAttempts, waiting);
    if (!taken.ok()) co_return taken.error;
    Lease& lease = taken.value;
    base::Result<std::chrono::milliseconds> limit = base::TimeLimit({});
    if (!limit.ok()) co_return limit.error;
    std::string timed;
    if (limit.value.count() != 0) {
      timed = TimedStatement(sql, limit.value);
      lease.set_statement_ends(base::DeadlineClock::now() + StatementLimit(limit.value));
    }
    auto executed = co_await lease->Execute(timed.empty() ? sql : timed, args, waiting);
    if (!executed.ok()) {
      const FailedAttempt failed{
          .deadline_passed = executed.error.Is(base::ErrDeadlineExceeded),
          .broken = lease->broken(),
          .reused = lease.reused(),
          .node_gone = NodeGone(lease->error_code()),
          .attempt = attempt,
          .moved = moved,
          .nodes = addresses_.size(),
      };
      switch (AfterFailure(failed)) {
        case NextAttempt::kGiveUp:
          co_return executed.error;
        case NextAttempt::kAgain:
          continue;
        case NextAttempt::kElsewhere:
          moved = true;
          // A node not ready leaves the connection sound; it is of no use all the same.
          lease->MarkBroken();
          nodeGone(lease->node());
          continue;
      }
    }
    auto cursor = std::make_unique<Cursor>(std::move(lease), *executed.value);
    if (base::Error err = co_await cursor->Start(waiting)) co_return err;
    co_return Rows(std::move(cursor));
  }
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Handoff>> suspended;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    suspended.swap(suspended_);
    open_ -= static_cast<int>(idle.size());
    for (const std::unique_ptr<Connection>& conn : idle) nodes_.RemoveConnection(conn->node());
  }
  for (const std::shared_ptr<Handoff>& waiter : suspended) {
    Grant closed;
    (void)waiter->Complete(closed);
  }
  available_.notify_all();
  for (const std::shared_ptr<Pool>& probe : probes_) probe->Close();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  return PoolStats{open_, static_cast<int>(idle_.size()), waits_};
}

std::vector<NodeStats> Pool::Nodes() const {
  const base::DeadlineClock::time_point now = base::DeadlineClock::now();
  std::lock_guard lock(mutex_);
  std::vector<NodeStats> nodes;
  nodes.reserve(addresses_.size());
  for (size_t node = 0; node < addresses_.size(); ++node) {
    nodes.push_back(NodeStats{FormatNodeAddress(addresses_[node]), nodes_.Usable(node, now),
                              nodes_.Connections(node)});
  }
  return nodes;
}

int64_t Pool::Moves() const {
  std::lock_guard lock(mutex_);
  return moves_;
}

}  // namespace db
