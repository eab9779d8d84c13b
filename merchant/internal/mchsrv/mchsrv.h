#pragma once

#include <cstdint>

#include "base/error.h"

namespace mchsrv {

// Builds and runs the RPC server: makes the Nacos registry from the live configuration's nacos
// section and installs it as the framework's registry, creates the framework server under the
// configured service name and limit of calls in flight (max_in_flight; absent: none), registers
// the merchant service (Server) and serves TCP on `port` of this host's first non-loopback IPv4
// address. Blocks while serving. Returns the first error
// of those steps, or what Serve returns when serving ends: tarvel::ErrShutdown after Stop.
//
// Meant to run once per process, on a thread of its own.
base::Error Run(int64_t port);

// Stops the server that Run created (tarvel::Server::Close, with the stop_delay_ms and
// stop_timeout_ms of the configuration): withdraws from Nacos at once, goes on serving for
// stop_delay_ms, closes the listener (calls that arrive after that are answered
// "tarvel.server: shutting down"), waits at most stop_timeout_ms for the calls in flight, gives
// up on the rest (answered "tarvel.server: shutting down") and closes the connections. Does
// nothing before Run has created a server. Safe from any thread.
void Stop();

// True while the server Run created listens and Stop has not been called.
bool Serving();

// Marks the process as stopping, for /readyz, as Stop does first; Serving() is false from then
// on. Safe from any thread.
void MarkStopping();
// True once Stop or MarkStopping was called.
bool Stopping();

}  // namespace mchsrv
