#include "tarvel/client/instance_set.h"

#include <algorithm>
#include <set>
#include <utility>

#include "tarvel/logger.h"
#include "tarvel/runtime/thread.h"

namespace tarvel::client {

namespace {

// The dialer is the caller's, so its thread gets the usual main-thread stack (only the pages it
// touches take memory).
constexpr size_t kDialStackSize = 8 << 20;

InstanceSetOptions withDefaults(InstanceSetOptions options) {
  if (!options.start_thread) {
    options.start_thread = [](std::function<void()> body) {
      return runtime::StartDetachedThread(kDialStackSize, std::move(body));
    };
  }
  options.max_dials = std::max(options.max_dials, 1);
  return options;
}

}  // namespace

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

InstanceSet::InstanceSet(InstanceSetOptions options)
    : options_(withDefaults(std::move(options))),
      balancer_(options_.policy),
      ready_(std::make_shared<const Endpoints>()) {}

InstanceSet::~InstanceSet() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dial_ended_.wait(lock, [this] { return dial_threads_ == 0; });
  }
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
    if (it->second.endpoint) gone.push_back(std::move(it->second.endpoint));
    if (it->second.dial == Dial::kQueued) dial_queue_.erase(it->second.ticket);
    it = instances_.erase(it);
    changed = true;
  }
  for (const std::string& addr : wanted) instances_.try_emplace(addr, options_);
  if (changed) replaced = publishLocked();
  // `gone` and `replaced` are declared before the lock, so they are let go of after it.
}

InstanceSet::Clock::time_point InstanceSet::Maintain(Clock::time_point now) {
  Endpoints failed;
  std::shared_ptr<const Endpoints> replaced;
  Clock::time_point next = Clock::time_point::max();
  int new_threads = 0;
  {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (auto& [addr, instance] : instances_) {
      if (instance.endpoint && !instance.endpoint->Usable()) {
        if (instance.endpoint->Answered()) instance.backoff.Succeeded();
        instance.ejected = true;
        instance.retry_at = now + instance.backoff.Failed();
        failed.push_back(std::move(instance.endpoint));
        changed = true;
      }
      if (!instance.endpoint && instance.dial == Dial::kNone &&
          (!instance.ejected || instance.retry_at <= now)) {
        instance.dial = Dial::kQueued;
        instance.ticket = next_ticket_++;
        dial_queue_.emplace(instance.ticket, addr);
      }
      if (instance.ejected && instance.dial == Dial::kNone && instance.retry_at < next) {
        next = instance.retry_at;
      }
    }
    if (changed) replaced = publishLocked();
    const int64_t wanted = std::min<int64_t>(
        options_.max_dials, running_dials_ + static_cast<int64_t>(dial_queue_.size()));
    new_threads = static_cast<int>(std::max<int64_t>(0, wanted - dial_threads_));
    dial_threads_ += new_threads;
  }
  if (new_threads > 0 && !startDialThreads(new_threads)) {
    std::lock_guard lock(mutex_);
    // No thread is left to take the queue: the next Maintain tries again.
    if (dial_threads_ == 0 && !dial_queue_.empty()) {
      next = std::min(next, now + options_.first_ejection);
    }
  }
  return next;
}

bool InstanceSet::startDialThreads(int count) {
  base::Error refusal;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    if (base::Error err = options_.start_thread([this] { dialLoop(); })) {
      refusal = std::move(err);
      ++refused;
    }
  }
  size_t waiting = 0;
  bool log = false;
  {
    std::lock_guard lock(mutex_);
    if (refused == 0) {
      refusal_logged_ = false;
      return true;
    }
    dial_threads_ -= refused;
    log = !std::exchange(refusal_logged_, true);
    waiting = dial_queue_.size();
    dial_ended_.notify_all();
  }
  if (log) {
    GetLogger().Errorf("tarvel.client.dial: {}; {} dials wait for a dial thread", refusal, waiting);
  }
  return false;
}

void InstanceSet::dialLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_ && !dial_queue_.empty()) {
    auto first = dial_queue_.begin();
    const uint64_t ticket = first->first;
    const std::string addr = std::move(first->second);
    dial_queue_.erase(first);
    // Present: an instance that leaves takes its queue entry with it.
    instances_.at(addr).dial = Dial::kRunning;
    ++running_dials_;
    lock.unlock();
    dial(addr, ticket);
    lock.lock();
  }
  --dial_threads_;
  // Under the lock: once it sees no dial thread, the destructor may go on.
  dial_ended_.notify_all();
}

void InstanceSet::dial(const std::string& addr, uint64_t ticket) {
  base::Result<std::unique_ptr<Client>> client = options_.dial(addr);
  // The delay of a failed dial counts from its failure: a slow refusal must not eat it.
  const Clock::time_point dialed_at = Clock::now();
  // Declared before the lock, so that they are let go of after it.
  std::unique_ptr<Client> unwanted;
  std::shared_ptr<const Endpoints> replaced;
  {
    std::lock_guard lock(mutex_);
    --running_dials_;
    ++ended_dials_;
    auto it = instances_.find(addr);
    if (it == instances_.end() || it->second.dial != Dial::kRunning ||
        it->second.ticket != ticket) {
      // The instance left (or came back and is dialed anew) meanwhile.
      unwanted = std::move(client.value);
    } else if (!client.ok()) {
      Instance& instance = it->second;
      instance.dial = Dial::kNone;
      instance.ejected = true;
      instance.retry_at = dialed_at + instance.backoff.Failed();
    } else {
      Instance& instance = it->second;
      instance.dial = Dial::kNone;
      instance.ejected = false;
      instance.endpoint = std::make_shared<Endpoint>(addr, std::move(client.value));
      Endpoint* endpoint = instance.endpoint.get();
      endpoint->Connection().OnBroken(
          [this, endpoint](const base::Error&) { MarkBroken(*endpoint); });
      replaced = publishLocked();
    }
    dial_ended_.notify_all();
  }
  if (options_.wake) options_.wake();
}

void InstanceSet::AwaitDials(Clock::time_point enough) {
  std::unique_lock lock(mutex_);
  const uint64_t round_end =
      ended_dials_ + std::min<uint64_t>(options_.max_dials,
                                        running_dials_ + static_cast<uint64_t>(dial_queue_.size()));
  while (dial_threads_ != 0 && ended_dials_ < round_end) {
    const bool any_ready = std::any_of(instances_.begin(), instances_.end(),
                                       [](const auto& entry) { return entry.second.endpoint; });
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
