#pragma once

#include <memory>

#include "base/deadline.h"
#include "merchant/pkg/db/connection.h"

namespace db {

class Pool;

// A connection taken from a pool for one statement. Destroying the lease gives the connection
// back to the pool (Pool::giveBack), however the statement ended: done, failed, given up at
// its deadline while a call was under way, or its coroutine destroyed before it resumed.
//
// Move-only; one user at a time. The lease keeps its pool alive.
class Lease {
 public:
  Lease() = default;  // none
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, bool reused);
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

  // The connection came from the idle list rather than being opened for this statement.
  bool reused() const { return reused_; }

  // When the server stops the statement about to run at the latest (its time limit), for how
  // long a call given up under it may take to settle; base::kNoDeadline: not known.
  void set_statement_ends(base::DeadlineClock::time_point ends) { statement_ends_ = ends; }

 private:
  void giveBack();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  bool reused_ = false;
  base::DeadlineClock::time_point statement_ends_ = base::kNoDeadline;
};

}  // namespace db
