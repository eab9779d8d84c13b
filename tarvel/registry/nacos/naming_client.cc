#include "tarvel/registry/nacos/naming_client.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include "tarvel/registry/nacos/instance_list.h"

namespace tarvel::nacos {
namespace {

using std::chrono::milliseconds;

constexpr char kDefaultGroup[] = "DEFAULT_GROUP";
constexpr char kInstancePath[] = "/v1/ns/instance";
constexpr char kListPath[] = "/v1/ns/instance/list";
constexpr char kBeatPath[] = "/v1/ns/instance/beat";
// Used when neither the configuration nor the server's reply gives an interval.
constexpr milliseconds kDefaultBeatInterval{5000};
// The "code" of a beat reply on which sendBeat registers the instance again.
constexpr int kBeatUnknownInstance = 20404;
// Enough of a refusal's body to say why, without copying a whole page into an error.
constexpr size_t kMaxReasonBytes = 256;

std::string groupOf(const std::string& group) { return group.empty() ? kDefaultGroup : group; }

// Example: an empty group and the service svc give DEFAULT_GROUP@@svc.
std::string groupedName(const std::string& group, const std::string& service) {
  return groupOf(group) + "@@" + service;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",";
    out += parts[i];
  }
  return out;
}

// Serves as query string and as form body alike. Names and values are escaped, so an & or = inside
// a value cannot split it. Example: ephemeral=true&port=8080.
std::string encoded(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += "&";
    out += base::QueryEscape(name) + "=" + base::QueryEscape(value);
  }
  return out;
}

// An IPv6 address goes in brackets.
std::string hostForUrl(const std::string& ip) {
  return ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// The integer `name` of a JSON object; 0 when it is missing or not an integer.
int64_t integerField(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// `value` as compact JSON; an error, where the library would throw, when one of its texts is
// not valid UTF-8, which JSON cannot carry. Names, addresses and metadata are the caller's bytes.
base::Result<std::string> jsonText(const nlohmann::json& value, std::string_view what) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Error::Format("nacos: cannot encode the {}: {}", what, e.what());
  }
}

// Instances in a fixed order, so that a reordered answer does not count as a change.
std::vector<Instance> sorted(std::vector<Instance> instances) {
  std::sort(instances.begin(), instances.end(), [](const Instance& a, const Instance& b) {
    return std::tie(a.ip, a.port, a.cluster_name) < std::tie(b.ip, b.port, b.cluster_name);
  });
  return instances;
}

}  // namespace

base::Error CheckServer(const ServerConfig& server) {
  if (server.ip_addr.empty() || server.port == 0 || server.port > 65535) {
    return base::Error::Format("nacos: invalid naming server {}:{}", server.ip_addr, server.port);
  }
  if (server.scheme != "http" && server.scheme != "https") {
    return base::Error::Format("nacos: naming server {}:{}: scheme {:?}: want http or https",
                               server.ip_addr, server.port, server.scheme);
  }
  return {};
}

base::Result<std::unique_ptr<NamingClient>> NamingClient::Create(
    ClientConfig config, std::vector<ServerConfig> servers) {
  if (servers.empty()) return base::Error::New("nacos: no naming server configured");
  for (const ServerConfig& server : servers) {
    if (base::Error err = CheckServer(server)) return err;
  }
  if (config.timeout <= milliseconds(0) || config.listen_interval <= milliseconds(0) ||
      config.beat_interval < milliseconds(0)) {
    return base::Error::New("nacos: time-outs and intervals must be positive");
  }
  return std::make_unique<NamingClient>(ConstructionKey(), std::move(config), std::move(servers));
}

NamingClient::NamingClient(ConstructionKey, ClientConfig config, std::vector<ServerConfig> servers)
    : config_(std::move(config)),
      servers_(std::move(servers)),
      http_({.max_body_bytes = kMaxAnswerBytes, .ca_file = config_.ca_file}) {
  beat_thread_ = std::thread([this] { beatLoop(); });
  poll_thread_ = std::thread([this] { pollLoop(); });
}

NamingClient::~NamingClient() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that a loop cannot test the flag, miss the notification and then go
    // to sleep.
    stopping_ = true;
  }
  beat_wake_.notify_all();
  poll_wake_.notify_all();
  // The joins wait for a beat or callback under way to finish. The client must therefore not be
  // destroyed from a callback, which runs on the poll thread and would have to join itself.
  beat_thread_.join();
  poll_thread_.join();
}

base::Result<base::HttpResponse> NamingClient::call(const std::string& method,
                                                    const std::string& path, const Params& params) {
  base::Error last;
  for (const ServerConfig& server : servers_) {
    base::HttpRequest request;
    request.method = method;
    request.timeout = config_.timeout;
    request.url = server.scheme + "://" + hostForUrl(server.ip_addr) + ":" +
                  std::to_string(server.port) + server.context_path + path;
    if (method == "GET" || method == "DELETE") {
      request.url += "?" + encoded(params);
    } else {
      request.body = encoded(params);
      request.content_type = "application/x-www-form-urlencoded";
    }
    base::Result<base::HttpResponse> answer = http_.Do(request);
    if (!answer.ok()) {
      last = answer.error.Wrap("nacos");
      continue;
    }
    if (answer.value.status == 200) return answer;
    last =
        base::Error::Format("nacos: {} {} answered {}: {}", method, request.url,
                            answer.value.status_text, answer.value.body.substr(0, kMaxReasonBytes));
    if (answer.value.status < 500) break;
  }
  return last;
}

std::string NamingClient::namespaceOf(const std::string& tenant) const {
  return tenant.empty() ? config_.namespace_id : tenant;
}

void NamingClient::addNamespace(Params& params, const std::string& tenant) const {
  // Without one the server takes its default namespace.
  if (std::string ns = namespaceOf(tenant); !ns.empty()) params.emplace_back("namespaceId", ns);
}

// Leaves beats_ alone, so that sendBeat can use it to register an instance again without resetting
// its entry.
base::Result<bool> NamingClient::sendRegister(const RegisterInstanceParam& param) {
  base::Result<std::string> metadata = jsonText(nlohmann::json(param.metadata), "metadata");
  if (!metadata.ok()) return metadata.error;
  Params params = {{"serviceName", groupedName(param.group_name, param.service_name)},
                   {"groupName", groupOf(param.group_name)},
                   {"ip", param.ip},
                   {"port", std::to_string(param.port)},
                   {"weight", fmt::format("{}", param.weight)},
                   {"enable", boolText(param.enable)},
                   {"healthy", boolText(param.healthy)},
                   {"ephemeral", boolText(param.ephemeral)},
                   {"clusterName", param.cluster_name},
                   {"metadata", std::move(metadata.value)}};
  addNamespace(params, param.tenant);
  base::Result<base::HttpResponse> answer = call("POST", kInstancePath, params);
  if (!answer.ok()) return answer.error;
  // Another body with status 200 gives a successful result holding false, not an error, so callers
  // have to look at both.
  return answer.value.body == "ok";
}

base::Result<bool> NamingClient::RegisterInstance(const RegisterInstanceParam& param) {
  base::Result<bool> registered = sendRegister(param);
  // Beats are kept only for ephemeral instances that the server accepted.
  if (registered.ok() && registered.value && param.ephemeral) {
    std::string grouped = groupedName(param.group_name, param.service_name);
    std::string key = namespaceOf(param.tenant) + "#" + grouped + "#" + param.ip + "#" +
                      std::to_string(param.port) + "#" + param.cluster_name;
    {
      std::lock_guard lock(mutex_);
      // Registering the same instance again replaces its entry. The first beat is due one interval
      // from now, as the registration has only just gone out.
      beats_[key] = Beat{param, grouped, Clock::now() + beatInterval(milliseconds(0))};
    }
    // The beat thread may be asleep with no time limit, or until a later entry is due.
    beat_wake_.notify_all();
  }
  return registered;
}

base::Result<bool> NamingClient::DeregisterInstance(const DeregisterInstanceParam& param) {
  std::string grouped = groupedName(param.group_name, param.service_name);
  std::string key = namespaceOf(param.tenant) + "#" + grouped + "#" + param.ip + "#" +
                    std::to_string(param.port) + "#" + param.cluster;
  {
    // Released before the exchange lock is taken: beatLoop takes the two in the opposite order,
    // and holding this one while waiting could deadlock.
    std::lock_guard lock(mutex_);
    // Done before the request and whatever its outcome, so beats end even when the deregistration
    // fails. A key that is not there, as for an instance that is not ephemeral, is no error.
    beats_.erase(key);
  }
  // A beat already under way finishes before the deregistration goes out.
  { std::lock_guard wait_for_beat(beat_exchange_mutex_); }

  Params params = {{"serviceName", grouped},
                   {"groupName", groupOf(param.group_name)},
                   {"ip", param.ip},
                   {"port", std::to_string(param.port)},
                   {"clusterName", param.cluster},
                   {"ephemeral", boolText(param.ephemeral)}};
  addNamespace(params, param.tenant);
  base::Result<base::HttpResponse> answer = call("DELETE", kInstancePath, params);
  if (!answer.ok()) return answer.error;
  return answer.value.body == "ok";
}

base::Result<std::vector<Instance>> NamingClient::fetchInstances(
    const std::string& service, const std::string& group, const std::vector<std::string>& clusters,
    bool healthy_only) {
  Params params = {{"serviceName", groupedName(group, service)},
                   {"groupName", groupOf(group)},
                   {"clusters", joined(clusters)},
                   {"healthyOnly", boolText(healthy_only)}};
  // The empty tenant selects the configured namespace, as lookups carry none of their own.
  addNamespace(params, "");
  base::Result<base::HttpResponse> answer = call("GET", kListPath, params);
  if (!answer.ok()) return answer.error;
  return ParseInstanceList(answer.value.body);
}

base::Result<std::vector<Instance>> NamingClient::SelectInstances(
    const SelectInstancesParam& param) {
  base::Result<std::vector<Instance>> all =
      fetchInstances(param.service_name, param.group_name, param.clusters, param.healthy_only);
  if (!all.ok()) return all.error;
  std::vector<Instance> selected;
  for (Instance& instance : all.value) {
    // Filters again whatever the server returned: an instance that is disabled or has weight 0 is
    // left out even if healthy, and an unhealthy one stays only when healthy_only is false.
    if (instance.enabled && instance.weight > 0 && (!param.healthy_only || instance.healthy)) {
      selected.push_back(std::move(instance));
    }
  }
  // An empty selection is an error, whether the server knew no instance or the filter removed them
  // all.
  if (selected.empty()) return base::Error::New(kInstanceListEmpty);
  return selected;
}

base::Error NamingClient::Subscribe(std::shared_ptr<const SubscribeParam> param) {
  if (!param || !param->callback || param->service_name.empty()) {
    return base::Error::New("nacos: a subscription needs a service name and a callback");
  }
  {
    std::lock_guard lock(mutex_);
    for (const Subscription& subscription : subscriptions_) {
      // Compared by pointer: two objects with equal contents are two subscriptions, and
      // Unsubscribe needs the very pointer given here.
      if (subscription.param == param) {
        return base::Error::Format("nacos: service[{}] is already subscribed", param->service_name);
      }
    }
    // Due at once and with no last list, so the first answer that poll accepts is always reported.
    subscriptions_.push_back({std::move(param), std::nullopt, Clock::now()});
  }
  poll_wake_.notify_all();
  return {};
}

// The callback runs with callback_mutex_ held, so a call from inside a callback would take that
// mutex a second time on the same thread.
base::Error NamingClient::Unsubscribe(const std::shared_ptr<const SubscribeParam>& param) {
  {
    // Ends before the callback lock is taken, because poll takes callback_mutex_ first and this
    // one second.
    std::lock_guard lock(mutex_);
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [&](const Subscription& s) { return s.param == param; });
    if (it == subscriptions_.end()) {
      return base::Error::Format("nacos: service[{}] is not subscribed",
                                 param ? param->service_name : "");
    }
    subscriptions_.erase(it);
  }
  // A callback already under way finishes before this returns.
  std::lock_guard wait_for_callback(callback_mutex_);
  return {};
}

// The configured interval wins, then the server's, then the default. Example: with 0 configured,
// an answer of 3000 ms gives 3000 and an answer of 0 gives 5000; with 1000 configured, both give
// 1000.
milliseconds NamingClient::beatInterval(milliseconds answered) const {
  if (config_.beat_interval > milliseconds(0)) return config_.beat_interval;
  return answered > milliseconds(0) ? answered : kDefaultBeatInterval;
}

base::Result<milliseconds> NamingClient::sendBeat(const Beat& beat) {
  const RegisterInstanceParam& instance = beat.instance;
  nlohmann::json body = {{"cluster", instance.cluster_name},
                         {"ip", instance.ip},
                         {"port", instance.port},
                         {"serviceName", beat.grouped_service},
                         {"weight", instance.weight},
                         {"metadata", nlohmann::json(instance.metadata)},
                         {"scheduled", false}};
  base::Result<std::string> encoded = jsonText(body, "beat");
  if (!encoded.ok()) return encoded.error;
  Params params = {{"serviceName", beat.grouped_service},
                   {"groupName", groupOf(instance.group_name)},
                   {"ip", instance.ip},
                   {"port", std::to_string(instance.port)},
                   {"clusterName", instance.cluster_name},
                   {"beat", std::move(encoded.value)}};
  addNamespace(params, instance.tenant);
  base::Result<base::HttpResponse> answer = call("PUT", kBeatPath, params);
  if (!answer.ok()) return answer.error;
  nlohmann::json reply = nlohmann::json::parse(answer.value.body, nullptr, false);
  // The server did answer, so the beat counts as sent even though the reply names no interval.
  if (!reply.is_object()) return beatInterval(milliseconds(0));
  // The server does not know the instance, so it is registered again from the stored parameters.
  // The result is not looked at, since the next beat comes round either way.
  if (integerField(reply, "code") == kBeatUnknownInstance) sendRegister(instance);
  // A missing or non-integer field reads as 0 and so falls back to the default.
  return beatInterval(milliseconds(integerField(reply, "clientBeatInterval")));
}

// Looks for the earliest entry afresh after each wait and each beat, since entries may come and go
// whenever the lock is released.
void NamingClient::beatLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto next = std::min_element(beats_.begin(), beats_.end(), [](const auto& a, const auto& b) {
      return a.second.due < b.second.due;
    });
    if (next == beats_.end()) {
      // Nothing to time, so only a notification from RegisterInstance or the destructor matters; a
      // spurious wake-up just runs the loop again.
      beat_wake_.wait(lock);
      continue;
    }
    // A copy: the entry may go while the lock is released during the wait.
    const Clock::time_point due = next->second.due;
    if (due > Clock::now()) {
      beat_wake_.wait_until(lock, due);
      continue;
    }
    // Key and beat are copied because the entry may be erased once the lock is released.
    std::string key = next->first;
    Beat beat = next->second;
    // Released so that a slow server does not block the public methods for the length of a
    // time-out.
    lock.unlock();
    milliseconds interval;
    {
      // Pairs with DeregisterInstance, which erases the key and then takes this lock: either it
      // waits for this beat to end, or the check below finds the key gone.
      std::lock_guard exchange(beat_exchange_mutex_);
      // Deregistered while this thread was waiting for the exchange lock: send nothing.
      bool still_registered;
      {
        std::lock_guard check(mutex_);
        still_registered = beats_.contains(key);
      }
      interval = milliseconds(0);
      if (still_registered) {
        base::Result<milliseconds> sent = sendBeat(beat);
        // A failed beat is tried again at the next interval; the server tolerates a few missed
        // ones.
        interval = sent.ok() ? sent.value : beatInterval(milliseconds(0));
      }
    }
    lock.lock();
    // Looked up again so that an entry erased during the exchange does not return. The interval
    // counts from the end of the exchange: a beat that takes 2 s with an interval of 5 s is
    // followed by the next 7 s after it began.
    if (auto it = beats_.find(key); it != beats_.end()) it->second.due = Clock::now() + interval;
  }
}

void NamingClient::pollLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto next = std::min_element(
        subscriptions_.begin(), subscriptions_.end(),
        [](const Subscription& a, const Subscription& b) { return a.due < b.due; });
    if (next == subscriptions_.end()) {
      poll_wake_.wait(lock);
      continue;
    }
    const Clock::time_point due = next->due;  // a copy, as in beatLoop
    if (due > Clock::now()) {
      poll_wake_.wait_until(lock, due);
      continue;
    }
    // Set before unlocking, as another thread may change the list meanwhile and leave the iterator
    // invalid. The interval thus counts from the start of the poll, and a failed poll also waits
    // for the next turn.
    next->due = Clock::now() + config_.listen_interval;
    // Shared ownership keeps the parameters and their callback alive if the subscription is
    // removed during the poll.
    std::shared_ptr<const SubscribeParam> param = next->param;
    lock.unlock();
    poll(param);
    lock.lock();
  }
}

void NamingClient::poll(const std::shared_ptr<const SubscribeParam>& param) {
  // Asks for unhealthy instances too and applies none of the filtering of SelectInstances, so the
  // callback sees the whole list.
  base::Result<std::vector<Instance>> fetched =
      fetchInstances(param->service_name, param->group_name, param->clusters, false);
  // The callback is not told of a failed fetch; the last list stays and the next poll tries again.
  if (!fetched.ok()) return;
  // Unless configured otherwise, an empty answer is passed over and the subscriber keeps the list
  // it had.
  if (fetched.value.empty() && !config_.update_cache_when_empty) return;

  // Held from the check below until the callback returns, so Unsubscribe either removes the entry
  // before the check or waits for the callback to end.
  std::lock_guard callback_lock(callback_mutex_);
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [&](const Subscription& s) { return s.param == param; });
    if (it == subscriptions_.end()) return;  // unsubscribed meanwhile
    // The sorted copy serves only for comparison: the same hosts in another order cause no
    // callback, and the callback gets the server's order.
    std::vector<Instance> current = sorted(fetched.value);
    if (it->last && *it->last == current) return;
    it->last = std::move(current);
  }
  // mutex_ is free again here, so the callback can call Subscribe on this client without blocking
  // on itself.
  param->callback(fetched.value, base::Error());
}

}  // namespace tarvel::nacos
