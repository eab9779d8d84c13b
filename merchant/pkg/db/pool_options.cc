#include "merchant/pkg/db/pool_options.h"

#include <fmt/format.h>

namespace db {

std::vector<NodeAddress> NodeAddresses(const PoolOptions& options) {
  if (!options.nodes.empty()) return options.nodes;
  return {NodeAddress{options.host, options.port}};
}

std::string FormatNodeAddress(const NodeAddress& address) {
  if (address.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", address.host, address.port);
  }
  return fmt::format("{}:{}", address.host, address.port);
}

}  // namespace db
