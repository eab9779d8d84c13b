#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace db {

// One server of a database, reached over TCP.
struct NodeAddress {
  std::string host;  // name or address
  uint16_t port = 3306;
};

// What a node has to pass, on each new connection and every second, to serve a pool's queries.
enum class NodeCheck {
  kNone,     // nothing: every node serves
  kGalera,   // a MariaDB Galera member: wsrep_ready ON, state Synced, in the primary component
  kReplica,  // a primary (no replication configured) always; a replica while both its
             // replication threads run and it is at most max_lag behind
};

// How a pool reaches its database and how many connections it keeps.
struct PoolOptions {
  std::string host = "127.0.0.1";  // name or address of the server, reached over TCP
  uint16_t port = 3306;
  // The servers of a database served by several (the members of a cluster, or a primary and
  // its replicas, each holding the same data); empty: the one server at host and port. The
  // pool spreads its connections over them (see Pool).
  std::vector<NodeAddress> nodes;
  NodeCheck node_check = NodeCheck::kNone;
  // Under NodeCheck::kReplica, the most a replica may be behind (the server reports whole
  // seconds: 1500 ms lets a replica 1 s behind serve, not one 2 s behind).
  std::chrono::milliseconds max_lag{0};
  std::string user;
  std::string password;  // a secret: never logged and never part of an error text
  std::string database;

  // Most connections kept open while unused; 0 keeps none. Lowered to max_open when that is
  // positive and smaller.
  int max_idle = 2;
  // Most connections open at once, in use or idle; 0 or less means no limit. When the limit is
  // reached, a query waits for a connection to come back.
  int max_open = 0;

  // How long a connection whose call was given up (at the caller's deadline) may take, past
  // the time limit of its statement, to settle: its answer is read on the loop, without a
  // caller, and it comes back to the pool. One that takes longer is closed.
  std::chrono::milliseconds settle_grace{1000};

  // A statement each new connection runs once it is open, such as "SET SESSION sql_mode=...";
  // empty runs none.
  std::string init_command;
};

// The servers of `options`: its nodes, or the one at host and port.
std::vector<NodeAddress> NodeAddresses(const PoolOptions& options);

// "host:port", with an IPv6 address in brackets.
std::string FormatNodeAddress(const NodeAddress& address);

}  // namespace db
