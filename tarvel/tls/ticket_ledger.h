#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace tarvel::tls {

// Makes session tickets single-use: each ticket is given a number when it is issued, and a
// number is accepted once. The ledger remembers the numbers of the last kWindow tickets issued;
// a ticket older than that is not accepted at all (its holder makes a full handshake), so the
// ledger's memory is fixed (kWindow bits) however many tickets are issued.
//
// Thread-safety: every member may be called from any number of threads at once.
class TicketLedger {
 public:
  static constexpr uint64_t kWindow = uint64_t{1} << 21;

  TicketLedger();
  // Its last user may be a handshake on another thread. What orders the two is the reference
  // count of the OpenSSL context that owns the ledger, which ThreadSanitizer cannot see (OpenSSL
  // is not built with it): the destructor takes the lock, so that the order shows.
  ~TicketLedger();
  TicketLedger(const TicketLedger&) = delete;
  TicketLedger& operator=(const TicketLedger&) = delete;

  // The number of a ticket being issued; never 0.
  uint64_t Issue();

  // True the first time for a number Issue gave among the last kWindow; false for a number
  // accepted before, one not issued yet, and one past the window.
  bool Accept(uint64_t number);

 private:
  std::mutex mutex_;
  uint64_t next_ = 1;            // GUARDED_BY(mutex_): the number Issue gives next
  std::vector<uint64_t> taken_;  // GUARDED_BY(mutex_): bit number % kWindow: accepted
};

}  // namespace tarvel::tls
