#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::nacos {

// Settings of a NamingClient.
struct ClientConfig {
  // Time limit of one HTTP exchange with the naming server.
  std::chrono::milliseconds timeout{10000};
  // How often each subscribed service's instance list is fetched.
  std::chrono::milliseconds listen_interval{30000};
  // Time between beats of an ephemeral instance; zero: the interval the server answers, else
  // 5000 ms.
  std::chrono::milliseconds beat_interval{0};
  // The namespace of every call that names no tenant; empty: the server's default ("public").
  std::string namespace_id;
  // Whether a subscription reports a fetched list that is empty; when false an empty list is
  // treated as a passing fault and the last list stays.
  bool update_cache_when_empty = true;
  // PEM file of the CAs that verify the certificates of "https" servers; empty: the system's
  // store. Verification (chain and host name) is always on.
  std::string ca_file = {};
};

// One naming server: base address "scheme://ip_addr:port" followed by `context_path`.
struct ServerConfig {
  std::string ip_addr;
  uint64_t port = 0;
  std::string context_path = "/nacos";
  std::string scheme = "http";  // "http" or "https"
};

// Success when `server` can be dialled: an address, a port from 1 to 65535 and the scheme "http"
// or "https"; else an error naming them. Create refuses a server that fails it.
base::Error CheckServer(const ServerConfig& server);

// An instance as the naming server reports it.
struct Instance {
  std::string instance_id;
  std::string ip;
  uint64_t port = 0;
  double weight = 0;
  bool healthy = false;
  bool enabled = false;
  // Whether the instance may take calls; servers that do not report it mean `healthy`.
  bool valid = false;
  bool ephemeral = false;
  std::string cluster_name;
  std::string service_name;  // as the server names it, "group@@service"
  std::map<std::string, std::string> metadata;

  bool operator==(const Instance&) const = default;
};

// An empty group name means "DEFAULT_GROUP"; an empty tenant means ClientConfig::namespace_id;
// an empty cluster name the server's default cluster.
struct RegisterInstanceParam {
  std::string ip;
  uint64_t port = 0;
  double weight = 1;
  bool enable = true;
  bool healthy = true;
  bool ephemeral = true;
  std::string cluster_name;
  std::string service_name;
  std::string group_name;
  std::string tenant;
  std::map<std::string, std::string> metadata;
};

struct DeregisterInstanceParam {
  std::string ip;
  uint64_t port = 0;
  std::string tenant;
  std::string cluster;
  std::string service_name;
  std::string group_name;
  bool ephemeral = true;
};

struct SelectInstancesParam {
  std::string service_name;
  std::vector<std::string> clusters;  // joined with ","; empty entries: every cluster
  std::string group_name;
  bool healthy_only = true;
};

// Called with the service's whole instance list, healthy or not; the error is always success
// (a failed fetch is not reported, the last list simply stays).
using SubscribeCallback =
    std::function<void(const std::vector<Instance>& services, const base::Error& error)>;

struct SubscribeParam {
  std::string service_name;
  std::vector<std::string> clusters;
  std::string group_name;
  SubscribeCallback callback;
};

// The text of SelectInstances' error when a service has no instance to offer.
inline constexpr char kInstanceListEmpty[] = "instance list is empty!";

// A minimal Nacos naming client over the Open API v1. An answer whose body passes
// NamingClient::kMaxAnswerBytes fails like an exchange that fails.
//
// Ephemeral instances registered through the client are kept alive by beats from a thread of
// the client, registering again when the server no longer knows them. A beat that fails, also
// one whose body cannot be encoded because a text of the instance is not valid UTF-8, is tried
// again at the next interval; it never ends the thread. Subscriptions are served
// by polling the instance list from a second thread, every listen interval, starting at once:
// the callback runs on that thread on the first successful fetch and whenever the list changes.
// Requests go to the first server of the list that answers; a server that cannot be reached or
// fails (5xx) passes the request on to the next.
//
// Thread-safety: every method may be called from any thread. Callbacks must not call Subscribe
// or Unsubscribe. Destruction wakes both threads and joins them (waiting at most for an exchange
// already under way, bounded by the time-out); no callback runs after it.
class NamingClient {
 public:
  // The largest answer taken (an instance list of some ten thousand instances).
  static constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

  // Fails when `servers` is empty or names an invalid server (no address, a port out of range,
  // a scheme other than "http" and "https"), or a time setting is not positive (the beat
  // interval may be zero).
  static base::Result<std::unique_ptr<NamingClient>> Create(ClientConfig config,
                                                            std::vector<ServerConfig> servers);
  // Only through Create; the key keeps the constructor to this class.
  class ConstructionKey {
    friend class NamingClient;
    ConstructionKey() = default;
  };
  NamingClient(ConstructionKey, ClientConfig config, std::vector<ServerConfig> servers);
  ~NamingClient();
  NamingClient(const NamingClient&) = delete;
  NamingClient& operator=(const NamingClient&) = delete;

  // True when the server answered "ok"; false when it answered something else; an error when
  // the exchange failed or the server refused, or, with nothing sent, when the metadata holds a
  // text that is not valid UTF-8.
  base::Result<bool> RegisterInstance(const RegisterInstanceParam& param);
  // Stops the instance's beats, then deregisters it.
  base::Result<bool> DeregisterInstance(const DeregisterInstanceParam& param);

  // The enabled instances of positive weight (healthy ones only when asked); the error
  // kInstanceListEmpty when there are none.
  base::Result<std::vector<Instance>> SelectInstances(const SelectInstancesParam& param);

  // Starts polling for `param`, which is identified by its address from now on. After
  // Unsubscribe returns its callback is not called again.
  base::Error Subscribe(std::shared_ptr<const SubscribeParam> param);
  base::Error Unsubscribe(const std::shared_ptr<const SubscribeParam>& param);

 private:
  struct Beat {
    RegisterInstanceParam instance;
    std::string grouped_service;
    std::chrono::steady_clock::time_point due;
  };
  struct Subscription {
    std::shared_ptr<const SubscribeParam> param;
    std::optional<std::vector<Instance>> last;  // none before the first successful fetch
    std::chrono::steady_clock::time_point due;
  };
  using Clock = std::chrono::steady_clock;
  // Request parameters, names and values unescaped.
  using Params = std::vector<std::pair<std::string, std::string>>;

  // Sends `method` `path` with `params` (a query for GET and DELETE, a form body otherwise) to
  // the servers in turn.
  base::Result<base::HttpResponse> call(const std::string& method, const std::string& path,
                                        const Params& params);
  base::Result<bool> sendRegister(const RegisterInstanceParam& param);
  base::Result<std::vector<Instance>> fetchInstances(const std::string& service,
                                                     const std::string& group,
                                                     const std::vector<std::string>& clusters,
                                                     bool healthy_only);
  std::string namespaceOf(const std::string& tenant) const;
  void addNamespace(Params& params, const std::string& tenant) const;
  std::chrono::milliseconds beatInterval(std::chrono::milliseconds answered) const;
  // Sends one beat; the interval until the next one, or why the beat failed (the exchange, or
  // a name, address or metadata text that is not valid UTF-8 and so cannot go into its body).
  base::Result<std::chrono::milliseconds> sendBeat(const Beat& beat);

  void beatLoop();
  void pollLoop();
  // Fetches one subscription's list and reports it when it changed.
  void poll(const std::shared_ptr<const SubscribeParam>& param);

  // Constant after construction.
  const ClientConfig config_;
  const std::vector<ServerConfig> servers_;
  base::HttpClient http_;

  std::mutex mutex_;
  std::condition_variable beat_wake_;
  std::condition_variable poll_wake_;
  bool stopping_ = false;                    // guarded by mutex_
  std::map<std::string, Beat> beats_;        // by instance key; guarded by mutex_
  std::vector<Subscription> subscriptions_;  // guarded by mutex_

  // Held while one beat (and the registration it may cause) is under way, so that
  // DeregisterInstance can wait for it and no beat revives a deregistered instance.
  std::mutex beat_exchange_mutex_;
  // Held while a callback runs, so that Unsubscribe can wait for it.
  std::mutex callback_mutex_;

  std::thread beat_thread_;
  std::thread poll_thread_;
};

}  // namespace tarvel::nacos
