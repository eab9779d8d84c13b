#pragma once

// The checks a configuration must pass to be served. The start applies them before it opens
// anything, a release of the configuration centre that fails one is refused while the service
// runs (config::SetReleaseCheck), and `mchsrv --check-config` runs them on a file, so that a
// setting the next start would refuse is found before that start.

#include <vector>

#include "base/error.h"
#include "merchant/config/entity.h"
#include "tarvel/server/server.h"

namespace mchsrv {

// The framework server's options from the server section: the limit of calls in flight
// (max_in_flight; absent: none) and TLS (tls_mode, tls_cert_file, tls_key_file,
// tls_client_ca_file, tls_allowed_clients). Fails with the first setting that does not parse.
base::Result<tarvel::ServerOption> ServerOptionOf(const config::EntityServer& conf);

// Every reason why `conf` would not start, each naming its key and value: a missing section,
// and in the server section rpc_port, metrics_addr, max_in_flight, the tls_* keys (their files
// are loaded), log.level, the mysql connection settings (not the database's reachability) and
// the nacos server. Empty when it would start.
std::vector<base::Error> CheckSettings(const config::EntityConf& conf);

// CheckSettings as one error: its reasons joined by "; "; success when there are none.
base::Error CheckRelease(const config::EntityConf& conf);

}  // namespace mchsrv
