#include "tarvel/metrics/http/endpoint.h"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "tarvel/metrics/exposition.h"
#include "tarvel/util/local_ipv4.h"

namespace tarvel::metrics {
namespace {

// Enough for a scraper, a health checker and a person at once; keep-alive holds a thread.
constexpr int kThreads = 4;
constexpr time_t kIdleSeconds = 5;

void refuseMethod(const httplib::Request&, httplib::Response& res) {
  res.status = 405;
  res.set_header("Allow", "GET, HEAD");
  res.set_content("method not allowed\n", "text/plain");
}

}  // namespace

struct Endpoint::State {
  httplib::Server server;
  std::thread thread;
};

base::Error SplitHostPort(std::string_view address, std::string* host, int* port) {
  const size_t colon = address.rfind(':');
  const auto invalid = [&] {
    return base::Error::Format("invalid address \"{}\": want host:port", address);
  };
  if (colon == std::string_view::npos) return invalid();
  const std::string_view digits = address.substr(colon + 1);
  int value = -1;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() ||
      value < 0 || value > 65535) {
    return invalid();
  }
  *host = std::string(address.substr(0, colon));
  *port = value;
  return {};
}

base::Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view address,
                                                        const Registry& registry,
                                                        HealthCheck health) {
  std::string host;
  int port = 0;
  if (base::Error err = SplitHostPort(address, &host, &port)) return err;
  if (host.empty()) host = util::GetLocalIPv4();
  if (host.empty()) return base::Error::New("no non-loopback IPv4 address to listen on");

  auto state = std::make_unique<State>();
  httplib::Server& server = state->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
  // listener share the port instead of failing to bind.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_payload_max_length(0);
  server.set_read_timeout(kIdleSeconds, 0);
  server.set_write_timeout(kIdleSeconds, 0);
  server.set_keep_alive_timeout(kIdleSeconds);
  server.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Expose(), std::string(kExpositionContentType));
  });
  server.Get("/healthz",
             [health = std::move(health)](const httplib::Request&, httplib::Response& res) {
               const base::Error err = health();
               res.status = err ? 503 : 200;
               res.set_content(err ? err.text() + "\n" : "ok\n", "text/plain");
             });
  server.Post(".*", refuseMethod);
  server.Put(".*", refuseMethod);
  server.Patch(".*", refuseMethod);
  server.Delete(".*", refuseMethod);
  server.Options(".*", refuseMethod);

  const int bound = port == 0                         ? server.bind_to_any_port(host)
                    : server.bind_to_port(host, port) ? port
                                                      : -1;
  if (bound <= 0) {
    return base::Error::Format("cannot listen on {}:{}: {}", host, port, std::strerror(errno));
  }
  httplib::Server* serving = &server;
  state->thread = std::thread([serving] { serving->listen_after_bind(); });
  // Stop only takes effect once the server runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Endpoint>(
      new Endpoint(std::move(state), fmt::format("{}:{}", host, bound)));
}

Endpoint::Endpoint(std::unique_ptr<State> state, std::string addr)
    : state_(std::move(state)), addr_(std::move(addr)) {}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::Stop() {
  if (!state_->thread.joinable()) return;
  state_->server.stop();
  state_->thread.join();
}

}  // namespace tarvel::metrics
