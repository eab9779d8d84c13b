#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace db {

// How a pool reaches its database and how many connections it keeps.
struct PoolOptions {
  std::string host = "127.0.0.1";  // name or address of the server, reached over TCP
  uint16_t port = 3306;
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

}  // namespace db
