#pragma once

#include <functional>
#include <string_view>

#include "merchant/pkg/db/pool.h"
#include "tarvel/metrics/registry.h"

// The database pools' metrics in the default registry:
//
//   merchant_db_pool_connections{db,state}   gauge, state "idle" or "in_use", read at scrape time
//   merchant_db_pool_waits_total{db}         counter of queries that waited for a connection
//   merchant_db_query_duration_seconds{db}   histogram of Query, up to the first row
//
// and for a pool of several nodes (PoolOptions::nodes):
//
//   merchant_db_node_up{db,node}             gauge, 1 while the node is usable, read at scrape time
//   merchant_db_node_connections{db,node}    gauge of the node's open connections, likewise
//   merchant_db_node_retries_total{db}       counter of queries run again on another node
namespace db {

// The metrics of the pool of database `database`.
struct PoolMetrics {
  tarvel::metrics::Counter& waits;
  tarvel::metrics::Histogram& query_duration;
  tarvel::metrics::Counter& node_retries;
};
PoolMetrics PoolMetricsFor(std::string_view database);

// Has each scrape read the sizes of the pools that `each_pool` visits. Call once.
void RegisterPoolSizes(
    std::function<void(const std::function<void(std::string_view, const Pool&)>&)> each_pool);

}  // namespace db
