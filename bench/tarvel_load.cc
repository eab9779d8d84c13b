// tarvel_load: closed-loop load generator for tarvel servers (tarvel-echo-server and the
// floor server).
//
//   tarvel_load --addr HOST:PORT [--connections N] [--inflight K] [--payload BYTES]
//               [--warmup SECONDS] [--duration SECONDS] [--server-pid PID] [--service NAME]
//   tarvel_load --addr HOST:PORT --idle N --server-pid PID
//
// Opens N connections and keeps K calls of the Echo method in flight on each, every reply
// starting the next call; after the warm-up it counts replies and their latencies for the
// duration and prints one result line (see load_stats.h). With --idle it only opens N idle
// connections and prints the server's resident memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/load_stats.h"
#include "tarvel/client/client.h"
#include "tools/tarvel_echo_server/echo.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// One connection's calls. Its completions all run on the client's reader thread, so its
// latencies need no lock.
struct Lane {
  std::unique_ptr<tarvel::client::Client> client;
  std::vector<int64_t> latencies_ns;
  long errors = 0;
};

struct Run {
  std::string service;
  std::string body;  // the encoded Echo argument
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<long> outstanding{0};
};

void startCall(Run& run, Lane& lane) {
  tarvel::MessagePtr request = tarvel::GetMessage();
  request->SetService(run.service);
  request->SetMethod("Echo");
  request->Data = run.body;
  run.outstanding.fetch_add(1);
  Clock::time_point start = Clock::now();
  lane.client->Go(std::move(request), [&run, &lane, start](base::Result<tarvel::MessagePtr> reply) {
    bool ok = reply.ok() && reply.value->GetStatus() == tarvel::StatusOK;
    if (reply.ok()) tarvel::PutMessage(std::move(reply.value));
    if (run.measuring.load(std::memory_order_relaxed)) {
      if (ok) {
        lane.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
      } else {
        ++lane.errors;
      }
    }
    if (ok && !run.stopping.load(std::memory_order_relaxed)) startCall(run, lane);
    run.outstanding.fetch_sub(1, std::memory_order_release);
  });
}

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

  Run run;
  run.service = options.service;
  tarvel_echo::EchoMessage arg;
  arg.set_payload(std::string(options.payload, 'x'));
  run.body = arg.SerializeAsString();

  std::vector<Lane> lanes(static_cast<size_t>(options.connections));
  for (Lane& lane : lanes) {
    auto client = tarvel::client::Client::Dial(options.addr);
    if (!client.ok()) {
      std::fprintf(stderr, "tarvel_load: %s\n", client.error.text().c_str());
      return 1;
    }
    lane.client = std::move(client.value);
    lane.latencies_ns.reserve(1 << 16);
  }
  for (Lane& lane : lanes) {
    for (int i = 0; i < options.inflight; ++i) startCall(run, lane);
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup_seconds));
  double cpu_start = bench::ProcessCpuSeconds(options.server_pid);
  Clock::time_point start = Clock::now();
  run.measuring.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.duration_seconds));
  run.measuring.store(false);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = bench::ProcessCpuSeconds(options.server_pid) - cpu_start;
  run.stopping.store(true);
  for (int i = 0; i < 5000 && run.outstanding.load(std::memory_order_acquire) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<int64_t> latencies;
  long errors = 0;
  for (Lane& lane : lanes) {
    lane.client.reset();  // joins its reader thread, the only writer of the lane
    latencies.insert(latencies.end(), lane.latencies_ns.begin(), lane.latencies_ns.end());
    errors += lane.errors;
  }
  lanes.clear();
  bench::PrintResult(latencies, seconds, cpu, errors);
  return 0;
}
