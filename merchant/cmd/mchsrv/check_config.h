#pragma once

#include <string>

namespace mchsrv_cmd {

// mchsrv --check-config FILE: reads FILE as the YAML document of the namespace "server.yaml",
// decodes it as the configuration client does (tag name "yaml") and applies the checks of the
// start (mchsrv::CheckSettings). Prints "<FILE>: ok" on standard output and returns 0 when the
// document would start; otherwise prints every reason, one a line, on standard error and
// returns 2.
int CheckConfigFile(const std::string& file);

}  // namespace mchsrv_cmd
