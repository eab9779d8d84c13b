/*
 * Steps one stored delay from failure to failure, zero meaning start afresh.
 */
#include "tarvel/client/ejection_backoff.h"

#include <algorithm>

namespace tarvel::client {

std::chrono::milliseconds EjectionBackoff::Failed() {
  // With first 100 and max 300: 100, 200, 300, 300.
  last_ = last_.count() == 0 ? first_ : std::min(last_ * 2, max_);
  return last_;
}

}  // namespace tarvel::client
