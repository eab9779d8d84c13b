#include "merchant/cmd/mchsrv/command_line.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "merchant_version.h"

namespace mchsrv_cmd {
namespace {

constexpr char kHelp[] = R"(usage: mchsrv [--help | --version | --check-config FILE]

mchsrv, the merchant service, takes no other arguments to serve. It learns where its configuration
centre is from the environment or, when apollo_appid or apollo_ip is missing there, from the
file apollo.json in its working directory; the two are never merged.

Environment:
  apollo_appid             application id in the configuration centre (required)
  apollo_ip                the configuration service, host or host:port (required), or a
                           base address http://host:port or https://host:port
  apollo_ca_file           for an https:// address: PEM file of the CAs that sign its
                           certificate; empty or unset: the system's store (ca-certificates)
  apollo_cluster           cluster of the application; empty or unset: "default"
  apollo_namespaces        namespaces to read, separated by commas: server.yaml
  apollo_tagname           tag name the documents are decoded by: yaml
  apollo_onenamespacemode  leave unset ("1" or "yes" decodes a single namespace straight
                           into the settings, which mchsrv does not expect)
  mchsrv_core_dumps        "1" or "yes" lets mchsrv be dumped (core files); otherwise it makes
                           itself non-dumpable at start, as its memory holds secrets

apollo.json, one JSON object; every key is optional and the environment's defaults do not
apply (an absent "cluster" stays empty):
  {"appId": "merchant", "cluster": "default", "namespaceNames": ["server.yaml"],
   "ip": "10.0.0.2:8080", "tagname": "yaml", "enable_local_cache": false}
  ca_file: as apollo_ca_file, for an "ip" such as "https://10.0.0.2:8443".
  enable_local_cache: true keeps a copy of the configuration in $STATE_DIRECTORY (set by
  systemd's StateDirectory=, /var/lib/merchant under the packaged unit), else in the working
  directory, and starts from it when the configuration centre cannot be reached at start.

Every other setting comes from the namespace "server.yaml" of the configuration centre: a YAML
document with name, runmode, rpc_port, metrics_addr and the sections log (file, level), mysql
(addr, user, password, db, max_open, max_idle), nacos (namespace_id, ip, port) and uc_cfg (url,
project, key, ca_file: the CAs of an https:// url, empty: the system's store); the
configuration reference lists every key. A change of uc_cfg applies at the next Login, the
other settings at the next start.

mchsrv prints a banner on standard output, logs to log.file (standard output when empty) and
serves RPC calls on rpc_port of this host's first non-loopback IPv4 address, registered in the
nacos naming server. It stops in order on SIGTERM, SIGINT, SIGQUIT or SIGHUP once it serves;
before that, one of these signals ends it at once, as the signal's default effect does.
Under systemd (Type=notify) it reports READY=1 once it serves and STOPPING=1 when it stops.

--check-config FILE checks a server.yaml document (the namespace's content) with the checks of
the start and of a live change, without serving: every setting the start would refuse is
named on standard error. Run it before a rolling restart. The database, the naming server and
the ports are not reached.

Exit status:
  0  after an orderly stop (and --check-config: the document would start)
  1  serving failed once the start was done: the RPC port could not be bound, the naming
     server refused or did not answer the registration
  2  the start failed: no configuration, a setting refused, the log, the database or the
     metrics listener could not be opened (and --check-config: the document would not start);
     the reason is on standard error, and in the log once it is open
  128+N  ended by signal N before it served
)";

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return {Request::kServe};
  const std::string_view arg = argv[1];
  if (arg == "--check-config" && argc == 3) return {Request::kCheckConfig, argv[2]};
  if (argc > 2) return {Request::kInvalid};
  if (arg == "--help" || arg == "-h") return {Request::kHelp};
  if (arg == "--version") return {Request::kVersion};
  return {Request::kInvalid};
}

// Passed as an argument, not as the format string, because the braces of the JSON example would be
// read as replacement fields.
void PrintHelp() { fmt::print("{}", kHelp); }

void PrintVersion() { fmt::print("mchsrv {}\n", MERCHANT_VERSION); }

void PrintInvalid(int argc, const char* const* argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--check-config" && argc == 2) {
    fmt::print(stderr, "mchsrv: --check-config needs a file; see mchsrv --help\n");
  } else if (argc > 2) {
    fmt::print(stderr, "mchsrv: too many arguments; see mchsrv --help\n");
  } else {
    fmt::print(stderr, "mchsrv: unknown argument {:?}; see mchsrv --help\n", first);
  }
}

}  // namespace mchsrv_cmd
