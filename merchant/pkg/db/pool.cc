#include "merchant/pkg/db/pool.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/deadline.h"
#include "merchant/pkg/db/cursor.h"
#include "merchant/pkg/db/errors.h"
#include "merchant/pkg/db/metrics.h"
#include "merchant/pkg/db/statement_time.h"

namespace db {
namespace {

// Attempts of a query on idle connections that turn out to be dead before it insists on a
// newly opened one.
constexpr int kIdleAttempts = 2;

}  // namespace

std::shared_ptr<Pool> Pool::Open(PoolOptions options) {
  return std::make_shared<Pool>(Passkey{}, std::move(options));
}

Pool::Pool(Passkey, PoolOptions options)
    : options_(std::move(options)),
      max_idle_(options_.max_open > 0 ? std::min(options_.max_idle, options_.max_open)
                                      : std::max(options_.max_idle, 0)),
      waits_metric_(PoolMetricsFor(options_.database).waits),
      query_duration_metric_(PoolMetricsFor(options_.database).query_duration) {}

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

tarvel::runtime::Async<base::Result<Pool::Taken>> Pool::acquire(bool fresh, Waiting waiting) {
  const base::DeadlineClock::time_point deadline = base::CurrentDeadline();
  std::unique_lock lock(mutex_);
  bool counted_wait = false;
  for (;;) {
    if (closed_) co_return ErrDatabaseClosed;
    if (deadline != base::kNoDeadline && base::DeadlineClock::now() >= deadline) {
      co_return base::ErrDeadlineExceeded;
    }
    if (!fresh && !idle_.empty()) {
      Taken taken{std::move(idle_.back()), true};
      idle_.pop_back();
      co_return taken;
    }
    // A fresh connection may take the place of an idle one when the pool is full.
    if (fresh && options_.max_open > 0 && open_ >= options_.max_open && !idle_.empty()) {
      std::unique_ptr<Connection> dropped = std::move(idle_.back());
      idle_.pop_back();
      --open_;
      lock.unlock();
      dropped.reset();
      lock.lock();
      continue;
    }
    if (options_.max_open <= 0 || open_ < options_.max_open) break;
    if (!counted_wait) {
      ++waits_;
      if (tarvel::metrics::Enabled()) waits_metric_.Inc();
      counted_wait = true;
    }
    if (waiting == Waiting::kBlock) {
      if (deadline == base::kNoDeadline) {
        available_.wait(lock);
      } else {
        available_.wait_until(lock, deadline);
      }
      continue;
    }
    auto handoff = std::make_shared<Handoff>();
    suspended_.push_back(handoff);
    lock.unlock();
    base::Result<Grant> grant = co_await handoff->Wait();
    if (!grant.ok()) co_return grant.error;
    if (grant.value.closed()) co_return ErrDatabaseClosed;
    // Handed over just as the deadline passed, or as the call was cancelled: the grant goes
    // back as it is destroyed.
    if (base::DeadlineClock::now() >= base::CurrentDeadline()) co_return base::ErrDeadlineExceeded;
    std::unique_ptr<Connection> conn = grant.value.Take();
    if (conn == nullptr) co_return co_await open(waiting);  // its place is ours
    if (!fresh) co_return Taken{std::move(conn), true};
    conn.reset();  // a fresh one takes its place
    co_return co_await open(waiting);
  }
  ++open_;
  lock.unlock();
  co_return co_await open(waiting);
}

// Opens a connection in a place already counted in open_.
tarvel::runtime::Async<base::Result<Pool::Taken>> Pool::open(Waiting waiting) {
  Connection::Opened opened = co_await Connection::Open(options_, waiting);
  if (!opened.ok()) {
    release(nullptr);
    co_return opened.error;
  }
  co_return Taken{std::move(opened.value), false};
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mutex_);
  const bool sound = conn != nullptr && !closed_ && !conn->broken();
  // A suspended query gets the connection, or the place of one that goes.
  while (!closed_ && !suspended_.empty()) {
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
  auto taken = co_await acquire(false, waiting);
  if (!taken.ok()) co_return taken.error;
  base::Error err = co_await taken.value.conn->Ping(waiting);
  release(std::move(taken.value.conn));
  co_return err;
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
  for (int attempt = 0;; ++attempt) {
    auto taken = co_await acquire(attempt >= kIdleAttempts, waiting);
    if (!taken.ok()) co_return taken.error;
    Connection& conn = *taken.value.conn;
    base::Result<std::chrono::milliseconds> limit = base::TimeLimit({});
    if (!limit.ok()) {
      release(std::move(taken.value.conn));
      co_return limit.error;
    }
    const std::string timed =
        limit.value.count() == 0 ? std::string() : TimedStatement(sql, limit.value);
    auto executed = co_await conn.Execute(timed.empty() ? sql : timed, args, waiting);
    if (!executed.ok()) {
      // An idle connection may have died while it waited (server restart, KILL, timeout). The
      // statement is a read, so running it again on another connection is harmless even in the
      // rare case that the server saw it before the connection broke. One given up at its
      // deadline is not run again.
      const bool retry =
          conn.broken() && taken.value.reused && !executed.error.Is(base::ErrDeadlineExceeded);
      release(std::move(taken.value.conn));
      if (retry) continue;
      co_return executed.error;
    }
    auto cursor =
        std::make_unique<Cursor>(shared_from_this(), std::move(taken.value.conn), *executed.value);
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
  }
  for (const std::shared_ptr<Handoff>& waiter : suspended) {
    Grant closed;
    (void)waiter->Complete(closed);
  }
  available_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  return PoolStats{open_, static_cast<int>(idle_.size()), waits_};
}

}  // namespace db
