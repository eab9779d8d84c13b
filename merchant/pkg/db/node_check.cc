#include "merchant/pkg/db/node_check.h"

#include <charconv>

namespace db {
namespace {

base::Error judgeGalera(const std::vector<CheckRow>& rows) {
  CheckRow status;
  for (const CheckRow& row : rows) {
    auto name = row.find("VARIABLE_NAME");
    auto value = row.find("VARIABLE_VALUE");
    if (name != row.end() && value != row.end()) status[name->second] = value->second;
  }
  struct Wanted {
    const char* variable;
    const char* value;
  };
  const Wanted wanted[] = {{"WSREP_READY", "ON"},
                           {"WSREP_LOCAL_STATE_COMMENT", "Synced"},
                           {"WSREP_CLUSTER_STATUS", "Primary"}};
  for (const Wanted& w : wanted) {
    auto it = status.find(w.variable);
    if (it == status.end()) {
      return base::Error::Format("galera node not serving: no status variable {} (no Galera?)",
                                 w.variable);
    }
    if (it->second != w.value) {
      return base::Error::Format("galera node not serving: {} is {} ({} needed)", w.variable,
                                 it->second, w.value);
    }
  }
  return {};
}

base::Error judgeReplica(const std::vector<CheckRow>& rows, std::chrono::milliseconds max_lag) {
  // A server without replication is the primary; with several sources each has to keep up.
  for (const CheckRow& row : rows) {
    for (const char* thread : {"Slave_IO_Running", "Slave_SQL_Running"}) {
      auto it = row.find(thread);
      if (it == row.end() || it->second != "Yes") {
        return base::Error::Format("replica not serving: {} is {}", thread,
                                   it == row.end() ? "NULL" : it->second);
      }
    }
    auto lag = row.find("Seconds_Behind_Master");
    long long seconds = -1;
    if (lag != row.end()) {
      auto [end, ec] =
          std::from_chars(lag->second.data(), lag->second.data() + lag->second.size(), seconds);
      if (ec != std::errc() || end != lag->second.data() + lag->second.size()) seconds = -1;
    }
    if (seconds < 0) return base::Error::New("replica not serving: its lag is not known");
    if (std::chrono::seconds(seconds) > max_lag) {
      return base::Error::Format("replica not serving: {} s behind (at most {} ms allowed)",
                                 seconds, max_lag.count());
    }
  }
  return {};
}

}  // namespace

std::string_view CheckStatement(NodeCheck check) {
  switch (check) {
    case NodeCheck::kGalera:
      return "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
             "WHERE VARIABLE_NAME IN "
             "('WSREP_READY', 'WSREP_LOCAL_STATE_COMMENT', 'WSREP_CLUSTER_STATUS')";
    case NodeCheck::kReplica:
      return "SHOW ALL SLAVES STATUS";
    case NodeCheck::kNone:
      break;
  }
  return "DO 1";
}

base::Error JudgeNode(NodeCheck check, const std::vector<CheckRow>& rows,
                      std::chrono::milliseconds max_lag) {
  switch (check) {
    case NodeCheck::kGalera:
      return judgeGalera(rows);
    case NodeCheck::kReplica:
      return judgeReplica(rows, max_lag);
    case NodeCheck::kNone:
      break;
  }
  return {};
}

}  // namespace db
