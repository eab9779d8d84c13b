// tarvel_load: closed-loop load generator for tarvel servers (tarvel-echo-server and the
// floor server).
//
//   tarvel_load --addr HOST:PORT [--connections N] [--inflight K] [--payload BYTES]
//               [--warmup SECONDS] [--duration SECONDS] [--server-pid PID] [--service NAME]
//   tarvel_load --addr HOST:PORT --idle N --server-pid PID
//
// Opens N connections and keeps K calls of the Echo method in flight on each, every reply
// starting the next call; after the warm-up it counts replies and their latencies for the
// duration and prints one result line (see load_stats.h), led by the CPU time this process
// spent per call in the window (load_cpu_us_per_call), the cost of the calling side. With
// --idle it only opens N idle connections and prints the server's resident memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bench/closed_loop.h"
#include "bench/load_stats.h"
#include "tools/tarvel_echo_server/echo.pb.h"

namespace {

int idleConnections(const bench::LoadOptions& options) {
  rlimit limit{static_cast<rlim_t>(options.idle + 1024), static_cast<rlim_t>(options.idle + 1024)};
  setrlimit(RLIMIT_NOFILE, &limit);
  size_t colon = options.addr.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(options.addr.c_str() + colon + 1)));
  inet_pton(AF_INET, options.addr.substr(0, colon).c_str(), &address.sin_addr);
  long before = bench::ProcessRssKiB(options.server_pid);
  std::vector<int> fds;
  for (int i = 0; i < options.idle; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("tarvel_load: connect");
      return 1;
    }
    fds.push_back(fd);
  }
  // Let the server accept them all and start their read loops.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("idle=%d rss_before_kib=%ld rss_kib=%ld\n", options.idle, before,
              bench::ProcessRssKiB(options.server_pid));
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  if (options.idle > 0) return idleConnections(options);

  tarvel_echo::EchoMessage arg;
  arg.set_payload(std::string(options.payload, 'x'));
  const bench::TarvelCall call{options.service, "Echo", arg.SerializeAsString()};
  auto result = bench::RunTarvelLoop(options, call, {options.server_pid, getpid()});
  if (!result.ok()) {
    std::fprintf(stderr, "tarvel_load: %s\n", result.error.text().c_str());
    return 1;
  }
  const double calls = static_cast<double>(result.value.latencies_ns.size());
  std::printf("load_cpu_us_per_call=%.2f ",
              calls > 0 ? result.value.window.cpu_seconds[1] * 1e6 / calls : 0.0);
  bench::PrintResult(result.value.latencies_ns, result.value.window.seconds,
                     result.value.window.cpu_seconds[0], result.value.errors);
  return 0;
}
