#include "merchant/pkg/db/db.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include "merchant/pkg/db/metrics.h"

namespace db {
namespace {

struct Register {
  std::shared_mutex mutex;
  std::string default_name;                                         // guarded by mutex
  std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;  // guarded by mutex
};

Register& theRegister() {
  static Register reg;
  static const bool sizes_registered = [] {
    // Registered once, on the first use of the register. The visitor runs under the shared lock,
    // so it must not call Init or Close, which take the same lock exclusively.
    RegisterPoolSizes([](const std::function<void(std::string_view, const Pool&)>& visit) {
      std::shared_lock lock(reg.mutex);
      for (const auto& [name, pool] : reg.pools) visit(name, *pool);
    });
    return true;
  }();
  (void)sizes_registered;
  return reg;
}

// Splits "host:port", "[v6]:port", "host" or "" into host and port.
base::Error parseAddr(std::string_view addr, PoolOptions* options) {
  std::string_view host = addr;
  std::optional<std::string_view> port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return base::Error::Format("invalid database address {:?}: missing ']'", addr);
    }
    // For "[::1]:3307" the host is "::1" and the rest ":3307"; for "[::1]" the rest is empty and
    // the port stays unset.
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return base::Error::Format("invalid database address {:?}: expected ':' after ']'", addr);
      }
      port = rest.substr(1);
    }
  } else if (const size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon turns "::1:3306" into host "::1", whose own colons show that the
    // brackets are absent.
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return base::Error::Format("invalid database address {:?}: too many colons", addr);
    }
  }
  options->host = host.empty() ? "127.0.0.1" : std::string(host);
  options->port = 3306;
  if (port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole text must be a number from 1 to 65535: "" and "x" fail to parse, "33x" stops
    // early, and 70000 is out of range.
    if (ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
      return base::Error::Format("invalid database address {:?}: bad port", addr);
    }
    options->port = static_cast<uint16_t>(value);
  }
  return {};
}

// The client library takes C strings, so a NUL byte would silently cut a setting short.
base::Error checkNoNul(std::string_view what, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return base::Error::Format("invalid database {}: contains a NUL byte", what);
  }
  return {};
}

base::Error checkOptions(const PoolOptions& options) {
  if (auto err = checkNoNul("host", options.host)) return err;
  if (auto err = checkNoNul("user name", options.user)) return err;
  if (auto err = checkNoNul("password", options.password)) return err;
  if (auto err = checkNoNul("name", options.database)) return err;
  return checkNoNul("init command", options.init_command);
}

base::Error checkNames(const std::vector<std::string>& names) {
  if (names.empty()) {
    return base::Error::New("must specify at least one database name to connect to");
  }
  return {};
}

// Refuses an empty list and otherwise makes its first name the default, before anything opens.
base::Error startInit(const std::vector<std::string>& names) {
  if (base::Error err = checkNames(names)) return err;
  Register& reg = theRegister();
  std::unique_lock lock(reg.mutex);
  reg.default_name = names.front();
  return {};
}

// Opens, checks and registers one pool per name; on failure closes every registered pool.
base::Error openPools(const PoolOptions& options, const std::vector<std::string>& names) {
  Register& reg = theRegister();
  for (const std::string& name : names) {
    PoolOptions pool_options = options;
    pool_options.database = name;
    base::Error err = checkOptions(pool_options);
    std::shared_ptr<Pool> pool;
    // The pool stays null when the options are refused, which is why the failure path tests it
    // before closing it.
    if (!err) {
      pool = Pool::Open(std::move(pool_options));
      err = pool->Ping();
    }
    if (err) {
      if (pool) pool->Close();
      // Close takes the register's lock itself, so it must be called with the lock not held.
      Close();
      return err;
    }
    std::unique_lock lock(reg.mutex);
    // Under a name given twice the map already holds a pool. It is taken out here and closed after
    // unlocking; a new name yields null.
    std::shared_ptr<Pool> replaced = std::exchange(reg.pools[name], std::move(pool));
    lock.unlock();
    if (replaced) replaced->Close();
  }
  return {};
}

// The pool settings shared by both forms of Init.
PoolOptions limitOptions(std::string_view user, std::string_view password, int64_t maxIdle,
                         int64_t maxOpen) {
  PoolOptions options;
  options.user = user;
  options.password = password;
  if (maxIdle > 0) options.max_idle = static_cast<int>(std::min<int64_t>(maxIdle, INT32_MAX));
  if (maxOpen > 0) options.max_open = static_cast<int>(std::min<int64_t>(maxOpen, INT32_MAX));
  return options;
}

base::Error parseNodes(std::string_view addr, const NodeSettings& nodes, PoolOptions* options) {
  if (!addr.empty() && !nodes.addrs.empty()) {
    return base::Error::New(
        "invalid database settings: both addr and addrs are given; list every server in addrs");
  }
  if (nodes.node_check.empty() || nodes.node_check == "none") {
    options->node_check = NodeCheck::kNone;
  } else if (nodes.node_check == "galera") {
    options->node_check = NodeCheck::kGalera;
  } else if (nodes.node_check == "replica") {
    options->node_check = NodeCheck::kReplica;
  } else {
    return base::Error::Format(
        "invalid database settings: node_check {:?} is none of none, galera and replica",
        nodes.node_check);
  }
  if (nodes.max_lag_ms < 0) {
    return base::Error::Format("invalid database settings: max_lag_ms {} is negative",
                               nodes.max_lag_ms);
  }
  options->max_lag = std::chrono::milliseconds(nodes.max_lag_ms);
  const std::vector<std::string> single{std::string(addr)};
  for (const std::string& node : nodes.addrs.empty() ? single : nodes.addrs) {
    if (base::Error err = parseAddr(node, options)) return err;
    options->nodes.push_back(NodeAddress{options->host, options->port});
  }
  return {};
}

}  // namespace

base::Error CheckSettings(std::string_view addr, std::string_view user, std::string_view password,
                          const std::vector<std::string>& names, const NodeSettings& nodes) {
  if (base::Error err = checkNames(names)) return err;
  PoolOptions options = limitOptions(user, password, 0, 0);
  if (base::Error err = parseNodes(addr, nodes, &options)) return err;
  for (const std::string& name : names) {
    options.database = name;
    if (base::Error err = checkOptions(options)) return err;
  }
  return {};
}

base::Error Init(std::string_view addr, std::string_view user, std::string_view password,
                 int64_t maxIdle, int64_t maxOpen, const std::vector<std::string>& names) {
  if (base::Error err = startInit(names)) return err;
  PoolOptions options = limitOptions(user, password, maxIdle, maxOpen);
  if (base::Error err = parseAddr(addr, &options)) {
    Close();
    return err;
  }
  return openPools(options, names);
}

base::Error Init(std::string_view addr, std::string_view user, std::string_view password,
                 int64_t maxIdle, int64_t maxOpen, const std::vector<std::string>& names,
                 const NodeSettings& nodes) {
  if (nodes.addrs.empty() && (nodes.node_check.empty() || nodes.node_check == "none")) {
    return Init(addr, user, password, maxIdle, maxOpen, names);
  }
  if (base::Error err = startInit(names)) return err;
  PoolOptions options = limitOptions(user, password, maxIdle, maxOpen);
  if (base::Error err = parseNodes(addr, nodes, &options)) {
    Close();
    return err;
  }
  return openPools(options, names);
}

base::Error InitPools(const PoolOptions& options, const std::vector<std::string>& names) {
  if (base::Error err = startInit(names)) return err;
  return openPools(options, names);
}

// Called for every query: one shared lock, the default name looked up in place.
std::shared_ptr<Pool> Engine() {
  Register& reg = theRegister();
  std::string missing;
  {
    std::shared_lock lock(reg.mutex);
    if (auto it = reg.pools.find(reg.default_name); it != reg.pools.end()) return it->second;
    // Copied under the lock for use after it. The other overload locks again, and a thread must
    // not lock a shared_mutex it already holds.
    missing = reg.default_name;
  }
  return Engine(missing);
}

std::shared_ptr<Pool> Engine(std::string_view name) {
  Register& reg = theRegister();
  {
    std::shared_lock lock(reg.mutex);
    if (auto it = reg.pools.find(name); it != reg.pools.end()) return it->second;
  }
  throw std::logic_error(fmt::format("not connected to the database named {}", name));
}

void Close() {
  Register& reg = theRegister();
  std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
  {
    std::unique_lock lock(reg.mutex);
    // Swapping empties the register in one step, so new lookups fail at once while the pools are
    // closed without the lock. A second call finds nothing to close. The default name is kept.
    pools.swap(reg.pools);
  }
  for (auto& [name, pool] : pools) pool->Close();
}

}  // namespace db
