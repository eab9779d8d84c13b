#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merchant/pkg/db/pool_options.h"

namespace db {

// What a node check reads and how it judges it (PoolOptions::node_check). The pool runs the
// statement on a connection of the node's own and hands the rows, each as column name -> text,
// to JudgeNode.

// One row of a check's result, NULL columns left out.
using CheckRow = std::map<std::string, std::string, std::less<>>;

// The statement of `check` (not kNone):
// - kGalera reads wsrep_ready, wsrep_local_state_comment and wsrep_cluster_status from
//   information_schema.GLOBAL_STATUS (no privilege needed);
// - kReplica runs SHOW ALL SLAVES STATUS (needs the SLAVE MONITOR privilege, or
//   REPLICATION CLIENT before MariaDB 10.5.9): no rows on a primary.
std::string_view CheckStatement(NodeCheck check);

// Success when the rows of CheckStatement(check) say the node may serve; otherwise an error
// that says what it saw, such as "galera node not serving: wsrep_local_state_comment is
// Donor/Desynced (Synced needed)" or "replica 3 s behind (at most 1000 ms allowed)".
base::Error JudgeNode(NodeCheck check, const std::vector<CheckRow>& rows,
                      std::chrono::milliseconds max_lag);

}  // namespace db
