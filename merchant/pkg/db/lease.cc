#include "merchant/pkg/db/lease.h"

#include <utility>

#include "merchant/pkg/db/pool.h"

namespace db {

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, bool reused)
    : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    reused_ = other.reused_;
    statement_ends_ = other.statement_ends_;
  }
  return *this;
}

Lease::~Lease() { giveBack(); }

void Lease::giveBack() {
  if (conn_ != nullptr) pool_->giveBack(std::move(conn_), statement_ends_);
  pool_.reset();
}

}  // namespace db
