/*
 * Keeps two views of a service's instances: a map by address under mutex_, and a list of the
 * connected endpoints under ready_mutex_, which is replaced as a whole and read by Pick. An
 * address enters through SetAddresses, Maintain starts a thread to dial it, and dial() stores the
 * outcome and publishes a new list. A broken connection only sets a flag and calls wake; the next
 * Maintain takes its endpoint out of the map and sets the time of the retry. Where both locks are
 * needed, mutex_ is taken first and ready_mutex_ inside publishLocked.
 */
#include "tarvel/client/instance_set.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tarvel::client {

Lease::Lease(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {
  // Dereferenced unchecked, so the endpoint must not be null; an empty lease comes from the
  // default constructor.
  endpoint_->in_flight_.fetch_add(1, std::memory_order_relaxed);
}

Lease::~Lease() {
  // A moved-from lease holds null, so the call is taken off the count once, by the lease that
  // ended up with it.
  if (endpoint_) endpoint_->in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

Lease& Lease::operator=(Lease&& other) noexcept {
  // Without this check a self-move would subtract here and again in the destructor.
  if (this != &other) {
    if (endpoint_) endpoint_->in_flight_.fetch_sub(1, std::memory_order_relaxed);
    endpoint_ = std::move(other.endpoint_);
  }
  return *this;
}

const char* StateName(InstanceStatus::State state) {
  switch (state) {
    case InstanceStatus::State::kConnecting:
      return "connecting";
    case InstanceStatus::State::kReady:
      return "ready";
    case InstanceStatus::State::kEjected:
      return "ejected";
  }
  return "unknown";
}

// The balancer reads options_, not the moved-from argument, which relies on options_ being
// declared first. ready_ starts as an empty list, not null, because Pick dereferences it.
InstanceSet::InstanceSet(InstanceSetOptions options)
    : options_(std::move(options)),
      balancer_(options_.policy),
      ready_(std::make_shared<const Endpoints>()) {}

InstanceSet::~InstanceSet() {
  // The dial threads use the map, the locks and options_.wake, so they must end before anything is
  // taken apart.
  for (std::unique_ptr<DialThread>& dial : dial_threads_) dial->thread.join();
  // Connections close outside the locks: closing runs their callbacks.
  std::map<std::string, Instance> instances;
  std::shared_ptr<const Endpoints> ready;
  {
    std::lock_guard lock(mutex_);
    instances.swap(instances_);
  }
  {
    std::lock_guard lock(ready_mutex_);
    ready.swap(ready_);
  }
}

void InstanceSet::SetAddresses(const std::vector<std::string>& addrs) {
  const std::set<std::string> wanted(addrs.begin(), addrs.end());
  Endpoints gone;
  std::shared_ptr<const Endpoints> replaced;
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    // An instance still being dialed has no endpoint here; dial() later fails to find its entry
    // and drops the new connection.
    if (it->second.endpoint) gone.push_back(std::move(it->second.endpoint));
    it = instances_.erase(it);
    changed = true;
  }
  // A known address keeps its entry untouched: connection, back-off and dialing flag. New entries
  // have no endpoint yet, so they alone need no new list.
  for (const std::string& addr : wanted) instances_.try_emplace(addr, options_);
  if (changed) replaced = publishLocked();
  // `gone` and `replaced` are declared before the lock, so they are let go of after it.
}

InstanceSet::Clock::time_point InstanceSet::Maintain(Clock::time_point now) {
  std::erase_if(dial_threads_, [](std::unique_ptr<DialThread>& dial) {
    if (!dial->done.load(std::memory_order_acquire)) return false;
    // done is set as the thread's last step, so this join waits for no dial.
    dial->thread.join();
    return true;
  });
  Endpoints failed;
  std::shared_ptr<const Endpoints> replaced;
  std::vector<std::string> due;
  Clock::time_point next = Clock::time_point::max();
  {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (auto& [addr, instance] : instances_) {
      if (instance.endpoint && !instance.endpoint->Usable()) {
        // Having connected is not enough for the back-off to be told of a success; a call must
        // have been answered on the connection.
        if (instance.endpoint->Answered()) instance.backoff.Succeeded();
        instance.ejected = true;
        instance.retry_at = now + instance.backoff.Failed();
        failed.push_back(std::move(instance.endpoint));
        changed = true;
      }
      // A new instance is due at once, an ejected one from retry_at on. The dialing flag, set
      // under the lock, keeps a later Maintain from starting a second dial for the same entry.
      if (!instance.endpoint && !instance.dialing &&
          (!instance.ejected || instance.retry_at <= now)) {
        instance.dialing = true;
        ++dialing_;
        due.push_back(addr);
      }
      // A dial under way adds no due time, since its end calls wake.
      if (instance.ejected && !instance.dialing && instance.retry_at < next) {
        next = instance.retry_at;
      }
    }
    if (changed) replaced = publishLocked();
  }
  for (std::string& addr : due) {
    auto dial = std::make_unique<DialThread>();
    // The vector may move its unique_ptrs as it grows, but the DialThread itself stays in place,
    // so the thread can keep this pointer.
    DialThread* started = dial.get();
    started->thread = std::thread([this, started, addr = std::move(addr)] {
      this->dial(addr);
      started->done.store(true, std::memory_order_release);
    });
    dial_threads_.push_back(std::move(dial));
  }
  return next;
}

void InstanceSet::dial(const std::string& addr) {
  base::Result<std::unique_ptr<Client>> client = options_.dial(addr);
  // The delay of a failed dial counts from its failure: a slow refusal must not eat it.
  const Clock::time_point dialed_at = Clock::now();
  // Declared before the lock, so that they are let go of after it.
  std::unique_ptr<Client> unwanted;
  std::shared_ptr<const Endpoints> replaced;
  {
    std::lock_guard lock(mutex_);
    // Counts dials, not instances, so it goes down even when the instance has left.
    --dialing_;
    auto it = instances_.find(addr);
    // An address removed and listed again can have two dials running: the first to end clears
    // dialing, and one that finds it cleared is dropped.
    if (it == instances_.end() || !it->second.dialing || it->second.endpoint) {
      // The instance left (or came back and is dialed anew) meanwhile.
      unwanted = std::move(client.value);
    } else if (!client.ok()) {
      Instance& instance = it->second;
      instance.dialing = false;
      instance.ejected = true;
      instance.retry_at = dialed_at + instance.backoff.Failed();
    } else {
      Instance& instance = it->second;
      instance.dialing = false;
      instance.ejected = false;
      instance.endpoint = std::make_shared<Endpoint>(addr, std::move(client.value));
      // A raw pointer, because a shared_ptr held by the connection's own callback would keep the
      // endpoint alive in a cycle.
      Endpoint* endpoint = instance.endpoint.get();
      endpoint->Connection().OnBroken(
          [this, endpoint](const base::Error&) { MarkBroken(*endpoint); });
      replaced = publishLocked();
    }
  }
  dial_ended_.notify_all();
  if (options_.wake) options_.wake();
}

void InstanceSet::AwaitDials(Clock::time_point enough) {
  std::unique_lock lock(mutex_);
  while (dialing_ != 0) {
    const bool any_ready = std::any_of(instances_.begin(), instances_.end(),
                                       [](const auto& entry) { return entry.second.endpoint; });
    // With no endpoint at all, `enough` is ignored and only the end of the dials ends the wait.
    if (!any_ready) {
      dial_ended_.wait(lock);
    } else if (dial_ended_.wait_until(lock, enough) == std::cv_status::timeout) {
      return;
    }
  }
}

std::shared_ptr<const InstanceSet::Endpoints> InstanceSet::publishLocked() {
  auto ready = std::make_shared<Endpoints>();
  for (const auto& [addr, instance] : instances_) {
    if (instance.endpoint) ready->push_back(instance.endpoint);
  }
  std::shared_ptr<const Endpoints> published = std::move(ready);
  std::lock_guard lock(ready_mutex_);
  // After the swap `published` holds the old list, which goes back to the caller to be released
  // later.
  ready_.swap(published);
  return published;
}

Lease InstanceSet::Pick(const Endpoint* excluded) {
  std::shared_lock lock(ready_mutex_);
  const ptrdiff_t chosen = balancer_.Pick(*ready_, excluded);
  if (chosen < 0) return {};
  // The lease copies the shared_ptr while the lock is held, so a new list cannot free the endpoint
  // in between.
  return Lease((*ready_)[chosen]);
}

void InstanceSet::MarkBroken(Endpoint& endpoint) {
  // Several reports may come for one connection; only the first one wakes.
  if (!endpoint.broken_.exchange(true, std::memory_order_acq_rel) && options_.wake) {
    options_.wake();
  }
}

void InstanceSet::TimedOut(Endpoint& endpoint) {
  if (options_.ejection_timeouts <= 0) return;
  // Tests for equality, so one caller closes: with a limit of 3, the third time-out in a row does
  // it and a fourth finds 4 and does nothing.
  if (endpoint.timeouts_in_row_.fetch_add(1, std::memory_order_relaxed) + 1 ==
      options_.ejection_timeouts) {
    // The connection's end marks the endpoint broken and fails the calls still waiting on it.
    endpoint.Connection().Close();
  }
}

std::vector<InstanceStatus> InstanceSet::Instances() const {
  std::vector<InstanceStatus> list;
  std::lock_guard lock(mutex_);
  for (const auto& [addr, instance] : instances_) {
    InstanceStatus status;
    status.addr = addr;
    if (instance.endpoint) {
      status.state = instance.endpoint->Usable() ? InstanceStatus::State::kReady
                                                 : InstanceStatus::State::kEjected;
      status.in_flight = instance.endpoint->InFlight();
    } else if (instance.ejected) {
      // The flag stays set during a new attempt, so an instance being redialed still shows as
      // ejected, not connecting.
      status.state = InstanceStatus::State::kEjected;
    }
    list.push_back(std::move(status));
  }
  return list;
}

}  // namespace tarvel::client
