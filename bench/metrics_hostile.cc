// metrics_hostile: what fast hostile neighbours of the metrics endpoint cost it
// (scripts/bench-neighbours).
//
//   metrics_hostile pipeline [--requests N]
//   metrics_hostile nonreaders [--rate R] [--depth D] [--seconds S]
//
// Both start a tarvel::metrics::Endpoint on 127.0.0.1 serving a registry of the process
// metrics and families about the size of mchsrv's.
//
// pipeline: one connection writes N (default 100,000) "GET /x HTTP/1.1" requests at once and
// reads the answers. Prints requests= answered= seconds=.
//
// nonreaders: R new connections a second (default 600), each sending D (default 5) pipelined
// GET /metrics and never reading, for S seconds (default 6), from a process of its own;
// meanwhile 8 probes of /healthz, each on a new connection with a limit of 2 s. Prints the connections made, the expositions
// the endpoint made, the exposition's size, the CPU share of the endpoint's thread over the
// run, and healthz=answered/probes.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/net_util.h"
#include "tarvel/metrics/http/endpoint.h"
#include "tarvel/metrics/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Families of about the size of mchsrv's: call and request histograms by method and path,
// request counters by path and result.
void addFamilies(tarvel::metrics::Registry& registry) {
  auto& calls = registry.NewHistogram("bench_call_duration_seconds", "Calls.", {"method"});
  auto& requests = registry.NewHistogram("bench_request_duration_seconds", "Requests.", {"path"});
  auto& results = registry.NewCounter("bench_requests_total", "Requests.", {"path", "result"});
  for (int m = 0; m < 6; ++m) calls.WithLabels({"Method" + std::to_string(m)}).Observe(0.001);
  for (int p = 0; p < 12; ++p) {
    const std::string path = "/Api/path/number" + std::to_string(p);
    requests.WithLabels({path}).Observe(0.01);
    for (const char* result : {"ok", "refused", "error"}) results.WithLabels({path, result}).Inc();
  }
  RegisterProcessMetrics(registry);
}

// A blocking socket connected to `address`; -1 on failure.
int connectTo(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The CPU time of this process's thread named `name`, in seconds; 0 when there is none.
double threadCpuSeconds(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  double seconds = 0;
  for (dirent* entry; (entry = readdir(tasks)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields 14 and 15 of proc(5): utime and stime; the text after ')' starts at field 3.
    char* at = stat.data() + close + 2;
    for (int field = 3; field < 14; ++field) at = std::strchr(at, ' ') + 1;
    const double ticks = std::strtod(at, &at) + std::strtod(at, nullptr);
    seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return seconds;
}

void pipeline(const sockaddr_in& address, long requests) {
  const int fd = connectTo(address);
  if (fd < 0) {
    std::fprintf(stderr, "metrics_hostile: cannot connect\n");
    std::exit(1);
  }
  const Clock::time_point started = Clock::now();
  std::thread writer([&] {
    std::string bytes;
    for (long i = 0; i < requests; ++i) bytes += "GET /x HTTP/1.1\r\n\r\n";
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(n);
    }
  });
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string status = "HTTP/1.1 404 ";
  long answered = 0;
  std::string tail;
  char buffer[65536];
  for (ssize_t n; answered < requests && (n = read(fd, buffer, sizeof buffer)) > 0;) {
    tail.append(buffer, n);
    size_t at = 0;
    for (size_t found; (found = tail.find(status, at)) != std::string::npos; at = found + 1) {
      ++answered;
    }
    tail.erase(0, tail.size() > status.size() ? tail.size() - status.size() + 1 : 0);
  }
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  std::printf("pipeline requests=%ld answered=%ld seconds=%.2f\n", requests, answered,
              std::chrono::duration<double>(Clock::now() - started).count());
}

// Sends `request` on a new connection and reads until the server closes; true for a 200
// answer within `limit`.
bool probe(const sockaddr_in& address, const std::string& request, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto waitFor = [&](short events) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd wait{fd, events, 0};
    return left > 0 && poll(&wait, 1, static_cast<int>(left)) == 1;
  };
  std::string answer;
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      (errno == EINPROGRESS && waitFor(POLLOUT));
  if (connected && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    while (waitFor(POLLIN)) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, n);
    }
  }
  close(fd);
  return answer.starts_with("HTTP/1.1 200");
}

// Opens `rate` connections a second for `seconds`, each sending `depth` pipelined GET /metrics
// and never reading, and holds them; the number made.
long flood(const sockaddr_in& address, int rate, int depth, int seconds) {
  std::string requests;
  for (int i = 0; i < depth; ++i) requests += "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> held;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  // Ten batches a second.
  for (Clock::time_point next = Clock::now(); next < end; next += milliseconds(100)) {
    std::this_thread::sleep_until(next);
    for (int i = 0; i < rate / 10; ++i) {
      const int fd = connectTo(address);
      if (fd < 0) continue;
      (void)!send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      held.push_back(fd);
    }
  }
  for (int fd : held) close(fd);
  return static_cast<long>(held.size());
}

// The flood runs in a child process, forked before the endpoint starts its threads, so that
// its descriptors are not the endpoint's process's. It learns the address from `to_child` and
// reports the connections it made on `from_child`.
void nonreaders(int to_child, int from_child, const sockaddr_in& address,
                const tarvel::metrics::Registry& registry, const std::atomic<long>& expositions,
                int rate, int depth, int seconds) {
  const long expositions_before = expositions;
  const double cpu_before = threadCpuSeconds("metrics-http");
  const Clock::time_point started = Clock::now();
  (void)!write(to_child, &address, sizeof address);
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  int answered = 0;
  constexpr int kProbes = 8;
  const auto every = (std::chrono::seconds(seconds) - std::chrono::seconds(1)) / kProbes;
  for (int i = 0; i < kProbes; ++i) {
    std::this_thread::sleep_until(started + std::chrono::seconds(1) + every * i);
    answered += probe(address, health, milliseconds(2000));
  }
  std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
  const double cpu = threadCpuSeconds("metrics-http") - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  long connections = 0;
  (void)!read(from_child, &connections, sizeof connections);
  std::printf(
      "nonreaders rate=%d/s depth=%d seconds=%d connections=%ld expositions=%ld "
      "exposition_bytes=%zu endpoint_cpu=%.0f%% healthz=%d/%d\n",
      rate, depth, seconds, connections, expositions - expositions_before, registry.Expose().size(),
      100 * cpu / wall, answered, kProbes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  long requests = 100'000;
  int rate = 600, depth = 5, seconds = 6;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (flag == "--requests") requests = value;
    if (flag == "--rate") rate = static_cast<int>(value);
    if (flag == "--depth") depth = static_cast<int>(value);
    if (flag == "--seconds") seconds = static_cast<int>(value);
  }
  if (mode != "pipeline" && mode != "nonreaders") {
    std::fprintf(stderr,
                 "usage: metrics_hostile pipeline [--requests N]\n"
                 "       metrics_hostile nonreaders [--rate R] [--depth D] [--seconds S]\n");
    return 2;
  }
  bench::RaiseFileLimit();

  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  if (mode == "nonreaders") {
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      sockaddr_in address{};
      if (read(to_child[0], &address, sizeof address) != sizeof address) _exit(1);
      const long made = flood(address, rate, depth, seconds);
      (void)!write(from_child[1], &made, sizeof made);
      _exit(0);
    }
  }

  tarvel::metrics::Registry registry;
  addFamilies(registry);
  std::atomic<long> expositions{0};
  registry.NewCallback("bench_expositions_total", "Expositions.", "counter",
                       [&] { return static_cast<double>(++expositions); });
  auto started =
      tarvel::metrics::Endpoint::Start("127.0.0.1:0", registry, [] { return base::Error(); });
  if (!started.ok()) {
    std::fprintf(stderr, "metrics_hostile: %s\n", started.error.text().c_str());
    return 1;
  }
  sockaddr_in address{};
  bench::ParseIpv4(started.value->Addr(), address);
  if (mode == "pipeline") {
    pipeline(address, requests);
  } else {
    nonreaders(to_child[1], from_child[0], address, registry, expositions, rate, depth, seconds);
    wait(nullptr);
  }
  std::fflush(stdout);
  started.value->Stop();
  return 0;
}
