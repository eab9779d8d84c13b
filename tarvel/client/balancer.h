#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvel::client {

// How a call chooses among the ready instances of a service.
enum class BalancePolicy {
  kRoundRobin,     // each in turn
  kLeastInFlight,  // the one with the fewest calls under way; ties in turn
};

// Chooses the candidate for the next call.
//
// `Candidates` is a random-access list of pointer-like elements with `bool Usable() const` and
// `int64_t InFlight() const`. Candidates that are not usable, and `excluded` (the instance a
// call is retried away from; may be null), are never chosen.
//
// Thread-safety: Pick may be called from any number of threads at once.
class Balancer {
 public:
  explicit Balancer(BalancePolicy policy) : policy_(policy) {}

  // The index of the chosen candidate, or -1 when none may be chosen.
  template <typename Candidates, typename Element>
  ptrdiff_t Pick(const Candidates& candidates, const Element* excluded) {
    const size_t n = candidates.size();
    if (n == 0) return -1;
    const size_t start = turn_.fetch_add(1, std::memory_order_relaxed) % n;
    ptrdiff_t best = -1;
    int64_t best_in_flight = 0;
    for (size_t step = 0; step < n; ++step) {
      const size_t i = (start + step) % n;
      const auto& candidate = candidates[i];
      if (&*candidate == excluded || !candidate->Usable()) continue;
      if (policy_ == BalancePolicy::kRoundRobin) return static_cast<ptrdiff_t>(i);
      const int64_t in_flight = candidate->InFlight();
      if (best < 0 || in_flight < best_in_flight) {
        best = static_cast<ptrdiff_t>(i);
        best_in_flight = in_flight;
      }
    }
    return best;
  }

 private:
  const BalancePolicy policy_;
  std::atomic<size_t> turn_{0};
};

}  // namespace tarvel::client
