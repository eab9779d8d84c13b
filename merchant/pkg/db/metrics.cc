#include "merchant/pkg/db/metrics.h"

#include <set>
#include <string>

namespace db {
namespace {

using tarvel::metrics::Family;
using tarvel::metrics::Registry;

Family<tarvel::metrics::Counter>& waitsFamily() {
  static auto& family = Registry::Default().NewCounter(
      "merchant_db_pool_waits_total",
      "Queries that had to wait for a connection because the pool was at max_open.", {"db"});
  return family;
}

Family<tarvel::metrics::Histogram>& durationFamily() {
  static auto& family = Registry::Default().NewHistogram(
      "merchant_db_query_duration_seconds",
      "Time of a query from taking a connection to its first row, in seconds.", {"db"});
  return family;
}

Family<tarvel::metrics::Counter>& retriesFamily() {
  static auto& family = Registry::Default().NewCounter(
      "merchant_db_node_retries_total",
      "Queries run again on another node because theirs went away.", {"db"});
  return family;
}

}  // namespace

PoolMetrics PoolMetricsFor(std::string_view database) {
  return PoolMetrics{waitsFamily().WithLabels({database}), durationFamily().WithLabels({database}),
                     retriesFamily().WithLabels({database})};
}

void RegisterPoolSizes(
    std::function<void(const std::function<void(std::string_view, const Pool&)>&)> each_pool) {
  auto& connections = Registry::Default().NewGauge(
      "merchant_db_pool_connections", "Open connections of a database pool, idle or in use.",
      {"db", "state"});
  auto& node_up = Registry::Default().NewGauge(
      "merchant_db_node_up",
      "1 while a node of a database is usable (passes its check, not set aside).", {"db", "node"});
  auto& node_connections = Registry::Default().NewGauge(
      "merchant_db_node_connections", "Open connections of a database pool on one node.",
      {"db", "node"});
  Registry::Default().AddCollector(
      [&connections, &node_up, &node_connections, each_pool = std::move(each_pool)] {
        // Pools closed since the last scrape read as empty.
        static std::set<std::string> seen;  // only touched by collectors, which run one at a time
        std::set<std::string> now;
        each_pool([&](std::string_view name, const Pool& pool) {
          const PoolStats stats = pool.Stats();
          connections.WithLabels({name, "idle"}).Set(stats.idle);
          connections.WithLabels({name, "in_use"}).Set(stats.open - stats.idle);
          now.emplace(name);
          if (pool.options().nodes.empty()) return;
          for (const NodeStats& node : pool.Nodes()) {
            node_up.WithLabels({name, node.address}).Set(node.up ? 1 : 0);
            node_connections.WithLabels({name, node.address}).Set(node.connections);
          }
        });
        for (const std::string& name : seen) {
          if (now.count(name) != 0) continue;
          connections.WithLabels({name, "idle"}).Set(0);
          connections.WithLabels({name, "in_use"}).Set(0);
        }
        seen.merge(now);
      });
}

}  // namespace db
