#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merchant/pkg/db/pool.h"
#include "merchant/pkg/db/pool_options.h"

// The process-wide register of database pools, one per configured database, kept by database
// name. The first name given to Init is the default database.
//
// Thread-safety: every function may be called from any thread; Init and Close are meant for
// start and stop, Engine for the queries in between.
namespace db {

// Opens one pool per name in `names`, in order, on the server at `addr` ("host:port"; the port
// defaults to 3306), checks each with one connection and registers it under its name (a name
// given twice is opened twice; the later pool keeps the name). `maxIdle` and `maxOpen` of 0 or
// less leave the pool defaults: 2 idle connections, open connections unlimited.
//
// Fails with "must specify at least one database name to connect to" for an empty list, with an
// error for an unusable address, and with the client's error when a database cannot be reached;
// the pools registered so far are then closed again.
base::Error Init(std::string_view addr, std::string_view user, std::string_view password,
                 int64_t maxIdle, int64_t maxOpen, const std::vector<std::string>& names);

// The servers of a database and what each has to pass to serve (the mysql settings addrs,
// node_check and max_lag_ms).
struct NodeSettings {
  std::vector<std::string> addrs;  // each "host:port" as Init's addr; empty: Init's addr
  std::string node_check;          // "none" (or empty), "galera" or "replica" (PoolOptions)
  int64_t max_lag_ms = 0;          // under "replica"
};

// Init whose pools spread their connections over the servers of `nodes` (PoolOptions::nodes)
// and check them as it says. With no addrs and no check, exactly Init. Fails as Init, and with
// "invalid database settings: ..." when both `addr` and addrs are given, for an unknown check
// or a negative lag.
base::Error Init(std::string_view addr, std::string_view user, std::string_view password,
                 int64_t maxIdle, int64_t maxOpen, const std::vector<std::string>& names,
                 const NodeSettings& nodes);

// The checks of Init that need no server: a database name at least, usable addresses (`addr`
// or the addrs of `nodes`, not both), a known node check, and no NUL byte in a setting.
// Success when Init would try to connect.
base::Error CheckSettings(std::string_view addr, std::string_view user, std::string_view password,
                          const std::vector<std::string>& names, const NodeSettings& nodes);

// Init with the connection settings of `options` (whose `database` is ignored), for callers
// that need settings beyond the configured ones.
base::Error InitPools(const PoolOptions& options, const std::vector<std::string>& names);

// The pool of the default database. A missing pool is a programming error: it raises a fault
// (throws std::logic_error) with the text "not connected to the database named <name>".
std::shared_ptr<Pool> Engine();
// The pool of the database `name`; the empty name is looked up as it is. Faults as Engine().
std::shared_ptr<Pool> Engine(std::string_view name);

// Closes every registered pool and empties the register.
void Close();

}  // namespace db
