#pragma once

#include "tarvel/metrics/registry.h"

namespace tarvel::metrics {

// Adds the standard process metrics to `registry`, read from /proc at each exposition:
// process_cpu_seconds_total, process_resident_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds and process_threads. A value that cannot be read is NaN.
// Call once per registry.
void RegisterProcessMetrics(Registry& registry);

}  // namespace tarvel::metrics
