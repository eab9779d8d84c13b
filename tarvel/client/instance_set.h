#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarvel/client/balancer.h"
#include "tarvel/client/client.h"
#include "tarvel/client/ejection_backoff.h"

namespace tarvel::client {

// Opens a connection to an instance ("host:port").
using Dialer = std::function<base::Result<std::unique_ptr<Client>>(const std::string& addr)>;

// One connection to one instance of a service, shared by the calls that run on it. It closes
// when the last call on it and the instance set have let it go, so that a call already running
// on an instance that left the service may finish.
//
// Thread-safety: every method may be called from any thread.
class Endpoint {
 public:
  Endpoint(std::string addr, std::unique_ptr<Client> client)
      : addr_(std::move(addr)), client_(std::move(client)) {}

  const std::string& Addr() const { return addr_; }
  Client& Connection() const { return *client_; }

  // Whether new calls may start here: the connection has not failed nor been given up on.
  bool Usable() const { return !broken_.load(std::memory_order_acquire); }
  int64_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

  // Whether a call has been answered on this connection.
  bool Answered() const { return answered_.load(std::memory_order_relaxed); }

 private:
  friend class InstanceSet;
  friend class Lease;

  const std::string addr_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> answered_{false};
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int> timeouts_in_row_{0};  // calls timed out since the last answer
  // Last, so that it closes first: closing runs the OnBroken callback, which marks broken_.
  const std::unique_ptr<Client> client_;
};

// One call's hold on an endpoint: counts the call as under way until it is destroyed.
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::shared_ptr<Endpoint> endpoint);
  ~Lease();
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return endpoint_ != nullptr; }
  Endpoint* operator->() const { return endpoint_.get(); }
  Endpoint* get() const { return endpoint_.get(); }

  // The call got its reply.
  void Answered() {
    // Read first: calls of every thread share these, and a read does not take the line away.
    if (!endpoint_->Answered()) endpoint_->answered_.store(true, std::memory_order_relaxed);
    if (endpoint_->timeouts_in_row_.load(std::memory_order_relaxed) != 0) {
      endpoint_->timeouts_in_row_.store(0, std::memory_order_relaxed);
    }
  }

 private:
  std::shared_ptr<Endpoint> endpoint_;
};

// What the instance set knows of one instance.
struct InstanceStatus {
  enum class State {
    kConnecting,  // listed, not dialed yet
    kReady,       // connected; takes calls
    kEjected,     // its connection failed, was refused or stayed silent; tried again later
  };
  std::string addr;
  State state = State::kConnecting;
  int64_t in_flight = 0;
};

// The text of a state: "connecting", "ready" or "ejected".
const char* StateName(InstanceStatus::State state);

struct InstanceSetOptions {
  BalancePolicy policy = BalancePolicy::kRoundRobin;
  // Delays of the ejection back-off (EjectionBackoff).
  std::chrono::milliseconds first_ejection{200};
  std::chrono::milliseconds max_ejection{10000};
  // Calls timed out in a row, without an answer between them, after which an instance is
  // ejected; 0: never.
  int ejection_timeouts = 3;
  // Called on a dial thread for each dial; must return within a bounded time (the set waits
  // for the dials under way when it is destroyed).
  Dialer dial;
  // The most dials under way at once, each on a thread of its own; the other instances that
  // are due wait their turn, first due first dialed. At least 1. Default: 32.
  int max_dials = 32;
  // Starts one dial thread; the default is runtime::StartDetachedThread. Tests replace it to
  // see what the set does when the system refuses a thread.
  std::function<base::Error(std::function<void()> body)> start_thread;
  // Called on any thread, without locks held, when a connection fails or a dial ends and
  // Maintain has work.
  std::function<void()> wake;
};

// The instances of one service and one connection to each ready one.
//
// SetAddresses takes the instance list of the naming service; Maintain, run by one maintenance
// thread, queues dials of the instances that are new or due to be tried again, and sets aside
// those whose connection failed. The queue (at most one entry per listed instance) is served
// first in, first out by at most max_dials dial threads, which end when it is empty: however
// long the list, the dials cost at most max_dials threads. When the system refuses a thread,
// the dials wait for a running one, or for the next Maintain when none runs; nothing fails. An
// instance on which calls keep timing out (ejection_timeouts in a row) is set aside too: its
// connection is closed, so that the calls still waiting on it fail at once as on a lost
// connection. Pick chooses a ready instance for a call.
//
// Thread-safety: Pick and Instances may be called from any number of threads; SetAddresses and
// Maintain from one thread at a time. Callbacks of the connections (OnBroken) only mark and wake.
// The set must outlive the leases it hands out.
class InstanceSet {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InstanceSet(InstanceSetOptions options);
  ~InstanceSet();
  InstanceSet(const InstanceSet&) = delete;
  InstanceSet& operator=(const InstanceSet&) = delete;

  // The instances from now on. New ones are dialed by the next Maintain; ones no longer listed
  // take no new calls, and their connections close when their calls have finished.
  void SetAddresses(const std::vector<std::string>& addrs);

  // Queues dials of the instances that are new or whose back-off has passed, starts dial
  // threads for them, and ejects those whose connection failed (a failed dial's back-off counts
  // from when it failed). Returns at once, when Maintain is due next (Clock::time_point::max()
  // when only a change or the end of a dial would make it due).
  Clock::time_point Maintain(Clock::time_point now);

  // Waits for the first round of the dials queued now: until no dial is under way or queued, or
  // as many dials have ended as could run at once (max_dials), or no dial thread runs; once an
  // instance is ready, until `enough` at the latest.
  void AwaitDials(Clock::time_point enough);

  // A ready instance for a call, other than `excluded` (may be null); empty when there is none.
  Lease Pick(const Endpoint* excluded);

  // Marks the endpoint's connection as failed (also done by the connection itself).
  void MarkBroken(Endpoint& endpoint);

  // A call on the endpoint timed out: after ejection_timeouts in a row, closes its connection.
  void TimedOut(Endpoint& endpoint);

  // Every listed instance, in address order.
  std::vector<InstanceStatus> Instances() const;

 private:
  using Endpoints = std::vector<std::shared_ptr<Endpoint>>;
  enum class Dial { kNone, kQueued, kRunning };
  struct Instance {
    explicit Instance(const InstanceSetOptions& options)
        : backoff(options.first_ejection, options.max_ejection) {}
    std::shared_ptr<Endpoint> endpoint;  // null unless ready
    bool ejected = false;
    Dial dial = Dial::kNone;
    uint64_t ticket = 0;           // when queued: its key in dial_queue_
    Clock::time_point retry_at{};  // when ejected: the next attempt
    EjectionBackoff backoff;
  };

  // Publishes the ready endpoints for Pick and returns the list they replace, to be let go of
  // after mutex_ (letting go may close connections). Requires mutex_.
  std::shared_ptr<const Endpoints> publishLocked();
  // Starts `count` dial threads (already counted in dial_threads_); returns whether one failed.
  bool startDialThreads(int count);
  // The body of a dial thread: dials the queued instances until the queue is empty.
  void dialLoop();
  // Dials `addr`, taken from the queue as `ticket`, and takes the outcome in.
  void dial(const std::string& addr, uint64_t ticket);

  const InstanceSetOptions options_;
  Balancer balancer_;

  mutable std::mutex mutex_;
  std::map<std::string, Instance> instances_;  // GUARDED_BY(mutex_)
  // GUARDED_BY(mutex_): the instances waiting for a dial thread, by the order they were queued.
  std::map<uint64_t, std::string> dial_queue_;
  uint64_t next_ticket_ = 0;     // GUARDED_BY(mutex_)
  int running_dials_ = 0;        // GUARDED_BY(mutex_)
  uint64_t ended_dials_ = 0;     // GUARDED_BY(mutex_): ever
  int dial_threads_ = 0;         // GUARDED_BY(mutex_): alive, or being started
  bool refusal_logged_ = false;  // GUARDED_BY(mutex_): since a dial thread last started
  bool stopping_ = false;        // GUARDED_BY(mutex_)
  // Signalled under mutex_ when a dial ends and when a dial thread ends.
  std::condition_variable dial_ended_;

  // The ready endpoints, replaced as a whole; what Pick chooses from. Shared by the calls, so
  // that a caller preempted while choosing holds up no other.
  mutable std::shared_mutex ready_mutex_;
  std::shared_ptr<const Endpoints> ready_;  // GUARDED_BY(ready_mutex_)
};

}  // namespace tarvel::client
