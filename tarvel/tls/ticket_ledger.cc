#include "tarvel/tls/ticket_ledger.h"

namespace tarvel::tls {

TicketLedger::TicketLedger() : taken_(kWindow / 64) {}

TicketLedger::~TicketLedger() { std::lock_guard lock(mutex_); }

// Invariant: the bit of each number in [next_ - kWindow, next_) belongs to that number alone,
// since Issue clears a bit when it hands it to a new number.
uint64_t TicketLedger::Issue() {
  std::lock_guard lock(mutex_);
  const uint64_t number = next_++;
  const uint64_t bit = number % kWindow;
  taken_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
  return number;
}

bool TicketLedger::Accept(uint64_t number) {
  std::lock_guard lock(mutex_);
  if (number == 0 || number >= next_ || next_ - number > kWindow) return false;
  const uint64_t bit = number % kWindow;
  uint64_t& word = taken_[bit / 64];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if ((word & mask) != 0) return false;
  word |= mask;
  return true;
}

}  // namespace tarvel::tls
