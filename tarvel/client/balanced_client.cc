#include "tarvel/client/balanced_client.h"

#include <algorithm>

#include "tarvel/errors.h"

namespace tarvel::client {

using Clock = InstanceSet::Clock;
using std::chrono::milliseconds;

namespace {

// How long New waits for the other instances' dials once one instance is ready.
constexpr milliseconds kFirstDialsGrace{200};

// Whether `err` is the answer of an instance that does not serve `service` (any longer: it is
// closing), which has not run the call.
bool notServed(const base::Error& err, std::string_view service) {
  // The whole text must match, so the same error about another service does not count.
  return err && err.text() == kServiceNotFound + std::string(service);
}

// Whether `err` is an instance's refusal at its limit of calls in flight, or a stopping
// instance's answer: the call did not run, or was given up.
bool refusedHere(const base::Error& err) {
  return err && (err.text() == kOverloaded || err.text() == kShuttingDown);
}

InstanceSetOptions setOptions(const BalancedClientOptions& options, std::function<void()> wake) {
  InstanceSetOptions set;
  set.policy = options.policy;
  set.first_ejection = options.first_ejection;
  set.max_ejection = options.max_ejection;
  set.ejection_timeouts = options.ejection_timeouts;
  set.max_dials = options.max_dials;
  set.dial =
      options.dial ? options.dial : [connection = options.connection](const std::string& addr) {
        return Client::Dial(addr, connection);
      };
  set.wake = std::move(wake);
  return set;
}

}  // namespace

base::Result<std::unique_ptr<BalancedClient>> BalancedClient::New(
    std::shared_ptr<Registry> registry, std::string service_name, BalancedClientOptions options) {
  if (!registry) return base::Error::New("tarvel.client: no registry given");
  if (service_name.empty()) return base::Error::New("tarvel.client: no service name given");
  if (options.refresh_interval.count() <= 0 || options.first_ejection.count() <= 0 ||
      options.max_ejection < options.first_ejection || options.overload_cooling.count() < 0) {
    return base::Error::New("tarvel.client: intervals must be positive, the ejection's growing");
  }
  if (options.ejection_timeouts < 0) {
    return base::Error::New("tarvel.client: ejection_timeouts must not be negative");
  }
  if (options.max_dials < 1) return base::Error::New("tarvel.client: max_dials must be positive");
  return std::make_unique<BalancedClient>(Token{}, std::move(registry), std::move(service_name),
                                          std::move(options));
}

BalancedClient::BalancedClient(Token, std::shared_ptr<Registry> registry, std::string service_name,
                               BalancedClientOptions options)
    : registry_(std::move(registry)),
      service_name_(std::move(service_name)),
      options_(std::move(options)),
      no_instance_(base::Error::Format("tarvel.client: service \"{}\" has no healthy instance",
                                       service_name_)),
      cooling_(options_.overload_cooling),
      set_(setOptions(options_, [this] { wake(); })) {
  refresh();
  const Clock::time_point started = Clock::now();
  const Clock::time_point due = set_.Maintain(started);
  set_.AwaitDials(started + kFirstDialsGrace);
  maintainer_ = std::thread([this, due] { maintainLoop(due); });
}

BalancedClient::~BalancedClient() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the maintainer cannot miss it between testing its condition and
    // falling asleep.
    stopping_ = true;
  }
  wake_.notify_all();
  maintainer_.join();
}

void BalancedClient::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag holds a wake that comes while the maintainer is busy; the notification alone would
    // be lost.
    woken_ = true;
  }
  wake_.notify_all();
}

void BalancedClient::refresh() {
  std::vector<std::string> addrs;
  for (const ServiceInfo& info : registry_->GetServices(service_name_)) addrs.push_back(info.Addr);
  set_.SetAddresses(addrs);
}

void BalancedClient::maintainLoop(Clock::time_point due) {
  Clock::time_point next_refresh = Clock::now() + options_.refresh_interval;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, std::min(next_refresh, due), [this] { return stopping_ || woken_; });
      if (stopping_) return;
      // Cleared before the upkeep, so a wake during it leads to another round.
      woken_ = false;
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_refresh) {
      refresh();
      // Counted from this round, so a late one is not followed by a burst of refreshes to catch
      // up.
      next_refresh = now + options_.refresh_interval;
    }
    due = set_.Maintain(now);
  }
}

// Picks at most twice to avoid an instance that lately refused for overload. If the second is
// missing or cooling too, the first is used after all: cooling is a preference and never leaves a
// call without an instance.
Lease BalancedClient::pickForCall() {
  Lease lease = set_.Pick(nullptr);
  if (!lease || !cooling_.Cooling(lease->Addr(), Clock::now())) return lease;
  Lease other = set_.Pick(lease.get());
  return other && !cooling_.Cooling(other->Addr(), Clock::now()) ? std::move(other)
                                                                  : std::move(lease);
}

base::Error BalancedClient::Call(std::string_view service, std::string_view method,
                                 const google::protobuf::Message& arg,
                                 google::protobuf::Message* reply, const MetaData* metadata,
                                 milliseconds timeout, std::string* served_by) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Lease lease = pickForCall();
  if (served_by != nullptr) served_by->clear();
  for (int attempt = 0;; ++attempt) {
    if (!lease) return no_instance_;
    if (served_by != nullptr) *served_by = lease->Addr();
    Client& connection = lease->Connection();
    base::Error err = connection.Call(service, method, arg, reply, metadata, timeout);
    if (attempt > 0) return err;
    if (connection.IsConnectionError(err)) {
      set_.MarkBroken(*lease.get());
      if (options_.retry_safe_methods.count(method) == 0) return err;
    } else if (err == ErrTimeout || err == ErrQueueFull) {
      set_.TimedOut(*lease.get());
      if (err == ErrTimeout) return err;
    } else {
      lease.Answered();
      const bool refused = refusedHere(err);
      if (refused) cooling_.Overloaded(lease->Addr(), Clock::now());
      if (!refused && !notServed(err, service)) return err;
    }
    timeout = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (timeout.count() <= 0) return ErrTimeout;
    Lease other = set_.Pick(lease.get());
    if (!other) return err;
    lease = std::move(other);
    reply->Clear();
  }
}

}  // namespace tarvel::client
