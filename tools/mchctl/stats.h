#pragma once

#include <string>
#include <vector>

#include "tarvel/metrics/parse.h"

// mchctl stats [--metrics HOST:PORT] [--interval D]
//
// Reads the service's /metrics twice, D apart (default 1s), and prints a short table: per
// method the calls per second over D, the calls and errors (every result but ok, deadline
// and overloaded refusals too) since start and the p50/p99 latency (over D, or since start
// when no call came in between); then the connections, the calls in flight and each database
// pool. HOST:PORT defaults to this host's first non-loopback IPv4 address at
// kDefaultMetricsPort.
namespace mchctl {

// The metrics port of the local run (scripts/run-local).
inline constexpr int kDefaultMetricsPort = 9820;

// Runs the command with `args`, the words after "stats"; returns the exit status (0, 1 when
// the metrics cannot be read, 2 for a wrong command line).
int RunStats(const std::vector<std::string>& args);

// The table for two readings `seconds` apart.
std::string FormatStats(const std::vector<tarvel::metrics::Sample>& before,
                        const std::vector<tarvel::metrics::Sample>& after, double seconds);

}  // namespace mchctl
