#pragma once

// What the load generators of the benchmark share: the command line, the server's CPU time
// and memory from /proc, and the result line that scripts/bench reads.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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
  int idle = 0;          // > 0: only open this many idle connections and report server RSS
  std::string service = "echo";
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
    else if (flag == "--idle")
      o.idle = std::atoi(value);
    else if (flag == "--service")
      o.service = value;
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

// Resident memory of a process in KiB; 0 when it cannot be read.
inline long ProcessRssKiB(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Prints the result line: calls per second, latency percentiles in microseconds and the
// server's CPU time per call in microseconds.
inline void PrintResult(std::vector<int64_t>& latencies_ns, double seconds, double server_cpu,
                        long errors) {
  std::sort(latencies_ns.begin(), latencies_ns.end());
  auto percentile = [&](double p) {
    if (latencies_ns.empty()) return 0.0;
    size_t at = std::min(latencies_ns.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(latencies_ns.size())));
    return static_cast<double>(latencies_ns[at]) / 1000.0;
  };
  double calls = static_cast<double>(latencies_ns.size());
  std::printf("qps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f cpu_us_per_call=%.2f errors=%ld\n",
              calls / seconds, percentile(0.50), percentile(0.99), percentile(0.999),
              calls > 0 ? server_cpu * 1e6 / calls : 0.0, errors);
}

}  // namespace bench
