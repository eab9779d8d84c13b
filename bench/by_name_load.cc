// by_name_load: closed-loop GetMchInfo "acme" from N caller threads, each waiting for its reply
// before the next call, to weigh the calling side of BalancedClient against plain connections.
//
//   by_name_load --mode direct --addr HOST:PORT[,HOST:PORT...] --connections C --callers N
//                [--warmup S] [--duration S]
//   by_name_load --mode balanced (--registry HOST:PORT | --addrs A,B,...) [--least-in-flight]
//                --callers N [--warmup S] [--duration S]
//
// direct:   C connections (tarvel::client::Client), connection j to the (j mod n)th of the n
//           addresses; caller i uses connection i mod C.
// balanced: a BalancedClient over the instances of service "merchant" in the naming server at
//           --registry, or over the fixed list --addrs; one connection each, round-robin or
//           least calls in flight.
//
// Prints the result line of load_stats.h whose CPU time is this process's alone (the calling
// side), then, for balanced, the calls each instance answered.

#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/closed_loop.h"
#include "bench/load_stats.h"
#include "merchant/api/pb/api.pb.h"
#include "merchant/api/pb/retry_safe.h"
#include "tarvel/client/balanced_client.h"
#include "tarvel/registry/nacos/parse_addr.h"
#include "tarvel/registry/nacos/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Flags {
  std::string mode;
  int callers = 0;
  std::string registry;
  std::string addrs;
  bool least_in_flight = false;
  bench::LoadOptions load;
};

[[noreturn]] void fail(const std::string& text) {
  fmt::print(stderr, "by_name_load: {}\n", text);
  std::exit(1);
}

Flags parseFlags(int argc, char** argv) {
  Flags flags;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--mode" && has_value) {
      flags.mode = argv[++i];
    } else if (flag == "--callers" && has_value) {
      flags.callers = std::atoi(argv[++i]);
    } else if (flag == "--registry" && has_value) {
      flags.registry = argv[++i];
    } else if (flag == "--addrs" && has_value) {
      flags.addrs = argv[++i];
    } else if (flag == "--least-in-flight") {
      flags.least_in_flight = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  bench::LoadOptions defaults;
  defaults.connections = 3;
  flags.load = bench::ParseLoadOptions(static_cast<int>(rest.size()), rest.data(), defaults);
  const bool direct = flags.mode == "direct" && flags.load.addr != defaults.addr;
  const bool balanced = flags.mode == "balanced" && flags.registry.empty() != flags.addrs.empty();
  if ((!direct && !balanced) || flags.callers <= 0 || flags.load.connections <= 0) {
    fmt::print(stderr,
               "usage: by_name_load --mode direct --addr HOST:PORT [--connections C] | --mode "
               "balanced (--registry HOST:PORT | --addrs A,B,...) [--least-in-flight]; --callers N "
               "[--warmup S] [--duration S]\n");
    std::exit(2);
  }
  return flags;
}

// The instances of a fixed list, as a registry would name them.
class FixedRegistry : public tarvel::Registry {
 public:
  explicit FixedRegistry(const std::string& addrs) {
    std::stringstream list(addrs);
    for (std::string addr; std::getline(list, addr, ',');) {
      list_.push_back(tarvel::ServiceInfo{"", "merchant", addr, {}});
    }
  }
  std::vector<tarvel::ServiceInfo> GetServices(const std::string&) override { return list_; }
  base::Error Deregister(const tarvel::ServiceInfo&) override { return {}; }
  base::Error Register(const tarvel::ServiceInfo&) override { return {}; }
  void Stop() override {}

 private:
  std::vector<tarvel::ServiceInfo> list_;
};

std::shared_ptr<tarvel::Registry> registryOf(const Flags& flags) {
  if (!flags.addrs.empty()) return std::make_shared<FixedRegistry>(flags.addrs);
  tarvel::nacos::HostPort server = tarvel::nacos::parseAddr(flags.registry);
  auto registry = tarvel::nacos::NewRegistry({}, {{server.host, server.port, "/nacos"}});
  if (!registry.ok()) fail(registry.error.text());
  return registry.value;
}

// One caller's calls, written by its own thread only.
struct Lane {
  std::vector<int64_t> latencies_ns;
  std::map<std::string, long> served;
  long errors = 0;
};

// Runs the callers through the warm-up and the window; `call` makes one call and tells who
// answered it.
template <typename CallFn>
void runLoop(const Flags& flags, CallFn call) {
  std::vector<Lane> lanes(static_cast<size_t>(flags.callers));
  bench::LoopFlags loop;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < lanes.size(); ++i) {
    threads.emplace_back([&, i] {
      Lane& lane = lanes[i];
      lane.latencies_ns.reserve(1 << 16);
      pb::ArgMch arg;
      arg.set_name("acme");
      pb::MchInfo reply;
      std::string served_by;
      while (!loop.stopping.load(std::memory_order_relaxed)) {
        const Clock::time_point start = Clock::now();
        base::Error err = call(i, arg, reply, served_by);
        if (!loop.measuring.load(std::memory_order_relaxed)) continue;
        if (err) {
          ++lane.errors;
          continue;
        }
        lane.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        ++lane.served[served_by];
      }
    });
  }
  const bench::Window window = bench::MeasureWindow(loop, flags.load, {getpid()});
  for (std::thread& thread : threads) thread.join();
  std::vector<int64_t> latencies;
  std::map<std::string, long> served;
  long errors = 0;
  for (Lane& lane : lanes) {
    latencies.insert(latencies.end(), lane.latencies_ns.begin(), lane.latencies_ns.end());
    for (const auto& [addr, count] : lane.served) served[addr] += count;
    errors += lane.errors;
  }
  bench::PrintResult(latencies, window.seconds, window.cpu_seconds[0], errors);
  if (flags.mode == "balanced") {
    std::string line = "served";
    for (const auto& [addr, count] : served) line += fmt::format(" {}={}", addr, count);
    fmt::print("{}\n", line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Flags flags = parseFlags(argc, argv);
  if (flags.mode == "direct") {
    std::vector<std::string> addrs;
    for (const tarvel::ServiceInfo& info : FixedRegistry(flags.load.addr).GetServices("")) {
      addrs.push_back(info.Addr);
    }
    std::vector<std::unique_ptr<tarvel::client::Client>> connections;
    for (int i = 0; i < flags.load.connections; ++i) {
      auto client = tarvel::client::Client::Dial(addrs[i % addrs.size()]);
      if (!client.ok()) fail(client.error.text());
      connections.push_back(std::move(client.value));
    }
    runLoop(flags, [&](size_t caller, const pb::ArgMch& arg, pb::MchInfo& reply, std::string&) {
      return connections[caller % connections.size()]->Call("merchant", "GetMchInfo", arg, &reply);
    });
    return 0;
  }
  tarvel::client::BalancedClientOptions options;
  options.retry_safe_methods = pb::RetrySafeMethods();
  if (flags.least_in_flight) options.policy = tarvel::client::BalancePolicy::kLeastInFlight;
  auto client = tarvel::client::BalancedClient::New(registryOf(flags), "merchant", options);
  if (!client.ok()) fail(client.error.text());
  runLoop(flags, [&](size_t, const pb::ArgMch& arg, pb::MchInfo& reply, std::string& served_by) {
    return client.value->Call("merchant", "GetMchInfo", arg, &reply, nullptr,
                              tarvel::client::kDefaultTimeout, &served_by);
  });
  return 0;
}
