#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "tarvel/metrics/http/endpoint.h"

namespace mchsrv {

// How long /healthz waits for the database to answer a ping.
inline constexpr std::chrono::milliseconds kHealthPingLimit{1000};

// Starts the HTTP listener of /metrics (the default registry with the process metrics) and
// /healthz at `addr` ("host:port", see config::EntityServer::MetricsAddr). /healthz answers
// 200 "ok" while the RPC server serves (Serving) and the default database answers a ping
// within kHealthPingLimit; otherwise 503 with the reason.
//
// Fails when `addr` is malformed, cannot be bound, or names the RPC port `rpc_port`: the
// metrics never share the RPC listener. Meant to run once per process.
base::Result<std::unique_ptr<tarvel::metrics::Endpoint>> StartMetrics(std::string_view addr,
                                                                      int64_t rpc_port);

// The reason the service is not healthy, or success: "not serving" unless Serving(), else the
// default database's ping failure, or its time-out after `ping_limit`. A ping that outlasts
// its limit goes on in the background and a later check waits for it rather than starting
// another, so a hanging database never piles up pings.
base::Error CheckHealth(std::chrono::milliseconds ping_limit = kHealthPingLimit);

}  // namespace mchsrv
