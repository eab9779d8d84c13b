// scaleout-driver: a steady load of merchant lookups through the naming server, for the
// scale-out end-to-end test.
//
//   scaleout-driver --registry HOST:PORT [--service NAME] [--listen-ms N] [--refresh-ms N]
//                   [--concurrency C] [--pause-ms N] [--timeout-ms N]
//
// C threads call GetMchInfo {"name":"acme"} through a BalancedClient over the service's
// instances, each pausing N ms between calls and giving each call --timeout-ms (default 5000);
// --listen-ms is the naming client's subscription interval. Every line read on standard input is
// answered on standard output with the counts so far, as space-separated fields:
//
//   LINE t=MS ok=N failed=N ADDR=N... first@ADDR=MS... last@ADDR=MS... p99=US
//
// where t is the time since the start, ADDR=N the lookups each instance answered, first@ADDR
// and last@ADDR when it answered its first and its latest, and p99 the 99th percentile of the
// time of the calls answered since the previous line, in microseconds. Each failed call prints its
// error on standard error. At the end of standard input the load stops and the program exits 0.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merchant/api/pb/api.pb.h"
#include "merchant/api/pb/retry_safe.h"
#include "tarvel/client/balanced_client.h"
#include "tarvel/registry/nacos/parse_addr.h"
#include "tarvel/registry/nacos/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Flags {
  std::string registry;
  std::string service = "merchant";
  int listen_ms = 1000;
  int refresh_ms = 100;
  int concurrency = 4;
  int pause_ms = 2;
  int timeout_ms = 5000;
};

bool parse(int argc, char** argv, Flags& flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    try {
      if (flag == "--registry") {
        flags.registry = value;
      } else if (flag == "--service") {
        flags.service = value;
      } else if (flag == "--listen-ms") {
        flags.listen_ms = std::stoi(value);
      } else if (flag == "--refresh-ms") {
        flags.refresh_ms = std::stoi(value);
      } else if (flag == "--concurrency") {
        flags.concurrency = std::stoi(value);
      } else if (flag == "--pause-ms") {
        flags.pause_ms = std::stoi(value);
      } else if (flag == "--timeout-ms") {
        flags.timeout_ms = std::stoi(value);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return argc % 2 == 1 && !flags.registry.empty() && flags.concurrency > 0;
}

class Counts {
 public:
  explicit Counts(Clock::time_point start) : start_(start) {}

  void Answered(const std::string& addr, Clock::duration took) {
    std::lock_guard lock(mutex_);
    ++ok_;
    if (++served_[addr] == 1) first_[addr] = sinceStart();
    last_[addr] = sinceStart();
    times_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  }
  void Failed(const std::string& text) {
    std::lock_guard lock(mutex_);
    ++failed_;
    fmt::print(stderr, "failed: {}\n", text);
  }
  std::string Line(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::string line = fmt::format("{} t={} ok={} failed={}", name, sinceStart(), ok_, failed_);
    for (const auto& [addr, count] : served_) line += fmt::format(" {}={}", addr, count);
    for (const auto& [addr, ms] : first_) line += fmt::format(" first@{}={}", addr, ms);
    for (const auto& [addr, ms] : last_) line += fmt::format(" last@{}={}", addr, ms);
    int64_t p99 = 0;
    if (!times_.empty()) {
      const size_t rank = times_.size() * 99 / 100;
      std::nth_element(times_.begin(), times_.begin() + rank, times_.end());
      p99 = times_[rank];
    }
    times_.clear();
    return line + fmt::format(" p99={}", p99);
  }

 private:
  int64_t sinceStart() const {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start_).count();
  }

  const Clock::time_point start_;
  std::mutex mutex_;
  int64_t ok_ = 0;                         // guarded by mutex_
  int64_t failed_ = 0;                     // guarded by mutex_
  std::map<std::string, int64_t> served_;  // guarded by mutex_
  std::map<std::string, int64_t> first_;   // guarded by mutex_
  std::map<std::string, int64_t> last_;    // guarded by mutex_
  std::vector<int64_t> times_;             // guarded by mutex_: since the last line, in µs
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parse(argc, argv, flags)) {
    fmt::print(stderr,
               "usage: scaleout-driver --registry HOST:PORT [--service NAME] [--listen-ms N] "
               "[--refresh-ms N] [--concurrency C] [--pause-ms N] [--timeout-ms N]\n");
    return 2;
  }
  tarvel::nacos::HostPort server = tarvel::nacos::parseAddr(flags.registry);
  tarvel::nacos::ClientConfig config;
  config.timeout = milliseconds(5000);
  config.listen_interval = milliseconds(flags.listen_ms);
  auto registry = tarvel::nacos::NewRegistry(config, {{server.host, server.port, "/nacos"}});
  if (!registry.ok()) {
    fmt::print(stderr, "scaleout-driver: {}\n", registry.error.text());
    return 1;
  }
  tarvel::client::BalancedClientOptions options;
  options.retry_safe_methods = pb::RetrySafeMethods();
  options.refresh_interval = milliseconds(flags.refresh_ms);
  auto client = tarvel::client::BalancedClient::New(registry.value, flags.service, options);
  if (!client.ok()) {
    fmt::print(stderr, "scaleout-driver: {}\n", client.error.text());
    return 1;
  }

  Counts counts(Clock::now());
  std::atomic<bool> stopping{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < flags.concurrency; ++i) {
    workers.emplace_back([&] {
      pb::ArgMch arg;
      arg.set_name("acme");
      pb::MchInfo reply;
      std::string served_by;
      while (!stopping) {
        const Clock::time_point started = Clock::now();
        base::Error err = client.value->Call(flags.service, "GetMchInfo", arg, &reply, nullptr,
                                             milliseconds(flags.timeout_ms), &served_by);
        if (err) {
          counts.Failed(fmt::format("{} (from {})", err.text(), served_by));
        } else if (reply.name() != "acme") {
          counts.Failed(fmt::format("wrong reply {:?} (from {})", reply.name(), served_by));
        } else {
          counts.Answered(served_by, Clock::now() - started);
        }
        std::this_thread::sleep_for(milliseconds(flags.pause_ms));
      }
    });
  }
  for (std::string line; std::getline(std::cin, line);) {
    fmt::print("{}\n", counts.Line(line));
    std::fflush(stdout);
  }
  stopping = true;
  for (std::thread& worker : workers) worker.join();
  return 0;
}
