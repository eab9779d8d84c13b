#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "tarvel/metrics/http/endpoint.h"
#include "tarvel/runtime/loop_watchdog.h"

namespace mchsrv {

// How long /healthz and /readyz wait for the database to answer a ping.
inline constexpr std::chrono::milliseconds kHealthPingLimit{1000};
// How long an event loop may run without a turn before /livez fails.
inline constexpr std::chrono::milliseconds kLivenessStallLimit{3000};
// A loop that runs this long without a turn is logged and counted.
inline constexpr std::chrono::milliseconds kLoopStallThreshold{1000};

// Starts the HTTP listener of /metrics (the default registry with the process metrics and
// tarvel_loop_stalls_total of `loops`) and the probes at `addr` ("host:port", see
// config::EntityServer::MetricsAddr), each 200 "ok" or 503 with the reason:
//
//   /healthz  CheckHealth: the RPC server serves and the default database answers a ping
//             within kHealthPingLimit
//   /readyz   CheckReadiness: as /healthz, and "stopping" from the start of a stop on
//   /livez    CheckLiveness: every event loop turned within kLivenessStallLimit; the
//             database and the stop play no part, and it is answered at once
//
// `loops` must outlive the endpoint. Fails when `addr` is malformed, cannot be bound, or names
// the RPC port `rpc_port`: the metrics never share the RPC listener. Meant to run once per
// process.
base::Result<std::unique_ptr<tarvel::metrics::Endpoint>> StartMetrics(
    std::string_view addr, int64_t rpc_port, const tarvel::runtime::LoopWatchdog& loops);

// Starts the process's loop watchdog: a loop that runs for more than kLoopStallThreshold
// without a turn is logged on the framework logger ("tarvel.runtime.loop: <thread> has not
// turned for <time>") and counted.
base::Result<std::unique_ptr<tarvel::runtime::LoopWatchdog>> StartLoopWatchdog();

// Success when `addr` is a "host:port" other than the RPC port `rpc_port`; else an error naming
// metrics_addr and its value.
base::Error CheckMetricsAddr(std::string_view addr, int64_t rpc_port);

// The reason the service is not healthy, or success: "not serving" unless Serving(), else the
// default database's ping failure, or its time-out after `ping_limit`. A ping that outlasts
// its limit goes on in the background and a later check waits for it rather than starting
// another, so a hanging database never piles up pings.
base::Error CheckHealth(std::chrono::milliseconds ping_limit = kHealthPingLimit);

// "stopping" once Stopping(), else CheckHealth.
base::Error CheckReadiness(std::chrono::milliseconds ping_limit = kHealthPingLimit);

// The loop that has run without a turn for longest, when that is more than `limit`: "event loop
// <thread> has not turned for <time>"; else success.
base::Error CheckLiveness(const tarvel::runtime::LoopWatchdog& loops,
                          std::chrono::milliseconds limit = kLivenessStallLimit);

}  // namespace mchsrv
