#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarvel/client/client.h"

namespace mchctl {

// The port and service name of the local run (tools/devstack/local/server.yaml).
inline constexpr int kDefaultPort = 9720;
inline constexpr char kDefaultService[] = "merchant";

// A parsed command line:
//   mchctl [--addr HOST:PORT] [--service NAME] [--timeout D] METHOD [JSON]
//   mchctl --registry HOST:PORT [--namespace ID] [--group NAME] [--service NAME] [--timeout D]
//          [--repeat N] [--concurrency C] METHOD [JSON]
//   mchctl --registry HOST:PORT [--namespace ID] [--group NAME] [--service NAME] instances
// (--registry https://HOST:PORT [--registry-ca FILE] for a naming server over HTTPS) and on every
// call form the TLS flags [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]
// [--tls-server-name NAME], any of which turns TLS on, and for Login [--password-file FILE].
struct Options {
  std::string addr;  // empty: this host's first non-loopback IPv4 address and kDefaultPort
  std::string service = kDefaultService;
  std::chrono::milliseconds timeout{5000};  // of each call and of each dial
  // Calling by name: the naming server, empty for none (then --addr applies); "https://"
  // before it speaks HTTPS, verified against registry_ca_file (empty: the system's store).
  std::string registry;
  std::string registry_ca_file;
  std::string namespace_id;  // empty: the naming server's default namespace
  std::string group;         // empty: the default group
  int repeat = 1;            // number of calls
  int concurrency = 1;       // calls under way at once
  std::string method;        // one of the service's methods, or "ping"
  std::string json = "{}";   // the argument in protobuf's JSON mapping
  tarvel::client::TlsOptions tls;  // of every connection
  // Login only: where the password is read from ("-": standard input) in place of the JSON's
  // passWord, so that it is not on the command line. Empty: none.
  std::string password_file;
  // --help (or -h) or --version among the flags before METHOD: print and exit; the other
  // fields keep their defaults.
  bool help = false;
  bool version = false;
};

// The value of the flag `flag`, which is args[i]: the text after its '=', else args[i + 1]
// (and i moves on to it); `flag` keeps the name only. Fails when there is no value.
base::Error TakeFlagValue(const std::vector<std::string>& args, size_t& i, std::string& flag,
                          std::string& value);

// Parses `args` (without the program name). Flags may also be written --flag=value. A flag
// --help, -h or --version before METHOD sets `help` or `version` and ends the parse (what
// follows is not read).
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// A duration such as "1500ms", "2s", "1m" or "250us"; units ns, us, ms, s, m and h, a plain
// number means seconds. At least 1ms and at most 24h; a negative or non-finite number ("nan",
// "inf") is refused with an error saying so.
base::Result<std::chrono::milliseconds> ParseDuration(const std::string& text);

}  // namespace mchctl
