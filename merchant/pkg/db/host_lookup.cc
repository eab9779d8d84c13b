#include "merchant/pkg/db/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/deadline.h"
#include "tarvel/runtime/completion.h"
#include "tarvel/runtime/thread.h"

namespace db {
namespace {

using Addresses = base::Result<std::vector<std::string>>;
using Handoff = tarvel::runtime::Completion<Addresses>;

// The system resolver and its modules run on the lookup thread's stack; only the pages it
// touches take memory.
constexpr size_t kLookupStackSize = 8 << 20;

// While the resolver answers "try again" (its servers do not answer), it is asked again, after
// a pause that starts here and doubles up to kMaxRetryPause, until kRetryFor has passed since
// the first attempt.
constexpr std::chrono::milliseconds kFirstRetryPause(1);
constexpr std::chrono::milliseconds kMaxRetryPause(1000);
constexpr std::chrono::seconds kRetryFor(30);

// One lookup of a name under way, and the callers waiting for its answer.
struct Lookup {
  std::mutex mutex;
  std::condition_variable answered;  // for the blocking callers
  bool done = false;                 // guarded by mutex
  Addresses answer;                  // guarded by mutex; set once done
  // The suspended callers; each takes its entry out as its wait ends before the answer.
  std::list<std::shared_ptr<Handoff>> suspended;  // guarded by mutex
};

// The lookups under way, one per name. The lookup threads hold it too: a lookup may end after
// every caller, and after the process's static destructors ran.
struct Lookups {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> by_name;  // guarded by mutex
};

const std::shared_ptr<Lookups>& lookups() {
  static const std::shared_ptr<Lookups> all = std::make_shared<Lookups>();
  return all;
}

bool isAddress(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

base::Error lookupError(const std::string& host, std::string_view cause) {
  return base::Error::Format("mysql: lookup {}: {}", host, cause);
}

// Asks the system resolver, the way the client library would with the name (TCP addresses
// of any family); blocks.
Addresses resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
  std::chrono::milliseconds pause = kFirstRetryPause;
  addrinfo* found = nullptr;
  int failed;
  while ((failed = getaddrinfo(host.c_str(), nullptr, &hints, &found)) == EAI_AGAIN &&
         std::chrono::steady_clock::now() + pause < give_up) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kMaxRetryPause);
  }
  if (failed != 0) {
    return lookupError(host, failed == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(failed));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Numeric, with the scope of a link-local IPv6 address ("fe80::1%eth0").
    char text[NI_MAXHOST];
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  if (addresses.empty()) return lookupError(host, "no address");
  return addresses;
}

// Ends `lookup` with `answer`: the next caller for the name starts a lookup of its own, and
// every caller waiting gets the answer.
void finish(const std::shared_ptr<Lookups>& all, const std::string& host,
            const std::shared_ptr<Lookup>& lookup, const Addresses& answer) {
  {
    std::lock_guard lock(all->mutex);
    auto it = all->by_name.find(host);
    if (it != all->by_name.end() && it->second == lookup) all->by_name.erase(it);
  }
  std::list<std::shared_ptr<Handoff>> suspended;
  {
    std::lock_guard lock(lookup->mutex);
    lookup->done = true;
    lookup->answer = answer;
    suspended.swap(lookup->suspended);
  }
  lookup->answered.notify_all();
  for (const std::shared_ptr<Handoff>& waiter : suspended) {
    Addresses copy = answer;
    (void)waiter->Complete(copy);  // refused by one that gave up just now
  }
}

// The lookup of `host` under way, started by this call when there is none.
std::shared_ptr<Lookup> join(const std::string& host) {
  std::shared_ptr<Lookups> all = lookups();
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(all->mutex);
    std::shared_ptr<Lookup>& under_way = all->by_name[host];
    if (under_way != nullptr) return under_way;
    under_way = std::make_shared<Lookup>();
    lookup = under_way;
  }
  base::Error started = tarvel::runtime::StartDetachedThread(
      kLookupStackSize, [all, host, lookup] { finish(all, host, lookup, resolve(host)); });
  if (started) finish(all, host, lookup, lookupError(host, started.text()));
  return lookup;
}

// The answer of the lookup of `host`, waited for as `waiting` says until the caller's
// deadline.
tarvel::runtime::Async<Addresses> lookUpName(std::string host, Waiting waiting) {
  const std::shared_ptr<Lookup> lookup = join(host);
  if (waiting == Waiting::kBlock) {
    std::unique_lock lock(lookup->mutex);
    const base::DeadlineClock::time_point deadline = base::CurrentDeadline();
    const auto done = [&lookup] { return lookup->done; };
    if (deadline == base::kNoDeadline) {
      lookup->answered.wait(lock, done);
    } else if (!lookup->answered.wait_until(lock, deadline, done)) {
      co_return base::ErrDeadlineExceeded;
    }
    co_return lookup->answer;
  }
  auto handoff = std::make_shared<Handoff>();
  std::list<std::shared_ptr<Handoff>>::iterator entry;
  {
    std::lock_guard lock(lookup->mutex);
    if (lookup->done) co_return lookup->answer;
    entry = lookup->suspended.insert(lookup->suspended.end(), handoff);
  }
  // However the wait ends (the deadline, or the frame destroyed with its loop), the entry goes
  // unless the answer took the list already.
  struct Withdraw {
    ~Withdraw() {
      std::lock_guard lock(lookup.mutex);
      if (!lookup.done) lookup.suspended.erase(entry);
    }
    Lookup& lookup;
    std::list<std::shared_ptr<Handoff>>::iterator entry;
  } withdraw{*lookup, entry};
  base::Result<Addresses> answer = co_await handoff->Wait();
  if (!answer.ok()) co_return answer.error;
  co_return std::move(answer.value);
}

}  // namespace

tarvel::runtime::Async<base::Result<std::vector<std::string>>> LookUpHost(std::string host,
                                                                          Waiting waiting) {
  if (isAddress(host)) co_return std::vector<std::string>{host};
  Addresses answer = co_await lookUpName(host, waiting);
  if (answer.error.Is(base::ErrDeadlineExceeded)) {
    co_return answer.error.Wrap(fmt::format("mysql: lookup {}", host));
  }
  co_return answer;
}

}  // namespace db
