#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace db::testing {

// A TCP relay on 127.0.0.1 between database clients and one server, for tests of a bad link:
// it forwards both directions until told to hold the server's answer to one command after a
// number of its bytes, and keeps holding (the rest stays unread in the relay, the client sees
// a silent link) until Release. The server itself stays healthy.
//
// Commands are recognised by the first byte of a client packet with sequence number 0
// (COM_PING is 0x0e, COM_STMT_PREPARE 0x16, COM_STMT_EXECUTE 0x17, ...); kGreeting stands for
// the server's greeting on a new connection. One thread relays every connection with poll.
//
// Thread-safety: every member function may be called from any thread.
class StallRelay {
 public:
  static constexpr int kGreeting = -1;

  // Listens on a free port of 127.0.0.1 and relays each connection to `host`:`port`.
  static base::Result<std::unique_ptr<StallRelay>> Start(const std::string& host, uint16_t port);
  // Closes every connection and joins the thread.
  ~StallRelay();
  StallRelay(const StallRelay&) = delete;
  StallRelay& operator=(const StallRelay&) = delete;

  uint16_t port() const { return port_; }

  // The next time a client sends `command` (or a connection opens, for kGreeting), forwards
  // `bytes` of the server's answer on that connection and holds the rest.
  void HoldAnswer(int command, size_t bytes);
  // True once an armed hold has met its command and forwarded its bytes.
  bool Holding() const;
  // Forwards `bytes` more of the held answer, then holds again.
  void Forward(size_t bytes);
  // Ends the hold: everything held is forwarded and relaying goes on as before.
  void Release();

  // Client connections open now (a connection is closed on both sides once either side is).
  int Connections() const;
  // Client connections accepted so far.
  int Accepted() const;
  // Bytes the server has sent through the relay so far, all connections together.
  uint64_t ServerBytes() const;

 private:
  struct Pair;
  StallRelay(int listener, int wake, uint16_t port, std::string host, uint16_t target_port);
  void run();
  void wake() const;

  const int listener_;
  const int wake_;  // an eventfd
  const uint16_t port_;
  const std::string target_host_;
  const uint16_t target_port_;

  mutable std::mutex mutex_;
  bool stopping_ = false;      // guarded by mutex_
  int armed_command_ = 0;      // guarded by mutex_; meaningful while armed_
  bool armed_ = false;         // guarded by mutex_
  size_t armed_bytes_ = 0;     // guarded by mutex_
  bool holding_ = false;       // guarded by mutex_: a pair holds (or will, once its bytes went)
  bool held_ = false;          // guarded by mutex_: that pair forwarded its bytes and holds
  size_t hold_budget_ = 0;     // guarded by mutex_: bytes the holding pair may still forward
  int connections_ = 0;        // guarded by mutex_
  int accepted_ = 0;           // guarded by mutex_
  uint64_t server_bytes_ = 0;  // guarded by mutex_

  std::thread thread_;
};

}  // namespace db::testing
