#pragma once

// What the load generators of the benchmark share: the command line, the measured window with
// the CPU time of the server (from /proc) and of the load process itself (getrusage), and the
// result line that scripts/bench reads.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// The shape of one closed-loop run.
struct LoadOptions {
  std::string addr = "127.0.0.1:0";
  int connections = 1;
  int inflight = 1;  // calls outstanding per connection
  size_t payload = 64;
  double warmup_seconds = 1;
  double duration_seconds = 3;
  pid_t server_pid = 0;  // for the server's CPU time; 0 leaves it out
  std::string service = "echo";
  std::string protocol = "tarvel";  // raw_load: the wire form it speaks (tarvel, thrift)
  int loaders = 0;  // raw_load: epoll loops driving the connections; 0: a thread per connection
  // raw_load, tarvel: each call carries tarvel_timeout with this many milliseconds; 0: none.
  long timeout_meta_ms = 0;
  // tarvel_load, grpc_load: dial with TLS, verifying the server against this CA file; empty:
  // plain.
  std::string tls_ca;
  // caller_load: ClientOptions::caller_reads_reply.
  bool caller_reads_reply = true;
};

// The flags of the command line over `defaults`; an unknown flag ends the program.
inline LoadOptions ParseLoadOptions(int argc, char** argv, LoadOptions defaults = {}) {
  LoadOptions o = std::move(defaults);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--addr")
      o.addr = value;
    else if (flag == "--connections")
      o.connections = std::atoi(value);
    else if (flag == "--inflight")
      o.inflight = std::atoi(value);
    else if (flag == "--payload")
      o.payload = static_cast<size_t>(std::atol(value));
    else if (flag == "--warmup")
      o.warmup_seconds = std::atof(value);
    else if (flag == "--duration")
      o.duration_seconds = std::atof(value);
    else if (flag == "--server-pid")
      o.server_pid = static_cast<pid_t>(std::atoi(value));
    else if (flag == "--service")
      o.service = value;
    else if (flag == "--protocol")
      o.protocol = value;
    else if (flag == "--loaders")
      o.loaders = std::atoi(value);
    else if (flag == "--timeout-meta-ms")
      o.timeout_meta_ms = std::atol(value);
    else if (flag == "--tls-ca")
      o.tls_ca = value;
    else if (flag == "--caller-reads-reply")
      o.caller_reads_reply = std::atoi(value) != 0;
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return o;
}

// User plus system CPU time of a process in seconds; 0 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  size_t end = line.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(line.substr(end + 2));
  std::string skip;
  // Fields after the name: state(3) ... utime(14) stime(15).
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number of the line "NAME: value" of /proc/PID/status (VmRSS in KiB, Threads); 0 when it
// cannot be read.
inline long ProcessStatusValue(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return 0;
}

// User plus system CPU time of this process (all its threads) in seconds.
inline double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What callers of a closed loop read to know whether their calls count and when to stop.
struct LoopFlags {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
};

// The measured window: its length and the CPU time each watched process spent in it.
struct Window {
  double seconds = 0;
  std::vector<double> cpu_seconds;  // in the order of the pids given
  double own_cpu_seconds = 0;       // this process, the load generator
};

// Lets the callers warm up, then measures for the duration (with the CPU time of each of
// `cpu_pids`, a pid of 0 reading as 0, and of this process) and sets `stopping`. Returns when
// the window is over; callers may still be finishing calls.
inline Window MeasureWindow(LoopFlags& flags, const LoadOptions& options,
                            const std::vector<pid_t>& cpu_pids) {
  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup_seconds));
  Window window;
  for (pid_t pid : cpu_pids) window.cpu_seconds.push_back(ProcessCpuSeconds(pid));
  window.own_cpu_seconds = OwnCpuSeconds();
  const Clock::time_point start = Clock::now();
  flags.measuring.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.duration_seconds));
  flags.measuring.store(false);
  window.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  window.own_cpu_seconds = OwnCpuSeconds() - window.own_cpu_seconds;
  for (size_t i = 0; i < cpu_pids.size(); ++i) {
    window.cpu_seconds[i] = ProcessCpuSeconds(cpu_pids[i]) - window.cpu_seconds[i];
  }
  flags.stopping.store(true);
  return window;
}

// The `p` quantile (0..1) of `sorted_ns`, sorted latencies in nanoseconds, in microseconds; 0
// when there are none.
inline double PercentileUs(const std::vector<int64_t>& sorted_ns, double p) {
  if (sorted_ns.empty()) return 0.0;
  const size_t at = std::min(sorted_ns.size() - 1,
                             static_cast<size_t>(p * static_cast<double>(sorted_ns.size())));
  return static_cast<double>(sorted_ns[at]) / 1000.0;
}

// Prints the result line: calls per second, latency percentiles in microseconds, the server's
// CPU time per call in microseconds and, when `load_cpu` is not negative, the load process's
// (load_cpu_us_per_call).
inline void PrintResult(std::vector<int64_t>& latencies_ns, double seconds, double server_cpu,
                        long errors, double load_cpu = -1) {
  std::sort(latencies_ns.begin(), latencies_ns.end());
  auto percentile = [&](double p) { return PercentileUs(latencies_ns, p); };
  double calls = static_cast<double>(latencies_ns.size());
  auto per_call_us = [&](double cpu) { return calls > 0 ? cpu * 1e6 / calls : 0.0; };
  std::printf("qps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f cpu_us_per_call=%.2f errors=%ld",
              calls / seconds, percentile(0.50), percentile(0.99), percentile(0.999),
              per_call_us(server_cpu), errors);
  if (load_cpu >= 0) std::printf(" load_cpu_us_per_call=%.2f", per_call_us(load_cpu));
  std::printf("\n");
}

}  // namespace bench
