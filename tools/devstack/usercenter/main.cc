// devstack-usercenter: a substitute user centre for development and tests.
//
// Usage:
//   devstack-usercenter --seed FILE [--listen HOST:PORT] [--app NAME] [--key KEY]
//                       [--delay-path PATH --delay-ms N] [--token-ttl SECONDS]
//                       [--tls-cert FILE --tls-key FILE]
//                       [--threads N] [--keep-alive-requests N]
//
//   --seed FILE        JSON seed of users (with passwords), sections, jobs, teams, ops and
//                      permissions; see seed.h and sample_seed.json
//   --listen HOST:PORT address to serve on (default 127.0.0.1:0, a free port; [::1]:PORT for
//                      IPv6)
//   --app NAME         the application name requests must carry as "app" (default merchant)
//   --key KEY          the shared signing key; without it the environment variable
//                      DEVSTACK_USERCENTER_KEY is used (preferred: flags show in process lists)
//   --delay-path PATH  answers on PATH are held back by --delay-ms milliseconds
//   --token-ttl N      lifetime of issued tokens in seconds (default 86400)
//   --tls-cert FILE    serve HTTPS with this PEM certificate (chain) and --tls-key's key
//   --threads N        threads serving connections, one kept-alive connection each (default
//                      128: an idle kept-alive connection holds its thread for up to 5 s, so
//                      fewer threads than the callers' connections stall the others)
//   --keep-alive-requests N  requests answered on one connection before it is closed
//                      (default 100)
//
// Prints the bound port as one line on standard output, then serves until SIGINT or SIGTERM.
// The key and the passwords are never printed.

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/devstack/usercenter/seed.h"
#include "tools/devstack/usercenter/user_centre.h"

namespace {

constexpr char kUsage[] =
    "usage: devstack-usercenter --seed FILE [--listen HOST:PORT] [--app NAME] [--key KEY]\n"
    "                           [--delay-path PATH --delay-ms N] [--token-ttl SECONDS]\n"
    "                           [--tls-cert FILE --tls-key FILE]\n"
    "                           [--threads N] [--keep-alive-requests N]\n"
    "The key may instead come from the environment variable DEVSTACK_USERCENTER_KEY.\n";

int usageError(std::string_view message) {
  fmt::print(stderr, "devstack-usercenter: {}\n{}", message, kUsage);
  return 2;
}

bool parseNumber(std::string_view text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string seed_path;
  std::string listen = "127.0.0.1:0";
  devstack::usercenter::Options options;
  options.server_threads = 128;
  if (const char* key = std::getenv("DEVSTACK_USERCENTER_KEY")) options.key = key;

  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (i + 1 >= argc) return usageError(fmt::format("{} needs a value", flag));
    std::string_view value = argv[++i];
    long long number = 0;
    if (flag == "--seed") {
      seed_path = value;
    } else if (flag == "--listen") {
      listen = value;
    } else if (flag == "--app") {
      options.app_name = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--delay-path") {
      options.delay_path = value;
    } else if (flag == "--delay-ms" && parseNumber(value, number)) {
      options.delay = std::chrono::milliseconds(number);
    } else if (flag == "--tls-cert") {
      options.tls_cert_file = value;
    } else if (flag == "--tls-key") {
      options.tls_key_file = value;
    } else if (flag == "--token-ttl" && parseNumber(value, number)) {
      options.token_lifetime = std::chrono::seconds(number);
    } else if (flag == "--threads" && parseNumber(value, number) && number > 0) {
      options.server_threads = static_cast<size_t>(number);
    } else if (flag == "--keep-alive-requests" && parseNumber(value, number) && number > 0) {
      options.keep_alive_requests = static_cast<size_t>(number);
    } else {
      return usageError(fmt::format("bad flag or value: {}", flag));
    }
  }
  if (seed_path.empty()) return usageError("--seed is required");
  if (options.key.empty()) return usageError("no key: give --key or DEVSTACK_USERCENTER_KEY");
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    return usageError("--tls-cert and --tls-key go together");
  }

  size_t colon = listen.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || !parseNumber(listen.substr(colon + 1), port) || port > 65535) {
    return usageError("--listen needs HOST:PORT");
  }
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  auto seed = devstack::usercenter::LoadSeed(seed_path);
  if (!seed.ok()) {
    fmt::print(stderr, "devstack-usercenter: {}\n", seed.error.text());
    return 1;
  }

  // Block the stop signals before any thread starts, so that only sigwait receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const bool tls = !options.tls_cert_file.empty();
  devstack::usercenter::UserCentre centre(std::move(seed.value), std::move(options));
  if (!centre.Start(host, static_cast<int>(port))) {
    fmt::print(stderr, "devstack-usercenter: cannot listen on {}{}\n", listen,
               tls ? ", or the certificate and key do not load" : "");
    return 1;
  }
  fmt::print("{}\n", centre.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  centre.Stop();
  return 0;
}
