#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarvel/registry/nacos/naming_client.h"

namespace tarvel::nacos {

// Reads the hosts of an instance-list answer of the Open API v1
// ({"hosts":[{"ip":..,"port":..,...}],...}) in the order given. "ip" and "port" are required
// of each host; missing flags are false, except "valid", which defaults to "healthy", and a
// missing weight is 1. Malformed input gives an error, never a partial list.
base::Result<std::vector<Instance>> ParseInstanceList(std::string_view body);

}  // namespace tarvel::nacos
