#pragma once

#include <chrono>

#include "tarvel/metrics/registry.h"

namespace tarvel::metrics {

// Adds the standard process metrics to `registry`: process_cpu_seconds_total,
// process_resident_memory_bytes, process_open_fds, process_max_fds, process_start_time_seconds
// and process_threads. A value that cannot be read is NaN.
//
// They are read from /proc together, at an exposition, and kept for `max_age`: the expositions
// within it show the same figures, so that a flood of scrapes costs one reading of /proc (whose
// descriptor list is long in a busy process) per `max_age`, not one each. Call once per
// registry.
void RegisterProcessMetrics(Registry& registry,
                            std::chrono::milliseconds max_age = std::chrono::seconds(1));

}  // namespace tarvel::metrics
