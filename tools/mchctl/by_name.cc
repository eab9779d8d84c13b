#include "tools/mchctl/by_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merchant/api/pb/retry_safe.h"
#include "tarvel/client/balanced_client.h"
#include "tarvel/registry/nacos/parse_addr.h"
#include "tarvel/registry/nacos/registry.h"

namespace mchctl {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the exit status, so a caller can report and leave in one statement.
int fail(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  return 1;
}

base::Result<std::shared_ptr<tarvel::nacos::Registry>> connectRegistry(const Options& options) {
  std::string_view address = options.registry;
  std::string scheme = "http";
  for (const char* prefix : {"http://", "https://"}) {
    if (address.starts_with(prefix)) {
      address.remove_prefix(std::string_view(prefix).size());
      scheme = std::string_view(prefix).substr(0, std::string_view(prefix).find(':'));
    }
  }
  tarvel::nacos::HostPort server = tarvel::nacos::parseAddr(address);
  if (server.port == 0 || server.port > 65535 || server.host.empty()) {
    return base::Error::Format("invalid --registry {:?}: want [https://]HOST:PORT",
                               options.registry);
  }
  tarvel::nacos::ClientConfig config;
  config.timeout = options.timeout;
  config.namespace_id = options.namespace_id;
  config.ca_file = options.registry_ca_file;
  return tarvel::nacos::NewRegistry(config, {{server.host, server.port, "/nacos", scheme}},
                                    options.group);
}

// The durations, sorted; the value below which `fraction` of them lie.
double percentileMs(const std::vector<Clock::duration>& sorted, double fraction) {
  // Happens when every call failed; without this, size() - 1 would wrap round.
  if (sorted.empty()) return 0;
  // Rounds to the nearest rank. With 10 latencies, 0.50 gives 4.5 + 0.5 = 5, the sixth value; 0.90
  // gives 8.6, cut to 8; 1.0 gives 9.5, cut to 9, the last.
  size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return std::chrono::duration<double, std::milli>(sorted[index]).count();
}

// The calls of a --repeat run that one instance took.
struct InstanceTally {
  int succeeded = 0;
  int failed = 0;
  std::string first_error;
};

// What the calls of a --repeat run add up to.
struct Tally {
  // Guards the other members while workers run; after the joins they are read without it.
  std::mutex mutex;
  std::vector<Clock::duration> latencies;       // of the calls that succeeded
  std::map<std::string, InstanceTally> served;  // by instance; "" for calls that reached none
  int failed = 0;
  std::string first_error;
};

// The caller enters only with options.repeat above 1, so the divisions by it below are never by
// zero.
int repeat(const Options& options, tarvel::client::BalancedClient& client,
           const google::protobuf::Message& arg, const ReplyFactory& new_reply) {
  Tally tally;
  std::atomic<int> next{0};
  const Clock::time_point start = Clock::now();
  auto work = [&] {
    // One reply for each worker, reused from call to call, so threads never write to the same
    // message.
    std::unique_ptr<google::protobuf::Message> reply = new_reply();
    std::string served_by;
    // fetch_add returns the value before the addition. With repeat 3 the draws 0, 1 and 2 make
    // calls and any later draw ends its worker, so the total is exact at any concurrency.
    while (next.fetch_add(1) < options.repeat) {
      const Clock::time_point began = Clock::now();
      base::Error err = client.Call(options.service, options.method, arg, reply.get(), nullptr,
                                    options.timeout, &served_by);
      // Taken before the lock, so waiting for other workers does not count as latency.
      const Clock::duration took = Clock::now() - began;
      std::lock_guard lock(tally.mutex);
      // The first call with this address inserts a zeroed entry.
      InstanceTally& instance = tally.served[served_by];
      if (err) {
        // The old count is compared, so only the first failure to get the lock leaves its text.
        if (tally.failed++ == 0) tally.first_error = err.text();
        if (instance.failed++ == 0) instance.first_error = err.text();
        continue;
      }
      tally.latencies.push_back(took);
      ++instance.succeeded;
    }
  };
  std::vector<std::thread> workers;
  // Each thread copies the closure, but its captures are references, so all share this function's
  // tally and counter.
  for (int i = 0; i < options.concurrency; ++i) workers.emplace_back(work);
  // Must come before the tally is read and before the captured locals go out of scope.
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::sort(tally.latencies.begin(), tally.latencies.end());
  const size_t succeeded = tally.latencies.size();
  // The rate includes failed calls: 2000 calls in 4s print 500 calls/s even if some failed.
  fmt::print("calls {}, succeeded {}, failed {} in {:.2f}s ({:.0f} calls/s), {} at a time\n",
             options.repeat, succeeded, tally.failed, seconds, options.repeat / seconds,
             options.concurrency);
  fmt::print("latency p50 {:.3f}ms  p90 {:.3f}ms  p99 {:.3f}ms  max {:.3f}ms\n",
             percentileMs(tally.latencies, 0.50), percentileMs(tally.latencies, 0.90),
             percentileMs(tally.latencies, 0.99), percentileMs(tally.latencies, 1.0));
  // The map is ordered by address, so the empty key, if present, prints first.
  for (const auto& [addr, instance] : tally.served) {
    const int calls = instance.succeeded + instance.failed;
    fmt::print("  {}  {} calls  {:.1f}%  succeeded {}, failed {}{}\n",
               addr.empty() ? "(no instance)" : addr, calls, 100.0 * calls / options.repeat,
               instance.succeeded, instance.failed,
               instance.failed > 0 ? ": " + instance.first_error : "");
  }
  // Comes after the summary, so a run with failures still prints its figures.
  if (tally.failed > 0) return fail("first error: " + tally.first_error);
  return 0;
}

}  // namespace

int ListInstances(const Options& options) {
  auto registry = connectRegistry(options);
  if (!registry.ok()) return fail(registry.error.text());
  std::vector<tarvel::ServiceInfo> instances = registry.value->GetServices(options.service);
  if (instances.empty()) {
    return fail(fmt::format("no healthy instance of {:?} in the naming server", options.service));
  }
  for (const tarvel::ServiceInfo& info : instances) fmt::print("{}\n", info.Addr);
  return 0;
}

int CallByName(const Options& options, const google::protobuf::Message& arg,
               const ReplyFactory& new_reply, const ReplyPrinter& print) {
  auto registry = connectRegistry(options);
  if (!registry.ok()) return fail(registry.error.text());
  tarvel::client::BalancedClientOptions balanced;
  balanced.retry_safe_methods = pb::RetrySafeMethods();
  balanced.connection.dial_timeout = options.timeout;
  balanced.connection.tls = options.tls;
  auto client =
      tarvel::client::BalancedClient::New(registry.value, options.service, std::move(balanced));
  if (!client.ok()) return fail(client.error.text());
  // Replies of a repeated run are dropped and `print` is not used; 0 or 1 falls through to the
  // single call.
  if (options.repeat > 1) return repeat(options, *client.value, arg, new_reply);

  std::unique_ptr<google::protobuf::Message> reply = new_reply();
  if (base::Error err = client.value->Call(options.service, options.method, arg, reply.get(),
                                           nullptr, options.timeout)) {
    return fail(err.text());
  }
  return print(*reply);
}

}  // namespace mchctl
