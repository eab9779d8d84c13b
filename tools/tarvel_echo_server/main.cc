// tarvel-echo-server --listen HOST:PORT [--service NAME] [--memory-budget BYTES] [--loops N]
//                    [--no-metrics] [--max-in-flight N|auto]
//                    [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE] [--tls-mode M]]
//
// Serves the service NAME (default "echo") with one method, Echo, and answers echo frames.
// --memory-budget sets the server's budget for request bytes (default 256 MiB); --loops the
// number of event loops (default one per core this process may run on); --no-metrics turns the
// server's instrumentation off, to measure what it costs; --max-in-flight sets the limit of calls
// on workers (default none; Echo runs on the loop, so it only measures what the setting costs).
// --tls-cert and --tls-key (PEM) serve TLS; --tls-client-ca requires client certificates signed
// by it; --tls-mode is off, on or both (default: on with a certificate, else off).
// Prints "listening on HOST:PORT" with the bound address once it listens (so port 0 can be
// used), and stops in order on SIGTERM or SIGINT. Exit status 0 after an orderly stop, 1 when
// serving fails, 2 on a usage error.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "tarvel/errors.h"
#include "tarvel/metrics/registry.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/server/in_flight_limit.h"
#include "tarvel/server/server.h"
#include "tools/tarvel_echo_server/echo_service.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tarvel-echo-server --listen HOST:PORT [--service NAME] "
               "[--memory-budget BYTES] [--loops N] [--no-metrics] [--max-in-flight N|auto] "
               "[--tls-cert FILE --tls-key FILE [--tls-client-ca FILE] [--tls-mode off|on|both]]\n");
  return 2;
}

// A positive decimal count, the whole text.
bool parseCount(const char* text, size_t& value) {
  const char* end = text + std::strlen(text);
  auto [at, error] = std::from_chars(text, end, value);
  return error == std::errc() && at == end && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string name = "echo";
  tarvel::ServerOption option;
  bool tls_mode_set = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      listen = argv[++i];
    } else if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
      name = argv[++i];
    } else if (std::strcmp(argv[i], "--memory-budget") == 0 && i + 1 < argc) {
      if (!parseCount(argv[++i], option.request_budget)) return usage();
    } else if (std::strcmp(argv[i], "--loops") == 0 && i + 1 < argc) {
      size_t loops = 0;
      if (!parseCount(argv[++i], loops)) return usage();
      tarvel::runtime::SetSharedLoopCount(loops);
    } else if (std::strcmp(argv[i], "--no-metrics") == 0) {
      tarvel::metrics::SetEnabled(false);
    } else if (std::strcmp(argv[i], "--max-in-flight") == 0 && i + 1 < argc) {
      auto limit = tarvel::ParseInFlightLimit(argv[++i]);
      if (!limit.ok()) return usage();
      option.max_in_flight = limit.value;
    } else if (std::strcmp(argv[i], "--tls-cert") == 0 && i + 1 < argc) {
      option.tls.cert_file = argv[++i];
    } else if (std::strcmp(argv[i], "--tls-key") == 0 && i + 1 < argc) {
      option.tls.key_file = argv[++i];
    } else if (std::strcmp(argv[i], "--tls-client-ca") == 0 && i + 1 < argc) {
      option.tls.client_ca_file = argv[++i];
    } else if (std::strcmp(argv[i], "--tls-mode") == 0 && i + 1 < argc) {
      auto mode = tarvel::ParseTlsMode(argv[++i]);
      if (!mode.ok()) return usage();
      option.tls.mode = mode.value;
      tls_mode_set = true;
    } else {
      return usage();
    }
  }
  if (listen.empty()) return usage();
  if (!tls_mode_set && !option.tls.cert_file.empty()) option.tls.mode = tarvel::TlsMode::kOn;

  // The signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::Result<tarvel::ServerPtr> made = tarvel::NewServer(name, std::move(option));
  if (!made.ok()) {
    std::fprintf(stderr, "tarvel-echo-server: %s\n", made.error.text().c_str());
    return 1;
  }
  tarvel::ServerPtr server = made.value;
  if (base::Error err = server->Register(tarvel_echo::EchoReceiver(), {})) {
    std::fprintf(stderr, "tarvel-echo-server: %s\n", err.text().c_str());
    return 1;
  }

  std::future<base::Error> serving =
      std::async(std::launch::async, [&] { return server->Serve("tcp", listen); });
  while (server->ListenAddr().empty()) {
    if (serving.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      std::fprintf(stderr, "tarvel-echo-server: %s\n", serving.get().text().c_str());
      return 1;
    }
  }
  std::printf("listening on %s\n", server->ListenAddr().c_str());
  std::fflush(stdout);

  // A watcher turns the end of serving (for whatever reason) into a wake-up of sigwait.
  std::thread watcher([&serving] {
    serving.wait();
    kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&stop, &signal);
  base::Error closed = server->Close();
  watcher.join();
  base::Error served = serving.get();
  if (!served.Is(tarvel::ErrShutdown)) {
    std::fprintf(stderr, "tarvel-echo-server: %s\n", served.text().c_str());
    return 1;
  }
  if (closed) {
    std::fprintf(stderr, "tarvel-echo-server: %s\n", closed.text().c_str());
    return 1;
  }
  return 0;
}
