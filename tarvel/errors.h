#pragma once

#include "base/error.h"

namespace tarvel {

// "connection is shut down": what Serve returns when it ends because the server is closing.
// Compare with Is(), never by text.
extern const base::Error ErrShutdown;

// The error text the server answers a call of a service it does not serve with, followed by the
// service's name. The call was not run; a closing server answers so once it has let its service
// go.
inline constexpr char kServiceNotFound[] = "can not find service: ";

}  // namespace tarvel

namespace tarvel {

// The error text the server answers a call with whose caller's deadline ("tarvel_timeout") had
// passed before its method started: the method was not run. Not worth retrying.
inline constexpr char kDeadlineExceeded[] = "tarvel.server: deadline exceeded";

// The error text the server answers a call with that would have passed its limit of calls in
// flight (ServerOption::max_in_flight): the call was not run, and may go to another instance.
inline constexpr char kOverloaded[] = "tarvel.server: overloaded";

// The error text a stopping server answers a call with that arrived after it closed its
// listener (the call was not run), or that it gave up on at the end of its stop (its waits were
// abandoned). Either way the call may go to another instance.
inline constexpr char kShuttingDown[] = "tarvel.server: shutting down";

}  // namespace tarvel
