/*
 * Holds the current protocol in one atomic shared pointer, built on first use so that registration
 * during static initialization finds it ready.
 */
#include "tarvel/protocol.h"

#include <atomic>

namespace tarvel {
namespace {

std::atomic<std::shared_ptr<const Protocol>>& installedProtocol() {
  static std::atomic<std::shared_ptr<const Protocol>> protocol;
  return protocol;
}

}  // namespace

void RegisterProtocol(std::shared_ptr<const Protocol> protocol) {
  installedProtocol().store(std::move(protocol));
}

std::shared_ptr<const Protocol> GetProtocol() { return installedProtocol().load(); }

}  // namespace tarvel
