// tls_redial: TLS dials through the tarvel client, resumed against full, in one run (the
// handshake part of scripts/bench-tls).
//
//   tls_redial --addr HOST:PORT --tls-ca FILE [--connections N] [--warmup SECONDS]
//              [--duration SECONDS] [--server-pid PID] [--service NAME]
//
// N threads each dial the server, make one Echo call and close the connection, over and over:
// first with the client's session resumption (each dial resumes the session of the one
// before), then with it off (every dial a full handshake). Prints one line per kind, with the
// dials per second and the server's and this process's CPU time per dial in microseconds,
// then the ratios resumed/full.

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/load_stats.h"
#include "tarvel/client/client.h"
#include "tools/tarvel_echo_server/echo.pb.h"

namespace {

struct Outcome {
  double dials_per_second = 0;
  double server_us_per_dial = 0;
  double own_us_per_dial = 0;
  long errors = 0;
};

Outcome run(const bench::LoadOptions& options, bool resume) {
  tarvel::client::ClientOptions client_options;
  client_options.tls = {.enabled = true, .ca_file = options.tls_ca, .resume_sessions = resume};
  bench::LoopFlags flags;
  std::atomic<long> dials{0}, errors{0};
  std::vector<std::thread> dialers;
  for (int i = 0; i < options.connections; ++i) {
    dialers.emplace_back([&] {
      tarvel_echo::EchoMessage arg, reply;
      arg.set_payload("x");
      while (!flags.stopping.load()) {
        auto client = tarvel::client::Client::Dial(options.addr, client_options);
        const base::Error err =
            client.ok() ? client.value->Call(options.service, "Echo", arg, &reply) : client.error;
        if (flags.measuring.load()) (err ? errors : dials).fetch_add(1);
      }
    });
  }
  const bench::Window window = bench::MeasureWindow(flags, options, {options.server_pid});
  for (std::thread& dialer : dialers) dialer.join();
  const double n = static_cast<double>(std::max(1L, dials.load()));
  return {static_cast<double>(dials.load()) / window.seconds, window.cpu_seconds[0] * 1e6 / n,
          window.own_cpu_seconds * 1e6 / n, errors.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  if (options.tls_ca.empty()) {
    std::fprintf(stderr, "tls_redial: --tls-ca is required\n");
    return 2;
  }
  const Outcome resumed = run(options, true);
  const Outcome full = run(options, false);
  for (const auto& [kind, o] : {std::pair{"resumed", resumed}, std::pair{"full", full}}) {
    std::printf("%s: dials_per_s=%.0f server_cpu_us_per_dial=%.1f client_cpu_us_per_dial=%.1f errors=%ld\n",
                kind, o.dials_per_second, o.server_us_per_dial, o.own_us_per_dial, o.errors);
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("resumed/full: dials %.2fx, server CPU per dial %.2fx, client CPU per dial %.2fx\n",
              ratio(resumed.dials_per_second, full.dials_per_second),
              ratio(resumed.server_us_per_dial, full.server_us_per_dial),
              ratio(resumed.own_us_per_dial, full.own_us_per_dial));
  return 0;
}
