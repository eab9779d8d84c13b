// devstack-nacos: a local substitute of the Nacos naming service (Open API v1).

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tools/devstack/nacos/naming_server.h"

namespace {

constexpr char kUsage[] =
    "usage: devstack-nacos --listen HOST:PORT [--unhealthy-after-ms N] [--expire-after-ms N]\n"
    "                      [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "A local substitute of the Nacos naming service, speaking its Open API v1 under /nacos:\n"
    "register (POST /nacos/v1/ns/instance), deregister (DELETE /nacos/v1/ns/instance),\n"
    "list (GET /nacos/v1/ns/instance/list), beat (PUT /nacos/v1/ns/instance/beat) and the\n"
    "service list (GET /nacos/v1/ns/service/list). GET /devstack/instances shows everything\n"
    "registered. Ephemeral instances turn unhealthy without beats and are then removed.\n"
    "\n"
    "  --listen HOST:PORT        address to serve on; port 0 picks a free port\n"
    "  --unhealthy-after-ms N    unhealthy after N ms without a beat (default 15000)\n"
    "  --expire-after-ms N       removed after N ms without a beat (default 30000)\n"
    "  --tls-cert FILE           serve HTTPS with this PEM certificate (chain) and the key\n"
    "                            of --tls-key\n"
    "  --tls-key FILE\n"
    "  --help                    this text\n"
    "\n"
    "Prints the bound port on standard output, then serves until SIGINT or SIGTERM.\n";

struct Flags {
  std::string host;
  int port = -1;
  devstack::nacos::ExpiryTimes expiry;
  std::string tls_cert, tls_key;
};

std::optional<long long> parseNumber(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Returns an error text, or empty on success.
std::string parseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return "missing value for " + std::string(flag);
    std::string_view value = argv[++i];
    if (flag == "--listen") {
      size_t colon = value.rfind(':');
      std::optional<long long> port =
          colon == std::string_view::npos ? std::nullopt : parseNumber(value.substr(colon + 1));
      if (!port || *port > 65535 || colon == 0) return "--listen wants HOST:PORT";
      flags.host = std::string(value.substr(0, colon));
      flags.port = static_cast<int>(*port);
    } else if (flag == "--unhealthy-after-ms" || flag == "--expire-after-ms") {
      std::optional<long long> ms = parseNumber(value);
      if (!ms) return std::string(flag) + " wants a number of milliseconds";
      (flag == "--unhealthy-after-ms" ? flags.expiry.unhealthy_after : flags.expiry.expire_after) =
          std::chrono::milliseconds(*ms);
    } else if (flag == "--tls-cert" || flag == "--tls-key") {
      (flag == "--tls-cert" ? flags.tls_cert : flags.tls_key) = std::string(value);
    } else {
      return "unknown flag " + std::string(flag);
    }
  }
  if (flags.port < 0) return "--listen is required";
  if (flags.tls_cert.empty() != flags.tls_key.empty()) {
    return "--tls-cert and --tls-key go together";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Flags flags;
  if (std::string problem = parseFlags(argc, argv, flags); !problem.empty()) {
    std::fprintf(stderr, "devstack-nacos: %s\n\n%s", problem.c_str(), kUsage);
    return 2;
  }

  // Blocked before any server thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  devstack::nacos::NamingServer server(flags.expiry, flags.tls_cert, flags.tls_key);
  if (!server.Start(flags.host, flags.port)) {
    std::fprintf(stderr, "devstack-nacos: cannot listen on %s:%d%s\n", flags.host.c_str(),
                 flags.port,
                 flags.tls_cert.empty() ? "" : ", or the certificate and key do not load");
    return 1;
  }
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.Stop();
  return 0;
}
