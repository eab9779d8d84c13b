// devstack-apollo: a local stand-in for the Apollo configuration service.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/local_http_server.h"
#include "tools/devstack/apollo/config_service.h"

namespace {

constexpr const char* kUsage = R"(usage: devstack-apollo --listen HOST:PORT --dir DIR [options]

Serves the Apollo configuration service's notifications (/notifications/v2) and configs
(/configs/APP/CLUSTER/NAMESPACE) calls over the namespace files of DIR: the file name is the
namespace name (server.yaml); a NAME.properties file is the properties namespace NAME, item by
item. Prints the bound port on standard output, then serves until SIGINT or SIGTERM.

options:
  --listen HOST:PORT  address to listen on; port 0 picks a free port
  --dir DIR           directory of namespace files
  --app-id ID         serve only this application id (default: any)
  --cluster NAME      serve only this cluster (default: any)
  --hold-ms N         longest wait of a notifications request (default: 60000)
  --delay-ms N        every notifications and configs answer waits N ms first (default: 0)
  --tls-cert FILE     serve HTTPS with this PEM certificate (chain) and --tls-key's key
  --tls-key FILE
  --help              this text

Publishing while it runs (admin routes answer loopback peers only):
  SIGHUP, or POST /admin/reload      publish the files of DIR that are new or changed
  GET /admin/namespaces/NAME         the text of NAME's current release
  PUT /admin/namespaces/NAME         publish the request body as NAME's new release
  DELETE /admin/namespaces/NAME      withdraw NAME
  POST /admin/faults?configs=N       the next N configs answers carry a body that is not JSON
)";

int usageError(const std::string& text) {
  std::cerr << "devstack-apollo: " << text << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string tls_cert, tls_key;
  devstack::ConfigServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usageError("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--tls-cert") {
      tls_cert = value;
    } else if (arg == "--tls-key") {
      tls_key = value;
    } else if (arg == "--dir") {
      options.dir = value;
    } else if (arg == "--app-id") {
      options.app_id = value;
    } else if (arg == "--cluster") {
      options.cluster = value;
    } else if (arg == "--hold-ms" || arg == "--delay-ms") {
      std::chrono::milliseconds ms;
      try {
        ms = std::chrono::milliseconds(std::stoll(value));
      } catch (const std::exception&) {
        return usageError(arg + " needs a number of milliseconds");
      }
      (arg == "--hold-ms" ? options.hold : options.delay) = ms;
    } else {
      return usageError("unknown option " + arg);
    }
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || options.dir.empty()) {
    return usageError("--listen HOST:PORT and --dir DIR are required");
  }
  std::string host = listen.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    return usageError("bad port in --listen " + listen);
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  devstack::ConfigService service(options);
  if (auto err = service.Reload()) {
    std::cerr << "devstack-apollo: " << err.text() << "\n";
    return 1;
  }
  if (tls_cert.empty() != tls_key.empty()) return usageError("--tls-cert and --tls-key go together");
  base::LocalHttpServer server(tls_cert, tls_key);
  // Stopping waits for idle kept-alive connections; keep them short.
  server.http().set_keep_alive_timeout(1);
  service.Register(server.http());
  if (!server.Start(host, port)) {
    std::cerr << "devstack-apollo: cannot listen on " << listen
              << (tls_cert.empty() ? "" : ", or the certificate and key do not load") << "\n";
    return 1;
  }
  std::cout << server.port() << std::endl;

  for (int signal = 0; sigwait(&signals, &signal) == 0;) {
    if (signal != SIGHUP) break;
    if (auto err = service.Reload()) std::cerr << "devstack-apollo: " << err.text() << "\n";
  }
  service.Shutdown();
  server.Stop();
  return 0;
}
