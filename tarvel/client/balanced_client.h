#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tarvel/client/client.h"
#include "tarvel/client/instance_set.h"
#include "tarvel/client/overload_cooling.h"
#include "tarvel/header.h"
#include "tarvel/registry.h"

namespace tarvel::client {

struct BalancedClientOptions {
  // How calls choose among the ready instances. Default: round-robin.
  BalancePolicy policy = BalancePolicy::kRoundRobin;
  // Methods that may run twice without harm (lookups). A call of one of them whose connection
  // broke before its reply came is tried once more on another instance; other calls are not.
  std::set<std::string, std::less<>> retry_safe_methods;
  // How often the registry's instance list is read (it costs the registry a cache lookup; the
  // registry's own subscription keeps that list current). Default: 250 ms.
  std::chrono::milliseconds refresh_interval{250};
  // Back-off of an instance whose connection failed or was refused: the first delay before it
  // is tried again, doubled on each further failure up to the second. Defaults: 200 ms, 10 s.
  std::chrono::milliseconds first_ejection{200};
  std::chrono::milliseconds max_ejection{10000};
  // Calls timed out in a row on one instance, without an answer between them, after which the
  // instance is set aside as a failed one; 0: never. Default: 3.
  int ejection_timeouts = 3;
  // The options of each instance's connection (TLS too: each instance's server name is its
  // own host unless tls.server_name is set), for the default dialer. Default: ClientOptions'
  // but a dial limit of 1 s.
  ClientOptions connection{.dial_timeout = std::chrono::milliseconds(1000)};
  // Opens the connection to an instance, on a dial thread, in a bounded time.
  // Default: Client::Dial with `connection`.
  Dialer dial;
  // The most dials under way at once, each on a thread of its own: a registry that lists
  // thousands of silent instances costs this many threads, not one per instance; the others
  // wait their turn, first due first dialed. At least 1. Default: 32.
  int max_dials = 32;
  // How long new calls step around an instance that answered "tarvel.server: overloaded"
  // while another one is ready (OverloadCooling). Default: 100 ms.
  std::chrono::milliseconds overload_cooling{100};
};

// Calls a service by its name in a service registry, over one connection to each of its
// instances.
//
// The registry's list of the service's instances is read every refresh interval: new instances
// are dialed off the thread that keeps the list, at most max_dials at once, and instances that
// left take no new calls while the calls already running on them finish. Each call goes to a ready
// instance chosen by the policy. An instance whose connection fails or is refused, whose dial
// does not finish within its limit, or on which calls keep timing out is set aside and tried
// again after a growing delay; the calls still waiting on an instance set aside for its silence
// fail as on a lost connection. A call that met a full write queue was not sent and goes once
// to another instance whatever its method. A call of a method
// marked safe to retry whose connection broke before its reply came is tried once more on
// another instance, within the call's time limit. An error reply is not retried, but for the
// answer of an instance that does not serve the service (a closing server answers so once it
// has let its service go), for "tarvel.server: overloaded" and for "tarvel.server: shutting
// down" (a stopping instance did not run the call, or gave it up): those go once to another
// instance whatever their method. An instance that answered either is stepped around by new
// calls for a while (BalancedClientOptions::overload_cooling). A
// "tarvel.server: deadline exceeded" answer is never retried: the caller's time is up. With no
// ready instance a call fails at once with an error that names the service. Each attempt sends
// the time left of the call's limit as its "tarvel_timeout".
//
// Example:
//   auto client = tarvel::client::BalancedClient::New(registry, "merchant", options);
//   if (!client.ok()) return client.error;
//   base::Error err = client.value->Call("merchant", "GetMchInfo", arg, &reply);
//
// Thread-safety: Call and Instances may be called from any number of threads at once, but not
// from a callback of Client::Go. Calls must have returned before the client is destroyed.
class BalancedClient {
 public:
  // Reads the instances of `service_name` from `registry` and dials them before returning, so
  // that the first calls find them ready: it returns once every dial has ended, or as many
  // dials as run at once (max_dials), or, once one instance is ready, a short while after it
  // started; the dials left go on behind it. Fails when `service_name` is empty, no registry is
  // given or max_dials is below 1; a service without instances is not a failure (its calls
  // fail until some appear).
  static base::Result<std::unique_ptr<BalancedClient>> New(std::shared_ptr<Registry> registry,
                                                           std::string service_name,
                                                           BalancedClientOptions options = {});

  // Stops following the registry and closes the connections; waits for the dials under way.
  ~BalancedClient();
  BalancedClient(const BalancedClient&) = delete;
  BalancedClient& operator=(const BalancedClient&) = delete;

  // Calls `method` of `service` (the service inside the server, as Client::Call) on an instance,
  // with the time limit `timeout` over every attempt. `served_by`, unless null, gets the
  // address of the instance of the call's last attempt (empty when there was none).
  base::Error Call(std::string_view service, std::string_view method,
                   const google::protobuf::Message& arg, google::protobuf::Message* reply,
                   const MetaData* metadata = nullptr,
                   std::chrono::milliseconds timeout = kDefaultTimeout,
                   std::string* served_by = nullptr);

  // The instances known now, in address order.
  std::vector<InstanceStatus> Instances() const { return set_.Instances(); }

  const std::string& ServiceName() const { return service_name_; }

 private:
  struct Token {};

 public:
  // For New only.
  BalancedClient(Token, std::shared_ptr<Registry> registry, std::string service_name,
                 BalancedClientOptions options);

 private:
  // Reads the registry's list into the instance set.
  void refresh();
  // Runs on maintainer_: refreshes every refresh interval and maintains the instance set when
  // it is due or woken. `due` is when the first Maintain asked to be run again.
  void maintainLoop(InstanceSet::Clock::time_point due);
  void wake();
  // A ready instance for a new call, stepping around one that cools when another is ready.
  Lease pickForCall();

  // Constant after construction.
  const std::shared_ptr<Registry> registry_;
  const std::string service_name_;
  const BalancedClientOptions options_;
  const base::Error no_instance_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // GUARDED_BY(mutex_)
  bool woken_ = false;     // GUARDED_BY(mutex_)

  OverloadCooling cooling_;

  // Declared after what its callbacks use (wake), so that it goes first.
  InstanceSet set_;
  std::thread maintainer_;
};

}  // namespace tarvel::client
