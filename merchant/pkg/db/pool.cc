#include "merchant/pkg/db/pool.h"

#include <algorithm>
#include <chrono>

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

base::Result<Pool::Taken> Pool::acquire(bool fresh) {
  const base::DeadlineClock::time_point deadline = base::CurrentDeadline();
  std::unique_lock lock(mutex_);
  bool counted_wait = false;
  for (;;) {
    if (closed_) return ErrDatabaseClosed;
    if (deadline != base::kNoDeadline && base::DeadlineClock::now() >= deadline) {
      return base::ErrDeadlineExceeded;
    }
    if (!fresh && !idle_.empty()) {
      Taken taken{std::move(idle_.back()), true};
      idle_.pop_back();
      return taken;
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
    if (deadline == base::kNoDeadline) {
      available_.wait(lock);
    } else {
      available_.wait_until(lock, deadline);
    }
  }
  ++open_;
  lock.unlock();

  auto opened = Connection::Open(options_);
  if (!opened.ok()) {
    lock.lock();
    --open_;
    lock.unlock();
    available_.notify_one();
    return opened.error;
  }
  return Taken{std::move(opened.value), false};
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mutex_);
  if (closed_ || conn->broken() || static_cast<int>(idle_.size()) >= max_idle_) {
    --open_;
    lock.unlock();
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
    lock.unlock();
  }
  available_.notify_one();
}

base::Error Pool::Ping() {
  auto taken = acquire(false);
  if (!taken.ok()) return taken.error;
  base::Error err = taken.value.conn->Ping();
  release(std::move(taken.value.conn));
  return err;
}

base::Result<Rows> Pool::Query(std::string_view sql, std::span<const Arg> args) {
  const bool timed = tarvel::metrics::Enabled();
  const auto started =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  base::Result<Rows> rows = query(sql, args);
  if (timed) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    query_duration_metric_.Observe(elapsed.count());
  }
  return rows;
}

base::Result<Rows> Pool::query(std::string_view sql, std::span<const Arg> args) {
  for (int attempt = 0;; ++attempt) {
    auto taken = acquire(attempt >= kIdleAttempts);
    if (!taken.ok()) return taken.error;
    Connection& conn = *taken.value.conn;
    base::Result<std::chrono::milliseconds> limit = base::TimeLimit({});
    if (!limit.ok()) {
      release(std::move(taken.value.conn));
      return limit.error;
    }
    auto executed = limit.value.count() == 0
                        ? conn.Execute(sql, args)
                        : conn.Execute(TimedStatement(sql, limit.value), args);
    if (!executed.ok()) {
      // An idle connection may have died while it waited (server restart, KILL, timeout). The
      // statement is a read, so running it again on another connection is harmless even in the
      // rare case that the server saw it before the connection broke.
      const bool retry = conn.broken() && taken.value.reused;
      release(std::move(taken.value.conn));
      if (retry) continue;
      return executed.error;
    }
    auto cursor =
        std::make_unique<Cursor>(shared_from_this(), std::move(taken.value.conn), *executed.value);
    if (base::Error err = cursor->Start()) return err;
    return Rows(std::move(cursor));
  }
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  available_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  return PoolStats{open_, static_cast<int>(idle_.size()), waits_};
}

}  // namespace db
