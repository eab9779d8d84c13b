#pragma once

#include <string>

#include "merchant/pkg/log/log.h"
#include "tarvel/context.h"
#include "tarvel/server/peer.h"

namespace mchsrv {

// Writes an error entry of the service log for the call of `ctx`: `fields`, then "peer" (the
// caller's name from its client certificate) when the caller sent one.
template <typename... Fields>
void LogCallError(const tarvel::Context& ctx, const merchant::log::Message& message,
                  const Fields&... fields) {
  const std::string peer = tarvel::PeerName(ctx);
  if (peer.empty()) {
    merchant::log::Error(message, {fields...});
  } else {
    merchant::log::Error(message, {fields..., merchant::log::Field("peer", peer)});
  }
}

}  // namespace mchsrv
