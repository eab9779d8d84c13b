#pragma once

#include <cstdint>
#include <functional>

#include "merchant/pkg/log/level.h"

// The log's metrics in the default registry:
//
//   merchant_log_entries_total{level}   counter of entries written, by level name
//   merchant_log_thinned_total          counter of entries the thinning of repeats left out
//   merchant_log_dropped_total          counter of lines lost on the way to standard output,
//                                       standard error or the log file (service log and
//                                       framework logger): the writer's queue was full, or the
//                                       write failed
//
// Both families exist from the start of the process. Each function does nothing while metrics
// are off.
namespace merchant::log {

void RecordEntry(Level level);
void RecordThinned();
// Registers merchant_log_dropped_total, read at each exposition from the descriptors' writers
// and from `file_lost`, the lines the log file's writer lost (null without a log file). Calls
// after the first do nothing.
void RegisterDropped(std::function<uint64_t()> file_lost);

}  // namespace merchant::log
