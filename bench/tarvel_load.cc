// tarvel_load: closed-loop load generator through the tarvel client, the benchmark of the calling
// side (against the floor server it measures what the client costs).
//
//   tarvel_load --addr HOST:PORT [--connections N] [--inflight K] [--payload BYTES]
//               [--warmup SECONDS] [--duration SECONDS] [--server-pid PID] [--service NAME]
//               [--tls-ca FILE]
//
// Opens N connections and keeps K calls of the Echo method in flight on each, every reply
// starting the next call; after the warm-up it counts replies and their latencies for the
// duration and prints one result line (see load_stats.h), with its own CPU time per call.
// --tls-ca: the connections speak TLS, the server verified against FILE.

#include "bench/closed_loop.h"
#include "bench/load_stats.h"
#include "tools/tarvel_echo_server/echo.pb.h"

int main(int argc, char** argv) {
  bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  tarvel_echo::EchoMessage arg;
  arg.set_payload(std::string(options.payload, 'x'));
  const bench::TarvelCall call{options.service, "Echo", arg.SerializeAsString()};
  auto result = bench::RunTarvelLoop(options, call, {options.server_pid});
  if (!result.ok()) {
    std::fprintf(stderr, "tarvel_load: %s\n", result.error.text().c_str());
    return 1;
  }
  const bench::Window& window = result.value.window;
  bench::PrintResult(result.value.latencies_ns, window.seconds, window.cpu_seconds[0],
                     result.value.errors, window.own_cpu_seconds);
  return 0;
}
