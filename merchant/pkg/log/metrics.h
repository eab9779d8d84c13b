#pragma once

#include "merchant/pkg/log/level.h"

// The log's metrics in the default registry:
//
//   merchant_log_entries_total{level}   counter of entries written, by level name
//   merchant_log_thinned_total          counter of entries the thinning of repeats left out
//
// Both families exist from the start of the process. Each function does nothing while metrics
// are off.
namespace merchant::log {

void RecordEntry(Level level);
void RecordThinned();

}  // namespace merchant::log
