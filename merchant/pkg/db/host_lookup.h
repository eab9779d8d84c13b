#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "merchant/pkg/db/mysql_wait.h"
#include "tarvel/runtime/async.h"

namespace db {

// The addresses (one or more) of the database server `host` (a name, or an IPv4 or IPv6
// address), in the system resolver's order, as numeric texts: handed to the client library,
// they connect without a lookup of its own.
//
// An address is its own answer, at once. A name is looked up with getaddrinfo (files, DNS, as
// the system is set up) on a thread of its own, which may wait for a resolver for tens of
// seconds: while the resolver says "try again", the lookup asks again for up to 30 s, as the
// client library does. The caller waits as `waiting` says, at most until its deadline
// (base::CurrentDeadline), so a loop never waits for a resolver.
//
// Callers looking up the same name at the same time share one lookup: however many
// connections are being opened, at most one thread per name waits for the resolver. A lookup
// whose callers all gave up goes on to its end on its thread, and its answer goes to whoever
// asked meanwhile; each caller that gives up takes its place in the waiting list with it.
//
// Errors name the host: "mysql: lookup db.internal: Name or service not known"; the one at the
// deadline Is base::ErrDeadlineExceeded.
//
// Thread-safety: safe from any thread and any loop.
tarvel::runtime::Async<base::Result<std::vector<std::string>>> LookUpHost(std::string host,
                                                                          Waiting waiting);

}  // namespace db
